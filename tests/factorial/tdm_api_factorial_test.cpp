// TDM_apiFACTORIAL against the Factorial double over HTTPS with verification on: credentials,
// the error signals and texts, the renewal and repetition rules, and the clock body.
#include "factorial/tdm_api_factorial.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>

#include "factorial_double.h"
#include "foundation/app_identity.h"
#include "foundation/tapi_registry.h"
#include "foundation/tcrypt.h"
#include "platform/error.h"
#include "test_support.h"

namespace kavro {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
using test::FactorialDouble;
using test::Failure;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Set and Get work on the configuration folder of the current identity, the same folder from which
// the API object takes its settings.
void Set(const std::string& name, const std::string& value) {
  TAPIRegistry::SetString(AppIdentity().ConfigFolder, name, value);
}
std::string Get(const std::string& name) {
  return TAPIRegistry::GetString(AppIdentity().ConfigFolder, name);
}
// Keys, tokens and the OAuth2 client's id and secret are stored scrambled; the URL, CA file and
// grant type go through Set as plain text.
void SetSecret(const std::string& name, const std::string& value) {
  Set(name, TCrypt::Scramble(value));
}

const std::string kBody =
    R"({"now":"2024-03-05T08:15:00.000+01:00","clock_time":"2024-03-05T08:15:00.000+01:00","employee_id":7})";

// The API object is pointed at the double purely through settings. Names ending in -1 belong to
// account 1, the number passed first to Get, Post and Put. SetUp writes them after the API object
// is built, so they have to be read when a request is made, not in the constructor.
class FactorialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fd.AddEmployees(3, 7);  // ids 7, 8, 9
    fd.SetOAuthClient("client-1", "client-secret-1", "https://admin.example/cb");
    fd.Start();
    Set("factorial-api-url-1", fd.base_url());
    Set("ssl_ca_file", fd.ca_file());
    Set("oauth2_grant_type", "refresh_token");
    SetSecret("oauth2_client_id", "client-1");
    SetSecret("oauth2_client_secret", "client-secret-1");
  }

  // An account without API key, whose stored access token the double no longer accepts and whose
  // refresh token it does.
  void UseExpiredOAuth() {
    SetSecret("factorial-api-access-token-1", "old-access");
    SetSecret("factorial-api-refresh-token-1", "refresh-0");
    fd.AddRefreshToken("refresh-0");
  }

  // Makes the key known to both sides. Once it is stored, requests carry it in x-api-key and send
  // no bearer token, even if OAuth2 tokens are stored too.
  void UseApiKey(const std::string& key = "key-1") {
    fd.AddApiKey(key);
    SetSecret("factorial-api-key-1", key);
  }

  std::string ClockIn() { return fd.base_url() + fd.paths().clock_in; }

  // Runs the call and returns the text of its Error. Some tests ignore the result and use it only
  // to get past a failure they provoke on purpose.
  template <class F>
  std::string ErrorOf(F&& f) {
    try {
      f();
    } catch (const Error& e) {
      return e.what();
    }
    return "(no error)";
  }

  // Gives "METHOD path" for each request in order of arrival, without the query. The renewal tests
  // read from it which requests were made and when.
  std::vector<std::string> Paths() const {
    std::vector<std::string> out;
    for (const auto& r : fd.requests()) out.push_back(r.method + " " + r.path);
    return out;
  }

  // The temporary hive is declared first, so it exists before the API object is built and is
  // destroyed after it.
  test::TempHive hive;
  FactorialDouble fd;
  // 400 is the read time-out in milliseconds, as the time-out text further down shows. It keeps
  // tests with a 30 s delay short, but each normal answer of the double has to start within it.
  TDM_apiFACTORIAL api{RealClock(), 5000, 400};
};

