/*
 * Talks to the vendor's HTTPS service: it builds flat JSON bodies, posts them and checks the
 * answers. The request methods assemble a Body and hand it to SendVendorRequest, which reads the
 * host, CA file and password from the settings and accepts an answer only when its "result" is
 * true. The accepted answer is kept in answer_ and returned by reference, so a later request
 * replaces what an earlier caller may still be looking at. GestionarPeticions goes one step
 * further and carries out the log requests found in its answer, mailing files through SendLogFile
 * and SendEmail.
 */
#include "vendor/tdm_api_corvane_keep_alive.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <utility>
#include <vector>

#include "foundation/app_identity.h"
#include "foundation/tapi_registry.h"
#include "foundation/tcrypt.h"
#include "platform/datetime.h"
#include "platform/error.h"
#include "platform/unicode.h"
#include "vendor/log_file.h"

namespace kavro {

namespace {

// A compact JSON object written member by member, in the order of the calls.
class Body {
 public:
  // A raw value of the system's own (identifier, names, e-mail setting): fully escaped.
  Body& Text(const char* name, std::string_view value) { return Member(name, JsonEscape(value)); }
  // A value whose quotes and backslashes the caller has escaped: only control characters left to do.
  Body& Escaped(const char* name, std::string_view value) { return Member(name, JsonEscapeControls(value)); }
  // Adds the closing brace to a copy, so text_ stays open and further members may still follow.
  std::string str() const { return text_ + "}"; }

 private:
  // A length above 1 means that something follows the opening brace, so a comma is due: two calls
  // give {"a":"x","b":"y" before str() closes it. Values are written as JSON strings, and the name
  // is not escaped, so it must be a plain literal.
  Body& Member(const char* name, const std::string& json_contents) {
    text_ += text_.size() > 1 ? ",\"" : "\"";
    text_ += name;
    text_ += "\":\"";
    text_ += json_contents;
    text_ += '"';
    return *this;
  }
  std::string text_ = "{";
};

// Up to 200 bytes of an answer that is not JSON, on one line, for a failure text.
std::string Excerpt(const std::string& body) {
  // The loop below moves the cut back while it would fall inside a UTF-8 character. With a
  // two-byte character at bytes 199 and 200, byte 200 is a continuation byte, so n drops from 200
  // to 199 and the whole character is left out.
  size_t n = std::min<size_t>(body.size(), 200);
  while (n > 0 && n < body.size() && (static_cast<unsigned char>(body[n]) & 0xC0) == 0x80) --n;
  std::string out = body.substr(0, n);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  if (n < body.size()) out += "...";
  return out;
}

// "true"/"false" in any letter case, or a number: 0 is false, any other number true.
bool TextToBool(const std::string& text) {
  if (EqualsNoCase(text, "true")) return true;
  if (EqualsNoCase(text, "false")) return false;
  // strtod skips leading white space by itself, so a text starting with it is refused beforehand.
  if (!text.empty() && !std::isspace(static_cast<unsigned char>(text[0]))) {
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text.c_str(), &end);
    // The number must use up the whole text and be finite: "0.0" is false and "-2" true, while
    // "1x", "inf" and "1e999" end in the error.
    if (end == text.c_str() + text.size() && std::isfinite(v) && errno == 0) return v != 0;
  }
  throw Error("'" + text + "' is not a valid boolean value");
}

// Allows one sign followed by digits and nothing else. The shape is checked by hand because
// strtoll would also accept leading spaces and trailing text. "+7" gives 7; a lone "+" and an
// empty text fail.
int TextToInt(const std::string& text) {
  size_t i = 0;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
  bool digits = i < text.size();
  for (size_t j = i; j < text.size(); ++j)
    digits = digits && std::isdigit(static_cast<unsigned char>(text[j]));
  if (digits) {
    errno = 0;
    const long long v = std::strtoll(text.c_str(), nullptr, 10);
    // errno catches values beyond long long, the comparison those beyond int: "2147483648" is one
    // too many and fails.
    if (errno == 0 && v >= INT_MIN && v <= INT_MAX) return static_cast<int>(v);
  }
  throw Error("'" + text + "' is not a valid integer value");
}

// host, host:port or [v6]:port; nothing that could change the rest of the address.
bool IsValidHost(const std::string& host) {
  // i ends up just after the host part, where the text must either stop or go on with a port. For
  // "[::1]:8443" the bracket closes at 4, so i is 5 and the port is 8443; for "a/b" the scan stops
  // at the slash, which is no colon, and the host is refused.
  size_t i = 0;
  if (!host.empty() && host[0] == '[') {
    const size_t close = host.find(']');
    if (close == std::string::npos || close == 1) return false;
    for (size_t j = 1; j < close; ++j)
      if (!std::isxdigit(static_cast<unsigned char>(host[j])) && host[j] != ':' && host[j] != '.')
        return false;
    i = close + 1;
  } else {
    while (i < host.size() && (std::isalnum(static_cast<unsigned char>(host[i])) || host[i] == '.' ||
                               host[i] == '-' || host[i] == '_'))
      ++i;
    if (i == 0) return false;
  }
  if (i == host.size()) return true;
  // At most five digits may follow the colon, so the conversion below cannot overflow; the range
  // check then drops 0 and values such as 70000.
  if (host[i] != ':' || i + 1 == host.size() || host.size() - i - 1 > 5) return false;
  for (size_t j = i + 1; j < host.size(); ++j)
    if (!std::isdigit(static_cast<unsigned char>(host[j]))) return false;
  const long port = std::strtol(host.c_str() + i + 1, nullptr, 10);
  return port >= 1 && port <= 65535;
}

// Returns a reference into the given answer, so the result is valid only as long as that object is
// left unchanged.
const ordered_json& Member(const ordered_json& answer, const char* name) {
  auto it = answer.find(name);
  if (it == answer.end())
    throw Error(std::string("The answer has no \"") + name + "\" member: " + JsonCompact(answer));
  return *it;
}

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  // The search goes on behind the inserted text, so a replacement that contains the searched text
  // is not replaced again. The searched text must not be empty, or the loop would find a match at
  // each step and never end.
  for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
    text.replace(pos, from.size(), to);
  return text;
}

}  // namespace

