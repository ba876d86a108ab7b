/*
 * Turns a command line into a run of the service or into one of its maintenance commands, and the
 * outcome into an exit status: 0 for success, 1 for a failure, 2 for wrong usage.
 * RunServiceCommandLine goes straight to RunServiceHost when there are no arguments, and otherwise
 * looks the first one up in the command table. RunServiceHost executes the service on the calling
 * thread while a second thread waits for signals and publishes the stop progress. The two threads
 * share the status reporter and the `finished` flag, so the second one is joined before the final
 * status goes out.
 */
#include "service/service_program.h"

#include <signal.h>
#include <syslog.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <thread>

#include "foundation/app_identity.h"
#include "platform/error.h"
#include "platform/service_control.h"

namespace kavro {

namespace {

constexpr Millis kStartWaitHint{3000};
constexpr Millis kStopWaitHint{5000};
// Shorter than the 5 s of kStopWaitHint, so a new stop-pending report goes out before the wait
// announced by the previous one has run out.
constexpr std::chrono::seconds kStopReportEvery{2};

// openlog keeps the pointer it is given instead of copying the name, so that string has to live
// until closelog. The message is passed as an argument and not as the format, so a percent sign in
// it is printed as it is.
void ReportFailure(const std::string& message, bool to_stderr) {
  ::openlog(AppIdentity().ProgramBaseName.c_str(), LOG_PID, LOG_DAEMON);
  ::syslog(LOG_ERR, "Service failed on %s: %s", "execute", message.c_str());
  ::closelog();
  if (to_stderr) std::cerr << "Service failed on execute: " << message << "\n";
}

std::string Usage(const std::vector<ServiceCommand>& commands) {
  const TAppIdentity& id = AppIdentity();
  std::string out = "Usage: " + id.ProgramBaseName + " [OPTION]\n\n";
  out += "Without an option the program runs as the service " + id.ServiceName +
         ", the way \"kavro-sc start\" (or systemd) starts it.\n\nOptions:\n";
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& c : commands) {
    std::string names;
    for (const auto& n : c.names) names += (names.empty() ? "" : ", ") + n;
    if (!c.argument.empty()) names += " " + c.argument;
    rows.emplace_back(names, c.help);
  }
  rows.emplace_back("--help", "show this text");
  // The rows are collected first because the column width is known only after the longest one.
  // With the standard commands that is "--uninstall, /uninstall" with 23 characters, so "--help"
  // (6) is followed by 23 - 6 + 3 = 20 spaces.
  size_t width = 0;
  for (const auto& r : rows) width = std::max(width, r.first.size());
  for (const auto& [names, help] : rows)
    out += "  " + names + std::string(width - names.size() + 3, ' ') + help + "\n";
  out +=
      "\nEnvironment:\n"
      "  KAVRO_REGISTRY            the settings hive (default /var/lib/kavro/registry.db)\n"
      "  KAVRO_ANSI_CODEPAGE       code page of the log files (default CP1252)\n"
      "  KAVRO_FIRST_TICK_SECONDS  seconds before the first tick of both tasks (default 10 and 45)\n"
      "  KAVRO_NO_PAUSES=1         no pauses between the requests to Factorial (dry runs, demonstrations)\n"
      "\nThe log is written to logs/log_yyyymmdd.log in the folder of the program.\n";
  return out;
}

}  // namespace

ServiceExecuteOptions ServiceOptionsFromEnvironment() {
  ServiceExecuteOptions options;
  // An unset or empty variable leaves the default delays of ServiceExecuteOptions untouched.
  if (const char* env = std::getenv("KAVRO_FIRST_TICK_SECONDS"); env && *env) {
    char* end = nullptr;
    const long seconds = std::strtol(env, &end, 10);
    // The whole text must be a number from 0 to one day: "10s" stops at the "s" and is ignored,
    // and a value too large for a long comes back as LONG_MAX, which the upper bound rejects.
    if (end && *end == '\0' && seconds >= 0 && seconds <= 86400)
      options.users_first_tick = options.punch_first_tick = std::chrono::seconds(seconds);
  }
  return options;
}

