// The first-token flow of an OAuth2 Factorial account, for the service program's command line:
//   KAVRO_VELTRANO --oauth-url          prints the authorization address of account 1
//   KAVRO_VELTRANO --oauth-code CODE    exchanges the code for the first tokens of account 1
//                                       ("-" reads the code from the first line of input)
// Both return the process exit status: 0 done, 1 failed (the message on `err`).
#pragma once

#include <iostream>
#include <string>

#include "factorial/tdm_api_factorial.h"

namespace kavro {

int RunOAuthUrlCommand(TDM_apiFACTORIAL& api, std::ostream& out, std::ostream& err);
int RunOAuthCodeCommand(TDM_apiFACTORIAL& api, const std::string& code, std::ostream& out, std::ostream& err,
                        std::istream& in = std::cin);

// The same with a client of their own.
int RunOAuthUrlCommand(std::ostream& out, std::ostream& err);
int RunOAuthCodeCommand(const std::string& code, std::ostream& out, std::ostream& err,
                        std::istream& in = std::cin);

}  // namespace kavro