namespace {
// Builds the options in a function so that the constructor can pass them to client_ in its
// initializer list.
RestClient::Options ClientOptions(Millis connect_timeout, Millis read_timeout) {
  RestClient::Options o;
  o.connect_timeout_ms = static_cast<long>(connect_timeout.count());
  o.read_timeout_ms = static_cast<long>(read_timeout.count());
  return o;
}
}  // namespace

TDM_apiCorvaneKeepAlive::TDM_apiCorvaneKeepAlive(Clock& clock, Millis connect_timeout, Millis read_timeout)
    : clock_(clock), client_(ClientOptions(connect_timeout, read_timeout)) {}

TDM_apiCorvaneKeepAlive::~TDM_apiCorvaneKeepAlive() = default;

// Looks at the host alone. A true result says nothing about its form or about the password;
// SendVendorRequest checks those when a request is made.
bool TDM_apiCorvaneKeepAlive::VendorConfigured() {
  return !TrimControl(TAPIRegistry::GetString(AppIdentity().ConfigFolder, "vendor_host")).empty();
}

// Runs for each request from SendVendorRequest, after the host check, and hands the unscrambled
// password to client_. A missing password stops the request before anything is sent.
void TDM_apiCorvaneKeepAlive::BasicAuth() {
  WithPrefix("ERROR BasicAuth:", [&] {
    const std::string stored = TAPIRegistry::GetString(AppIdentity().ConfigFolder, "vendor_password");
    if (stored.empty()) throw Error("\"vendor_password\" is not set");
    const std::string password = TCrypt::Unscramble(stored);
    // Either of these results is taken as a failed unscramble, so they are never sent as a
    // password.
    if (password.empty() || password == "\001")
      throw Error("\"vendor_password\" cannot be unscrambled with this system's key");
    client_.SetBasicAuth(kUser, password);
  });
}

