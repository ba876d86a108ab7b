// The common module: the customer identifier that every message to the vendor service
// carries, and the information text of the keep-alive.
#pragma once

#include <string>

namespace kavro {

class TDM_Comuns {
 public:
  // The customer identifier, read by the service from the text value "id_license" when it starts.
  std::string id_license;

  // Reads the stored customer identifier into id_license.
  void LoadLicense();

  // { "version":"V.2.0.2","factorial_users":<info_factorial_users>} — null while no employee
  // refresh has stored a count; {"error":"<message>"} when the value cannot be read.
  // Fails with the store's "Error opening" message when the configuration folder cannot be opened.
  std::string Info();
};

}  // namespace kavro
