/*
 * Sends requests to Factorial and keeps the tokens they need. Get and PostPut let AuthSetup load
 * the account's key or access token into the members, then ExecuteRequest sends them and returns
 * parsed JSON. An error answer is recorded in the last_ members and thrown as a text, which the
 * callers compare to choose between a token renewal with one repetition and a long error.
 * RefreshToken and InitialToken also go through ExecuteRequest and end in StoreTokens, which
 * updates both the settings and the token in memory. RefreshToken renews the account AuthSetup
 * last chose, or account 1 before any such call.
 */
#include "factorial/tdm_api_factorial.h"

#include <ctime>

#include "foundation/app_identity.h"
#include "foundation/tapi_registry.h"
#include "foundation/tcrypt.h"
#include "platform/datetime.h"
#include "platform/error.h"
#include "platform/json_util.h"
#include "platform/unicode.h"

namespace kavro {

using json = nlohmann::ordered_json;

namespace {

constexpr const char* kAccept = "application/json, text/plain; q=0.9, text/html;q=0.8,";
constexpr const char* kAcceptCharset = "utf-8, *;q=0.8";
// Joined directly to the base URL, so that setting is expected to end without a slash.
constexpr const char* kTokenPath = "/oauth/token";
constexpr const char* kRefreshPrefix = "ERROR FACTORIAL -> POST \"token - refresh_token\" /oauth/token: ";
constexpr const char* kInitialPrefix = "ERROR FACTORIAL (token - authorization_code) -> POST: /oauth/token: ";
constexpr const char* kUrlPrefix = "ERROR FACTORIAL \"GetURLToGetCompanyCode\" -> ";

// The switch has no default, so a compiler that warns about unhandled enumerators points here when
// one is added; the last return serves values outside the enum.
const char* MethodName(TRESTRequestMethod m) {
  switch (m) {
    case TRESTRequestMethod::rmGET:
      return "GET";
    case TRESTRequestMethod::rmPOST:
      return "POST";
    case TRESTRequestMethod::rmPUT:
      return "PUT";
    case TRESTRequestMethod::rmDELETE:
      return "DELETE";
    case TRESTRequestMethod::rmPATCH:
      return "PATCH";
  }
  return "GET";
}

std::string Account(int n) {
  return std::to_string(n);
}

std::unique_ptr<TAPIRegistry> Settings() {
  return TAPIRegistry::Create(AppIdentity().ConfigFolder, true);
}

// A scrambled setting in the clear; "" when it is empty or does not unscramble.
std::string ReadSecret(TAPIRegistry& reg, const std::string& name) {
  const std::string stored = reg.ReadString(name);
  if (stored.empty()) return "";
  std::string plain = TCrypt::Unscramble(stored);
  return plain == "\001" ? std::string() : plain;
}

// The answer's JSON; {} when the body holds none. Bytes that are not UTF-8 become U+FFFD first,
// so such an answer still parses.
json ParseAnswer(const std::string& body) {
  const std::string text = IsValidUtf8(body) ? body : Utf16ToUtf8(Utf8ToUtf16(body));
  json j = ParseJson(text, false);
  return j.is_discarded() ? json::object() : j;
}

// A copy in which the values of token and secret members read "***", for every text that may
// reach a message, a log or a screen.
json Redacted(const json& j) {
  // Names are compared exactly, case included. A new member that carries a secret has to be added
  // here, or its value shows up in error texts and in LastResponseText.
  static const char* const kSecretMembers[] = {"access_token", "refresh_token", "id_token", "client_secret"};
  if (j.is_array()) {
    json out = json::array();
    for (const auto& v : j) out.push_back(Redacted(v));
    return out;
  }
  if (!j.is_object()) return j;
  json out = json::object();
  for (auto it = j.begin(); it != j.end(); ++it) {
    bool secret = false;
    for (const char* name : kSecretMembers) secret = secret || it.key() == name;
    // A null stays null, so a message still shows that the server gave no token:
    // {"access_token":null,"id_token":"abc"} becomes {"access_token":null,"id_token":"***"}. A
    // secret member that holds an object or array is replaced whole, not searched.
    out[it.key()] = secret && !it.value().is_null() ? json("***") : Redacted(it.value());
  }
  return out;
}

// Get, PostPut and GetTest take true as a sign to renew the token although the status was below
// 300. The member must be present and null: {"errors":null} gives true, while {}, {"errors":[]}
// and a top-level array give false.
bool ErrorsIsNull(const json& answer) {
  if (!answer.is_object()) return false;
  const auto it = answer.find("errors");
  return it != answer.end() && it->is_null();
}

std::string Format(const json& answer, bool json_format) {
  // The replace handler writes U+FFFD for invalid UTF-8, where dump would by default throw.
  return json_format ? answer.dump(2, ' ', false, json::error_handler_t::replace) : JsonCompact(answer);
}

// "created_at" as the creation-time text: seconds since 1970 (a JSON integer or a decimal text
// within the signed 32-bit range) as "YYYY-MM-DD hh:mm:ss" in UTC; otherwise
// "Invalid Value = " + the member's text.
std::string CreationTimeText(const json* created_at) {
  const std::string text = created_at ? JsonAsText(*created_at) : std::string();
  std::optional<long long> seconds;
  if (created_at && created_at->is_number_integer()) {
    if (created_at->is_number_unsigned()) {
      const auto u = created_at->get<unsigned long long>();
      // A larger unsigned value leaves seconds empty and is reported as invalid, so the cast never
      // sees a number that does not fit.
      if (u <= 2147483647ull) seconds = static_cast<long long>(u);
    } else {
      seconds = created_at->get<long long>();
    }
  } else if (created_at && created_at->is_string()) {
    size_t i = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
    // The limit of 11 digits keeps std::stoll from overflowing; the range test below does the
    // rest. "+86400" gives 86400, "2147483648" converts but is then out of range, and "12.5" fails
    // the digit test.
    if (i < text.size() && text.size() - i <= 11 &&
        text.find_first_not_of("0123456789", i) == std::string::npos) {
      seconds = std::stoll(text);
    }
  }
  // A missing created_at also ends here, with nothing after the equals sign. A value in range goes
  // on: 86400 becomes "1970-01-02 00:00:00".
  if (!seconds || *seconds < -2147483648LL || *seconds > 2147483647LL) return "Invalid Value = " + text;
  const std::time_t t = static_cast<std::time_t>(*seconds);
  std::tm tm{};
  // Fills the local tm, so no static buffer is shared, and the result does not depend on the
  // machine's time zone.
  gmtime_r(&t, &tm);
  char buf[32];
  return std::string(buf, std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm));
}

// Who asked for the token: built as text in a fixed member order, values as JSON strings.
std::string Member(const char* name, const std::string& value) {
  return std::string("\"") + name + "\":\"" + JsonEscape(value) + "\"";
}

}  // namespace