// Returns a reference to answer_, which holds until the next call; copy what is needed before
// sending again. It throws for a transport failure, a status of 300 or more, an empty or non-JSON
// answer, and a "result" that is missing or not true.
const ordered_json& TDM_apiCorvaneKeepAlive::SendVendorRequest(const std::string& method,
                                                               const std::string& endpoint,
                                                               const std::string& body) {
  try {
    auto reg = TAPIRegistry::Create(AppIdentity().ConfigFolder, true);
    const std::string host = TrimControl(reg->ReadString("vendor_host"));
    if (host.empty()) throw Error("The vendor service is not configured (\"vendor_host\" is empty)");
    // The host is pasted into the address below, so a value with a slash, an "@" or a space has to
    // be stopped here.
    if (!IsValidHost(host))
      throw Error("Invalid \"vendor_host\" value \"" + host + "\": expected host or host:port");
    client_.set_ca_file(TrimControl(reg->ReadString("ssl_ca_file")));
    // Lets go of the settings folder before the password lookup and the network call, so it is not
    // held while waiting for the answer.
    reg.reset();
    BasicAuth();

    HeaderList headers = {{"Accept", "application/json, text/plain; q=0.9, text/html;q=0.8,"},
                          {"Accept-Charset", "utf-8, *;q=0.8"}};
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    // Clears the previous answer, so a request that fails from here on leaves null behind and not
    // old data.
    answer_ = nullptr;
    const RestResponse response =
        client_.Execute(method, "https://" + host + kBasePath + endpoint, headers, body);

    // With false, a parse failure gives a discarded value instead of an exception. That matters
    // because the status is judged first, and an error page need not be JSON.
    ordered_json parsed = ParseJson(response.body, false);
    const bool is_json = !parsed.is_discarded();
    // Redirects count as failures as well. A JSON error body is quoted whole; otherwise the text
    // is built from the status, such as "HTTP 503", then the reason if there is one and an excerpt
    // of the body.
    if (response.status >= 300) {
      if (is_json) throw Error("HTTPProtocolError = " + JsonCompact(parsed));
      std::string status = "HTTP " + std::to_string(response.status);
      if (!response.reason.empty()) status += " " + response.reason;
      throw Error("HTTPProtocolError = " + status +
                  (response.body.empty() ? "" : ": " + Excerpt(response.body)));
    }
    // Tested ahead of the JSON check, since an empty body is not JSON either and would get the
    // less helpful message.
    if (response.body.empty())
      throw Error("The answer is empty (HTTP " + std::to_string(response.status) + ")");
    if (!is_json)
      throw Error("The answer is not JSON (HTTP " + std::to_string(response.status) +
                  "): " + Excerpt(response.body));
    if (!parsed.is_object()) throw Error("The answer is not a JSON object: " + Excerpt(JsonCompact(parsed)));
    // A refusal can arrive with a good HTTP status, so "result" decides. If "status" and "message"
    // are both present they form the error text; otherwise the whole answer is shown.
    if (!TextToBool(JsonAsText(Member(parsed, "result")))) {
      auto status = parsed.find("status"), message = parsed.find("message");
      if (status == parsed.end() || message == parsed.end())
        throw Error("The request was refused: " + JsonCompact(parsed));
      throw Error(JsonAsText(*status) + ": " + JsonAsText(*message));
    }
    // Stored only after all checks have passed, so answer_ never holds a refused answer.
    answer_ = std::move(parsed);
    return answer_;
  } catch (...) {
    // Reduces whatever was thrown, from the settings, the client or the checks above, to one Error
    // carrying its message. WithPrefix in the calling methods then works on that.
    throw Error(CurrentExceptionMessage());
  }
}

std::string TDM_apiCorvaneKeepAlive::KeepAlive(const std::string& _id_license, const std::string& _aplicacio,
                                               SystemTime _next_dh) {
  return WithPrefix("ERROR POST-> apiCorvaneKeepAlive./aplicacio_client/keep_alive:", [&] {
    const std::string body = Body()
                                 .Text("id_license", _id_license)
                                 .Text("aplicacio", _aplicacio)
                                 .Text("next_datetime", FormatIso8601(_next_dh))
                                 .str();
    return JsonCompact(SendVendorRequest("POST", "/aplicacio_client/keep_alive", body));
  });
}

