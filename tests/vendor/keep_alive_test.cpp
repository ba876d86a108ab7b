// The request routine (address, headers, authentication, "result" reading, error statuses,
// configuration) and the keep-alive bodies.
#include <gmock/gmock.h>

#include "platform/error.h"
#include "vendor_fixture.h"

namespace kavro::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Runs the client's keep-alive calls against a double of the service and checks both ends: what
// the double recorded (method, headers, exact body text) and what the caller got back (the answer
// text or an Error). Failing calls go through the helper Failure, which turns the exception into
// its text, so tables of cases can compare complete messages that begin with this prefix. Settings
// written by Configure, answers set on the double and the fake clock's time stay in force until
// they are changed, so the order of steps inside a test matters.
constexpr const char* kFullPrefix =
    "ERROR POST-> apiCorvaneKeepAlive./aplicacio_client/keep_alive_i_versio_2:";
const std::string kInfo = R"({"v":"Català"})";
// The encoding is taken over the UTF-8 bytes: "à" is C3 A0, so the 15 bytes of kInfo give 20
// characters without padding.
const std::string kInfoBase64 = "eyJ2IjoiQ2F0YWzDoCJ9";

// Catches Error alone; an exception of another type leaves the helper and fails the test by
// itself. The fixed text for a normal end keeps a success apart from an Error with an empty
// message.
std::string Failure(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  }
  return "<no failure>";
}

TEST_F(VendorTest, FullKeepAliveSendsEveryMemberInOrderOverAuthenticatedHttps) {
  // 10:15:00 plus 60 seconds gives 10:16:00.000, which lies before the fake clock's 10:20:30.123.
  // The body must show it unchanged, so "next_datetime" comes from the argument and not from the
  // clock.
  const SystemTime next = LocalTime(2025, 9, 16, 10, 15, 0) + std::chrono::seconds(60);
  const std::string answer = api.KeepAlive("C-0042", "VELTRANO", "V.2.0.2", "ops@example.com", next, kInfo);

  EXPECT_EQ(answer, R"({"result":true,"message":"OK"})");
  auto requests = vendor.RequestsTo("/aplicacio_client/keep_alive_i_versio_2");
  ASSERT_EQ(requests.size(), 1u);
  const RecordedRequest& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  // Compared as text rather than parsed, because the order of the members is under test. The
  // client adds " (x64)" to the version and puts the information before the e-mail, though the
  // call takes them the other way round.
  EXPECT_EQ(r.body,
            "{\"id_license\":\"C-0042\",\"aplicacio\":\"VELTRANO\",\"versio\":\"V.2.0.2 (x64)\","
            "\"actual_datetime\":\"2025-09-16T10:20:30.123+02:00\",\"next_datetime\":\"2025-09-16T10:16:00."
            "000+02:00\","
            "\"info\":\"" +
                kInfoBase64 + "\",\"email_contact\":\"ops@example.com\"}");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.Header("Accept"), "application/json, text/plain; q=0.9, text/html;q=0.8,");
  EXPECT_EQ(r.Header("Accept-Charset"), "utf-8, *;q=0.8");
  // The password here is the plain one, while Configure stores it scrambled, so a match also
  // proves that the client unscrambled the setting.
  EXPECT_EQ(r.Header("Authorization"), "Basic " + Base64Encode(std::string("admin:") + kVendorPassword));
}

