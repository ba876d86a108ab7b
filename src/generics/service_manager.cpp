/*
 * Lists the installed services and starts, stops or installs them. The manager takes a snapshot
 * when activated; an entry refreshes its own status before a start or stop and, if asked to wait,
 * uses the manager's clock and poll interval. Entries belong to the manager and point back to it,
 * so references to them end when it is deactivated. Installing leaves the snapshot alone: to see a
 * new service, deactivate and activate again.
 */
#include "generics/service_manager.h"

#include "platform/error.h"
#include "platform/unicode.h"

namespace kavro {

TServiceState TServiceInfo::State() const {
  const int code = static_cast<int>(entry_.status.state);
  if (code < 1 || code > 7) throw Error("Service State unknown");
  // The enum follows the order of the codes but starts at 0, so code 4 becomes ssRunning.
  return static_cast<TServiceState>(code - 1);
}

TServiceAccepts TServiceInfo::Accepts() const {
  TServiceAccepts accepts;
  const uint32_t c = entry_.status.controls_accepted;
  if (c & kServiceAcceptStop) accepts.insert(TServiceAccept::saStop);
  if (c & kServiceAcceptPauseContinue) accepts.insert(TServiceAccept::saPauseContinue);
  if (c & kServiceAcceptShutdown) accepts.insert(TServiceAccept::saShutdown);
  return accepts;
}

void TServiceInfo::QueryStatus() {
  const auto status = ServiceControl::Query(entry_.name);
  if (!status) throw Error("Service not found");
  entry_.status = *status;
}

void TServiceInfo::ServiceStart(bool Wait) {
  QueryStatus();
  ServiceControl::Start(entry_.name);
  // Without Wait, entry_ keeps the status read before the start, and State() goes on reporting it.
  if (Wait)
    entry_.status =
        ServiceControl::WaitForState(entry_.name, ServiceState::Running, manager_->clock(), manager_->poll());
}

void TServiceInfo::ServiceStop(bool Wait) {
  QueryStatus();
  // The check relies on the QueryStatus just above, because the accepted controls in the snapshot
  // may be out of date.
  if (!Accepts().contains(TServiceAccept::saStop)) throw Error("Service cannot be Stopped");
  ServiceControl::Stop(entry_.name);
  if (Wait)
    entry_.status =
        ServiceControl::WaitForState(entry_.name, ServiceState::Stopped, manager_->clock(), manager_->poll());
}

TServiceManager::TServiceManager(Clock& clock, Millis poll) : clock_(clock), poll_(poll) {}

TServiceManager::~TServiceManager() {
  SetActive(false);
}

void TServiceManager::SetActive(bool value) {
  if (value == active_) return;
  services_.clear();
  if (value) {
    for (auto& entry : ServiceControl::List())
      services_.push_back(std::unique_ptr<TServiceInfo>(new TServiceInfo(*this, std::move(entry))));
  }
  // Set last: if List() throws during activation, the manager stays inactive with an empty list
  // and can be activated again.
  active_ = value;
}

TServiceInfo& TServiceManager::GetServiceByName(const std::string& Name) {
  for (auto& s : services_)
    if (EqualsNoCase(s->ServiceName(), Name)) return *s;
  throw Error("Service not found");
}

std::vector<std::string> TServiceManager::CreateArguments(const std::string& service_name,
                                                          const std::string& service_display_name,
                                                          const std::string& path_and_file) {
  return {"create", service_name, "binPath=\"" + path_and_file + "\"", "start=auto",
          "DisplayName=" + service_display_name};
}

void TServiceManager::CreateService(TServiceApplication& application, const std::string& service_name,
                                    const std::string& service_display_name,
                                    const std::string& path_and_file) {
  WithPrefix("ERROR Creating Service !\r\n", [&] {
    application.RunToolAndWait(kServiceTool,
                               CreateArguments(service_name, service_display_name, path_and_file));
  });
}

}  // namespace kavro
