/*
 * Simulates an employee, time-clock and OAuth2 token HTTP API in memory, so that a client can be
 * tested against a loopback server. Setters seed credentials, employees and paths, then Handle
 * routes each request to the token, employee or clock handler, which answers from that state. One
 * mutex, state_m_, guards it: the public setters and getters lock it themselves, while the
 * handlers behind Handle rely on the lock Handle already holds. FactorialDoubleMain wraps the
 * class as a program: it parses options, blocks the stop signals, seeds the double, starts it,
 * publishes the port and waits for a signal.
 */
#include "factorial_double.h"

#include <signal.h>

#include <chrono>
#include <fstream>
#include <iostream>

#include "platform/error.h"

namespace kavro::test {

using json = nlohmann::ordered_json;

namespace {

Reply Unauthorized() {
  return Reply::Json(401, {{"errors", nullptr}});
}

// Used where a well-formed request conflicts with the state, such as an unknown employee or a
// second clock-in; malformed input gets BadRequest instead. The text sits one level down, as
// {"errors":{"exception":"..."}}.
Reply Unprocessable(const std::string& exception) {
  return Reply::Json(422, {{"errors", {{"exception", exception}}}});
}

Reply BadRequest(const std::string& message) {
  return Reply::Json(400, {{"error", "bad_request"}, {"message", message}});
}

// The token endpoint has its own error shape, with "error" and "error_description" at the top
// level, so token failures do not go through the helpers above.
Reply OAuthError(int status, const std::string& error, const std::string& description) {
  return Reply::Json(status, {{"error", error}, {"error_description", description}});
}

// An employee id of a clock body: a JSON integer, or a text of digits.
std::optional<long long> EmployeeId(const json& v) {
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_string()) {
    const std::string s = v.get<std::string>();
    // Eighteen digits at most keep the value below the long long maximum of about 9.2e18, so stoll
    // cannot throw. A sign or a space makes the text invalid, while leading zeros are accepted:
    // "007" gives 7.
    if (s.empty() || s.size() > 18 || s.find_first_not_of("0123456789") != std::string::npos)
      return std::nullopt;
    return std::stoll(s);
  }
  return std::nullopt;
}

}  // namespace

FactorialDouble::FactorialDouble(Scheme scheme) : HttpsDouble(scheme) {}

// Stop is called here, while the members that Handle uses still exist; left to the base class
// destructor, it would run after they are gone. The program has already called Stop by then, so
// Stop has to tolerate a second call.
FactorialDouble::~FactorialDouble() {
  Stop();
}

// Handle keeps pointers into paths_ while it routes a request, so the replacement has to happen
// under the same lock.
void FactorialDouble::SetPaths(Paths paths) {
  std::lock_guard lock(state_m_);
  paths_ = std::move(paths);
}

void FactorialDouble::AddApiKey(const std::string& key) {
  std::lock_guard lock(state_m_);
  api_keys_.insert(key);
}

void FactorialDouble::AddAccessToken(const std::string& token) {
  std::lock_guard lock(state_m_);
  access_tokens_.insert(token);
}

// Drops only the access tokens. API keys and refresh tokens stay valid, so a client can recover by
// refreshing, and the token serial is not reset, so the next issued name differs from the earlier
// ones.
void FactorialDouble::ExpireAccessTokens() {
  std::lock_guard lock(state_m_);
  access_tokens_.clear();
}

// The three values change under one lock, so a token request cannot see a new id with an old
// secret. Until a non-empty id is set, HandleToken refuses every client.
void FactorialDouble::SetOAuthClient(const std::string& client_id, const std::string& client_secret,
                                     const std::string& redirect_uri) {
  std::lock_guard lock(state_m_);
  client_id_ = client_id;
  client_secret_ = client_secret;
  redirect_uri_ = redirect_uri;
}

void FactorialDouble::AddRefreshToken(const std::string& token) {
  std::lock_guard lock(state_m_);
  refresh_tokens_.insert(token);
}

void FactorialDouble::AddAuthorizationCode(const std::string& code) {
  std::lock_guard lock(state_m_);
  codes_.insert(code);
}