TEST_F(VendorTest, KeepAliveFormsAndTheirBodies) {
  const SystemTime next = LocalTime(2025, 9, 16, 10, 26, 0);
  // Without e-mail and information the body ends after an empty "info"; the short versioned form
  // sends exactly that.
  api.KeepAlive("C-1", "VELTRANO", "V.2.0.2", "", next, "");
  api.KeepAlive("C-1", "VELTRANO", "V.2.0.2", next);
  auto both = vendor.RequestsTo("/aplicacio_client/keep_alive_i_versio_2");
  ASSERT_EQ(both.size(), 2u);
  // The first raw string needs the delimiter j: its text contains a closing parenthesis followed
  // by a quote, after x64, which would end an ordinary raw string.
  EXPECT_EQ(
      both[0].body,
      R"j({"id_license":"C-1","aplicacio":"VELTRANO","versio":"V.2.0.2 (x64)",)j"
      R"("actual_datetime":"2025-09-16T10:20:30.123+02:00","next_datetime":"2025-09-16T10:26:00.000+02:00",)"
      R"("info":""})");
  // The two bodies can be identical only because the fake clock gives both calls the same
  // "actual_datetime".
  EXPECT_EQ(both[1].body, both[0].body);

  // Without a version the call goes to the unversioned endpoint, and its body has neither "versio"
  // nor "actual_datetime".
  EXPECT_EQ(api.KeepAlive("C-1", "VELTRANO", next), R"({"result":true,"message":"OK"})");
  EXPECT_EQ(LastBody("/aplicacio_client/keep_alive"),
            R"({"id_license":"C-1","aplicacio":"VELTRANO","next_datetime":"2025-09-16T10:26:00.000+02:00"})");

  api.KeepAliveAplicacio("C-1", "VELTRANO", kInfo);
  EXPECT_EQ(LastBody("/aplicacio_client/upgrade_info"),
            R"({"id_license":"C-1","aplicacio":"VELTRANO","info":")" + kInfoBase64 + "\"}");

  // Values of the settings that a JSON string cannot hold raw are escaped, so the body stays JSON.
  api.KeepAlive("C\"1\\", "VELTRANO", "V.2.0.2", "a@x.com\t", next, "");
  const auto body = vendor.RequestsTo("/aplicacio_client/keep_alive_i_versio_2").back().Json();
  // Stops the test here if the body did not parse: looking up a member of a constant discarded
  // value would throw instead of reporting a plain failure.
  ASSERT_FALSE(body.is_discarded());
  EXPECT_EQ(body["id_license"], "C\"1\\");
  EXPECT_EQ(body["email_contact"], "a@x.com\t");
}

// The same wall time is sent from three zones. A zero offset is written as Z, New York in January
// gives -05:00, and Kolkata covers an offset with minutes; 7 milliseconds must be padded to 007.
TEST_F(VendorTest, TimestampsCarryTheLocalOffsetOrZ) {
  struct Case {
    const char* zone;
    const char* expected;
  } cases[] = {
      {"UTC", "2025-01-15T08:05:09.007Z"},
      {"America/New_York", "2025-01-15T08:05:09.007-05:00"},
      {"Asia/Kolkata", "2025-01-15T08:05:09.007+05:30"},
  };
  for (const Case& c : cases) {
    // Must come before LocalTime, which reads the wall time in the zone then in force. At the end
    // of each round the destructor puts the fixture's zone back.
    ScopedZone z(c.zone);
    const SystemTime t = LocalTime(2025, 1, 15, 8, 5, 9, 7);
    // With the clock at the same instant as the argument, both timestamps must come out as the one
    // expected text.
    clock.Set(t);
    api.KeepAlive("C-1", "VELTRANO", "V.2.0.2", t);
    const auto body = vendor.RequestsTo("/aplicacio_client/keep_alive_i_versio_2").back().Json();
    EXPECT_EQ(body["actual_datetime"], c.expected) << c.zone;
    EXPECT_EQ(body["next_datetime"], c.expected) << c.zone;
  }
}

