// The libcurl REST client against the loopback double: TLS verification, connection reuse,
// authenticators, time-outs, dropped connections, the body cap, and failure texts without
// credentials.
#include "platform/rest_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "https_double.h"
#include "platform/error.h"
#include "test_support.h"

namespace kavro {
namespace {

using namespace std::chrono_literals;
using test::Failure;
using test::HttpsDouble;
using test::Reply;
using ::testing::HasSubstr;
using ::testing::Not;

// Google Test builds a new fixture for each test, so queued failures and the request count start
// from nothing every time.
class RestClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The answer repeats the request's path, which ties an answer to its request: /b gives
    // {"path":"/b"}. The handler is set before Start, so no request can arrive without one.
    server.SetHandler([](const test::RecordedRequest& r) { return Reply::Json(200, {{"path", r.path}}); });
    server.Start();
  }

  // Builds a client that trusts the double's own CA; without ca_file the handshake with the double
  // fails. Tests that provoke silence pass a shorter read time-out.
  RestClient Client(long read_timeout_ms = 5000) {
    RestClient::Options o;
    o.connect_timeout_ms = 5000;
    o.read_timeout_ms = read_timeout_ms;
    o.ca_file = server.ca_file();
    return RestClient(o);
  }

  // Without a url the request goes to /x on the double. Only Error is caught, so an exception of
  // another type still fails the test. A request that succeeds gives "(no error)", which matches
  // none of the expected texts.
  std::string ErrorOf(RestClient& client, const std::string& url = "") {
    try {
      client.Execute("GET", url.empty() ? server.base_url() + "/x" : url, {}, "");
    } catch (const Error& e) {
      return e.what();
    }
    return "(no error)";
  }

  HttpsDouble server;
};

TEST_F(RestClientTest, ReusesOneVerifiedConnectionAndReturnsEveryStatus) {
  RestClient client = Client();
  // The failure is good for one request, so /a gets the 401 and /b reaches the handler. The 401
  // comes back as an ordinary answer with its reason and body; Execute does not throw for it.
  server.AddFailure(Failure::Status(401, R"({"errors":null})", 1));
  const RestResponse first = client.Execute("GET", server.base_url() + "/a", {}, "");
  EXPECT_EQ(first.status, 401);
  EXPECT_EQ(first.reason, "Unauthorized");
  EXPECT_EQ(first.body, R"({"errors":null})");
  const RestResponse second = client.Execute("POST", server.base_url() + "/b", {{"X-One", "1"}}, "{}");
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.body, R"({"path":"/b"})");
  // A GET answered with 401 and a POST answered with 200 share one connection, so neither an error
  // status nor a change of method may close it.
  EXPECT_EQ(client.connections_opened(), 1);
  ASSERT_EQ(server.request_count(), 2u);
  EXPECT_EQ(server.requests()[1].Header("X-One"), "1");
}

TEST_F(RestClientTest, RefusesServersItCannotVerify) {
  // The system's trust store does not know the test CA, and another private CA does not sign it.
  test::TempDir dir;
  const test::TestTls other = test::MakeTestTls(dir.path(), "Another CA");
  for (const std::string& ca : {std::string(), other.ca_file.string()}) {
    RestClient::Options o;
    o.ca_file = ca;
    RestClient client(o);
    EXPECT_THAT(ErrorOf(client), HasSubstr("failed")) << "CA file: " << ca;
  }
  // The certificate names 127.0.0.1 and localhost; any other name for the same address fails.
  RestClient client = Client();
  const std::string by_other_name = "https://127.0.0.2:" + std::to_string(server.port()) + "/x";
  EXPECT_THAT(ErrorOf(client, by_other_name), HasSubstr("failed"));
  // All three attempts end in the TLS handshake, before any header is sent, so the double records
  // nothing.
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(RestClientTest, AuthenticatorsCanBeAttachedAndDetached) {
  RestClient client = Client();
  // The password holds a colon of its own. That is allowed in Basic authentication, where the
  // first colon ends the user name.
  client.SetBasicAuth("user", "pa:ss");
  client.Execute("GET", server.base_url() + "/1", {}, "");
  client.SetBearer("tok-1");
  client.Execute("GET", server.base_url() + "/2", {}, "");
  client.ClearAuth();
  client.Execute("GET", server.base_url() + "/3", {{"x-api-key", ""}}, "");
  const auto r = server.requests();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].Header("Authorization"), "Basic dXNlcjpwYTpzcw==");
  EXPECT_EQ(r[1].Header("Authorization"), "Bearer tok-1");
  // Each setter replaces the one before it, and ClearAuth leaves no Authorization header at all,
  // not an empty one.
  EXPECT_FALSE(r[2].HasHeader("Authorization"));
}

