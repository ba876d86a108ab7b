// Service control: the stand-in of the Windows service manager.
//
// A service entry is the hive key \SYSTEM\CurrentControlSet\Services\<Name> with "ImagePath"
// (REG_SZ, the program, quoted when it holds spaces, optionally followed by arguments),
// "DisplayName" (REG_SZ), "Start" (REG_DWORD: 2 automatic, 3 on demand) and "Type" (REG_DWORD 16,
// a service in its own process; the marker that the key is a service entry). The running service
// publishes its status in the value "Status" of the same key (one REG_SZ, so it is read whole);
// a status whose process is gone reads as stopped.
//
// Start launches the image detached (own session, standard streams on /dev/null, working folder
// "/", an environment reduced to the system's own variables); stop sends SIGTERM, which the
// service host turns into its stop control. On a machine booted with systemd, Create also writes
// and enables a unit and Start/Stop go through systemctl; KAVRO_SERVICE_BACKEND=direct forces the
// direct path (tests use it), KAVRO_SERVICE_BACKEND=systemd forces systemd. Units are written to
// /etc/systemd/system (KAVRO_SYSTEMD_UNIT_DIR overrides it).
//
// Names compare without regard to case, as the hive's keys do. Failures are kavro::Error.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.h"

namespace kavro {

// The seven states of a Windows service, with their Win32 codes.
enum class ServiceState : int {
  Stopped = 1,
  StartPending = 2,
  StopPending = 3,
  Running = 4,
  ContinuePending = 5,
  PausePending = 6,
  Paused = 7,
};

// "Stopped", "Start Pending", "Stop Pending", "Running", "Continue Pending", "Pause Pending", "Paused".
const char* ServiceStateName(ServiceState state);

// Accepted controls, with the Win32 bit values.
inline constexpr uint32_t kServiceAcceptStop = 0x1;
inline constexpr uint32_t kServiceAcceptPauseContinue = 0x2;
inline constexpr uint32_t kServiceAcceptShutdown = 0x4;

struct ServiceStatus {
  ServiceState state = ServiceState::Stopped;
  uint32_t checkpoint = 0;
  uint32_t wait_hint_ms = 0;
  uint32_t controls_accepted = 0;
  int pid = 0;  // 0 when stopped
  bool operator==(const ServiceStatus&) const = default;
};

struct ServiceEntry {
  std::string name;  // as stored
  std::string display_name;
  std::string image_path;  // as stored ("ImagePath")
  bool auto_start = false;
  ServiceStatus status;
};

class ServiceControl {
 public:
  static constexpr const char* kServicesKey = "\\SYSTEM\\CurrentControlSet\\Services\\";

  enum class Backend { Direct, Systemd };
  // KAVRO_SERVICE_BACKEND when set ("direct" or "systemd"), else systemd when /run/systemd/system exists.
  static Backend CurrentBackend();

  // Installs a service. image_path is stored as given (a path with spaces must come quoted to be
  // started). Fails with "The specified service already exists." when it does.
  static void Create(const std::string& name, const std::string& image_path, const std::string& display_name,
                     bool auto_start);
  // Removes the entry (and the systemd unit). A running service is marked for deletion and its
  // entry disappears when it stops, as on Windows. Fails with "The specified service does not
  // exist as an installed service." when there is none.
  static void Delete(const std::string& name);

  static bool Exists(const std::string& name);
  // The entry with its current status, or nullopt when there is no such service.
  static std::optional<ServiceEntry> Get(const std::string& name);
  // The current status, or nullopt when there is no such service.
  static std::optional<ServiceStatus> Query(const std::string& name);
  // Every installed service, sorted by name.
  static std::vector<ServiceEntry> List();

  // Launches the service and returns at once; the state then reads "Start Pending" until the
  // service reports. Fails with "An instance of the service is already running." when it is not
  // stopped, and with the launch failure (program missing, not executable) naming the program.
  static void Start(const std::string& name);
  // Sends the stop control and returns at once. Fails with "The service has not been started."
  // when it is stopped, and with "The requested control is not valid for this service." when it
  // does not accept stop at this moment (for example while it is starting).
  static void Stop(const std::string& name);

  // The service manager's wait: query; while the state is not `wanted`, note the checkpoint, wait
  // for the wait hint (5000 ms when it is 0) and query again; fail with "Service did not react
  // within timeframe given" when a whole wait passes without the checkpoint moving. The wait is
  // cut into slices of `poll` so that it returns as soon as the state is reached. Fails with
  // "Service not found" when the service disappears (while waiting for stopped, a service that
  // was deleted while it ran disappears as it stops: that is success).
  static ServiceStatus WaitForState(const std::string& name, ServiceState wanted, Clock& clock = RealClock(),
                                    Millis poll = Millis(100));

  // The program and arguments of an "ImagePath" text: a leading quoted part is the program; else
  // the whole text when it names an existing file, else the text up to the first blank. The
  // remaining text splits at blanks (quotes group). No shell is involved.
  static std::vector<std::string> SplitImagePath(const std::string& image_path);

  // The variables a started service receives from the starter's environment: every KAVRO_*,
  // TZ, LANG, LANGUAGE, LC_*, the sanitizer options, and PATH (a fixed system PATH when unset).
  static std::map<std::string, std::string> CarriedEnvironment();
  // The environment written into a systemd unit: the carried one without secrets, with the
  // hive path and code page the service will use.
  static std::map<std::string, std::string> UnitEnvironment();

  // The text of the systemd unit that Create writes for the systemd backend.
  static std::string SystemdUnitText(const std::string& name, const std::string& display_name,
                                     const std::vector<std::string>& argv,
                                     const std::map<std::string, std::string>& environment);
};

// The service side: how the running service publishes its status. Reports never fail the caller
// (a hive that cannot be written leaves the last status in place).
class ServiceStatusReporter {
 public:
  explicit ServiceStatusReporter(std::string service_name);
  // Reports Stopped if the last report was another state (the process is ending).
  ~ServiceStatusReporter();
  ServiceStatusReporter(const ServiceStatusReporter&) = delete;
  ServiceStatusReporter& operator=(const ServiceStatusReporter&) = delete;

  // Pending states advance the checkpoint by one at every report; other states reset it to 0.
  // Accepted controls: none while pending, stop and shutdown while running, none when stopped.
  // Reporting Stopped clears the process id and completes a deletion asked for while it ran.
  // Once stop pending has been reported, reports of start pending or running are ignored.
  // Safe to call from several threads. Returns false when nothing was written.
  bool Report(ServiceState state, Millis wait_hint = Millis(0));

  // A live process other than this one already holds the service's status (a second start).
  bool AnotherInstanceRunning() const;

  const std::string& name() const { return name_; }

 private:
  std::string name_;
  mutable std::mutex mutex_;
  uint32_t checkpoint_ = 0;
  ServiceState last_ = ServiceState::Stopped;
  bool reported_ = false;
};

}  // namespace kavro