TEST_F(FactorialTest, ApiKeyOrBearerSelectsTheCredential) {
  // A key that is not empty after unscrambling and trimming wins and suppresses Authorization. In
  // the other cases x-api-key is empty and the stored access token is sent as bearer.
  struct Case {
    const char* name;
    std::optional<std::string> stored_key;  // scrambled unless raw
    bool raw = false;
    std::string expect_key;
    std::string expect_auth;
  };
  const Case cases[] = {
      {"key trimmed", "  key-1\t", false, "key-1", ""},
      {"no key", std::nullopt, false, "", "Bearer access-a"},
      {"empty key", "", false, "", "Bearer access-a"},
      {"key that does not unscramble", "Q", true, "", "Bearer access-a"},  // one key character
  };
  // The double accepts both credentials, so the outcome depends only on which one the API object
  // picks.
  fd.AddApiKey("key-1");
  fd.AddAccessToken("access-a");
  SetSecret("factorial-api-access-token-1", "access-a");
  for (const auto& c : cases) {
    // The value is deleted first, so the case without a key really finds none instead of the key
    // of the case before.
    TAPIRegistry::Create(AppIdentity().ConfigFolder)->DeleteValue("factorial-api-key-1");
    if (c.stored_key) Set("factorial-api-key-1", c.raw ? *c.stored_key : TCrypt::Scramble(*c.stored_key));
    fd.ClearRequests();
    const std::string answer = api.Get(1, fd.paths().employees + "?limit=100&page=1", false);
    EXPECT_THAT(answer, StartsWith(R"({"data":[{"id":7,)")) << c.name;
    // Exactly one request means that the credential was accepted at once and no renewal took
    // place.
    ASSERT_EQ(fd.request_count(), 1u) << c.name;
    const auto r = fd.requests()[0];
    EXPECT_EQ(r.Header("x-api-key"), c.expect_key) << c.name;
    EXPECT_EQ(r.Header("Authorization"), c.expect_auth) << c.name;
    EXPECT_EQ(api.CurrentApiKey(), c.expect_key) << c.name;
  }
}

TEST_F(FactorialTest, SendsTheFixedHeadersInOrder) {
  test::RawHttpCapture capture(R"({"id":1})");
  // The raw capture takes the place of the double here, because the exact header lines and their
  // order matter.
  Set("factorial-api-url-1", capture.base_url());
  SetSecret("factorial-api-access-token-1", "access-a");
  EXPECT_EQ(api.Post(1, "/clock", kBody), R"({"id":1})");
  // From here on the same object has a key. The GET below must lose the bearer token of the POST
  // before it, and it has no Content-Type or Content-Length because it has no body.
  UseApiKey();
  api.Get(1, "/list", false);
  const std::vector<std::string> oauth = capture.HeaderLines(0), keyed = capture.HeaderLines(1);
  EXPECT_THAT(oauth,
              ::testing::ElementsAre(
                  StartsWith("Host: "), "cache-control: no-cache", "User-Agent: corvane",
                  "x-api-key:", "Accept: application/json, text/plain; q=0.9, text/html;q=0.8,",
                  "Accept-Charset: utf-8, *;q=0.8", "Content-Type: application/json",
                  "Authorization: Bearer access-a", "Content-Length: " + std::to_string(kBody.size())));
  EXPECT_THAT(keyed, ::testing::ElementsAre(StartsWith("Host: "), "cache-control: no-cache",
                                            "User-Agent: corvane", "x-api-key: key-1",
                                            "Accept: application/json, text/plain; q=0.9, text/html;q=0.8,",
                                            "Accept-Charset: utf-8, *;q=0.8"));
  EXPECT_THAT(capture.requests()[0], StartsWith("POST /clock HTTP/1.1\r\n"));
  EXPECT_THAT(capture.requests()[1], StartsWith("GET /list HTTP/1.1\r\n"));
}

TEST_F(FactorialTest, ExpiredTokenIsRenewedOnceAndTheRequestRepeated) {
  UseExpiredOAuth();
  fd.SetCreatedAt(0);
  // The double answers "old-access" with 401, the API object trades "refresh-0" for "access-1" and
  // "refresh-1", and the POST is sent again with the new token and an unchanged body.
  const std::string answer = api.Post(1, fd.paths().clock_in, kBody);
  EXPECT_THAT(answer, StartsWith(R"({"id":1001,"employee_id":7,)"));
  EXPECT_THAT(Paths(), ::testing::ElementsAre("POST " + fd.paths().clock_in, "POST /oauth/token",
                                              "POST " + fd.paths().clock_in));
  const auto r = fd.requests();
  // The body is compared as text, so the order of its members counts as well as their values.
  EXPECT_EQ(
      r[1].body,
      R"({"client_id":"client-1","client_secret":"client-secret-1","refresh_token":"refresh-0","grant_type":"refresh_token"})");
  EXPECT_EQ(r[1].Header("Content-Type"), "application/json");
  EXPECT_EQ(r[2].Header("Authorization"), "Bearer access-1");
  EXPECT_EQ(r[2].body, kBody);

  // Stored scrambled, readable with the system key; the creation time of created_at 0.
  for (const auto& [name, plain] :
       {std::pair<std::string, std::string>{"factorial-api-access-token-1", "access-1"},
        {"factorial-api-refresh-token-1", "refresh-1"}}) {
    EXPECT_NE(Get(name), plain) << name;
    EXPECT_THAT(Get(name), Not(HasSubstr(plain))) << name;
    EXPECT_EQ(TCrypt::Unscramble(Get(name)), plain) << name;
  }
  EXPECT_EQ(Get("factorial-api-created-at-1"), "1970-01-01 00:00:00");
  EXPECT_EQ(api.AccessTokenParamName(), "Bearer");
}