// The lambda fills the options inside the initializer list because rest_ is constructed there. The
// clock is held by reference and has to outlive this object.
TDM_apiFACTORIAL::TDM_apiFACTORIAL(Clock& clock, long connect_timeout_ms, long read_timeout_ms)
    : clock_(clock), rest_([&] {
        RestClient::Options o;
        o.connect_timeout_ms = connect_timeout_ms;
        o.read_timeout_ms = read_timeout_ms;
        return o;
      }()) {}

TDM_apiFACTORIAL::~TDM_apiFACTORIAL() = default;

// ---------------------------------------------------------------------------------------------
// Clock request body

std::string TDM_apiFACTORIAL::ClockBody(SystemTime now, SystemTime clock_time, const std::string& employee_id,
                                        const std::optional<std::string>& observations) {
  std::string body = "{\"now\":\"" + FormatIso8601(now) + "\",";
  body += "\"clock_time\":\"" + FormatIso8601(clock_time) + "\",";
  // The id is not escaped or checked, so the caller has to pass text that is already a JSON value,
  // such as 42.
  body += "\"employee_id\":" + employee_id;
  if (observations) body += ",\"observations\":\"" + JsonEscape(*observations) + "\"";
  body += "}";
  return body;
}

std::string TDM_apiFACTORIAL::ClockBody(SystemTime punch_time, const std::string& employee_id) {
  return ClockBody(punch_time, punch_time, employee_id, std::nullopt);
}

