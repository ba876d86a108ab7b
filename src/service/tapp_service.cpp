/*
 * Runs named tasks at minutes of a daily grid and keeps the next run time of each in the registry.
 * Creating a TAppService finds the service folder and sets up the log writers, and
 * TimerPeriodically_Afegir then adds one timer per task. A tick goes from TTimerAppService to
 * TimerPeriodically_OnTimer, which compares the stored time with the clock, stores the following
 * one, runs the task and starts the timer again. The log writers belong to the process and have a
 * mutex; the timers have no lock and rely on being used from the thread that runs the io_context.
 */
#include "service/tapp_service.h"

#include <cstdio>
#include <filesystem>
#include <mutex>

#include "foundation/app_identity.h"
#include "foundation/tapi_registry.h"
#include "foundation/tdm_comuns.h"
#include "platform/error.h"
#include "service/daily_log.h"
#include "service/service_module.h"

namespace kavro {

namespace fs = std::filesystem;

namespace {

// The process-wide log writers, set by TAppService's creation.
std::mutex g_log_mutex;
std::shared_ptr<DailyLog> g_log, g_error_log;

// Hands out a shared pointer, so a writer in use survives its replacement by a new TAppService and
// the lock is not held during the write. The result is null before the first creation.
std::shared_ptr<DailyLog> CurrentLog(bool error) {
  std::lock_guard lock(g_log_mutex);
  return error ? g_error_log : g_log;
}

// Integer division in C++ cuts toward zero; one is subtracted when there is a remainder and the
// signs differ. FloorDiv(-30, 1440) is 0 - 1 = -1.
int64_t FloorDiv(int64_t a, int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// Rounds up through FloorDiv: CeilDiv(125, 60) = -FloorDiv(-125, 60) = -(-3) = 3.
int64_t CeilDiv(int64_t a, int64_t b) {
  return -FloorDiv(-a, b);
}

}  // namespace

// ---- TTimerAppService ----

TTimerAppService::TTimerAppService(asio::io_context& io, TKAVRO_TemplateService_Service* AOwner,
                                   std::string nom)
    : TagName(std::move(nom)), Owner(AOwner), timer_(io) {}

// The cancelled wait completes with an error code and its handler returns at once. The catch is
// there because an exception leaving a destructor would end the process.
TTimerAppService::~TTimerAppService() {
  enabled_ = false;
  ++generation_;
  try {
    timer_.cancel();
  } catch (...) {
    // Only a refusal of the operating system makes it fail; the timer's own destruction then
    // ends the wait, which sees the changed generation and does nothing.
  }
}

// Setting the state it already has does nothing, so enabling a running timer does not restart its
// interval. A real change raises the generation, which makes waits armed earlier invalid.
void TTimerAppService::SetEnabled(bool enabled) {
  if (enabled == enabled_) return;
  enabled_ = enabled;
  ++generation_;
  if (enabled)
    Arm();
  else
    timer_.cancel();
}

void TTimerAppService::Arm() {
  const uint64_t generation = generation_;
  // Interval is read here, so a new value counts from the next arming and not for a wait already
  // running.
  timer_.expires_after(std::chrono::milliseconds(Interval));
  timer_.async_wait([this, generation](const std::error_code& ec) {
    // A cancelled wait may outlive the timer: look at nothing else before this check.
    if (ec) return;
    // A wait that expired just before a cancel arrives without an error; the generation tells that
    // it belongs to an earlier enabling.
    if (generation != generation_ || !enabled_) return;
    if (OnTimer) OnTimer(*this);
    // Still enabled and untouched by the handler: the next tick comes Interval later.
    if (enabled_ && generation == generation_) Arm();
  });
}

// ---- TAppService ----

TAppService::TAppService(TKAVRO_TemplateService_Service* tOwner, asio::io_context& io,
                         const std::string& program_path, Clock& clock)
    : AOwner(tOwner), io_(io), clock_(clock) {
  const TAppIdentity& id = AppIdentity();
  auto reg = TAPIRegistry::Create(id.ServiceName, true);
  // Written at each creation, so it replaces the "PRE-INSTAL" text that AfterInstall stores under
  // the same key.
  reg->WriteString("Description", id.AppDescription + " - " + id.AppVersion);

  // "ImagePath": the program, in double quotes; what follows the closing quote (arguments) stays.
  const std::string image = reg->ReadString("ImagePath");
  // Example: "/opt/k/svc" --x in the entry gives the path /opt/k/svc and the rest " --x", and is
  // written back unchanged. A value without an opening quote is taken as the path in full and gets
  // quotes.
  std::string path = image.empty() ? program_path : image, rest;
  if (!path.empty() && path.front() == '"') {
    path.erase(0, 1);
    const size_t close = path.find('"');
    // True only when something follows the closing quote; a quote at the very end is removed by
    // the pop_back below.
    if (close != std::string::npos && close + 1 < path.size()) {
      rest = path.substr(close + 1);
      path.erase(close);
    }
  }
  if (!path.empty() && path.back() == '"') path.pop_back();
  // A program that was never installed has no entry to correct.
  if (!image.empty()) reg->WriteString("ImagePath", "\"" + path + "\"" + rest);

  // Keeps the final slash: /opt/k/svc gives /opt/k/. Without a slash rfind returns npos, npos + 1
  // is 0, and the empty folder makes the logs path relative to the working directory.
  pathServei = path.substr(0, path.rfind('/') + 1);
  const std::string logs = pathServei + "logs";
  std::error_code ec;
  if (!fs::is_directory(logs, ec)) {
    fs::create_directories(logs, ec);
    if (ec || !fs::is_directory(logs))
      throw Error("Unable to create directory " + logs + (ec ? ": " + ec.message() : ""));
  }
  {
    // Has to happen before the start line below, which would otherwise go to the previous writer
    // or be lost.
    std::lock_guard lock(g_log_mutex);
    g_log = std::make_shared<DailyLog>(pathServei + "logs/log_%s.log", clock_);
    g_error_log = std::make_shared<DailyLog>(pathServei + "logs/error_%s.log", clock_);
  }
  reg->CloseKey();
  Timer_Control.clear();
  GuardarLog(id.ProgramBaseName + ": Start - " + id.AppVersion + "\r\n");
}

TAppService::~TAppService() {
  // The log writers stay in place, so lines logged after this are still written.
  Timer_Control.clear();
}

void TAppService::GuardarLog(const std::string& s) {
  if (auto log = CurrentLog(false)) log->Write(s);
}

void TAppService::GuardarError(const std::string& s) {
  if (auto log = CurrentLog(true)) log->Write(s);
}

void TAppService::AfterInstall() {
  auto reg = TAPIRegistry::Create(AppIdentity().ServiceName, true);
  reg->WriteString("Description", AppIdentity().ProgramBaseName + " - PRE-INSTAL");
  reg->CloseKey();
}

// With duplicate names the first one added is returned. The pointer belongs to Timer_Control and
// is valid until that list is cleared.
TTimerAppService* TAppService::FindTimer(const std::string& nom) {
  for (auto& t : Timer_Control)
    if (t->TagName == nom) return t.get();
  return nullptr;
}

void TAppService::TimerPeriodically_Afegir(const std::string& nom, TEventExecute procedure_to_execute,
                                           int iniciar_seg, bool _notificar_keep_alive) {
  auto owned = std::make_unique<TTimerAppService>(io_, AOwner, nom);
  TTimerAppService& timer = *owned;
  // Moving the unique_ptr does not move the timer, so the reference above stays valid even when
  // the vector grows.
  Timer_Control.push_back(std::move(owned));
  timer.SetEnabled(false);
  timer.Tag = _notificar_keep_alive ? 1 : 0;
  timer.OnTimer = [this](TTimerAppService& t) { TimerPeriodically_OnTimer(t); };
  timer.OnTimerExecute = std::move(procedure_to_execute);
  // Applies to the first tick alone, for example 45 s = 45000 ms; the tick handler then sets
  // 60000.
  timer.Interval = iniciar_seg * 1000;
  try {
    auto reg = TAPIRegistry::Create(AppIdentity().ConfigFolder, true);
    reg->WriteDateTime(nom + "-timer-periodically-next", clock_.Now());
  } catch (...) {
    GuardarLog(AppIdentity().ServiceName +
               ": \"TimerPeriodically_Afegir\" ERROR: " + CurrentExceptionMessage());
  }
  // Comes last because enabling arms the wait with the Interval of that moment. A failed registry
  // write above is only logged, and the timer starts all the same.
  timer.SetEnabled(true);
}

// Works in minutes since midnight. With start 480 (08:00) and repetition 60, 10:05 is 605,
// CeilDiv(125, 60) = 3 and t = 660, which is 11:00. The grid also reaches back before the start:
// at 01:10, CeilDiv(-410, 60) = -6 gives 120, which is 02:00.
LocalDateTime TAppService::NextRunAfter(const LocalDateTime& now, int start, int repetition) {
  // In a tick this is thrown before the next time is stored, so the tick handler logs it and tries
  // again a minute later.
  if (repetition == 0) throw Error("Division by zero");
  if (repetition < 0) throw Error("Invalid repetition: " + std::to_string(repetition) + " minutes");
  const int64_t m = now.hour * 60 + now.minute;
  int64_t t = start + CeilDiv(m - start, repetition) * repetition;
  // A time exactly on the grid moves on one step, so the result lies after the current minute:
  // 11:00 gives 12:00.
  if (t == m) t += repetition;
  // Midnight of the current day plus t minutes, on the wall clock: 1440 or more is a later day.
  int64_t days = DaysFromCivil(now.year, now.month, now.day) + FloorDiv(t, 1440);
  // With start 480 and repetition 1440 at 10:05, t is 1920: one day later, minute 480, so 08:00
  // tomorrow.
  const int64_t minute_of_day = t - FloorDiv(t, 1440) * 1440;
  LocalDateTime next;
  CivilFromDays(days, next.year, next.month, next.day);
  next.hour = static_cast<int>(minute_of_day / 60);
  next.minute = static_cast<int>(minute_of_day % 60);
  return next;
}

LocalDateTime TAppService::TimerPeriodically_NextRun(int start, int repetition) {
  return NextRunAfter(ToLocal(clock_.Now()), start, repetition);
}

// An unconfigured vendor is logged and the task still runs. A failure is thrown again with the
// request named, and as the call comes before the task, the tick then ends in the handler's catch
// without running it.
void TAppService::KeepAlive(TAPIRegistry& reg, const LocalDateTime& next) {
  const TAppIdentity& id = AppIdentity();
  try {
    const ServiceHooks& hooks = AOwner->hooks();
    // The two hooks are tested before the call because calling an empty std::function throws.
    if (!hooks.vendor_configured || !hooks.keep_alive || !hooks.vendor_configured()) {
      GuardarLog("Keep Alive: vendor service not configured");
      return;
    }
    bool send_email = false;
    try {
      send_email = reg.ReadBool("CB_send_email_on_service_not_working");
    } catch (...) {
    }
    const std::string email = send_email ? reg.ReadString("E_send_email_on_service_not_working") : "";
    TDM_Comuns& comuns = AOwner->comuns();
    // The announced time is the next run plus 60 s, which leaves room for ticks that come a minute
    // apart.
    const std::string answer = hooks.keep_alive(comuns.id_license, id.AppName, id.AppVersion, email,
                                                FromLocal(next) + std::chrono::seconds(60), comuns.Info());
    GuardarLog("Keep Alive: " + answer);
    if (hooks.gestionar_peticions) {
      const std::string peticions =
          hooks.gestionar_peticions(comuns.id_license, id.AppName, pathServei + "logs/");
      GuardarLog("Gestionar Peticions: " + peticions);
    }
  } catch (...) {
    throw Error("ERROR \"/license_corvane/src/public/apliacio_client/keep_alive\": " +
                CurrentExceptionMessage());
  }
}

void TAppService::TimerPeriodically_OnTimer(TTimerAppService& timer) {
  const TAppIdentity& id = AppIdentity();
  const std::string& T = timer.TagName;
  std::string descripcio;
  // Switching off changes the generation, so the wait that led here does not arm itself again; the
  // 60 s start with the SetEnabled(true) at the end, after the task is done.
  timer.SetEnabled(false);
  timer.Interval = 60000;
  try {
    auto reg = TAPIRegistry::Create(id.ConfigFolder, true);
    // The description serves the log lines alone, so a failed read leaves it empty and the tick
    // goes on.
    try {
      descripcio = reg->ReadString(T + "-timer-periodically-descripcio");
    } catch (...) {
    }
    int repetitions = 0, start = 0;
    try {
      repetitions = reg->ReadInteger(T + "-timer-periodically-repetitions");
      start = reg->ReadInteger(T + "-timer-periodically-start-time");
    } catch (...) {
      throw Error(id.ServiceName + ": \"" + descripcio + "\" NOT ready (" + CurrentExceptionMessage() + ")." +
                  "\r\n" + "  --> Execute \"" + id.ProgramBaseName + "_Settings\" to finish installation");
    }

    // Stored and current times compare on the local wall clock, as they are stored.
    const double stored_next = reg->ReadOleDateTime(T + "-timer-periodically-next");
    // Not due yet: this return skips the end of the function, so the timer has to be enabled here.
    if (stored_next > ToOleDate(ToLocal(clock_.Now()))) {
      timer.SetEnabled(true);
      return;
    }
    GuardarLog("************** " + descripcio + " ****************");
    const LocalDateTime next = TimerPeriodically_NextRun(start, repetitions);
    // Stored before the task runs, so a task that fails is not repeated a minute later but waits
    // for its next grid time.
    reg->WriteOleDateTime(T + "-timer-periodically-next", ToOleDate(next));
    if (timer.Tag == 1) KeepAlive(*reg, next);
    if (timer.OnTimerExecute) timer.OnTimerExecute();
    char line[160];
    // The line always fits: three numbers of a valid date and time.
    (void)std::snprintf(line, sizeof line, "day %.2d at %.2d:%.2d", next.day, next.hour, next.minute);
    GuardarLog("Next \"" + T + "\" " + line);
    GuardarLog("************ END. \"" + descripcio + "\" *************" + "\r\n");
  } catch (...) {
    GuardarLog(id.ServiceName + ": \"" + descripcio + "\" ERROR: " + CurrentExceptionMessage() + "\r\n");
  }
  timer.SetEnabled(true);
}

}  // namespace kavro