int RunServiceHost(TKAVRO_TemplateService_Service& service, bool foreground) {
  // The stop control is in place before anything else, so an early SIGTERM is not lost.
  asio::io_context control;
  asio::signal_set signals(control, SIGTERM);
  if (foreground) signals.add(SIGINT);

  std::unique_ptr<ServiceStatusReporter> reporter;
  if (!foreground) {
    reporter = std::make_unique<ServiceStatusReporter>(service.Name());
    // Checked before the first Report call, so a second instance leaves with status 1 without
    // having reported a state.
    if (reporter->AnotherInstanceRunning()) {
      const std::string message = "An instance of the service is already running.";
      ReportFailure(message, true);
      reporter.reset();
      return 1;
    }
    reporter->Report(ServiceState::StartPending, kStartWaitHint);
  }

  // Set by the service thread and read by the control thread, so a timer tick that is already due
  // after the execution has ended reports nothing more.
  std::atomic<bool> finished{false};
  asio::steady_timer keep_informed(control);
  // Re-arms itself through its own name, which is why it is a std::function and not a plain
  // lambda. It dereferences `reporter`, so it may be started only when there is one. The captures
  // are references to locals of this function, valid because the control thread is joined before
  // they go away.
  std::function<void()> inform = [&] {
    keep_informed.expires_after(kStopReportEvery);
    keep_informed.async_wait([&](const std::error_code& ec) {
      if (ec || finished) return;
      reporter->Report(ServiceState::StopPending, kStopWaitHint);
      inform();
    });
  };
  // One wait handles the first signal. Later ones are still caught by the signal set, so a second
  // Ctrl-C does not kill the process while the current tick finishes.
  signals.async_wait([&](const std::error_code& ec, int) {
    if (ec) return;
    if (reporter) {
      reporter->Report(ServiceState::StopPending, kStopWaitHint);
      inform();
    }
    service.RequestStop();
  });
  // Keeps run() from returning when no wait is pending, as in the foreground after the signal has
  // been handled.
  auto guard = asio::make_work_guard(control);
  std::thread control_thread([&] { control.run(); });

  ServiceExecuteOptions options = ServiceOptionsFromEnvironment();
  // Null in the foreground, where no status is published.
  options.reporter = reporter.get();
  int rc = 0;
  try {
    service.ServiceExecute(options);
  } catch (...) {
    ReportFailure(CurrentExceptionMessage(), foreground);
    rc = 1;
  }
  // The order matters. The flag silences the timer, stop() makes run() return even though the
  // signal wait may still be pending, and after the join no other thread can report, so Stopped is
  // the last state published, also after a failed execution.
  finished = true;
  guard.reset();
  control.stop();
  control_thread.join();
  if (reporter) reporter->Report(ServiceState::Stopped);
  return rc;
}

// Runs on the calling thread with no signal set, control thread or reporter, so SIGTERM and Ctrl-C
// keep the effect they had before the call.
int RunServiceOnce(TKAVRO_TemplateService_Service& service) {
  ServiceExecuteOptions options;
  options.users_first_tick = options.punch_first_tick = std::chrono::seconds(0);
  options.pause_before_loop = Millis(0);
  options.once = true;
  try {
    service.ServiceExecute(options);
    return 0;
  } catch (...) {
    ReportFailure(CurrentExceptionMessage(), true);
    return 1;
  }
}

// The commands hold a reference to the service, so the returned table must not be used after the
// service is gone.
std::vector<ServiceCommand> StandardServiceCommands(TKAVRO_TemplateService_Service& service) {
  std::vector<ServiceCommand> c;
  c.push_back({{"--foreground"},
               "",
               "run the service in the terminal until Ctrl-C or SIGTERM",
               [&service](const std::vector<std::string>&) { return RunServiceHost(service, true); }});
  c.push_back({{"--once"},
               "",
               "start, run one tick of \"refresh-users\" and one of \"refresh-punch\", stop",
               [&service](const std::vector<std::string>&) { return RunServiceOnce(service); }});
  c.push_back({{"--install", "/install"},
               "",
               "create the service entry for this program (automatic start)",
               [&service](const std::vector<std::string>&) {
                 // The quotes keep a path with spaces in one piece; TAppService looks for them
                 // when it takes the path out of "ImagePath" again. If this call or the step after
                 // it throws, the success line is not printed and RunServiceCommandLine turns the
                 // exception into status 1.
                 ServiceControl::Create(service.Name(), "\"" + service.ProgramPath() + "\"",
                                        service.DisplayName(), true);
                 service.ServiceAfterInstall();
                 std::cout << "Service " << service.Name() << " installed successfully.\n";
                 return 0;
               }});
  c.push_back({{"--uninstall", "/uninstall"},
               "",
               "delete the service entry",
               [&service](const std::vector<std::string>&) {
                 ServiceControl::Delete(service.Name());
                 std::cout << "Service " << service.Name() << " uninstalled successfully.\n";
                 return 0;
               }});
  c.push_back({{"--version"}, "", "print the version", [](const std::vector<std::string>&) {
                 std::cout << AppIdentity().ProgramBaseName << " " << AppIdentity().AppVersion << "\n";
                 return 0;
               }});
  return c;
}

int RunServiceCommandLine(int argc, char** argv, const std::vector<ServiceCommand>& commands,
                          TKAVRO_TemplateService_Service& service) {
  // Relies on argc being at least 1, as the program name is skipped.
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return RunServiceHost(service, false);
  const std::string& option = args[0];
  // Tested before the table, so help is printed whatever follows the option.
  if (option == "--help" || option == "-h" || option == "/?") {
    std::cout << Usage(commands);
    return 0;
  }
  for (const auto& command : commands) {
    bool match = false;
    for (const auto& n : command.names) match = match || n == option;
    if (!match) continue;
    // The count includes the option itself: "--version x" gives 2 where 1 is wanted, so the usage
    // is printed and the status is 2.
    const size_t wanted = command.argument.empty() ? 1 : 2;
    if (args.size() != wanted) {
      std::cerr << AppIdentity().ProgramBaseName << ": " << option
                << (command.argument.empty() ? " takes no argument" : " needs " + command.argument) << "\n\n"
                << Usage(commands);
      return 2;
    }
    try {
      // The command receives what follows the option, without the option itself.
      return command.run(std::vector<std::string>(args.begin() + 1, args.end()));
    } catch (...) {
      std::cerr << AppIdentity().ProgramBaseName << ": " << CurrentExceptionMessage() << "\n";
      return 1;
    }
  }
  std::cerr << AppIdentity().ProgramBaseName << ": unknown option '" << option << "'\n\n" << Usage(commands);
  return 2;
}

}  // namespace kavro
