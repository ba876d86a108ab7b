// The service module TKAVRO_TemplateService_Service: the handlers of the service's creation,
// installation, execution and stop, and the two task procedures. The modules it calls into
// (the Factorial client, the vendor service client, the punch tasks) reach it as hooks that
// main() sets, so the service runtime does not depend on them.
#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/clock.h"

namespace kavro {

class TAppService;
class TDM_Comuns;
class ServiceStatusReporter;

struct ServiceHooks {
  // Step 2.1 of the execution: TDM_apiFACTORIAL.OAuth2.
  std::function<void()> prepare_authenticator;
  // The task bodies of "refresh-punch" and "refresh-users".
  std::function<void()> refresh_punch;
  std::function<void()> refresh_users;
  // The keep-alive step of a "refresh-punch" tick. While vendor_configured or keep_alive is
  // missing, or vendor_configured() is false, the tick logs "Keep Alive: vendor service not
  // configured" and runs the task without the remote requests.
  std::function<bool()> vendor_configured;
  std::function<std::string(const std::string& id_license, const std::string& app, const std::string& version,
                            const std::string& email, SystemTime next_run_plus_60s, const std::string& info)>
      keep_alive;
  std::function<std::string(const std::string& id_license, const std::string& app,
                            const std::string& log_folder)>
      gestionar_peticions;
};

struct ServiceExecuteOptions {
  std::chrono::seconds users_first_tick{10};
  std::chrono::seconds punch_first_tick{45};
  Millis pause_before_loop{500};
  // Instead of the loop: one tick of "refresh-users", one of "refresh-punch", then the stop.
  bool once = false;
  // Publishes running once the tasks are registered (the host reports start and stop pending).
  ServiceStatusReporter* reporter = nullptr;
};

class TKAVRO_TemplateService_Service {
 public:
  // Runs ServiceCreate. program_path: the program file ("" = this process's own).
  explicit TKAVRO_TemplateService_Service(TDM_Comuns& comuns, Clock& clock = RealClock(),
                                          std::string program_path = "");
  ~TKAVRO_TemplateService_Service();
  TKAVRO_TemplateService_Service(const TKAVRO_TemplateService_Service&) = delete;
  TKAVRO_TemplateService_Service& operator=(const TKAVRO_TemplateService_Service&) = delete;

  // Sets the identity; the service's name and display name come from it.
  void ServiceCreate();
  void ServiceAfterInstall();
  // The service thread's work: TAppService, the tasks, the loop until the stop control.
  // Fails with the message of a TAppService creation failure (nothing is logged then).
  void ServiceExecute(const ServiceExecuteOptions& options = {});
  // The stop control, on the service thread: the stop lines, then the loop ends.
  void ServiceStop();
  // Hands the stop control to the service thread; safe from any thread, also before the loop runs.
  void RequestStop();

  void TimerRefreshPunch();
  void TimerRefreshUsers();

  void SetHooks(ServiceHooks hooks) { hooks_ = std::move(hooks); }
  const ServiceHooks& hooks() const { return hooks_; }
  TDM_Comuns& comuns() { return comuns_; }
  TAppService* app() { return app_.get(); }
  asio::io_context& io() { return io_; }
  const std::string& Name() const { return name_; }
  const std::string& DisplayName() const { return display_name_; }
  const std::string& ProgramPath() const { return program_path_; }

 private:
  TDM_Comuns& comuns_;
  Clock& clock_;
  std::string program_path_;
  std::string name_, display_name_;
  ServiceHooks hooks_;
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::unique_ptr<TAppService> app_;
};

// This process's program file.
std::string OwnProgramPath();

}  // namespace kavro
