// The service program's command line and its two ways of running the service: as the service
// manager starts it (publishing its status, stop by SIGTERM) and in the terminal (--foreground,
// stop by Ctrl-C or SIGTERM); and --once, a start whose first ticks come at once.
//
// The stop control: SIGTERM (and SIGINT in the foreground) is received by a control thread,
// which reports stop pending at once and keeps advancing its checkpoint while the service thread
// finishes the tick it is in; the stop itself is handed to the service thread's loop, so a run's
// END lines always come before "Service Stopped".
#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "service/service_module.h"

namespace kavro {

// One option of the program's command line.
struct ServiceCommand {
  std::vector<std::string> names;  // "--install", "/install"
  std::string argument;            // the name of its one argument ("CODE"), or "" for none
  std::string help;
  std::function<int(const std::vector<std::string>& args)> run;  // returns the exit status
};

// --foreground, --once, --install (/install), --uninstall (/uninstall), --version.
std::vector<ServiceCommand> StandardServiceCommands(TKAVRO_TemplateService_Service& service);

// No argument: runs the service. Otherwise runs the command named by argv[1]; --help prints the
// usage built from `commands`; an unknown option prints the usage to stderr and exits 2.
int RunServiceCommandLine(int argc, char** argv, const std::vector<ServiceCommand>& commands,
                          TKAVRO_TemplateService_Service& service);

// The execution options of a service start: KAVRO_FIRST_TICK_SECONDS=N replaces both first-tick
// delays (10 s and 45 s) with N seconds, for demonstrations and tests.
ServiceExecuteOptions ServiceOptionsFromEnvironment();

// Runs the service until the stop control; returns the exit status (1 when the execution failed,
// which is also written to syslog as "Service failed on execute: <message>").
int RunServiceHost(TKAVRO_TemplateService_Service& service, bool foreground);
int RunServiceOnce(TKAVRO_TemplateService_Service& service);

}  // namespace kavro