// The fuller keep-alive also reports the version, with " (x64)" appended, and the current time
// taken from clock_ next to the time of the next call. The information text travels as Base64, so
// its quotes and line breaks need no escaping.
std::string TDM_apiCorvaneKeepAlive::KeepAlive(const std::string& _id_license, const std::string& _aplicacio,
                                               const std::string& _versio,
                                               const std::string& _send_email_if_service_not_working,
                                               SystemTime _next_dh, const std::string& _info) {
  return WithPrefix("ERROR POST-> apiCorvaneKeepAlive./aplicacio_client/keep_alive_i_versio_2:", [&] {
    Body body;
    body.Text("id_license", _id_license)
        .Text("aplicacio", _aplicacio)
        .Text("versio", _versio + " (x64)")
        .Text("actual_datetime", FormatIso8601(clock_.Now()))
        .Text("next_datetime", FormatIso8601(_next_dh))
        .Text("info", Base64Encode(_info));
    // Without a contact the member is left out altogether instead of being sent empty.
    if (!_send_email_if_service_not_working.empty())
      body.Text("email_contact", _send_email_if_service_not_working);
    return JsonCompact(SendVendorRequest("POST", "/aplicacio_client/keep_alive_i_versio_2", body.str()));
  });
}

// Hands over to the fuller form, so this one sends the current time and the " (x64)" suffix too.
std::string TDM_apiCorvaneKeepAlive::KeepAlive(const std::string& _id_license, const std::string& _aplicacio,
                                               const std::string& _versio, SystemTime _next_dh) {
  return KeepAlive(_id_license, _aplicacio, _versio, "", _next_dh, "");
}

std::string TDM_apiCorvaneKeepAlive::KeepAliveAplicacio(const std::string& _id_license,
                                                        const std::string& _aplicacio,
                                                        const std::string& _info) {
  return WithPrefix("ERROR POST-> apiCorvaneKeepAlive./aplicacio_client/upgrade_info:", [&] {
    const std::string body = Body()
                                 .Text("id_license", _id_license)
                                 .Text("aplicacio", _aplicacio)
                                 .Text("info", Base64Encode(_info))
                                 .str();
    return JsonCompact(SendVendorRequest("POST", "/aplicacio_client/upgrade_info", body));
  });
}

// Fetches the pending requests and, when a log folder is given, mails the log files they ask for.
// The returned text is the answer to the fetch, not to the e-mails.
std::string TDM_apiCorvaneKeepAlive::GestionarPeticions(const std::string& _id_license,
                                                        const std::string& _aplicacio,
                                                        const std::string& _path_logs) {
  return WithPrefix("ERROR on \"Gestionar Peticions\"=", [&] {
    const std::string body = Body().Text("id_license", _id_license).Text("aplicacio", _aplicacio).str();
    const ordered_json& answer = SendVendorRequest("POST", "/gestionar_peticions", body);
    // Serialized now because answer refers to answer_, which the first e-mail sent below
    // overwrites.
    const std::string result = JsonCompact(answer);
    // Without a log folder the requests are not carried out, but the caller still receives them in
    // the result.
    if (_path_logs.empty()) return result;
    auto it = answer.find("peticions");
    if (it == answer.end()) return result;
    const std::string peticions = JsonAsText(*it);  // copied: the e-mails below replace the answer
    if (peticions.empty()) return result;

    // SendLogFile joins folder and name by plain concatenation, so exactly one slash is added when
    // missing: "/logs" and "/logs/" both give "/logs/".
    const std::string folder = _path_logs.back() == '/' ? _path_logs : _path_logs + "/";
    // The whole set is parsed before the first file is mailed, so a malformed entry means that no
    // e-mail goes out. An error while mailing ends the loop and skips the remaining files.
    for (const LogRequest& request : ParseLogRequests(peticions))
      for (const std::string& file : request.files)
        SendLogFile(_id_license, request.recipients, folder, file);
    return result;
  });
}