TEST_F(FactorialTest, SecondUnauthorizedAnswerIsExactlyTokenExpired) {
  UseExpiredOAuth();
  // A failure without a count stays active. Limiting it to the clock-in path lets the token
  // request through, so the renewal succeeds and only the repeated POST meets a 401 again.
  fd.AddFailure(Failure::Status(401, R"({"errors":null})").On(fd.paths().clock_in));
  EXPECT_EQ(ErrorOf([&] { api.Post(1, fd.paths().clock_in, kBody); }), "TOKEN_EXPIRED");
  EXPECT_EQ(Paths().size(), 3u);  // POST, refresh, POST: no second refresh
  fd.ClearRequests();
  // The signal is the whole text for Get as well, without the long error text around it. The limit
  // of one renewal holds per call, so this call makes its own three requests.
  EXPECT_EQ(ErrorOf([&] { api.Get(1, fd.paths().clock_in, false); }), "TOKEN_EXPIRED");
  EXPECT_EQ(Paths().size(), 3u);
}

TEST_F(FactorialTest, ErrorAnswersBecomeSignalsOrTheLongText) {
  UseApiKey();
  // Post shortens the error to UNABLE_TO_CLOCK when the status is 409 or 422 and "errors" has a
  // member "exception", even a null one. The other rows each miss one condition: no such member,
  // "exception" outside "errors", or another status.
  struct Case {
    int status;
    std::string body;
    std::string post_error;  // "" : the long text
  };
  const Case cases[] = {
      {422, R"({"errors":{"exception":"Employee not found"}})", "UNABLE_TO_CLOCK"},
      {409, R"({"errors":{"exception":null}})", "UNABLE_TO_CLOCK"},
      {422, R"({"errors":{"employee_id":["is invalid"]}})", ""},
      {409, R"({"exception":"x"})", ""},
      {400, R"({"errors":{"exception":"x"}})", ""},
      {500, "", ""},
  };
  for (const auto& c : cases) {
    // These failures have no count, so the one from the previous case would otherwise stay in
    // force.
    fd.ClearFailures();
    fd.AddFailure(Failure::Status(c.status, c.body));
    // An empty body is reported as {}, both in the error text and by LastResponseText.
    const std::string json_text = c.body.empty() ? "{}" : c.body;
    const std::string post = ErrorOf([&] { api.Post(1, fd.paths().clock_in, kBody); });
    // The text is checked only up to the slash, since the reason phrase after it differs from
    // status to status.
    const std::string head =
        "ERROR FACTORIAL -> \r\n  -->Status Code / Text: " + std::to_string(c.status) + " / ";
    if (!c.post_error.empty()) {
      EXPECT_EQ(post, c.post_error) << c.status << " " << c.body;
    } else {
      EXPECT_THAT(post, StartsWith(head)) << c.status;
      EXPECT_THAT(post, HasSubstr("\r\n" + json_text + "\r\n  -->Message: HTTPProtocolError = " + json_text +
                                  "\r\n  --> POST: " + ClockIn() + "\r\n --> Body: " + kBody))
          << c.status;
    }
    // Get wraps every message, UNABLE_TO_CLOCK included.
    const std::string get = ErrorOf([&] { api.Get(1, fd.paths().employees, false); });
    EXPECT_THAT(get, StartsWith(head)) << c.status;
    EXPECT_THAT(get, ::testing::EndsWith("\r\n  --> GET: " + fd.base_url() + fd.paths().employees))
        << c.status;
    EXPECT_EQ(api.LastStatusCode(), std::to_string(c.status));
    EXPECT_EQ(api.LastResponseText(), json_text);
  }
  // The whole text of one case, word for word.
  fd.ClearFailures();
  fd.AddFailure(Failure::Status(500, R"({"error":"boom"})"));
  EXPECT_EQ(ErrorOf([&] { api.Put(1, "/shifts/1", "{}"); }),
            "ERROR FACTORIAL -> \r\n  -->Status Code / Text: 500 / Internal Server "
            "Error\r\n{\"error\":\"boom\"}\r\n"
            "  -->Message: HTTPProtocolError = {\"error\":\"boom\"}\r\n  --> PUT: " +
                fd.base_url() + "/shifts/1\r\n --> Body: {}");
  EXPECT_EQ(fd.requests().back().method, "PUT");
}