// Takes any JSON value, not just a number, so a client can be tried with a "created_at" of another
// type. Without this call IssueTokens uses the current time.
void FactorialDouble::SetCreatedAt(json value) {
  std::lock_guard lock(state_m_);
  created_at_ = std::move(value);
}

// Empty until IssueTokens has run. The value is kept when the tokens expire, so it may name one
// that Authorized no longer accepts.
std::string FactorialDouble::last_access_token() const {
  std::lock_guard lock(state_m_);
  return last_access_;
}

std::string FactorialDouble::last_refresh_token() const {
  std::lock_guard lock(state_m_);
  return last_refresh_;
}

void FactorialDouble::AddEmployee(long long id, const std::string& full_name,
                                  const std::optional<std::string>& company_identifier,
                                  const std::optional<std::string>& terminated_on) {
  json e;
  e["id"] = id;
  e["access_id"] = id + 100000;
  const size_t space = full_name.find(' ');
  e["first_name"] = full_name.substr(0, space);
  // The name is split at the first space: "Ana Maria Puig" gives "Ana" and "Maria Puig". The npos
  // test matters because npos + 1 wraps to 0, which would repeat a one-word name as the last name.
  e["last_name"] = space == std::string::npos ? "" : full_name.substr(space + 1);
  e["full_name"] = full_name;
  e["email"] = "employee" + std::to_string(id) + "@example.com";
  e["company_identifier"] = company_identifier ? json(*company_identifier) : json(nullptr);
  e["terminated_on"] = terminated_on ? json(*terminated_on) : json(nullptr);
  // Locked only once the record is complete. AddEmployees calls this method for each entry and
  // therefore must not hold the lock itself.
  std::lock_guard lock(state_m_);
  employees_.push_back(std::move(e));
}

void FactorialDouble::AddEmployees(int count, long long first_id) {
  for (int i = 0; i < count; ++i) {
    const long long id = first_id + i;
    AddEmployee(id, "Employee " + std::to_string(id), "E" + std::to_string(id));
  }
}

// Returns a copy, so the caller can inspect it while requests go on. It holds closed shifts as
// well as open ones, in the order they were opened.
std::vector<json> FactorialDouble::shifts() const {
  std::lock_guard lock(state_m_);
  return shifts_;
}

bool FactorialDouble::HasOpenShift(long long employee_id) const {
  std::lock_guard lock(state_m_);
  return open_shift_.count(employee_id) > 0;
}

// The caller must hold state_m_. An unknown API key is not a refusal in itself: the bearer token
// is still tried, and either one is enough. The "Bearer " prefix is matched case-sensitively at
// the start of the header.
bool FactorialDouble::Authorized(const RecordedRequest& request) const {
  const std::string key = request.Header("x-api-key");
  if (!key.empty() && api_keys_.count(key)) return true;
  const std::string auth = request.Header("Authorization");
  const std::string prefix = "Bearer ";
  return auth.rfind(prefix, 0) == 0 && access_tokens_.count(auth.substr(prefix.size())) > 0;
}

