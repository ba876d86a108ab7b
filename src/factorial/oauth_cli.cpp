/*
 * Runs the two steps that give account 1 its first Factorial tokens: printing the authorization
 * address, then exchanging the code from the redirect. The overloads without a client build one
 * and pass it on. An exception ends as text on `err` and status 1.
 */
#include "factorial/oauth_cli.h"

#include "platform/unicode.h"

namespace kavro {

int RunOAuthUrlCommand(TDM_apiFACTORIAL& api, std::ostream& out, std::ostream& err) {
  try {
    out << api.GetURLToGetCompanyCode(1) << "\n";
    return 0;
  } catch (const std::exception& e) {
    err << e.what() << "\n";
    return 1;
  }
}

int RunOAuthCodeCommand(TDM_apiFACTORIAL& api, const std::string& code, std::ostream& out, std::ostream& err,
                        std::istream& in) {
  std::string the_code = code;
  if (the_code == "-") {
    std::getline(in, the_code);
  }
  the_code = TrimControl(the_code);
  // A blank first line of input also ends here, before a client call is made.
  if (the_code.empty()) {
    err << "--oauth-code needs the authorization code that Factorial put in the redirect address "
           "(code=...)\n";
    return 1;
  }
  try {
    api.OAuth2();
    out << api.InitialToken(1, the_code) << "\n";
    return 0;
  } catch (const std::exception& e) {
    err << e.what() << "\n";
    return 1;
  }
}

int RunOAuthUrlCommand(std::ostream& out, std::ostream& err) {
  TDM_apiFACTORIAL api;
  return RunOAuthUrlCommand(api, out, err);
}

int RunOAuthCodeCommand(const std::string& code, std::ostream& out, std::ostream& err, std::istream& in) {
  TDM_apiFACTORIAL api;
  return RunOAuthCodeCommand(api, code, out, err, in);
}

}  // namespace kavro