TEST_F(FactorialTest, TheRealDoubleRefusesASecondClockIn) {
  UseApiKey();
  // The first POST clocks employee 7 in. The second is refused by the double's own state, not by a
  // queued failure, so its natural answer has to lead to the signal too.
  EXPECT_THAT(api.Post(1, fd.paths().clock_in, kBody), HasSubstr("\"id\""));
  EXPECT_EQ(ErrorOf([&] { api.Post(1, fd.paths().clock_in, kBody); }), "UNABLE_TO_CLOCK");
  // SetUp created employees 7 to 9 only, so 99 is unknown to the double.
  const std::string unknown = R"({"now":"x","clock_time":"x","employee_id":99})";
  EXPECT_EQ(ErrorOf([&] { api.Post(1, fd.paths().clock_out, unknown); }), "UNABLE_TO_CLOCK");
  // The two refused calls left the first clock-in open, so employee 7 can still clock out.
  EXPECT_THAT(api.Post(1, fd.paths().clock_out, kBody),
              HasSubstr("\"clock_out\":\"2024-03-05T08:15:00.000+01:00\""));
}

TEST_F(FactorialTest, AnswersWithoutJsonReadAsAnEmptyObject) {
  UseApiKey();
  // Success with an empty body, and below with HTML, is no error: the caller gets {} and can parse
  // it like any other answer.
  fd.AddFailure(Failure::Status(200, "", 1));
  EXPECT_EQ(api.Post(1, fd.paths().clock_in, kBody), "{}");
  fd.AddFailure(Failure::NonJson("<html>ok</html>", 200, 1));
  EXPECT_EQ(api.Get(1, "/anything", false), "{}");
  // Nested too deep to be copied or written out safely: read as no JSON, not a crash.
  fd.AddFailure(Failure::NonJson(std::string(200000, '[') + std::string(200000, ']'), 200, 1));
  EXPECT_EQ(api.Get(1, "/anything", false), "{}");
  fd.AddFailure(Failure::NonJson("<html>Bad Gateway</html>", 502, 1));
  // An error status still counts when the body is not JSON. The text then shows {} in place of the
  // HTML.
  EXPECT_THAT(ErrorOf([&] { api.Get(1, "/anything", false); }), HasSubstr("502 / Bad Gateway\r\n{}\r\n"));
}

TEST_F(FactorialTest, ErrorsNullRenewsAndRepeatsOtherErrorsAreReturned) {
  UseExpiredOAuth();
  fd.AddAccessToken("old-access");  // accepted, but the first answer says "errors": null
  fd.AddFailure(Failure::Status(200, R"({"errors":null})", 1).On(fd.paths().employees));
  // The last argument asks for indented output, here two spaces per level; with false the JSON
  // comes back in compact form.
  const std::string answer = api.Get(1, fd.paths().employees, true);
  EXPECT_THAT(answer, StartsWith("{\n  \"data\": [\n    {\n      \"id\": 7,"));
  EXPECT_THAT(Paths(), ::testing::ElementsAre("GET " + fd.paths().employees, "POST /oauth/token",
                                              "GET " + fd.paths().employees));

  fd.ClearRequests();
  // With status 200 only "errors": null leads to a renewal. An "errors" member with content is
  // handed to the caller as it came, after a single request.
  fd.AddFailure(Failure::Status(200, R"({"errors":{"base":"x"},"id":null})", 1));
  EXPECT_EQ(api.Post(1, fd.paths().clock_in, kBody), R"({"errors":{"base":"x"},"id":null})");
  EXPECT_EQ(Paths().size(), 1u);

  // A 401 on the repetition after "errors": null: one more renewal and repetition.
  fd.ClearRequests();
  fd.AddFailure(Failure::Status(200, R"({"errors":null})", 1));
  fd.AddFailure(Failure::Status(401, R"({"errors":null})", 1).On(fd.paths().employees));
  EXPECT_THAT(api.Get(1, fd.paths().employees, false), StartsWith(R"({"data":)"));
  // The five requests are GET, token, GET, token, GET: the first answer says "errors": null, the
  // second GET gets the 401, and the third succeeds. A call that starts with a 401 gets one
  // renewal only.
  EXPECT_EQ(Paths().size(), 5u);
}

