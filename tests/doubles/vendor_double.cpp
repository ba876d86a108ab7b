/*
 * Plays the vendor service for tests, with its state held in memory. Handle passes a request
 * through checks of credentials, base path, method and body, in that order, then builds an answer
 * by endpoint name and lays the configured extra members over it. Tests prepare that state through
 * the setters and read back what clients left through Variable, emails and RequestsTo. Setters,
 * readers and Handle share the state under one mutex, so a test may change it while requests are
 * being answered.
 */
#include "vendor_double.h"

#include "platform/error.h"
#include "platform/json_util.h"

namespace kavro::test {

using nlohmann::ordered_json;

namespace {

// The HTTP status and the "status" member are independent: a refusal can travel with HTTP 200 and
// still say "404" in its body.
Reply Refusal(int http_status, const std::string& status, const std::string& message) {
  return Reply::Json(http_status, {{"result", false}, {"status", status}, {"message", message}});
}

}  // namespace

VendorDouble::VendorDouble(std::string password, Scheme scheme)
    : HttpsDouble(scheme), password_(std::move(password)) {}

// Stops here because the members of this class and its Handle override are gone by the time the
// base destructor runs.
VendorDouble::~VendorDouble() {
  Stop();
}

std::string VendorDouble::Path(const std::string& endpoint) {
  return kBasePath + endpoint;
}

Failure VendorDouble::Refuse(const std::string& endpoint, std::string status, std::string message,
                             int times) {
  Failure f;
  f.path = Path(endpoint);
  f.times = times;
  f.reply = Refusal(200, status, message);
  return f;
}

std::string VendorDouble::host() const {
  return "127.0.0.1:" + std::to_string(port());
}

void VendorDouble::SetPeticions(const ordered_json& set) {
  SetPeticionsText(Base64Encode(set.dump()));
}

void VendorDouble::SetPeticionsText(std::string text) {
  std::lock_guard lock(vm_);
  peticions_ = std::move(text);
}

// A second call for the same endpoint replaces the earlier members; it does not merge with them.
void VendorDouble::SetAnswerExtra(const std::string& endpoint, const ordered_json& members) {
  std::lock_guard lock(vm_);
  extra_[endpoint] = members;
}

void VendorDouble::SetVariable(const std::string& name, const ordered_json& value) {
  std::lock_guard lock(vm_);
  variables_[name] = value;
}

// Returns a copy, so the value stays valid once the lock is released. An unknown name gives
// nullopt, which differs from a variable that holds JSON null.
std::optional<ordered_json> VendorDouble::Variable(const std::string& name) const {
  std::lock_guard lock(vm_);
  auto it = variables_.find(name);
  if (it == variables_.end()) return std::nullopt;
  return it->second;
}

void VendorDouble::SetUltimaVersio(std::string actualitzacio) {
  std::lock_guard lock(vm_);
  actualitzacio_ = std::move(actualitzacio);
}

std::vector<VendorDouble::Email> VendorDouble::emails() const {
  std::lock_guard lock(vm_);
  return emails_;
}

std::vector<RecordedRequest> VendorDouble::RequestsTo(const std::string& endpoint) const {
  std::vector<RecordedRequest> out;
  for (auto& r : requests())
    if (r.path == Path(endpoint)) out.push_back(r);
  return out;
}

Reply VendorDouble::Handle(const RecordedRequest& request) {
  if (request.Header("Authorization") != "Basic " + Base64Encode("admin:" + password_))
    return Refusal(401, "401", "Unauthorized");
  const std::string base = kBasePath;
  // What remains after the prefix keeps its leading slash: kBasePath + "/send_email" leaves
  // "/send_email", the form used in the comparisons below and as key of extra_.
  if (request.path.compare(0, base.size(), base) != 0) return Refusal(404, "404", "Not found");
  if (request.method != "POST") return Refusal(405, "405", "Method not allowed");
  const std::string endpoint = request.path.substr(base.size());
  const ordered_json body = request.Json();
  if (body.is_discarded() || !body.is_object()) return Refusal(400, "400", "The body is not a JSON object");
  // A member that is absent reads as empty text, so the branches below need no presence checks.
  auto text = [&](const char* name) { return body.contains(name) ? JsonAsText(body[name]) : std::string(); };

  // Held until the answer is complete. The mutex is not recursive, so nothing below may call the
  // public setters or readers, which take it too.
  std::lock_guard lock(vm_);
  ordered_json answer = {{"result", true}};
  if (endpoint == "/aplicacio_client/keep_alive" || endpoint == "/aplicacio_client/keep_alive_i_versio_2" ||
      endpoint == "/aplicacio_client/upgrade_info") {
    answer["message"] = "OK";
  } else if (endpoint == "/gestionar_peticions") {
    // With nothing pending the answer has no "peticions" member at all, rather than an empty one.
    if (peticions_) answer["peticions"] = *peticions_;
    peticions_.reset();
  } else if (endpoint == "/afegir_peticions") {
    // Merges into a local copy, so a refusal leaves the pending set as it was. Pending
    // {"a":1,"b":2} with added {"b":3,"c":4} becomes {"a":1,"b":3,"c":4}.
    ordered_json set = ordered_json::object();
    try {
      if (peticions_) set = ordered_json::parse(Base64Decode(*peticions_));
      ordered_json added = ordered_json::parse(Base64Decode(text("peticions")));
      if (!added.is_object() || !set.is_object()) throw Error("not an object");
      for (auto& [k, v] : added.items()) set[k] = v;
    } catch (const std::exception&) {
      return Refusal(200, "400", "\"peticions\" is not Base64 of a JSON object");
    }
    peticions_ = Base64Encode(set.dump());
    answer["peticions"] = *peticions_;
  } else if (endpoint == "/send_email" || endpoint == "/send_email_to_aplicacio_client") {
    emails_.push_back({endpoint, body});
  } else if (endpoint == "/aplicacio_client/variable_read") {
    auto it = variables_.find(text("variable"));
    if (it == variables_.end()) return Refusal(200, "404", "Variable not found");
    answer["valor"] = it->second;
  } else if (endpoint == "/aplicacio_client/variable_write") {
    // Creates the variable or overwrites it. The value is stored as a JSON string, whatever type
    // the request gave it.
    variables_[text("variable")] = text("valor");
  } else if (endpoint == "/socket_connected") {
  } else if (endpoint == "/ultima_versio") {
    answer["rows"] =
        ordered_json::array({{{"aplicacio", text("aplicacio")}, {"actualitzacio", actualitzacio_}}});
  } else {
    return Refusal(404, "404", "Unknown endpoint " + endpoint);
  }
  // Runs last so that a configured member wins over the one set above. Refusals have returned
  // earlier and do not get these members.
  if (auto it = extra_.find(endpoint); it != extra_.end())
    for (auto& [k, v] : it->second.items()) answer[k] = v;
  return Reply::Json(200, answer);
}

}  // namespace kavro::test
