// KAVRO_VELTRANO: the service program.
#include <iostream>

#include "factorial/oauth_cli.h"
#include "factorial/tdm_api_factorial.h"
#include "foundation/tdm_comuns.h"
#include "platform/datetime.h"
#include "platform/error.h"
#include "service/service_module.h"
#include "service/service_program.h"
#include "vendor/tdm_api_corvane_keep_alive.h"

int main(int argc, char** argv) {
  using namespace kavro;
  InitProcessLocale();
  try {
    // The program's modules, created once in this order; they live until the program ends.
    TDM_Comuns comuns;
    TDM_apiCorvaneKeepAlive vendor;
    TKAVRO_TemplateService_Service service(comuns);
    // modules: TDM_Fitxers and TdmDDBB are created here.
    TDM_apiFACTORIAL factorial;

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
    // hooks: refresh_punch and refresh_users are wired here.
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
    // commands: --list is added here.
    return RunServiceCommandLine(argc, argv, commands, service);
  } catch (...) {
    std::cerr << "KAVRO_VELTRANO: " << CurrentExceptionMessage() << "\n";
    return 1;
  }
}