TEST_F(FactorialTest, TimeOutAfterAnEarlierErrorRepeatsThatError) {
  UseApiKey();
  fd.AddFailure(Failure::Status(500, R"({"e":1})", 1));
  // This call only leaves its status and body behind as the last answer.
  ErrorOf([&] { api.Get(1, "/first", false); });
  fd.AddFailure(Failure::Delay(30s, 1));
  // A time-out brings no answer of its own, so the status and body in the text are those of the
  // earlier GET to /first. Only the Message part and the URL after it belong to this POST.
  const std::string text = ErrorOf([&] { api.Post(1, fd.paths().clock_in, kBody); });
  EXPECT_THAT(text,
              StartsWith("ERROR FACTORIAL -> \r\n  -->Status Code / Text: 500 / Internal Server Error\r\n"
                         "{\"e\":1}\r\n  -->Message: Read time-out: no data from " +
                         fd.base_url() + " for 400 ms\r\n  --> POST: "));
}

TEST_F(FactorialTest, BaseUrlAndPathAreJoinedAsTheyAre) {
  UseApiKey();
  // Without a count or a path this answers every request of the test, so paths unknown to the
  // double do no harm.
  fd.AddFailure(Failure::Status(200, "{}"));
  // Base URL and path are put together without adding or removing a slash: "/" and "/api/x" give
  // "//api/x". An empty path leaves the base URL as it is.
  Set("factorial-api-url-1", fd.base_url() + "/");
  api.Get(1, "/api/x?limit=100&page=2", false);
  Set("factorial-api-url-1", fd.base_url() + "/api");
  api.Get(1, "", false);
  const auto r = fd.requests();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].path, "//api/x");
  EXPECT_EQ(r[0].query, "limit=100&page=2");
  EXPECT_EQ(r[1].path, "/api");
}

TEST_F(FactorialTest, GetTestUsesTheGivenKeyAndItsOwnPrefix) {
  fd.AddApiKey("given key");
  // GetTest takes a whole URL and the key from its caller instead of the account's settings, so a
  // key can be tried before it is stored. The space inside the key has to arrive unchanged.
  EXPECT_THAT(api.GetTest(fd.base_url() + fd.paths().employees, "given key", false),
              StartsWith(R"({"data":)"));
  EXPECT_EQ(fd.requests()[0].Header("x-api-key"), "given key");
  EXPECT_FALSE(fd.requests()[0].HasHeader("Authorization"));
  fd.AddFailure(Failure::Status(404, R"({"error":"nf"})", 1));
  // Here the error text has neither the status line nor the URL, only the method and the body.
  EXPECT_EQ(ErrorOf([&] { api.GetTest(fd.base_url() + "/x", "given key", false); }),
            R"(ERROR FACTORIAL -> GET: HTTPProtocolError = {"error":"nf"})");
}

// --- OAuth2 tokens -------------------------------------------------------------------------

TEST_F(FactorialTest, CreationTimeTextOfTokenAnswers) {
  UseExpiredOAuth();
  // Whole numbers, also as digits in a string, are read as seconds since 1970 and written in UTC.
  // 2147483647 is the last one accepted; 2147483648, a fraction, a date text and null are stored
  // as "Invalid Value = " with the value behind it.
  struct Case {
    json created_at;
    std::string stored;
  };
  const Case cases[] = {
      {0, "1970-01-01 00:00:00"},
      {1700000000, "2023-11-14 22:13:20"},
      {"1700000000", "2023-11-14 22:13:20"},
      {-1, "1969-12-31 23:59:59"},
      {2147483647, "2038-01-19 03:14:07"},
      {2147483648ll, "Invalid Value = 2147483648"},
      {"2024-01-01T00:00:00Z", "Invalid Value = 2024-01-01T00:00:00Z"},
      {1.5, "Invalid Value = 1.5"},
      {nullptr, "Invalid Value = "},
  };
  std::string refresh = "refresh-0";
  for (const auto& c : cases) {
    fd.SetCreatedAt(c.created_at);
    // Each pass uses the refresh token that the pass before it stored. An unreadable creation time
    // must not stop the tokens from being saved, or the next renewal would lack its token.
    api.RefreshToken();
    EXPECT_EQ(Get("factorial-api-created-at-1"), c.stored) << c.created_at.dump();
    // The tokens are stored all the same.
    EXPECT_EQ(TCrypt::Unscramble(Get("factorial-api-access-token-1")), fd.last_access_token());
    EXPECT_EQ(TCrypt::Unscramble(Get("factorial-api-refresh-token-1")), fd.last_refresh_token());
  }
}

