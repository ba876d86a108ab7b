/*
 * Runs the service's life on one io_context: ServiceExecute creates the TAppService, registers the
 * two tasks and then blocks in the loop until ServiceStop ends it. The task bodies are reached
 * through hooks_, and an unset one is skipped. app_ exists only while ServiceExecute runs. Other
 * threads stop the service through RequestStop, which queues ServiceStop for the thread that runs
 * the loop.
 */
#include "service/service_module.h"

#include <asio/post.hpp>
#include <filesystem>

#include "foundation/app_identity.h"
#include "foundation/tdm_comuns.h"
#include "platform/error.h"
#include "platform/service_control.h"
#include "service/tapp_service.h"

namespace kavro {

std::string OwnProgramPath() {
  std::error_code ec;
  const auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

TKAVRO_TemplateService_Service::TKAVRO_TemplateService_Service(TDM_Comuns& comuns, Clock& clock,
                                                               std::string program_path)
    : comuns_(comuns), clock_(clock), program_path_(std::move(program_path)) {
  if (program_path_.empty()) program_path_ = OwnProgramPath();
  ServiceCreate();
}

TKAVRO_TemplateService_Service::~TKAVRO_TemplateService_Service() {
  app_.reset();
  work_.reset();
}

void TKAVRO_TemplateService_Service::ServiceCreate() {
  SetAppIdentity("VELTRANO", "Veltrano", "V.2.0.2", "", true);
  name_ = AppIdentity().ServiceName;
  display_name_ = AppIdentity().ServiceDisplayName;
}

void TKAVRO_TemplateService_Service::ServiceAfterInstall() {
  TAppService::AfterInstall();
}

void TKAVRO_TemplateService_Service::ServiceExecute(const ServiceExecuteOptions& options) {
  const TAppIdentity& id = AppIdentity();
  // After an earlier stop, run() would return at once without this restart. A stop that was
  // already posted stays queued, and the work guard below keeps run() waiting when no handler is
  // pending.
  io_.restart();
  work_.emplace(asio::make_work_guard(io_));
  try {
    app_ = std::make_unique<TAppService>(this, io_, program_path_, clock_);
  } catch (...) {
    work_.reset();
    throw;
  }
  try {
    if (hooks_.prepare_authenticator) hooks_.prepare_authenticator();
    comuns_.LoadLicense();
    app_->TimerPeriodically_Afegir(
        "refresh-users", [this] { TimerRefreshUsers(); }, static_cast<int>(options.users_first_tick.count()),
        false);
    app_->TimerPeriodically_Afegir(
        "refresh-punch", [this] { TimerRefreshPunch(); }, static_cast<int>(options.punch_first_tick.count()),
        true);
  } catch (...) {
    // Logged but not fatal: the service goes on to report Running with only the tasks added before
    // the failure.
    TAppService::GuardarLog(id.ProgramBaseName + ": ERROR on \"ServiceExecute: \"" +
                            CurrentExceptionMessage() + "\r\n");
  }
  if (options.reporter) options.reporter->Report(ServiceState::Running);

  if (options.once) {
    // Users go first, so that the punches are sent with a fresh employee map; a task that was not
    // registered is passed over.
    for (const char* task : {"refresh-users", "refresh-punch"})
      if (TTimerAppService* timer = app_->FindTimer(task)) app_->TimerPeriodically_OnTimer(*timer);
    ServiceStop();
  } else {
    clock_.Sleep(options.pause_before_loop);
    io_.run();
  }
  app_.reset();
  work_.reset();
}

void TKAVRO_TemplateService_Service::ServiceStop() {
  TAppService::GuardarLog("Service Stopped");
  TAppService::GuardarLog(AppIdentity().ProgramBaseName + ": End" + "\r\n");
  work_.reset();
  // Makes run() return without running the handlers still queued; releasing the work guard alone
  // would let them and pending timers finish first.
  io_.stop();
}

void TKAVRO_TemplateService_Service::RequestStop() {
  asio::post(io_, [this] { ServiceStop(); });
}

void TKAVRO_TemplateService_Service::TimerRefreshPunch() {
  if (hooks_.refresh_punch) hooks_.refresh_punch();
}

void TKAVRO_TemplateService_Service::TimerRefreshUsers() {
  if (hooks_.refresh_users) hooks_.refresh_users();
}

}  // namespace kavro