TEST_F(VendorTest, ResultIsReadAsBooleanTextAndErrorStatusesFail) {
  // With status 200, "result" decides: true, "1", "TRUE" and -2 count as yes, while 0 and "false"
  // are refusals. A refusal is reported as "status: message" when the answer has these, otherwise
  // with the whole answer. For the other statuses listed the body's "result" plays no part: JSON
  // is repeated in compact form, and plain text follows the status line with CR and LF each turned
  // into a space. The 302 is not followed but reported as an error.
  struct Case {
    int status;
    std::string body;
    std::string content_type;
    std::string failure;  // "" when the call succeeds and returns the body
  } cases[] = {
      {200, R"({"result":true})", "application/json", ""},
      {200, R"({"result":"1","extra":[1]})", "application/json", ""},
      {200, R"({"result":"TRUE"})", "application/json", ""},
      {200, R"({"result":-2})", "application/json", ""},
      {200, R"({"result":0,"status":"E7","message":"No licence"})", "application/json", "E7: No licence"},
      {200, R"({"result":"false","status":403,"message":"Licence expired"})", "application/json",
       "403: Licence expired"},
      {200, R"({"result":"False"})", "application/json", R"(The request was refused: {"result":"False"})"},
      {200, R"({"status":"ok"})", "application/json",
       R"(The answer has no "result" member: {"status":"ok"})"},
      {200, R"({"result":"yes"})", "application/json", "'yes' is not a valid boolean value"},
      {200, R"({"result":""})", "application/json", "'' is not a valid boolean value"},
      {200, "<html>maintenance</html>", "text/html",
       "The answer is not JSON (HTTP 200): <html>maintenance</html>"},
      {200, "", "application/json", "The answer is empty (HTTP 200)"},
      {200, "[true]", "application/json", "The answer is not a JSON object: [true]"},
      {401, R"({"result":false,"status":"401","message":"Unauthorized"})", "application/json",
       R"(HTTPProtocolError = {"result":false,"status":"401","message":"Unauthorized"})"},
      {500, "{ \"error\" : \"db down\" }", "application/json", R"(HTTPProtocolError = {"error":"db down"})"},
      {302, "{}", "application/json", "HTTPProtocolError = {}"},
      {502, "Bad gateway\r\n", "text/plain", "HTTPProtocolError = HTTP 502 Bad Gateway: Bad gateway  "},
  };
  for (const Case& c : cases) {
    // Drops the answer set for the previous case, so that it cannot serve this one.
    vendor.ClearFailures();
    Answer("/aplicacio_client/keep_alive_i_versio_2", c.status, c.body, -1, c.content_type);
    std::string returned;
    const std::string failure =
        Failure([&] { returned = api.KeepAlive("C-1", "VELTRANO", "V.2.0.2", "", clock.Now(), ""); });
    if (c.failure.empty()) {
      EXPECT_EQ(failure, "<no failure>") << c.body;
      // On success the caller gets the body exactly as sent, not a rewritten form of it.
      EXPECT_EQ(returned, c.body);
    } else {
      EXPECT_EQ(failure, kFullPrefix + c.failure) << c.body;
    }
  }
}