// Mails one log file as an HTML paragraph. A file that ReadLogFileLines turns down or does not
// find still leads to an e-mail, with a "not found" line as its text; one that exists but cannot
// be read raises an error and nothing is sent.
void TDM_apiCorvaneKeepAlive::SendLogFile(const std::string& _id_license, const std::string& recipients,
                                          const std::string& path_logs, const std::string& file_name) {
  WithPrefix("ERROR on \"Get Log File and Send eMail\"=", [&] {
    const std::string full_path = path_logs + file_name;
    std::vector<std::string> lines;
    if (auto read = ReadLogFileLines(path_logs, file_name))
      lines = std::move(*read);
    else
      lines = {"File \"" + full_path + "\" not found"};

    std::string text;
    // Each line gets its own CR LF, whatever ending the file used, so the replacement below has
    // one form to look for: the lines "a" and "b" become "<p>a<br>b<br></p>".
    for (const std::string& line : lines) text += line + "\r\n";
    // SendEmail expects quotes and backslashes to be escaped already, so subject, body and
    // recipients each pass through AddJSONEscapeCodes once.
    const std::string subject =
        TAPIRegistry::AddJSONEscapeCodes(_id_license + " (Logfile= " + full_path + ")");
    const std::string body =
        "<p>" + ReplaceAll(TAPIRegistry::AddJSONEscapeCodes(text), "\r\n", "<br>") + "</p>";
    // The recipients come from the request's member name; escaped so that the body stays JSON.
    SendEmail(TAPIRegistry::AddJSONEscapeCodes(recipients), subject, body);
  });
}

// The request set goes out as Base64 and the service's "peticions" comes back the same way; the
// decoded text is returned. The two identifiers must arrive with quotes and backslashes escaped,
// unlike the raw ones that KeepAlive takes.
std::string TDM_apiCorvaneKeepAlive::AfegirPeticions(const std::string& _id_client,
                                                     const std::string& _aplicacio,
                                                     const std::string& _peticions) {
  return WithPrefix("ERROR on \"Afegir Peticions\"=", [&] {
    const std::string body = Body()
                                 .Escaped("id_client", _id_client)
                                 .Escaped("aplicacio", _aplicacio)
                                 .Text("peticions", Base64Encode(_peticions))
                                 .str();
    const ordered_json& answer = SendVendorRequest("POST", "/afegir_peticions", body);
    return Base64Decode(JsonAsText(Member(answer, "peticions")));
  });
}

// Gives the value through _value and the whole answer as the result. _value is assigned only once
// the member has been found, so a failed request leaves it as it was. The identifiers and the name
// must already be escaped.
std::string TDM_apiCorvaneKeepAlive::VariableRead(const std::string& _id_license,
                                                  const std::string& _aplicacio, const std::string& _name,
                                                  std::string& _value) {
  try {
    const std::string body = Body()
                                 .Escaped("id_license", _id_license)
                                 .Escaped("aplicacio", _aplicacio)
                                 .Escaped("variable", _name)
                                 .str();
    const ordered_json& answer = SendVendorRequest("POST", "/aplicacio_client/variable_read", body);
    _value = JsonAsText(Member(answer, "valor"));
    return JsonCompact(answer);
  } catch (...) {
    // Whatever the cause, the caller sees this one message naming the variable.
    throw Error("ERROR on reading Variable \"" + _name + "\"");
  }
}

// Reads the variable as text through the overload above and converts it. A non-empty
// resultat_si_error serves as the fallback for a failed request as well as for a value that is not
// an integer.
std::string TDM_apiCorvaneKeepAlive::VariableRead(const std::string& _id_license,
                                                  const std::string& _aplicacio, const std::string& _name,
                                                  int& _value, const std::string& resultat_si_error) {
  std::string result, text;
  try {
    result = VariableRead(_id_license, _aplicacio, _name, text);
    _value = TextToInt(text);
    return result;
  } catch (...) {
    if (resultat_si_error.empty()) throw Error("ERROR on reading Variable \"" + _name + "\"");
  }
  // With the fallback "5" and a stored "abc", _value becomes 5 and the result still holds the
  // answer; after a failed request the result is empty. The fallback must itself be an integer, or
  // its conversion error reaches the caller.
  _value = TextToInt(resultat_si_error);
  return result;
}