// The caller must hold state_m_. The serial makes the names predictable: the first call gives
// access-1 and refresh-1, the second access-2 and refresh-2. Access tokens issued earlier stay
// valid until ExpireAccessTokens.
json FactorialDouble::IssueTokens() {
  ++token_serial_;
  last_access_ = "access-" + std::to_string(token_serial_);
  last_refresh_ = "refresh-" + std::to_string(token_serial_);
  access_tokens_.insert(last_access_);
  refresh_tokens_.insert(last_refresh_);
  json created = created_at_ ? *created_at_
                             : json(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
  return json{{"access_token", last_access_},   {"token_type", "Bearer"}, {"expires_in", 7200},
              {"refresh_token", last_refresh_}, {"scope", "read write"},  {"created_at", created}};
}

Reply FactorialDouble::Handle(const RecordedRequest& request) {
  // Control requests leave before the lock is taken, because HandleControl calls
  // ExpireAccessTokens and shifts, which lock state_m_ themselves.
  if (request.path.rfind(kControlPrefix, 0) == 0) return HandleControl(request);
  std::lock_guard lock(state_m_);
  // The token path skips Authorized: a client comes here to obtain a token, and HandleToken checks
  // the client id and secret from the body instead.
  if (request.path == paths_.token) {
    if (request.method != "POST") return Reply::Json(405, {{"error", "method not allowed"}});
    return HandleToken(request);
  }
  struct Route {
    const std::string* path;
    const char* kind;
  };
  const Route clock_routes[] = {{&paths_.clock_in, "clock_in"},
                                {&paths_.clock_out, "clock_out"},
                                {&paths_.toggle, "toggle"},
                                {&paths_.break_start, "break_start"},
                                {&paths_.break_end, "break_end"}};
  if (request.path == paths_.employees) {
    // Credentials are checked before the method, so a POST without valid ones gets 401, not 405.
    // The clock routes below keep the same order.
    if (!Authorized(request)) return Unauthorized();
    if (request.method != "GET") return Reply::Json(405, {{"error", "method not allowed"}});
    return HandleEmployees(request);
  }
  for (const auto& route : clock_routes) {
    if (request.path != *route.path) continue;
    if (!Authorized(request)) return Unauthorized();
    if (request.method != "POST") return Reply::Json(405, {{"error", "method not allowed"}});
    return HandleClock(request, route.kind);
  }
  return Reply::Json(404, {{"error", "not_found"}, {"message", "No route matches " + request.path}});
}

Reply FactorialDouble::HandleControl(const RecordedRequest& request) {
  // What remains after the prefix names the action, so "/_double/failure" becomes "failure". A
  // known action with the wrong method matches no branch and ends in the 404 at the bottom.
  const std::string what = request.path.substr(std::string(kControlPrefix).size());
  try {
    if (what == "failure" && request.method == "POST") {
      AddFailure(Failure::FromJson(json::parse(request.body)));
      return Reply::Json(200, {{"ok", true}});
    }
    if (what == "clear-failures" && request.method == "POST") {
      ClearFailures();
      return Reply::Json(200, {{"ok", true}});
    }
    if (what == "expire-tokens" && request.method == "POST") {
      ExpireAccessTokens();
      return Reply::Json(200, {{"ok", true}});
    }
    if (what == "requests" && request.method == "GET") {
      json all = json::array();
      for (const auto& r : requests()) all.push_back(r.ToJson());
      return Reply::Json(200, all);
    }
    if (what == "shifts" && request.method == "GET") return Reply::Json(200, json(shifts()));
  } catch (const std::exception& e) {
    // A body that does not parse as JSON throws inside the try block and is answered with 400 and
    // the parser's message.
    return BadRequest(e.what());
  }
  return Reply::Json(404, {{"error", "unknown control request"}});
}

Reply FactorialDouble::HandleToken(const RecordedRequest& request) {
  const json body = request.Json();
  if (!body.is_object()) return OAuthError(400, "invalid_request", "The body is not a JSON object");
  // A missing member and one that is not a string both read as empty text, so the checks below
  // need to deal with only one kind of absence.
  auto text = [&](const char* name) {
    const auto it = body.find(name);
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (client_id_.empty() || text("client_id") != client_id_ || text("client_secret") != client_secret_) {
    return OAuthError(401, "invalid_client", "Client authentication failed");
  }
  const std::string grant = text("grant_type");
  if (grant == "refresh_token") {
    const std::string refresh = text("refresh_token");
    // erase reports whether the token was there, so checking and consuming are one step. Each
    // refresh uses up its token and hands out a new one; sending the same token again gets
    // invalid_grant.
    if (refresh.empty() || !refresh_tokens_.erase(refresh)) {
      return OAuthError(400, "invalid_grant", "The refresh token is invalid, expired or revoked");
    }
    return Reply::Json(200, IssueTokens());
  }
  if (grant == "authorization_code") {
    const std::string code = text("code");
    // The code is only looked up here and is erased after the redirect URI has matched as well, so
    // a request with a wrong URI does not use it up.
    if (code.empty() || !codes_.count(code) || text("redirect_uri") != redirect_uri_) {
      return OAuthError(400, "invalid_grant", "The authorization code or redirect URI is invalid");
    }
    codes_.erase(code);
    return Reply::Json(200, IssueTokens());
  }
  return OAuthError(400, "unsupported_grant_type", "The grant type is not supported");
}

Reply FactorialDouble::HandleEmployees(const RecordedRequest& request) {
  long long limit = 100, page = 1;
  try {
    if (!request.Param("limit").empty()) limit = std::stoll(request.Param("limit"));
    if (!request.Param("page").empty()) page = std::stoll(request.Param("page"));
  } catch (...) {
    return BadRequest("limit and page are numbers");
  }
  if (limit < 1 || limit > 100 || page < 1) return BadRequest("limit is 1 to 100 and page at least 1");
  json data = json::array();
  const long long total = static_cast<long long>(employees_.size());
  // With 250 employees, limit 100 and page 3, first is 200: entries 200 to 249 are returned and
  // has_next_page is false, since 300 is not below 250. A page past the end gives an empty list
  // with status 200.
  const long long first = (page - 1) * limit;
  for (long long i = first; i < total && i < first + limit; ++i)
    data.push_back(employees_[static_cast<size_t>(i)]);
  json meta{{"has_next_page", first + limit < total},
            {"has_previous_page", page > 1},
            {"limit", limit},
            {"total", total}};
  return Reply::Json(200, {{"data", data}, {"meta", meta}});
}

// Checks run from form to state: a malformed body gets 400, then an unknown employee or a
// conflicting shift or break gets 422. State changes only after all checks for the kind have
// passed.
Reply FactorialDouble::HandleClock(const RecordedRequest& request, const std::string& kind) {
  const json body = request.Json();
  if (!body.is_object()) return BadRequest("The body is not a JSON object");
  // The presence test must come first, because operator[] on a const json requires the key to
  // exist. "now" has to be present, but its value is not read.
  for (const char* member : {"now", "clock_time", "employee_id"}) {
    if (!body.contains(member)) return BadRequest(std::string("Missing member ") + member);
  }
  if (!body["clock_time"].is_string()) return BadRequest("clock_time is a text");
  const std::optional<long long> id = EmployeeId(body["employee_id"]);
  bool known = false;
  if (id) {
    for (const auto& e : employees_) known = known || e["id"].get<long long>() == *id;
  }
  // known can be true only when id holds a value, which is what allows *id to be dereferenced from
  // here on.
  if (!known) return Unprocessable("Employee not found");
  const std::string clock_time = body["clock_time"].get<std::string>();
  const json observations = body.contains("observations") ? body["observations"] : json(nullptr);

  auto open = [&]() {
    // The date is the first ten characters of the clock time, so "2030-05-06T08:00:00" gives
    // "2030-05-06". Shifts and breaks draw their ids from the same counter.
    json shift{{"id", next_shift_id_++}, {"employee_id", *id},   {"date", clock_time.substr(0, 10)},
               {"clock_in", clock_time}, {"clock_out", nullptr}, {"observations", observations},
               {"workable", true}};
    // Stores the position the shift is about to take, so this must precede the push_back.
    // Positions stay valid because shifts are only appended and then edited in place.
    open_shift_[*id] = shifts_.size();
    shifts_.push_back(shift);
    return Reply::Json(200, shift);
  };
  auto close = [&]() {
    json& shift = shifts_[open_shift_[*id]];
    shift["clock_out"] = clock_time;
    open_shift_.erase(*id);
    // Clocking out also ends a running break. Otherwise the employee would still count as on a
    // break in the next shift, and break_start would be refused.
    on_break_.erase(*id);
    return Reply::Json(200, shift);
  };
  const bool has_open = open_shift_.count(*id) > 0;
  if (kind == "clock_in") {
    if (has_open) return Unprocessable("The employee already has an open shift");
    return open();
  }
  if (kind == "clock_out") {
    if (!has_open) return Unprocessable("The employee has no open shift");
    return close();
  }
  if (kind == "toggle") return has_open ? close() : open();
  if (kind == "break_start") {
    if (!has_open) return Unprocessable("The employee has no open shift");
    if (on_break_.count(*id)) return Unprocessable("The employee is already on a break");
    on_break_.insert(*id);
    // Breaks live only in on_break_ and in this answer; they are not added to shifts_, so the
    // shift list does not show them.
    json brk{
        {"id", next_shift_id_++}, {"employee_id", *id}, {"break_start", clock_time}, {"break_end", nullptr}};
    return Reply::Json(200, brk);
  }
  // break_end
  if (!on_break_.count(*id)) return Unprocessable("The employee is not on a break");
  on_break_.erase(*id);
  json brk{{"id", next_shift_id_++}, {"employee_id", *id}, {"break_end", clock_time}};
  return Reply::Json(200, brk);
}

// ---------------------------------------------------------------------------------------------
// The standalone program

namespace {

const char* kDoubleUsage =
    "Usage: factorial-double [OPTIONS]\n"
    "\n"
    "A loopback double of the Factorial HR API for tests and the demo. Listens on 127.0.0.1,\n"
    "prints the port on the first line of its output, and serves until it gets SIGTERM or SIGINT.\n"
    "\n"
    "Options:\n"
    "  --http                 plain HTTP (default: HTTPS with a certificate made at start)\n"
    "  --port N               listen on port N (default: a port chosen by the system)\n"
    "  --port-file FILE       also write the port to FILE\n"
    "  --ca-out FILE          copy the CA certificate that signs the server's to FILE (HTTPS)\n"
    "  --record FILE          append every request to FILE as one JSON line\n"
    "  --api-key KEY          accept this API key in \"x-api-key\" (repeatable)\n"
    "  --access-token TOKEN   accept this bearer token (repeatable)\n"
    "  --client-id ID --client-secret SECRET --redirect-uri URI\n"
    "                         the OAuth2 client of the token endpoint\n"
    "  --refresh-token TOKEN  accept this refresh token (repeatable)\n"
    "  --auth-code CODE       accept this authorization code once (repeatable)\n"
    "  --created-at VALUE     \"created_at\" of token answers (a number, else a text)\n"
    "  --employees N          N employees with ids 1..N and company identifiers E1..EN\n"
    "  --employees-file FILE  employees from a JSON array of {\"id\",\"full_name\",\n"
    "                         \"company_identifier\",\"terminated_on\"}\n"
    "  --help                 show this text\n"
    "\n"
    "Control requests (not recorded): POST /_double/failure with {\"path\",\"method\",\"times\",\n"
    "\"delay_ms\",\"drop\",\"status\",\"body\",\"content_type\"}, POST /_double/clear-failures,\n"
    "POST /_double/expire-tokens, GET /_double/requests, GET /_double/shifts.\n";

// The content goes to a temporary file beside the target and is then renamed over it, so a script
// polling for the file does not find it half written. The inner block closes the stream before the
// rename.
void WriteFileAtomically(const std::filesystem::path& file, const std::string& content) {
  const std::filesystem::path tmp = file.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) throw Error("Cannot write " + tmp.string());
  }
  std::filesystem::rename(tmp, file);
}

}  // namespace