TEST_F(VendorTest, TransportFailuresCarryThePrefixAndNeverThePassword) {
  std::vector<std::string> failures;
  // Reads the settings through the fixture's instance when it is called, so the same lambda serves
  // each later configuration.
  auto keep_alive = [&] { api.KeepAlive("C-1", "VELTRANO", "V.2.0.2", "", clock.Now(), ""); };

  // A server that does not answer within the read time-out.
  TDM_apiCorvaneKeepAlive quick(clock, std::chrono::seconds(5), std::chrono::milliseconds(300));
  // Before "::" the compiler looks only for types and namespaces, so this names the double's
  // Failure type and not the helper function above. The 30 second delay is far longer than the 300
  // milliseconds this client waits.
  vendor.AddFailure(Failure::Delay(std::chrono::seconds(30)).On(VendorDouble::Path("/aplicacio_client")));
  failures.push_back(Failure([&] { quick.KeepAlive("C-1", "VELTRANO", "V.2.0.2", "", clock.Now(), ""); }));
  EXPECT_THAT(failures.back(), HasSubstr("time-out"));
  // Otherwise the delay would also hold up the calls below, and they would fail for the wrong
  // reason.
  vendor.ClearFailures();

  // A certificate that the client does not trust: no CA file, so the system's trust store.
  Configure(vendor.host(), kVendorPassword, "");
  failures.push_back(Failure(keep_alive));

  // The wrong password: the double's 401 answer.
  Configure(vendor.host(), "wrong-password", vendor.ca_file());
  failures.push_back(Failure(keep_alive));
  EXPECT_EQ(failures.back(),
            std::string(kFullPrefix) +
                R"(HTTPProtocolError = {"result":false,"status":"401","message":"Unauthorized"})");

  // Nobody listening any more.
  Configure(vendor.host(), kVendorPassword, vendor.ca_file());
  // Comes last because the wrong-password case needs a running server. The correct settings are
  // restored first, so the stopped server is the only cause left.
  vendor.Stop();
  failures.push_back(Failure(keep_alive));

  for (const std::string& f : failures) {
    EXPECT_THAT(f, StartsWith(kFullPrefix));
    EXPECT_THAT(f, Not(HasSubstr(kVendorPassword)));
    // The encoded form is checked too, since the Authorization header carries the password as
    // Base64, where a search for the plain text would miss it.
    EXPECT_THAT(f, Not(HasSubstr(Base64Encode(std::string("admin:") + kVendorPassword))));
  }
}

TEST_F(VendorTest, ConfigurationIsReadAtEveryRequestAndCheckedClearly) {
  auto keep_alive = [&] {
    return Failure([&] { api.KeepAlive("C-1", "VELTRANO", "V.2.0.2", clock.Now()); });
  };
  EXPECT_TRUE(api.VendorConfigured());

  // The host may hold only a name or address and an optional port: a path, a user part or a port
  // above 65535 (here 99999) is rejected. An empty password has its own message.
  struct Case {
    std::string host, password, failure;
  } cases[] = {
      {"", kVendorPassword, "The vendor service is not configured (\"vendor_host\" is empty)"},
      {"evil.example/x?y=", kVendorPassword,
       "Invalid \"vendor_host\" value \"evil.example/x?y=\": expected host or host:port"},
      {"user@127.0.0.1", kVendorPassword,
       "Invalid \"vendor_host\" value \"user@127.0.0.1\": expected host or host:port"},
      {"127.0.0.1:99999", kVendorPassword,
       "Invalid \"vendor_host\" value \"127.0.0.1:99999\": expected host or host:port"},
      {vendor.host(), "", "ERROR BasicAuth:\"vendor_password\" is not set"},
  };
  for (const Case& c : cases) {
    Configure(c.host, c.password, vendor.ca_file());
    EXPECT_EQ(keep_alive(), std::string(kFullPrefix) + c.failure) << c.host;
  }
  Configure("", kVendorPassword, vendor.ca_file());
  EXPECT_FALSE(api.VendorConfigured());
  // Still zero after all the cases, so the settings are checked before a request leaves the
  // client.
  EXPECT_EQ(vendor.request_count(), 0u);

  // A stored value that is not a scrambled text (here one without any key character).
  Configure(vendor.host(), kVendorPassword, vendor.ca_file());
  // Written directly, because Configure would scramble the text first and so store a valid value.
  TAPIRegistry::SetString(AppIdentity().ConfigFolder, "vendor_password", "--");
  EXPECT_EQ(keep_alive(),
            std::string(kFullPrefix) +
                "ERROR BasicAuth:\"vendor_password\" cannot be unscrambled with this system's key");

  // Set right, the same instance reaches the service: nothing was kept from before.
  Configure(vendor.host(), kVendorPassword, vendor.ca_file());
  EXPECT_EQ(keep_alive(), "<no failure>");
  Configure("localhost:" + std::to_string(vendor.port()), kVendorPassword, vendor.ca_file());
  EXPECT_EQ(keep_alive(), "<no failure>");
}

}  // namespace
}  // namespace kavro::test
