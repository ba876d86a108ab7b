// KAVRO_VELTRANO: the service program.
#include <iostream>

#include "foundation/tdm_comuns.h"
#include "platform/datetime.h"
#include "platform/error.h"
#include "service/service_module.h"
#include "service/service_program.h"

int main(int argc, char** argv) {
  kavro::InitProcessLocale();
  try {
    // The program's modules, created once in this order; they live until the program ends.
    kavro::TDM_Comuns comuns;
    // modules: TDM_apiCorvaneKeepAlive (vendor) is created here.
    kavro::TKAVRO_TemplateService_Service service(comuns);
    // modules: TDM_Fitxers, TDM_apiFACTORIAL and TdmDDBB are created here.

    kavro::ServiceHooks hooks;
    // hooks: prepare_authenticator (TDM_apiFACTORIAL.OAuth2), refresh_punch, refresh_users,
    // vendor_configured, keep_alive, gestionar_peticions are wired here.
    service.SetHooks(std::move(hooks));

    auto commands = kavro::StandardServiceCommands(service);
    // commands: --list, --oauth-url, --oauth-code CODE are added here.
    return kavro::RunServiceCommandLine(argc, argv, commands, service);
  } catch (...) {
    std::cerr << "KAVRO_VELTRANO: " << kavro::CurrentExceptionMessage() << "\n";
    return 1;
  }
}
