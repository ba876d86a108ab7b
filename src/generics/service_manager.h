// The service-manager wrapper of the settings program: the list of installed services with their
// last known status, start and stop with the manager's wait for the new state, and installation
// through the service-control tool.
#pragma once

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/service_control.h"

namespace kavro {

enum class TServiceState {
  ssStopped,
  ssStartPending,
  ssStopPending,
  ssRunning,
  ssContinuePending,
  ssPausePending,
  ssPaused
};
enum class TServiceAccept { saStop, saPauseContinue, saShutdown };
using TServiceAccepts = std::set<TServiceAccept>;

// What installing a service needs of the program: running the service-control tool and waiting
// for it, a wait that also ends when the program is shutting down.
class TServiceApplication {
 public:
  virtual ~TServiceApplication() = default;
  // Runs `program` with `args` (no shell) and returns when it has exited or the program is
  // shutting down. The tool's exit code is not examined.
  virtual void RunToolAndWait(const std::string& program, const std::vector<std::string>& args) = 0;
};

class TServiceManager;

class TServiceInfo {
 public:
  const std::string& ServiceName() const { return entry_.name; }
  const std::string& DisplayName() const { return entry_.display_name; }
  const ServiceStatus& LastStatus() const { return entry_.status; }

  // The state of the last status read. "Service State unknown" for a code outside 1 to 7.
  TServiceState State() const;
  TServiceAccepts Accepts() const;

  // Starts the service; with Wait, returns once it runs ("Service did not react within timeframe
  // given" when it stalls). Failures of the service control pass on with their own text.
  void ServiceStart(bool Wait);
  // Stops the service; "Service cannot be Stopped" when its accepted controls lack stop.
  void ServiceStop(bool Wait);

 private:
  friend class TServiceManager;
  TServiceInfo(TServiceManager& manager, ServiceEntry entry) : manager_(&manager), entry_(std::move(entry)) {}
  void QueryStatus();

  TServiceManager* manager_;
  ServiceEntry entry_;
};

class TServiceManager {
 public:
  // Waits for a service state go through `clock`, in slices of `poll`.
  explicit TServiceManager(Clock& clock = RealClock(), Millis poll = Millis(100));
  ~TServiceManager();
  TServiceManager(const TServiceManager&) = delete;
  TServiceManager& operator=(const TServiceManager&) = delete;

  std::string MachineName;    // "" is the local machine, the only one there is
  bool AllowLocking = false;  // the manager's lock is never taken

  bool Active() const { return active_; }
  // True: opens the manager and reads every installed service; false: closes it and forgets the list.
  void SetActive(bool value);

  size_t ServiceCount() const { return services_.size(); }
  TServiceInfo& Services(size_t index) { return *services_.at(index); }
  // The entry of `Name`, compared without regard to case; "Service not found" when there is none.
  TServiceInfo& GetServiceByName(const std::string& Name);

  // Installs a service that starts automatically: runs the service-control tool with
  // CreateArguments and waits for it. A tool that cannot be run fails with
  // "ERROR Creating Service !\r\n" and the reason; whether the service now exists is for the
  // caller to look at.
  void CreateService(TServiceApplication& application, const std::string& service_name,
                     const std::string& service_display_name, const std::string& path_and_file);

  // The service-control tool and its arguments for installing: the program path is stored in
  // double quotes, so that a path with spaces still names one program.
  static constexpr const char* kServiceTool = "kavro-sc";
  static std::vector<std::string> CreateArguments(const std::string& service_name,
                                                  const std::string& service_display_name,
                                                  const std::string& path_and_file);

  Clock& clock() { return clock_; }
  Millis poll() const { return poll_; }

 private:
  Clock& clock_;
  Millis poll_;
  bool active_ = false;
  std::vector<std::unique_ptr<TServiceInfo>> services_;
};

}  // namespace kavro