TEST_F(FactorialTest, TokenAnswerWithoutAccessTokenStoresNothing) {
  UseExpiredOAuth();
  fd.AddFailure(
      Failure::Status(200, R"({"refresh_token":"leaked-refresh","note":"no"})", 1).On("/oauth/token"));
  // The scrambled text itself is kept for comparison, so even storing the same token anew in
  // another form would show.
  const std::string before = Get("factorial-api-access-token-1");
  // The refresh token in the answer is masked before it enters the text. The inner message
  // describes the answer, and the outer prefix names the step and the endpoint.
  EXPECT_EQ(ErrorOf([&] { api.RefreshToken(); }),
            "ERROR FACTORIAL -> POST \"token - refresh_token\" /oauth/token: "
            "ERROR FACTORIAL -> POST \"token - refresh_token\": JSON Return = "
            "\"{\"refresh_token\":\"***\",\"note\":\"no\"}\"");
  // An answer without an access token is dropped as a whole: its refresh token does not replace
  // the stored one either.
  EXPECT_EQ(Get("factorial-api-access-token-1"), before);
  EXPECT_EQ(TCrypt::Unscramble(Get("factorial-api-refresh-token-1")), "refresh-0");

  // Without refresh_token or token_type the access token is used and the rest stays.
  fd.AddFailure(
      Failure::Status(200, R"({"access_token":"only-access","created_at":0})", 1).On("/oauth/token"));
  api.RefreshToken();
  EXPECT_EQ(TCrypt::Unscramble(Get("factorial-api-access-token-1")), "only-access");
  EXPECT_EQ(TCrypt::Unscramble(Get("factorial-api-refresh-token-1")), "refresh-0");
}

TEST_F(FactorialTest, RefreshFailuresCarryTheRefreshPrefix) {
  UseExpiredOAuth();
  // The double does not know this token, so the renewal started by the 401 fails. The caller gets
  // the text of the renewal, not TOKEN_EXPIRED.
  SetSecret("factorial-api-refresh-token-1", "revoked");
  const std::string text = ErrorOf([&] { api.Post(1, fd.paths().clock_in, kBody); });
  EXPECT_THAT(text, StartsWith("ERROR FACTORIAL -> POST \"token - refresh_token\" /oauth/token: "
                               "HTTPProtocolError = {\"error\":\"invalid_grant\","));
  // An account with an API key that gets a 401 also tries the refresh; without OAuth2 settings
  // the refresh request itself fails.
  TAPIRegistry::Create(AppIdentity().ConfigFolder)->DeleteValue("oauth2_client_secret");
  UseApiKey("key-9");
  fd.AddFailure(Failure::Status(401, R"({"errors":null})", 1));
  // TOKEN_EXPIRED stands inside the refresh text here, so code that compares the whole text with
  // the signal does not match this case.
  EXPECT_THAT(ErrorOf([&] { api.Get(1, fd.paths().employees, false); }),
              StartsWith("ERROR FACTORIAL -> POST \"token - refresh_token\" /oauth/token: TOKEN_EXPIRED"));
}

TEST_F(FactorialTest, TokenBodiesCarryValuesAsJsonStrings) {
  // A secret with a quote and a backslash reaches the token endpoint intact.
  const std::string odd = "se\"cr\\et";
  // Both sides get the same secret, so the double accepts it only if the quote and the backslash
  // survive the JSON escaping.
  fd.SetOAuthClient("client-1", odd, "https://admin.example/cb");
  SetSecret("oauth2_client_secret", odd);
  UseExpiredOAuth();
  api.RefreshToken();
  // Parsing the recorded body undoes the escaping. The check for a failed parse comes before the
  // member is read.
  const json sent = fd.requests().back().Json();
  ASSERT_FALSE(sent.is_discarded());
  EXPECT_EQ(sent["client_secret"], odd);
}