// Returns 0 after --help or a stop signal, and 2 with a message on standard error when an option,
// an input file or the start fails with an exception.
int FactorialDoubleMain(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    HttpsDouble::Scheme scheme = HttpsDouble::Scheme::Https;
    int port = 0;
    std::string port_file, ca_out, record, client_id, client_secret, redirect_uri, employees_file;
    std::vector<std::string> keys, tokens, refresh, codes;
    std::optional<json> created_at;
    int employees = 0;
    for (size_t i = 0; i < args.size(); ++i) {
      const std::string& a = args[i];
      // Advances i past the value, so the loop does not read it as an option. a still refers to
      // the option itself, which is why the error names it.
      auto value = [&]() -> std::string {
        if (i + 1 >= args.size()) throw Error("Option " + a + " needs a value");
        return args[++i];
      };
      if (a == "--help" || a == "-h") {
        std::cout << kDoubleUsage;
        return 0;
      } else if (a == "--http") {
        scheme = HttpsDouble::Scheme::Http;
      } else if (a == "--port") {
        port = std::stoi(value());
      } else if (a == "--port-file") {
        port_file = value();
      } else if (a == "--ca-out") {
        ca_out = value();
      } else if (a == "--record") {
        record = value();
      } else if (a == "--api-key") {
        keys.push_back(value());
      } else if (a == "--access-token") {
        tokens.push_back(value());
      } else if (a == "--client-id") {
        client_id = value();
      } else if (a == "--client-secret") {
        client_secret = value();
      } else if (a == "--redirect-uri") {
        redirect_uri = value();
      } else if (a == "--refresh-token") {
        refresh.push_back(value());
      } else if (a == "--auth-code") {
        codes.push_back(value());
      } else if (a == "--created-at") {
        const std::string v = value();
        // Parsing without exceptions yields a discarded value for bad JSON. Only a number is kept
        // as parsed: 1700000000 becomes a number, while abc and true are sent as text.
        json parsed = json::parse(v, nullptr, false);
        created_at = parsed.is_number() ? parsed : json(v);
      } else if (a == "--employees") {
        employees = std::stoi(value());
      } else if (a == "--employees-file") {
        employees_file = value();
      } else {
        throw Error("Unknown option " + a + " (see --help)");
      }
    }

    // Signals go to sigwait below, not to the server threads started later.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    // A new thread inherits the signal mask of its creator, so this has to come before Start.
    // sigwait also needs the signals blocked; otherwise their default action would end the process
    // without reaching Stop.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    FactorialDouble fd(scheme);
    for (const auto& k : keys) fd.AddApiKey(k);
    for (const auto& t : tokens) fd.AddAccessToken(t);
    for (const auto& t : refresh) fd.AddRefreshToken(t);
    for (const auto& c : codes) fd.AddAuthorizationCode(c);
    if (!client_id.empty()) fd.SetOAuthClient(client_id, client_secret, redirect_uri);
    if (created_at) fd.SetCreatedAt(*created_at);
    // Employees from --employees come first and those of the file are appended, so both options
    // can be combined.
    fd.AddEmployees(employees);
    if (!employees_file.empty()) {
      std::ifstream in(employees_file, std::ios::binary);
      if (!in) throw Error("Cannot read " + employees_file);
      const json list = json::parse(in, nullptr, false);
      // Invalid JSON also ends here, because the discarded value from the parser is not an array.
      if (!list.is_array()) throw Error(employees_file + ": not a JSON array");
      for (const auto& e : list) {
        auto opt = [&](const char* name) -> std::optional<std::string> {
          if (!e.contains(name) || e[name].is_null()) return std::nullopt;
          return e[name].get<std::string>();
        };
        // "id" is required and its absence throws, which ends the program with status 2. A missing
        // name becomes empty text, and the two optional members may be absent or null.
        fd.AddEmployee(e.at("id").get<long long>(), e.value("full_name", ""), opt("company_identifier"),
                       opt("terminated_on"));
      }
    }
    if (!record.empty()) fd.SetRecordFile(record);
    // Everything is seeded before this call, so the first request already finds its credentials
    // and employees. Port 0 leaves the choice to the system, hence fd.port() below rather than
    // port.
    fd.Start(port);
    if (!ca_out.empty())
      std::filesystem::copy_file(fd.ca_file(), ca_out, std::filesystem::copy_options::overwrite_existing);
    // Written after the server has started and the CA file has been copied, so a script that waits
    // for the port file can use both at once.
    if (!port_file.empty()) WriteFileAtomically(port_file, std::to_string(fd.port()) + "\n");
    // The port stands alone on the first line for easy reading by a script. endl flushes, which
    // matters when the output is a pipe and the program then blocks in sigwait.
    std::cout << fd.port() << "\n"
              << "factorial-double: serving " << fd.base_url() << std::endl;

    int sig = 0;
    sigwait(&stop_signals, &sig);
    fd.Stop();
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "factorial-double: " << e.what() << "\n";
    return 2;
  }
}

}  // namespace kavro::test
