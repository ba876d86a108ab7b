// The Factorial HR client: authenticated GET, POST and PUT on behalf of a numbered Factorial
// account, its error signals, the clock request body, and the OAuth2 tokens.
//
// An account N selects the settings "factorial-api-url-N" (base URL), "factorial-api-key-N" (API
// key, scrambled; empty selects OAuth2) and the token values "factorial-api-access-token-N",
// "factorial-api-refresh-token-N" (scrambled) and "factorial-api-created-at-N". Every setting is
// read from the configuration folder at the moment of use. The optional text value "ssl_ca_file"
// names a CA bundle trusted instead of the system's; TLS verification is always on.
//
// Failures are kavro::Error. Two texts are signals matched exactly by callers:
//   "TOKEN_EXPIRED"   Factorial answered 401 (also after one token refresh and one repetition);
//   "UNABLE_TO_CLOCK" a POST or PUT was refused with 422/409 and "errors"."exception".
// Other failures carry the long "ERROR FACTORIAL -> ..." texts. No failure text holds a secret
// (API key, token or client secret).
//
// One request at a time: the module is not for use from two threads at once.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform/clock.h"
#include "platform/rest_client.h"

namespace kavro {

enum class TRESTRequestMethod { rmGET, rmPOST, rmPUT, rmDELETE, rmPATCH };

class TDM_apiFACTORIAL {
 public:
  static constexpr long kDefaultTimeoutMs = 60000;

  explicit TDM_apiFACTORIAL(Clock& clock = RealClock(), long connect_timeout_ms = kDefaultTimeoutMs,
                            long read_timeout_ms = kDefaultTimeoutMs);
  ~TDM_apiFACTORIAL();
  TDM_apiFACTORIAL(const TDM_apiFACTORIAL&) = delete;
  TDM_apiFACTORIAL& operator=(const TDM_apiFACTORIAL&) = delete;

  // GET of base URL + _suburl; the answer as JSON text, pretty (two spaces) or compact.
  std::string Get(int _account_num, const std::string& _suburl, bool json_format);
  // POST / PUT of _json to base URL + _suburl; the compact JSON text of the answer.
  std::string Post(int _account_num, const std::string& _suburl, const std::string& _json);
  std::string Put(int _account_num, const std::string& _suburl, const std::string& _json);
  std::string PostPut(int _account_num, const std::string& _suburl, const std::string& _json,
                      TRESTRequestMethod reqMethod);
  // GET of a full URL with the caller's API key (used as given).
  std::string GetTest(const std::string& _url, const std::string& _api_key, bool json_format);

  // The request routine under all of the above and the token requests. Returns the answer's
  // JSON ({} when it holds none); an answer with status >= 300 goes through
  // RESTRequestHTTPProtocolError.
  nlohmann::ordered_json ExecuteRequest(TRESTRequestMethod method, const std::string& url,
                                        const std::string& body);
  // Records the error answer in LastStatusCode/LastStatusText/LastResponseText and throws
  // "TOKEN_EXPIRED", "UNABLE_TO_CLOCK" or "HTTPProtocolError = " + the answer's JSON.
  [[noreturn]] void RESTRequestHTTPProtocolError(const RestResponse& response);

  // OAuth2 tokens.
  // Sets the authenticator's access-token parameter name from the setting "Bearer".
  void OAuth2();
  // Renews the tokens of CurrentAccount() with the refresh-token grant, stores them scrambled,
  // and puts the new access token into the authenticator.
  void RefreshToken();
  // The address an administrator's browser opens to authorize the client for a company.
  std::string GetURLToGetCompanyCode(int _account_num);
  // Exchanges an authorization code for the first tokens of the account and stores them;
  // returns the stored creation-time text, "\r\n" and the compact token answer, whose token
  // values are shown as "***".
  std::string InitialToken(int _account_num, const std::string& _code);

  // The clock request body: {"now":"<ISO>","clock_time":"<ISO>","employee_id":<id>} with the
  // id unquoted and unchanged; with observations, ,"observations":"<text>" before the brace (the
  // text written as a JSON string). Timestamps are local time with milliseconds and the UTC
  // offset ("Z" when it is zero).
  static std::string ClockBody(SystemTime now, SystemTime clock_time, const std::string& employee_id,
                               const std::optional<std::string>& observations = std::nullopt);
  // The punch readers' form: the punch time as both "now" and "clock_time", no observations.
  static std::string ClockBody(SystemTime punch_time, const std::string& employee_id);
  // The observations member of the test page: the trimmed box text when it is not blank; an
  // empty member when it is blank and the button is clock-in or break start; none otherwise.
  static std::optional<std::string> TestPageObservations(const std::string& box_text,
                                                         bool clock_in_or_break_start);

  // Module state (see the operations above).
  const std::string& CurrentApiKey() const { return current_api_key_; }
  int CurrentAccount() const { return current_account_; }
  const std::string& LastStatusCode() const { return last_status_code_; }
  const std::string& LastStatusText() const { return last_status_text_; }
  const std::string& LastResponseText() const { return last_response_text_; }
  // The authenticator: attached (OAuth2 in use) and its access token / parameter name.
  bool OAuth2Attached() const { return oauth_attached_; }
  const std::string& AccessTokenParamName() const { return access_token_param_name_; }
  // New connections made so far (a reused connection adds none).
  long ConnectionsOpened() const { return rest_.connections_opened(); }
  Clock& clock() { return clock_; }

 private:
  std::string AuthSetup(int account);  // returns the base URL
  std::string LongError(const std::string& message) const;
  void StoreTokens(int account, const nlohmann::ordered_json& answer, const std::string& created_prefix);

  Clock& clock_;
  RestClient rest_;
  std::string current_api_key_;
  int current_account_ = 1;
  std::string last_status_code_, last_status_text_, last_response_text_;
  bool oauth_attached_ = false;
  std::string oauth_access_token_;
  std::string access_token_param_name_;
};

}  // namespace kavro
