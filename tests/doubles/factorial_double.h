// A loopback double of the Factorial HR API, as far as this system uses it:
//   GET  <employees>?limit=L&page=P   {"data":[employee...],"meta":{"has_next_page":...,...}}
//   POST <clock_in> / <clock_out> / <toggle> / <break_start> / <break_end>
//        body {"now","clock_time","employee_id"[,"observations"]}: 200 with the shift object
//        (it has an "id"); 422 {"errors":{"exception":"..."}} when the employee is unknown,
//        already has an open shift (clock-in), has none (clock-out), ...; 400 for a body that
//        is not JSON or lacks a member
//   POST /oauth/token  grant_type "refresh_token" or "authorization_code" (JSON body)
// Every resource request needs a known "x-api-key" or "Authorization: Bearer <known token>";
// otherwise 401 {"errors":null}.
//
// Control requests below "/_double/" (not recorded, never failed) let a test drive a double that
// runs as a process: POST /_double/failure (a Failure as JSON), POST /_double/clear-failures,
// POST /_double/expire-tokens, GET /_double/requests, GET /_double/shifts.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "https_double.h"

namespace kavro::test {

class FactorialDouble : public HttpsDouble {
 public:
  struct Paths {
    std::string employees = "/api/2026-04-01/resources/employees/employees";
    std::string clock_in = "/api/2026-04-01/resources/attendance/shifts/clock_in";
    std::string clock_out = "/api/2026-04-01/resources/attendance/shifts/clock_out";
    std::string toggle = "/api/2026-04-01/resources/attendance/shifts/toggle_clock";
    std::string break_start = "/api/2026-04-01/resources/attendance/shifts/break_start";
    std::string break_end = "/api/2026-04-01/resources/attendance/shifts/break_end";
    std::string token = "/oauth/token";
  };

  explicit FactorialDouble(Scheme scheme = Scheme::Https);
  ~FactorialDouble() override;

  const Paths& paths() const { return paths_; }
  void SetPaths(Paths paths);

  // Credentials the double accepts.
  void AddApiKey(const std::string& key);
  void AddAccessToken(const std::string& token);
  void ExpireAccessTokens();  // every access token known so far stops working
  void SetOAuthClient(const std::string& client_id, const std::string& client_secret,
                      const std::string& redirect_uri);
  void AddRefreshToken(const std::string& token);
  void AddAuthorizationCode(const std::string& code);
  // The "created_at" member of token answers; default: the current time in epoch seconds.
  void SetCreatedAt(nlohmann::ordered_json value);
  // The tokens of the latest token answer ("" before the first).
  std::string last_access_token() const;
  std::string last_refresh_token() const;

  // Employees, listed in the order added.
  void AddEmployee(long long id, const std::string& full_name,
                   const std::optional<std::string>& company_identifier = std::nullopt,
                   const std::optional<std::string>& terminated_on = std::nullopt);
  // `count` employees with ids first_id, first_id + 1, ...; company identifier "E" + id.
  void AddEmployees(int count, long long first_id = 1);
  // Every shift so far, oldest first, as answered.
  std::vector<nlohmann::ordered_json> shifts() const;
  bool HasOpenShift(long long employee_id) const;

 protected:
  Reply Handle(const RecordedRequest& request) override;

 private:
  Reply HandleControl(const RecordedRequest& request);
  Reply HandleToken(const RecordedRequest& request);
  Reply HandleEmployees(const RecordedRequest& request);
  Reply HandleClock(const RecordedRequest& request, const std::string& kind);
  bool Authorized(const RecordedRequest& request) const;
  nlohmann::ordered_json IssueTokens();

  mutable std::mutex state_m_;
  Paths paths_;
  std::set<std::string> api_keys_, access_tokens_, refresh_tokens_, codes_;
  std::string client_id_, client_secret_, redirect_uri_;
  std::optional<nlohmann::ordered_json> created_at_;
  std::string last_access_, last_refresh_;
  int token_serial_ = 0;
  std::vector<nlohmann::ordered_json> employees_;
  std::vector<nlohmann::ordered_json> shifts_;
  std::map<long long, size_t> open_shift_;  // employee id -> index in shifts_
  std::set<long long> on_break_;
  long long next_shift_id_ = 1001;
};

// The command line of the standalone double program (factorial-double --help).
int FactorialDoubleMain(int argc, char** argv);

}  // namespace kavro::test
