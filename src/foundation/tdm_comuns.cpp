/*
 * Loads the customer identifier from the settings store and builds the keep-alive JSON around a
 * stored user count.
 */
#include "foundation/tdm_comuns.h"

#include "foundation/app_identity.h"
#include "foundation/tapi_registry.h"
#include "platform/error.h"

namespace kavro {

void TDM_Comuns::LoadLicense() {
  id_license = TAPIRegistry::GetString(AppIdentity().ConfigFolder, "id_license");
}

std::string TDM_Comuns::Info() {
  auto reg = TAPIRegistry::Create(AppIdentity().ConfigFolder, true);
  try {
    std::string users = reg->ReadString("info_factorial_users");
    // The count goes into the JSON without quotes, so an absent value must become the literal
    // null.
    if (users.empty()) users = "null";
    return "{ \"version\":\"" + std::string(kAppVersion) + "\",\"factorial_users\":" + users + "}";
  } catch (const std::exception& e) {
    return std::string("{\"error\":\"") + e.what() + "\"}";
  }
}

}  // namespace kavro
