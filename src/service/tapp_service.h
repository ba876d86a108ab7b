// TAppService: one instance per service run. It finds the service folder through the service
// entry's "ImagePath", prepares the logs folder, owns the task timers and holds the scheduler:
// every task timer ticks on the service thread's loop, 60 s after the end of its previous tick,
// and runs its task when the stored next run time has come (grid of start time + k × repetition
// minutes from each day's midnight, in local wall-clock time).
#pragma once

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/datetime.h"

namespace kavro {

class TKAVRO_TemplateService_Service;
class TAPIRegistry;

// A parameterless task procedure.
using TEventExecute = std::function<void()>;

// A message-driven timer on the service thread's loop: while Enabled, OnTimer runs every
// Interval milliseconds, counted from the moment it was enabled (or from the end of the previous
// tick when it stayed enabled).
class TTimerAppService {
 public:
  TTimerAppService(asio::io_context& io, TKAVRO_TemplateService_Service* AOwner, std::string nom);
  ~TTimerAppService();
  TTimerAppService(const TTimerAppService&) = delete;
  TTimerAppService& operator=(const TTimerAppService&) = delete;

  std::string TagName;
  TEventExecute OnTimerExecute;
  int Tag = 0;          // 1: report a keep-alive before each run
  int Interval = 1000;  // milliseconds
  std::function<void(TTimerAppService&)> OnTimer;
  TKAVRO_TemplateService_Service* Owner = nullptr;

  bool Enabled() const { return enabled_; }
  void SetEnabled(bool enabled);

 private:
  void Arm();

  asio::steady_timer timer_;
  bool enabled_ = false;
  uint64_t generation_ = 0;
};

class TAppService {
 public:
  // Create: finds the service folder, prepares the logs folder, sets the log file patterns and
  // writes the start line. Fails (with the message of the failure) when the service key cannot be
  // written or the logs folder cannot be created. program_path stands in for a missing
  // "ImagePath" (a program run by hand, never installed).
  TAppService(TKAVRO_TemplateService_Service* tOwner, asio::io_context& io, const std::string& program_path,
              Clock& clock = RealClock());
  // Destroy: releases the timers.
  ~TAppService();
  TAppService(const TAppService&) = delete;
  TAppService& operator=(const TAppService&) = delete;

  // Appends one line to today's log file (error file); never fails. Lines written before the
  // first Create are lost.
  static void GuardarLog(const std::string& s);
  static void GuardarError(const std::string& s);
  // The service key's "Description" after an installation by the program itself.
  static void AfterInstall();

  // Registers a task timer: first tick after iniciar_seg seconds; the stored next run time is
  // set to now, so the first tick always runs the task.
  void TimerPeriodically_Afegir(const std::string& nom, TEventExecute procedure_to_execute, int iniciar_seg,
                                bool _notificar_keep_alive);
  // The tick handler of every task timer.
  void TimerPeriodically_OnTimer(TTimerAppService& timer);
  // The next grid minute after the current minute (local wall-clock time).
  LocalDateTime TimerPeriodically_NextRun(int start, int repetition);
  // The same for a given local time. Fails for a repetition of 0 or less.
  static LocalDateTime NextRunAfter(const LocalDateTime& now, int start, int repetition);

  TTimerAppService* FindTimer(const std::string& nom);

  std::string pathServei;  // the service folder, ending in "/"
  TKAVRO_TemplateService_Service* AOwner = nullptr;
  std::vector<std::unique_ptr<TTimerAppService>> Timer_Control;

 private:
  void KeepAlive(TAPIRegistry& reg, const LocalDateTime& next);

  asio::io_context& io_;
  Clock& clock_;
};

}  // namespace kavro