TEST(RestClientRaw, SendsHeadersInOrderAndEmptyValues) {
  // The raw capture keeps the header lines as they arrive, which is what a check of order and
  // spelling needs.
  test::RawHttpCapture capture;
  RestClient client;
  // libcurl leaves out a header given as a name and a colon with nothing after it. An empty value
  // needs libcurl's special form to arrive as "a-second:".
  const RestResponse answer = client.Execute("POST", capture.base_url() + "/p?q=1",
                                             {{"b-first", "1"}, {"a-second", ""}}, "{\"k\":1}");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.reason, "Answer");
  const std::vector<std::string> lines = capture.HeaderLines(0);
  // libcurl puts Host (and its Accept when none is given) first, then the headers as given; no
  // Expect or form content type of its own.
  EXPECT_THAT(lines, ::testing::ElementsAre(::testing::StartsWith("Host: 127.0.0.1:"), "Accept: */*",
                                            "b-first: 1", "a-second:", "Content-Length: 7"));
  EXPECT_THAT(capture.requests()[0], ::testing::StartsWith("POST /p?q=1 HTTP/1.1\r\n"));
  // The empty line ends the headers, and the body after it has the 7 bytes that Content-Length
  // announces.
  EXPECT_THAT(capture.requests()[0], ::testing::EndsWith("\r\n\r\n{\"k\":1}"));
}

TEST_F(RestClientTest, TransportFailuresThrowWithoutCredentials) {
  struct Case {
    const char* name;
    Failure failure;
    const char* expected;
  };
  const Case cases[] = {
      {"read time-out", Failure::Delay(30s, 1), "Read time-out: no data from https://127.0.0.1:"},
      {"dropped connection", Failure::Drop(1), "failed"},
  };
  for (const auto& c : cases) {
    // A time-out of 300 ms against a delay of 30 s: the limit of 10 s below is met only if the
    // client gives up by itself instead of waiting for the answer.
    RestClient client = Client(300);
    client.SetBasicAuth("admin", "s3cr3t-pw");
    server.AddFailure(c.failure);
    const auto start = std::chrono::steady_clock::now();
    const std::string message = ErrorOf(client);
    EXPECT_THAT(message, HasSubstr(c.expected)) << c.name;
    EXPECT_THAT(message, Not(HasSubstr("s3cr3t"))) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << c.name;
    // The same client goes on working afterwards.
    EXPECT_EQ(client.Execute("GET", server.base_url() + "/ok", {}, "").status, 200) << c.name;
  }

  // The port is read before Stop, so the URL further down names a port where the double no longer
  // listens.
  const int port = server.port();
  server.Stop();
  RestClient client = Client();
  client.SetBearer("bearer-secret");
  // The text may name scheme, host and port only; the query can hold a key, so it has to stay out
  // along with the bearer token.
  const std::string refused = ErrorOf(client, "https://127.0.0.1:" + std::to_string(port) + "/x?key=k1");
  EXPECT_THAT(refused, HasSubstr("Request to https://127.0.0.1:" + std::to_string(port) + " failed"));
  EXPECT_THAT(refused, Not(HasSubstr("bearer-secret")));
  EXPECT_THAT(refused, Not(HasSubstr("key=k1")));
}

TEST_F(RestClientTest, SlowButSteadyAnswersDoNotTimeOut) {
  // The read time-out is about silence, not the length of the whole request: a delay shorter
  // than the time-out passes.
  RestClient client = Client(3000);
  server.AddFailure(Failure::Delay(200ms, 1));
  EXPECT_EQ(client.Execute("GET", server.base_url() + "/slow", {}, "").status, 200);
}

TEST_F(RestClientTest, AnswersLargerThanTheCapFail) {
  RestClient::Options o;
  o.ca_file = server.ca_file();
  o.max_body_bytes = 1000;
  RestClient client(o);
  // The cap is inclusive: 1001 bytes against a cap of 1000 fail, while exactly 1000 pass, on the
  // same client after its failure.
  server.AddFailure(Failure::Status(200, std::string(1001, 'x'), 1));
  EXPECT_THAT(ErrorOf(client), HasSubstr("larger than 1000 bytes"));
  server.AddFailure(Failure::Status(200, std::string(1000, 'x'), 1));
  EXPECT_EQ(client.Execute("GET", server.base_url() + "/x", {}, "").body.size(), 1000u);
}

TEST_F(RestClientTest, RejectsHeaderValuesWithLineBreaks) {
  RestClient client = Client();
  // A line break would end the header and turn the rest of the value into a second one. The value
  // is refused before anything is sent, which the count of 0 confirms.
  EXPECT_THROW(client.Execute("GET", server.base_url(), {{"x-api-key", "k\r\nX-Injected: 1"}}, ""), Error);
  // SetBearer takes the value without complaint; the refusal comes from Execute. A lone \n is
  // enough for it.
  client.SetBearer("t\nX-Injected: 1");
  EXPECT_THROW(client.Execute("GET", server.base_url(), {}, ""), Error);
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(RestClientHttp, ReachesOnlyHttpAndHttpsUrls) {
  RestClient client;
  // libcurl itself can read file URLs, so the limit to HTTP and HTTPS has to come from the client.
  EXPECT_THROW(client.Execute("GET", "file:///etc/hostname", {}, ""), Error);
}

}  // namespace
}  // namespace kavro
