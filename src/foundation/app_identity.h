// Who the program is. Each program sets the identity once at start; every name the system
// shows to the operating system (service name, display name, settings folder, log prefixes)
// is derived from it.
#pragma once

#include <string>

namespace kavro {

inline constexpr const char* kAppName = "VELTRANO";
inline constexpr const char* kAppDescription = "Veltrano";
inline constexpr const char* kAppVersion = "V.2.0.2";

struct TAppIdentity {
  std::string AppName, AppDescription, AppVersion, AccessCaption;
  bool OfferUpgrade = true;
  // Derived by SetAppIdentity.
  std::string ServiceName;         // "KAVRO_" + AppName + "_Service"
  std::string ServiceDisplayName;  // "CORVANE-KAVRO - " + AppDescription
  std::string ProgramBaseName;     // "KAVRO_" + AppName
  std::string ConfigFolder;        // "KAVRO_" + AppName + "_CONF"
  std::string RegistryRoot = "HKEY_LOCAL_MACHINE";
  bool ServiceControl = true;
};

void SetAppIdentity(const std::string& name, const std::string& description, const std::string& version,
                    const std::string& access_caption, bool offer_upgrade);

// The record set at start. Before SetAppIdentity it holds the system's own names, so that
// tools and tests that never set it still find the same folders.
const TAppIdentity& AppIdentity();

}  // namespace kavro