std::optional<std::string> TDM_apiFACTORIAL::TestPageObservations(const std::string& box_text,
                                                                  bool clock_in_or_break_start) {
  std::string text = TrimControl(box_text);
  if (!text.empty()) return text;
  // An empty string and nullopt differ in ClockBody: the first writes "observations":"", the
  // second leaves the member out.
  if (clock_in_or_break_start) return std::string();
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Requests

json TDM_apiFACTORIAL::ExecuteRequest(TRESTRequestMethod method, const std::string& url,
                                      const std::string& body) {
  try {
    // Set again for each request, so a changed setting takes effect without building a new client.
    rest_.set_ca_file(TAPIRegistry::GetString(AppIdentity().ConfigFolder, "ssl_ca_file"));
    HeaderList headers = {{"cache-control", "no-cache"},
                          {"User-Agent", "corvane"},
                          {"x-api-key", current_api_key_},
                          {"Accept", kAccept},
                          {"Accept-Charset", kAcceptCharset}};
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    // rest_ lives on between requests, so the bearer token of an earlier one has to be cleared
    // when an API key or a code exchange is in use.
    if (oauth_attached_ && !oauth_access_token_.empty()) {
      rest_.SetBearer(oauth_access_token_);
    } else {
      rest_.ClearAuth();
    }
    const RestResponse response = rest_.Execute(MethodName(method), url, headers, body);
    // Does not return: each path through it throws. A redirect status that reaches this point
    // counts as a failure too.
    if (response.status >= 300) RESTRequestHTTPProtocolError(response);
    return ParseAnswer(response.body);
  } catch (const Error&) {
    // Rethrown unchanged, because callers compare the signal texts exactly. Other standard
    // exceptions become Error below, so callers see one type.
    throw;
  } catch (const std::exception& e) {
    throw Error(e.what());
  }
}

void TDM_apiFACTORIAL::RESTRequestHTTPProtocolError(const RestResponse& response) {
  const json answer = ParseAnswer(response.body);
  // Only the redacted text is recorded and thrown; the unredacted answer is kept just for the
  // errors.exception lookup.
  const std::string text = JsonCompact(Redacted(answer));
  last_status_code_ = std::to_string(response.status);
  last_status_text_ = response.reason;
  last_response_text_ = text;
  if (response.status == 401) throw Error("TOKEN_EXPIRED");
  // A 422 whose errors object has no "exception" falls through to the general text. Get does not
  // single out UNABLE_TO_CLOCK, so there the signal ends up inside the long message.
  if ((response.status == 422 || response.status == 409) && FindPath(answer, "errors.exception") != nullptr) {
    throw Error("UNABLE_TO_CLOCK");
  }
  throw Error("HTTPProtocolError = " + text);
}

// Has to run before ExecuteRequest, which reads the key, the attachment flag and the token set
// here. It also fixes the account that RefreshToken will renew.
std::string TDM_apiFACTORIAL::AuthSetup(int account) {
  current_account_ = account;
  auto reg = Settings();
  const std::string n = Account(account);
  current_api_key_ = TrimControl(ReadSecret(*reg, "factorial-api-key-" + n));
  // A stored API key wins over OAuth2. A key that is blank after trimming counts as none, and the
  // access token is then read afresh from the settings.
  if (!current_api_key_.empty()) {
    oauth_attached_ = false;
  } else {
    oauth_attached_ = true;
    oauth_access_token_ = ReadSecret(*reg, "factorial-api-access-token-" + n);
  }
  return reg->ReadString("factorial-api-url-" + n);
}

std::string TDM_apiFACTORIAL::LongError(const std::string& message) const {
  return "ERROR FACTORIAL -> \r\n  -->Status Code / Text: " + last_status_code_ + " / " + last_status_text_ +
         "\r\n" + last_response_text_ + "\r\n" + "  -->Message: " + message + "\r\n";
}

// The first attempt runs inside the try and leaves only its message behind. Renewal and repetition
// happen after the catch, so their own failures are not wrapped in the long text and cannot start
// another round.
std::string TDM_apiFACTORIAL::Get(int _account_num, const std::string& _suburl, bool json_format) {
  const std::string url = AuthSetup(_account_num) + _suburl;
  std::string message;
  try {
    json answer = ExecuteRequest(TRESTRequestMethod::rmGET, url, "");
    if (ErrorsIsNull(answer)) {
      // RefreshToken replaces the access token in memory, so the same URL can be requested again
      // without another AuthSetup.
      RefreshToken();
      answer = ExecuteRequest(TRESTRequestMethod::rmGET, url, "");
    }
    return Format(answer, json_format);
  } catch (const std::exception& e) {
    message = e.what();
  }
  if (message != "TOKEN_EXPIRED") throw Error(LongError(message) + "  --> GET: " + url);
  // Renewed once; what fails now reaches the caller as it is.
  RefreshToken();
  return Format(ExecuteRequest(TRESTRequestMethod::rmGET, url, ""), json_format);
}

std::string TDM_apiFACTORIAL::Post(int _account_num, const std::string& _suburl, const std::string& _json) {
  return PostPut(_account_num, _suburl, _json, TRESTRequestMethod::rmPOST);
}

std::string TDM_apiFACTORIAL::Put(int _account_num, const std::string& _suburl, const std::string& _json) {
  return PostPut(_account_num, _suburl, _json, TRESTRequestMethod::rmPUT);
}

// Follows the same path as Get, with the body sent again unchanged on the repetition.
std::string TDM_apiFACTORIAL::PostPut(int _account_num, const std::string& _suburl, const std::string& _json,
                                      TRESTRequestMethod reqMethod) {
  const std::string url = AuthSetup(_account_num) + _suburl;
  std::string message;
  try {
    json answer = ExecuteRequest(reqMethod, url, _json);
    if (ErrorsIsNull(answer)) {
      RefreshToken();
      answer = ExecuteRequest(reqMethod, url, _json);
    }
    return JsonCompact(answer);
  } catch (const std::exception& e) {
    message = e.what();
  }
  // Passed on bare, without LongError, so that callers can match the signal exactly.
  if (message == "UNABLE_TO_CLOCK") throw Error(message);
  if (message != "TOKEN_EXPIRED") {
    // This method is public and takes any enumerator, so a verb other than POST or PUT is shown as
    // question marks.
    const char* verb = reqMethod == TRESTRequestMethod::rmPOST  ? "  --> POST: "
                       : reqMethod == TRESTRequestMethod::rmPUT ? "  --> PUT: "
                                                                : "  --> ???: ";
    throw Error(LongError(message) + verb + url + "\r\n" + " --> Body: " + _json);
  }
  RefreshToken();
  return JsonCompact(ExecuteRequest(reqMethod, url, _json));
}

// Skips AuthSetup: an empty key leaves the OAuth2 attachment and token as the previous call set
// them, and a renewal applies to the account already current.
std::string TDM_apiFACTORIAL::GetTest(const std::string& _url, const std::string& _api_key,
                                      bool json_format) {
  current_api_key_ = _api_key;
  if (!current_api_key_.empty()) oauth_attached_ = false;
  std::string message;
  try {
    json answer = ExecuteRequest(TRESTRequestMethod::rmGET, _url, "");
    if (ErrorsIsNull(answer)) {
      RefreshToken();
      answer = ExecuteRequest(TRESTRequestMethod::rmGET, _url, "");
    }
    return Format(answer, json_format);
  } catch (const std::exception& e) {
    message = e.what();
  }
  if (message != "TOKEN_EXPIRED") throw Error("ERROR FACTORIAL -> GET: " + message);
  RefreshToken();
  return Format(ExecuteRequest(TRESTRequestMethod::rmGET, _url, ""), json_format);
}

// ---------------------------------------------------------------------------------------------
// OAuth2 tokens

void TDM_apiFACTORIAL::OAuth2() {
  // Sends nothing. A token answer with a token_type member later overwrites this name in
  // StoreTokens.
  access_token_param_name_ = TAPIRegistry::GetString(AppIdentity().ConfigFolder, "Bearer");
}

// The caller must have checked that answer is an object with access_token: operator[] on a const
// json must not be given a missing key.
void TDM_apiFACTORIAL::StoreTokens(int account, const json& answer, const std::string& created_prefix) {
  auto reg = Settings();
  const std::string n = Account(account);
  const std::string access = JsonAsText(answer["access_token"]);
  reg->WriteString("factorial-api-access-token-" + n, TCrypt::Scramble(access));
  // A server that does not rotate refresh tokens leaves the stored one in force.
  if (answer.contains("refresh_token") && !answer["refresh_token"].is_null()) {
    reg->WriteString("factorial-api-refresh-token-" + n,
                     TCrypt::Scramble(JsonAsText(answer["refresh_token"])));
  }
  const auto it = answer.find("created_at");
  // The prefix tells the two origins apart in the stored text: empty after a renewal, "TOKEN
  // CREATED AT " after a code exchange.
  reg->WriteString("factorial-api-created-at-" + n,
                   created_prefix + CreationTimeText(it == answer.end() ? nullptr : &*it));
  // Without this copy the repeated request after a renewal would still carry the old token, since
  // AuthSetup is not run again.
  oauth_access_token_ = access;
  if (answer.contains("token_type")) access_token_param_name_ = JsonAsText(answer["token_type"]);
}

// Calls ExecuteRequest directly instead of PostPut, so a 401 from the token address fails at once
// and does not lead to another renewal.
void TDM_apiFACTORIAL::RefreshToken() {
  const int account = current_account_;
  WithPrefix(kRefreshPrefix, [&] {
    auto reg = Settings();
    const std::string n = Account(account);
    const std::string url = reg->ReadString("factorial-api-url-" + n) + kTokenPath;
    const std::string client_id = ReadSecret(*reg, "oauth2_client_id");
    const std::string client_secret = ReadSecret(*reg, "oauth2_client_secret");
    const std::string refresh_token = ReadSecret(*reg, "factorial-api-refresh-token-" + n);
    const std::string grant_type = reg->ReadString("oauth2_grant_type");
    // The settings are released before the network call; StoreTokens opens its own instance
    // afterwards.
    reg.reset();
    const std::string body =
        "{" + Member("client_id", client_id) + "," + Member("client_secret", client_secret) + "," +
        Member("refresh_token", refresh_token) + "," + Member("grant_type", grant_type) + "}";
    const json answer = ExecuteRequest(TRESTRequestMethod::rmPOST, url, body);
    // A success status alone is not enough. Throwing here, before StoreTokens, leaves the stored
    // tokens as they were.
    if (!answer.is_object() || !answer.contains("access_token")) {
      throw Error("ERROR FACTORIAL -> POST \"token - refresh_token\": JSON Return = \"" +
                  JsonCompact(Redacted(answer)) + "\"");
    }
    StoreTokens(account, answer, "");
  });
}

// Only reads settings and joins them; no request is made. The values go in without URL encoding,
// so redirect_uri has to be stored in the form the query needs.
std::string TDM_apiFACTORIAL::GetURLToGetCompanyCode(int _account_num) {
  return WithPrefix(kUrlPrefix, [&] {
    auto reg = Settings();
    return reg->ReadString("factorial-api-url-" + Account(_account_num)) +
           "/oauth/authorize?client_id=" + ReadSecret(*reg, "oauth2_client_id") +
           "&redirect_uri=" + reg->ReadString("oauth2_redirect_uri") +
           "&response_type=code&resource_owner_type=company";
  });
}

std::string TDM_apiFACTORIAL::InitialToken(int _account_num, const std::string& _code) {
  // Keeps an old bearer token out of the code exchange. The client stays detached until AuthSetup
  // attaches OAuth2 again.
  oauth_attached_ = false;
  return WithPrefix(kInitialPrefix, [&] {
    auto reg = Settings();
    const std::string n = Account(_account_num);
    const std::string url = reg->ReadString("factorial-api-url-" + n) + kTokenPath;
    const std::string client_id = ReadSecret(*reg, "oauth2_client_id");
    const std::string client_secret = ReadSecret(*reg, "oauth2_client_secret");
    const std::string redirect_uri = reg->ReadString("oauth2_redirect_uri");
    reg.reset();
    // Member escapes each value, so a quote or backslash in the code cannot break the JSON. The
    // grant type is fixed here, whereas RefreshToken reads it from a setting.
    const std::string body = "{" + Member("client_id", client_id) + "," +
                             Member("client_secret", client_secret) + "," + Member("code", _code) + "," +
                             Member("grant_type", "authorization_code") + "," +
                             Member("redirect_uri", redirect_uri) + "}";
    const json answer = ExecuteRequest(TRESTRequestMethod::rmPOST, url, body);
    if (!answer.is_object() || !answer.contains("access_token")) {
      throw Error("ERROR FACTORIAL -> POST \"token - authorization_code\": JSON Return = \"\r\n" +
                  JsonCompact(Redacted(answer)) + "\"");
    }
    const std::string result = JsonCompact(Redacted(answer));
    StoreTokens(_account_num, answer, "TOKEN CREATED AT ");
    // Reads back the text StoreTokens has just written, so the caller sees the creation time as
    // stored, prefix included.
    return TAPIRegistry::GetString(AppIdentity().ConfigFolder, "factorial-api-created-at-" + n) + "\r\n" +
           result;
  });
}

}  // namespace kavro