TEST_F(FactorialTest, AuthorizationUrlAndInitialToken) {
  Set("oauth2_redirect_uri", "https://admin.example/cb");
  // The redirect URI goes into the query exactly as stored, with its colon and slashes.
  EXPECT_EQ(api.GetURLToGetCompanyCode(1),
            fd.base_url() +
                "/oauth/authorize?client_id=client-1&redirect_uri=https://"
                "admin.example/cb&response_type=code&resource_owner_type=company");

  // The first token request carries no Authorization even after an OAuth2 request.
  SetSecret("factorial-api-access-token-1", "stale");
  // The token is unknown and no refresh token is stored, so this call fails. Its purpose is to
  // have used a bearer token on the same object before the code is exchanged.
  ErrorOf([&] { api.Get(1, fd.paths().employees, false); });
  fd.AddAuthorizationCode("code-1");
  fd.SetCreatedAt(1700000000);
  fd.ClearRequests();
  // Exchanges the code for tokens, stores them and returns a text for display: the creation time,
  // then the answer with both tokens masked.
  const std::string result = api.InitialToken(1, "code-1");
  EXPECT_EQ(result,
            "TOKEN CREATED AT 2023-11-14 22:13:20\r\n"
            R"({"access_token":"***","token_type":"Bearer","expires_in":7200,"refresh_token":"***",)"
            R"("scope":"read write","created_at":1700000000})");
  const auto token_request = fd.requests().at(0);
  EXPECT_FALSE(token_request.HasHeader("Authorization"));
  EXPECT_EQ(token_request.body,
            R"({"client_id":"client-1","client_secret":"client-secret-1","code":"code-1",)"
            R"("grant_type":"authorization_code","redirect_uri":"https://admin.example/cb"})");
  // The stored value has the prefix "TOKEN CREATED AT " here, while a renewal stores the bare
  // time. Code that reads this setting meets both forms.
  EXPECT_EQ(Get("factorial-api-created-at-1"), "TOKEN CREATED AT 2023-11-14 22:13:20");
  EXPECT_EQ(TCrypt::Unscramble(Get("factorial-api-access-token-1")), "access-1");

  // The new token is what the next request of the account carries.
  fd.ClearRequests();
  api.Get(1, fd.paths().employees, false);
  EXPECT_EQ(fd.requests().at(0).Header("Authorization"), "Bearer access-1");

  // A code used twice.
  EXPECT_THAT(
      ErrorOf([&] { api.InitialToken(1, "code-1"); }),
      StartsWith("ERROR FACTORIAL (token - authorization_code) -> POST: /oauth/token: HTTPProtocolError = "
                 "{\"error\":\"invalid_grant\""));
  // The status is 200 but there is no access token, so the error comes from the check of the
  // answer. Unlike in the refresh text, a line break precedes the JSON.
  fd.AddFailure(Failure::Status(200, R"({"error":"x"})", 1));
  EXPECT_EQ(
      ErrorOf([&] { api.InitialToken(1, "code-2"); }),
      "ERROR FACTORIAL (token - authorization_code) -> POST: /oauth/token: ERROR FACTORIAL -> POST \"token - "
      "authorization_code\": JSON Return = \"\r\n{\"error\":\"x\"}\"");
}

TEST_F(FactorialTest, NoSecretInAnyFailureText) {
  // The list also holds "access-1" and "refresh-1", which the double hands out only during the
  // test, so renewed tokens are covered as well as stored ones.
  const std::vector<std::string> secrets = {"key-secret-1", "client-secret-1", "refresh-0",
                                            "old-access",   "access-1",        "refresh-1"};
  std::vector<std::string> texts;
  UseExpiredOAuth();
  // A token endpoint that echoes the request, then a token answer without access token.
  fd.AddFailure(Failure::Status(400, R"({"client_secret":"client-secret-1","refresh_token":"refresh-0"})", 1)
                    .On("/oauth/token"));
  texts.push_back(ErrorOf([&] { api.Post(1, fd.paths().clock_in, kBody); }));
  fd.AddFailure(Failure::Status(200, R"({"nested":{"access_token":"old-access"}})", 1).On("/oauth/token"));
  // The token sits one level down in the answer, so masking only top-level members would let it
  // through.
  texts.push_back(ErrorOf([&] { api.RefreshToken(); }));
  // The last answer is readable from outside too and has to be masked like the error texts.
  texts.push_back(api.LastResponseText());
  // Renewed tokens, then failures of every kind on the repeated requests.
  api.RefreshToken();
  fd.AddFailure(Failure::Status(500, "{}", 1));
  texts.push_back(ErrorOf([&] { api.Get(1, "/x", false); }));
  fd.AddFailure(Failure::Drop(1));
  texts.push_back(ErrorOf([&] { api.Post(1, "/x", kBody); }));
  UseApiKey("key-secret-1");
  fd.AddFailure(Failure::Delay(30s, 1));
  texts.push_back(ErrorOf([&] { api.Get(1, "/x", false); }));
  // The address is local with a port where no server is expected, so the connection itself fails
  // while a key is in use.
  texts.push_back(ErrorOf([&] { api.GetTest("https://127.0.0.1:1/x", "key-secret-1", false); }));
  ASSERT_EQ(texts.size(), 7u);
  for (const auto& text : texts) {
    // A call that succeeded would contain no secret and prove nothing, so each text has to come
    // from a real failure.
    EXPECT_NE(text, "(no error)");
    for (const auto& secret : secrets) EXPECT_THAT(text, Not(HasSubstr(secret))) << text;
  }
}

TEST_F(FactorialTest, OAuth2TakesTheParameterNameFromTheSettings) {
  // The setting is itself called "Bearer", and its value is the parameter name that OAuth2 takes
  // over.
  Set("Bearer", "access_token");
  api.OAuth2();
  EXPECT_EQ(api.AccessTokenParamName(), "access_token");
}

// --- Clock body ----------------------------------------------------------------------------

using test::TzScope;

TEST(ClockBody, IsBuiltAsTextInItsOrder) {
  // The offset in the body follows the local time zone, so the test fixes one. Madrid gives +01:00
  // in March before the clocks change and +02:00 in July.
  TzScope tz("Europe/Madrid");
  const SystemTime winter = test::LocalTime(2024, 3, 5, 8, 15, 0);
  const SystemTime summer = test::LocalTime(2024, 7, 1, 23, 59, 59, 123);
  // With a single time the body uses it for both "now" and "clock_time"; the longer form takes the
  // two separately. The employee id goes in without quotes, as a JSON number.
  EXPECT_EQ(
      TDM_apiFACTORIAL::ClockBody(winter, "42"),
      R"({"now":"2024-03-05T08:15:00.000+01:00","clock_time":"2024-03-05T08:15:00.000+01:00","employee_id":42})");
  EXPECT_EQ(
      TDM_apiFACTORIAL::ClockBody(summer, winter, "", std::string("late \"bus\" \\ ok")),
      R"({"now":"2024-07-01T23:59:59.123+02:00","clock_time":"2024-03-05T08:15:00.000+01:00","employee_id":,)"
      R"("observations":"late \"bus\" \\ ok"})");
  // An empty observation still writes the member with an empty string. Only a call without that
  // argument leaves it out, as the first case shows.
  EXPECT_EQ(
      TDM_apiFACTORIAL::ClockBody(winter, winter, "7", std::string()),
      R"({"now":"2024-03-05T08:15:00.000+01:00","clock_time":"2024-03-05T08:15:00.000+01:00","employee_id":7,)"
      R"("observations":""})");
  // A zero offset is written as Z, not as +00:00.
  TzScope utc("UTC");
  EXPECT_THAT(TDM_apiFACTORIAL::ClockBody(test::LocalTime(2024, 1, 2, 3, 4, 5), "1"),
              StartsWith(R"({"now":"2024-01-02T03:04:05.000Z",)"));
}

TEST(ClockBody, TestPageObservationsMember) {
  using T = TDM_apiFACTORIAL;
  // The text is trimmed at both ends. The result keeps two cases apart: an empty string is an
  // observation without content, nullopt is no observation at all.
  EXPECT_EQ(T::TestPageObservations("  late\t", false), "late");
  EXPECT_EQ(T::TestPageObservations(" \r\n", true), "");
  EXPECT_EQ(T::TestPageObservations("", false), std::nullopt);
}

}  // namespace
}  // namespace kavro