// Name and value are written with Escaped, so a raw quote in either would end the JSON string
// early; callers escape them first.
std::string TDM_apiCorvaneKeepAlive::VariableWrite(const std::string& _id_license,
                                                   const std::string& _aplicacio, const std::string& _name,
                                                   const std::string& _value) {
  try {
    const std::string body = Body()
                                 .Escaped("id_license", _id_license)
                                 .Escaped("aplicacio", _aplicacio)
                                 .Escaped("variable", _name)
                                 .Escaped("valor", _value)
                                 .str();
    return JsonCompact(SendVendorRequest("POST", "/aplicacio_client/variable_write", body));
  } catch (...) {
    throw Error("ERROR on writing Variable \"" + _name + "\"");
  }
}

// Leaves the choice of recipients to the service, which gets the licence and application instead
// of addresses. It returns true or throws; there is no false result. The texts must come with
// quotes and backslashes escaped.
bool TDM_apiCorvaneKeepAlive::SendEmail(const std::string& _id_license, const std::string& _aplicacio,
                                        const std::string& _subject, const std::string& _body) {
  return WithPrefix("ERROR POST-> apiCorvaneKeepAlive.send_email_to_aplicacio:", [&] {
    const std::string body = Body()
                                 .Escaped("id_license", _id_license)
                                 .Escaped("aplicacio", _aplicacio)
                                 .Escaped("subject", _subject)
                                 .Escaped("body", _body)
                                 .str();
    SendVendorRequest("POST", "/send_email_to_aplicacio_client", body);
    return true;
  });
}

// Sends to the recipients given by the caller, with the same escaping duty and the same
// true-or-throw result as the overload above. SendLogFile uses this one.
bool TDM_apiCorvaneKeepAlive::SendEmail(const std::string& _emails, const std::string& _subject,
                                        const std::string& _body) {
  return WithPrefix("ERROR POST-> apiCorvaneKeepAlive.send_email:", [&] {
    const std::string body =
        Body().Escaped("to", _emails).Escaped("subject", _subject).Escaped("body", _body).str();
    SendVendorRequest("POST", "/send_email", body);
    return true;
  });
}

bool TDM_apiCorvaneKeepAlive::SocketConnected(const std::string& _id_license, const std::string& _aplicacio) {
  return WithPrefix("ERROR POST-> apiCorvaneKeepAlive.socket_connected:", [&] {
    const std::string body = Body().Escaped("id_license", _id_license).Escaped("aplicacio", _aplicacio).str();
    return TextToBool(JsonAsText(Member(SendVendorRequest("POST", "/socket_connected", body), "result")));
  });
}

bool TDM_apiCorvaneKeepAlive::UltimaVersio(const std::string& _aplicacio, std::string& _version,
                                           std::string& _actualitzacio) {
  return WithPrefix("ERROR POST-> apiCorvaneKeepAlive.ultima_versio:", [&] {
    const ordered_json& answer =
        SendVendorRequest("POST", "/ultima_versio", Body().Text("aplicacio", _aplicacio).str());
    // _version comes from the local settings and not from the answer; _actualitzacio is what the
    // service supplies. It is set before the answer's rows are checked, so it may have changed
    // even when the call throws.
    _version = TAPIRegistry::GetString(AppIdentity().ConfigFolder, "version");
    auto rows = answer.find("rows");
    // The order matters: front() on an empty array is undefined, so the type and emptiness tests
    // must come before it. Only the first row is used.
    if (rows == answer.end() || !rows->is_array() || rows->empty() || !rows->front().is_object() ||
        !rows->front().contains("actualitzacio"))
      throw Error("The answer has no \"rows\" holding \"actualitzacio\": " + Excerpt(JsonCompact(answer)));
    _actualitzacio = JsonAsText(rows->front()["actualitzacio"]);
    return TextToBool(JsonAsText(Member(answer, "result")));
  });
}

}  // namespace kavro
