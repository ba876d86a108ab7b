/*
 * Keeps one process-wide identity record, built on first use from the default names and replaced
 * as a whole when a program sets its own; readers get a reference to that same record.
 */
#include "foundation/app_identity.h"

namespace kavro {

namespace {

TAppIdentity Make(const std::string& name, const std::string& description, const std::string& version,
                  const std::string& access_caption, bool offer_upgrade) {
  TAppIdentity id;
  id.AppName = name;
  id.AppDescription = description;
  id.AppVersion = version;
  id.AccessCaption = access_caption;
  id.OfferUpgrade = offer_upgrade;
  id.ServiceName = "KAVRO_" + name + "_Service";
  id.ServiceDisplayName = "CORVANE-KAVRO - " + description;
  id.ProgramBaseName = "KAVRO_" + name;
  id.ConfigFolder = "KAVRO_" + name + "_CONF";
  return id;
}

TAppIdentity& Record() {
  static TAppIdentity record = Make(kAppName, kAppDescription, kAppVersion, "", true);
  return record;
}

}  // namespace

void SetAppIdentity(const std::string& name, const std::string& description, const std::string& version,
                    const std::string& access_caption, bool offer_upgrade) {
  // The static is overwritten in place, so references handed out earlier by AppIdentity() stay
  // valid and show the new values.
  Record() = Make(name, description, version, access_caption, offer_upgrade);
}

const TAppIdentity& AppIdentity() {
  return Record();
}

}  // namespace kavro
