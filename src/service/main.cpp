// KAVRO_VELTRANO: the service program.
#include <iostream>

#include "factorial/oauth_cli.h"
#include "factorial/tdm_api_factorial.h"
#include "foundation/tdm_comuns.h"
#include "platform/datetime.h"
#include "platform/error.h"
#include "punch/tdm_ddbb.h"
#include "punch/tdm_fitxers.h"
#include "service/list_command.h"
#include "service/refresh_tasks.h"
#include "service/service_module.h"
#include "service/service_program.h"
#include "service/tapp_service.h"
#include "vendor/tdm_api_corvane_keep_alive.h"

// Builds the modules, wires them together through hooks and hands the command line to
// RunServiceCommandLine, whose result is the exit code. The modules are locals that refer to each
// other and are destroyed in reverse order, so tasks goes before the fitxers, ddbb and factorial
// it uses. An exception that reaches the outer catch is printed and gives 1.
int main(int argc, char** argv) {
  using namespace kavro;
  InitProcessLocale();
  try {
    // The program's modules, created once in this order; they live until the program ends.
    TDM_Comuns comuns;
    TDM_apiCorvaneKeepAlive vendor;
    // Its constructor sets the application identity, through which the list command and both tasks
    // find their settings folder, so it must exist before they run.
    TKAVRO_TemplateService_Service service(comuns);
    // The punch module holds the Factorial client and the employee map it sends through, so
    // those two are created just before it.
    TDM_apiFACTORIAL factorial;
    TdmDDBB ddbb;
    TDM_Fitxers fitxers(&factorial, &ddbb, PauseClock(), &TAppService::GuardarLog);
    TRefreshTasks tasks(fitxers, factorial, ddbb);

    // The lambdas capture the locals by reference, which holds because RunServiceCommandLine
    // returns before they go out of scope.
    ServiceHooks hooks;
    hooks.prepare_authenticator = [&] { factorial.OAuth2(); };
    hooks.vendor_configured = [&] { return vendor.VendorConfigured(); };
    hooks.keep_alive = [&](const std::string& id, const std::string& app, const std::string& version,
                           const std::string& email, SystemTime next, const std::string& info) {
      return vendor.KeepAlive(id, app, version, email, next, info);
    };
    hooks.gestionar_peticions = [&](const std::string& id, const std::string& app, const std::string& logs) {
      return vendor.GestionarPeticions(id, app, logs);
    };
    // service.app() is null outside ServiceExecute, so the two refresh hooks may be called only
    // while it runs; both read the service folder at each call.
    hooks.refresh_punch = [&] { tasks.TimerRefreshPunch(service.app()->pathServei); };
    hooks.refresh_users = [&] { tasks.TimerRefreshUsers(service.app()->pathServei); };
    service.SetHooks(std::move(hooks));

    auto commands = StandardServiceCommands(service);
    commands.push_back({{"--oauth-url"},
                        "",
                        "print the address where an administrator authorises the first OAuth2 token",
                        [&](const std::vector<std::string>&) {
                          return RunOAuthUrlCommand(factorial, std::cout, std::cerr);
                        }});
    commands.push_back(
        {{"--oauth-code"},
         "CODE",
         "obtain the first OAuth2 tokens with the authorisation CODE (\"-\" reads it from standard input)",
         [&](const std::vector<std::string>& args) {
           return RunOAuthCodeCommand(factorial, args.at(0), std::cout, std::cerr);
         }});
    commands.push_back(
        {{"--list"},
         "",
         "list the punch files and decode them, sending nothing and changing nothing",
         [&](const std::vector<std::string>&) { return RunListCommand(fitxers, std::cout, std::cerr); }});
    return RunServiceCommandLine(argc, argv, commands, service);
  } catch (...) {
    std::cerr << "KAVRO_VELTRANO: " << CurrentExceptionMessage() << "\n";
    return 1;
  }
}
