// Faults of the network and of the two remote services, one table per service, with short
// time-outs. For each fault: the failure text reaches the failure list (Factorial) or the log
// (vendor service), the next punch and the next tick go on, no request waits beyond its time-outs,
// and memory stays bounded, also for a 10 MB answer and one that never ends.
#include <gmock/gmock.h>

#include <cstdio>
#include <fstream>
#include <functional>

#include "fault_server.h"
#include "platform/rest_client.h"
#include "punch_fixture.h"
#include "service_fixture.h"
#include "vendor/tdm_api_corvane_keep_alive.h"
#include "vendor_double.h"

namespace kavro::test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Both clients are built with these two values, and the expected messages spell them out as
// "Connect time-out (1000 ms)" and "for 400 ms". Whoever changes a value must change those strings
// too.
constexpr long kConnectMs = 1000;
constexpr long kReadMs = 400;
// The longest a case may take: its requests' time-outs (the read time-out is checked about once a
// second) with room for a loaded machine, and far below the service's own 60 s.
constexpr auto kCaseBound = 8s;
// The growth of the peak resident memory that a case may cause: the 64 MB answer limit of the REST
// client, a few copies of a 10 MB answer, and the in-process double's own copies. AddressSanitizer
// keeps freed memory aside for a while (256 MB), so its builds get that much more room.
#if defined(__SANITIZE_ADDRESS__)
#define KAVRO_ASAN_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KAVRO_ASAN_BUILD 1
#endif
#endif
#ifdef KAVRO_ASAN_BUILD
// 576 MB, or 603979776 bytes. The L suffix matters where int and long differ, as the result is
// compared with a byte count held in a long.
constexpr long kRssBoundBytes = (320L + 256L) << 20;
#else
constexpr long kRssBoundBytes = 320L << 20;
#endif

// ---------------------------------------------------------------------------------------------
// Peak resident memory of this process (Linux: VmHWM, which clear_refs "5" starts afresh).

long StatusKb(const char* field) {
  // The caller passes the field with its colon, as in "VmRSS:". stol then skips the blanks before
  // the number and stops at the " kB" after it. A missing field or an unreadable file gives 0.
  std::ifstream in("/proc/self/status");
  std::string line;
  // rfind with start position 0 can match only at the beginning of the line, so this is a prefix
  // test.
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  return 0;
}

// The order of the members matters: they are initialised as declared, so the peak is started
// afresh before the resident size is read as the base. The temporary stream closes at the end of
// its initialiser, which writes out the "5" in time.
struct MemoryWatch {
  bool can_reset = static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5");
  long base_kb = StatusKb("VmRSS:");
  // Growth of the peak since the watch began (0 when the peak cannot be started afresh).
  long GrowthBytes() const { return can_reset ? (StatusKb("VmHWM:") - base_kb) * 1024 : 0; }
};

// Gives a JSON object with one string member. The text is 7 bytes longer than the member name and
// the padding together: Big("error", 10u << 20) has 10485760 + 5 + 7 = 10485772 bytes.
std::string Big(const std::string& member, size_t bytes) {
  return "{\"" + member + "\":\"" + std::string(bytes, 'x') + "\"}";
}

// The message inside the long text of a failed POST.
std::string Inner(const std::string& long_text) {
  // The message runs from the first "Message" mark to the last "POST" mark, so a message that
  // itself holds the second mark is not cut short. The first mark is 14 characters long, hence the
  // 14 below. A text without both marks in order comes back labelled instead of failing, as this
  // only feeds the printed table.
  const size_t at = long_text.find("  -->Message: "), end = long_text.rfind("\r\n  --> POST: ");
  if (at == std::string::npos || end == std::string::npos || end < at)
    return "(not a long text) " + long_text;
  return long_text.substr(at + 14, end - at - 14);
}

// One row of the printed table. It serves only for reading, as the bounds are checked in the tests
// themselves.
struct Figure {
  std::string name, outcome;
  double seconds;
  long rss_mb;
};

void PrintFigures(const char* table, const std::vector<Figure>& figures) {
  std::printf("[ figures  ] %s: %zu faults\n", table, figures.size());
  for (const auto& f : figures)
    std::printf("[ figures  ]   %-22s %5.2f s  peak +%4ld MB  %s\n", f.name.c_str(), f.seconds, f.rss_mb,
                f.outcome.substr(0, 110).c_str());
}

// What the client's own message (a transport failure) must look like: its beginning and a part.
struct MessageShape {
  // An exact text wins in Check(). With Like(), an empty part matches anything, so Like(prefix,
  // "") checks the beginning alone; it is used where the rest of the failure text is not pinned
  // down.
  static MessageShape Exact(std::string text) { return {std::move(text), "", ""}; }
  static MessageShape Like(std::string prefix, std::string part) {
    return {"", std::move(prefix), std::move(part)};
  }
  std::string exact, prefix, part;
  void Check(const std::string& m) const {
    if (!exact.empty()) {
      EXPECT_EQ(m, exact);
      return;
    }
    EXPECT_THAT(m, StartsWith(prefix));
    EXPECT_THAT(m, HasSubstr(part));
  }
};

// ---------------------------------------------------------------------------------------------
// Factorial: the punch reader in sending mode over a ZKTeco file of two lines. The fault hits the
// first; the pause after it mends everything, and the second must be sent.

struct FactorialOutcome {
  // The test looks at this first, then at short_text, and only with both unset at the fields of
  // the long text.
  bool sent = false;       // the first line is sent (the fault is one the client gets over)
  std::string short_text;  // the whole message: "TOKEN_EXPIRED", "UNABLE_TO_CLOCK"
  // Otherwise the long text of a failed POST, with the status, reason and answer recorded last
  // (empty after a transport failure: this client has seen no error answer), and the message.
  std::string status, reason, answer;
  MessageShape message;
  std::string base;   // the base URL that the line was posted to ("": the double's)
  // Compared exactly, so the default of 0 also demands that a fault causes no token refresh.
  int refreshes = 0;  // token refreshes asked of the double
};

class FactorialFaults : public ::testing::Test {
 protected:
  // The expected request body in the test is built from this line: employee "1" on 5 March 2024 at
  // 08:00:00, the date being day first. The two have to change together.
  static constexpr const char* kLine1 = "1;\"05/03/2024 08:00:00\";x";
  static constexpr const char* kLine2 = "2;\"05/03/2024 08:01:00\";x";

  // The double is given the same client, access token and refresh token that the settings hold in
  // scrambled form, so a refresh after a 401 can succeed. The service URL and the CA file are not
  // set here: Heal() does that before each case.
  void SetUp() override {
    factorial.AddEmployees(2, 1);
    factorial.SetOAuthClient("client-1", "secret-1", "https://example.com/back");
    factorial.AddAccessToken("access-0");
    factorial.AddRefreshToken("refresh-0");
    factorial.Start();
    Set("factorial-api-key-1", "");
    Set("factorial-api-access-token-1", TCrypt::Scramble("access-0"));
    Set("factorial-api-refresh-token-1", TCrypt::Scramble("refresh-0"));
    Set("oauth2_client_id", TCrypt::Scramble("client-1"));
    Set("oauth2_client_secret", TCrypt::Scramble("secret-1"));
    Set("oauth2_grant_type", "refresh_token");
    Set("endpoint_toggle", factorial.paths().toggle);
    // A proper CA file, but not the one of the double's certificate, so verification fails for its
    // issuer and not for an unreadable file.
    other_ca = MakeTestTls(dir / "other-ca", "Another CA").ca_file.string();
  }

  // Undoes whatever a case may have changed. It runs before each case is arranged and again in the
  // pause between the two punches, so a case that changes a further setting needs that setting
  // restored here, or the second line fails too.
  void Heal() {
    factorial.ClearFailures();
    Set("factorial-api-url-1", factorial.base_url());
    Set("ssl_ca_file", factorial.ca_file());
  }
  // The fault is tied to the clocking path, so token requests still get their normal answer. The
  // 401 cases depend on this.
  void Fail(Failure f) { factorial.AddFailure(f.On(factorial.paths().toggle)); }
  // The servers are kept until the fixture goes. Each is held by pointer, so a reference handed
  // out earlier stays valid when the vector grows.
  FaultServer& Server(FaultServer::Mode mode, std::chrono::milliseconds gap = 0ms) {
    servers.push_back(std::make_unique<FaultServer>(mode, gap));
    return *servers.back();
  }
  // Points the client at another server and notes the same URL in the outcome, as the failure text
  // must name the address that was posted to.
  FactorialOutcome Base(const std::string& base) {
    Set("factorial-api-url-1", base);
    FactorialOutcome o;
    o.base = base;
    return o;
  }
  static FactorialOutcome Sent(int refreshes = 0) {
    FactorialOutcome o;
    o.sent = true;
    o.refreshes = refreshes;
    return o;
  }
  static FactorialOutcome Short(const std::string& text, int refreshes = 0) {
    FactorialOutcome o;
    o.short_text = text;
    o.refreshes = refreshes;
    return o;
  }
  // The answer is expected twice in the long text: on its own after the status, and again inside
  // the message behind "HTTPProtocolError = ".
  static FactorialOutcome Answered(const std::string& status, const std::string& reason,
                                   const std::string& answer) {
    FactorialOutcome o;
    o.status = status;
    o.reason = reason;
    o.answer = answer;
    o.message.exact = "HTTPProtocolError = " + answer;
    return o;
  }
  // Status, reason and answer stay as they are in the given outcome, empty in these cases, so the
  // long text must then show "Status Code / Text:  / " with nothing around the slash.
  static FactorialOutcome Transport(FactorialOutcome o, MessageShape shape) {
    o.message = std::move(shape);
    return o;
  }
  // Counts over all that the double has received so far, so a single case is measured by the
  // difference of two calls.
  size_t TokenRequests() const {
    size_t n = 0;
    for (const auto& r : factorial.requests()) n += r.path == factorial.paths().token;
    return n;
  }

  MadridTime tz;
  TempHive hive;
  TempDir dir;
  FactorialDouble factorial;
  std::string other_ca;
  std::vector<std::unique_ptr<FaultServer>> servers;
};

TEST_F(FactorialFaults, EachFaultFailsItsPunchWithItsTextAndTheNextPunchIsSent) {
  const std::string good = factorial.base_url();
  struct Case {
    const char* name;
    // A function and not a ready outcome, because arranging changes settings and starts servers.
    // That has to happen after Heal() of the same case, which would otherwise overwrite it.
    std::function<FactorialOutcome()> arrange;
  };
  const std::vector<Case> cases = {
      {"connection refused",
       [&] {
         const std::string base = "https://127.0.0.1:" + std::to_string(ClosedPort());
         return Transport(Base(base), MessageShape::Like("Request to " + base + " failed: ",
                                                         "Couldn't connect to server"));
       }},
      {"unknown host",
       [&] {
         // The top-level domain "invalid" is reserved and does not resolve, so the case does not
         // depend on a real host being absent.
         return Transport(
             Base("https://nonexistent.invalid"),
             MessageShape::Like("Request to https://nonexistent.invalid failed: ", "nonexistent.invalid"));
       }},
      {"TLS: no CA file",
       [&] {
         Set("ssl_ca_file", "");
         return Transport(FactorialOutcome(),
                          MessageShape::Like("Request to " + good + " failed: ", "SSL certificate problem"));
       }},
      {"TLS: another CA",
       [&] {
         Set("ssl_ca_file", other_ca);
         return Transport(FactorialOutcome(),
                          MessageShape::Like("Request to " + good + " failed: ", "SSL certificate problem"));
       }},
      {"TLS: its CA file", [&] { return Sent(); }},
      {"TLS handshake unanswered",
       [&] {
         // The wait for the handshake falls under the connect time-out, so the message must name
         // 1000 ms and not the 400 ms for reading.
         FaultServer& s = Server(FaultServer::Mode::kSilent);
         return Transport(Base(s.https_url()),
                          MessageShape::Like("Connect time-out (1000 ms) to " + s.https_url() + ": ", ""));
       }},
      {"dropped before answer",
       [&] {
         Fail(Failure::Drop(1));
         return Transport(FactorialOutcome(), MessageShape::Like("Request to " + good + " failed: ", ""));
       }},
      {"reset mid-answer",
       [&] {
         FaultServer& s = Server(FaultServer::Mode::kResetMidAnswer);
         return Transport(Base(s.http_url()),
                          MessageShape::Like("Request to " + s.http_url() + " failed: ", ""));
       }},
      {"drips past time-out",
       [&] {
         // The gap outlasts the 400 ms time-out by 1100 ms. With the time-out checked about once a
         // second, a check then falls inside the silence; a gap of, say, 600 ms could slip between
         // two checks.
         FaultServer& s = Server(FaultServer::Mode::kDrip, 1500ms);
         return Transport(Base(s.http_url()),
                          MessageShape::Exact("Read time-out: no data from " + s.http_url() + " for 400 ms"));
       }},
      {"answer past time-out",
       [&] {
         // Three seconds are well past the read time-out and its check interval, yet below the
         // bound for a case.
         Fail(Failure::Delay(3s, 1));
         return Transport(FactorialOutcome(),
                          MessageShape::Exact("Read time-out: no data from " + good + " for 400 ms"));
       }},
      {"401 for ever",
       [&] {
         // Without a count the fault stays until Heal(), so the post repeated with the new token
         // is refused as well. One refresh is expected and no more: the client must give up
         // instead of going round.
         Fail(Failure::Status(401, R"({"errors":null})"));
         return Short("TOKEN_EXPIRED", 1);
       }},
      {"401 once",
       [&] {
         // Only the first post is refused. After one refresh the repeated post is accepted, so the
         // line counts as sent.
         Fail(Failure::Status(401, R"({"errors":null})", 1));
         return Sent(1);
       }},
      {"409",
       [&] {
         // An answer of 409 or 422 with an "exception" text is reduced to the short text. The case
         // below without that member shows the other way, the long text.
         Fail(Failure::Status(409, R"({"errors":{"exception":"Overlapping shift"}})", 1));
         return Short("UNABLE_TO_CLOCK");
       }},
      {"422",
       [&] {
         Fail(Failure::Status(422, R"({"errors":{"exception":"Employee not found"}})", 1));
         return Short("UNABLE_TO_CLOCK");
       }},
      {"422 without exception",
       [&] {
         Fail(Failure::Status(422, R"({"errors":{"base":["not valid"]}})", 1));
         return Answered("422", "Unprocessable Entity", R"({"errors":{"base":["not valid"]}})");
       }},
      {"500",
       [&] {
         Fail(Failure::Status(500, R"({"error":"internal"})", 1));
         return Answered("500", "Internal Server Error", R"({"error":"internal"})");
       }},
      {"503 not JSON",
       [&] {
         // An answer that is not JSON is recorded as "{}", so the HTML does not reach the failure
         // list and the message reads "HTTPProtocolError = {}".
         Fail(Failure::NonJson("<html>Service Unavailable</html>", 503, 1));
         return Answered("503", "Service Unavailable", "{}");
       }},
      {"200 empty body",
       [&] {
         // With status 200 the punch counts as sent whatever the body holds. Treating an odd body
         // as a failure would put a punch that was accepted on the failure list.
         Fail(Failure::Status(200, "", 1));
         return Sent();
       }},
      {"200 not JSON",
       [&] {
         Fail(Failure::NonJson("<html>OK</html>", 200, 1));
         return Sent();
       }},
      {"200 with 10 MB",
       [&] {
         // substr(1) drops the opening brace of Big(), so that both pieces join into one object
         // with the members "id" and "pad".
         Fail(Failure::Status(200, "{\"id\":1," + Big("pad", 10u << 20).substr(1), 1));
         return Sent();
       }},
      {"500 with 10 MB",
       [&] {
         // The body is expected in full both as the answer and in the message, so this one failure
         // takes more than 20 MB in the failure file.
         const std::string body = Big("error", 10u << 20);
         Fail(Failure::Status(500, body, 1));
         return Answered("500", "Internal Server Error", body);
       }},
      {"endless answer",
       [&] {
         FaultServer& s = Server(FaultServer::Mode::kEndless);
         // The limit is read from the client's default options, so the expected text follows when
         // that default changes.
         return Transport(
             Base(s.http_url()),
             MessageShape::Exact("The answer of " + s.http_url() + " is larger than " +
                                 std::to_string(RestClient::Options().max_body_bytes) + " bytes"));
       }},
  };

  std::vector<Figure> figures;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // Also needed before the first case, since SetUp() leaves the URL and the CA file unset.
    Heal();
    const FactorialOutcome expect = c.arrange();
    const fs::path folder = dir / ("case-" + std::to_string(i));
    fs::create_directories(folder);
    WriteFile(folder / "p.txt", std::string(kLine1) + "\r\n" + kLine2 + "\r\n");
    HookClock clock(LocalTime(2024, 3, 5, 9, 30));
    // Must be set before the reader starts: the pause comes between the two lines, and without the
    // mending the second would meet the same fault.
    clock.AtNextPause([&] { Heal(); });
    // A new client for each case. One used before could still hold the status and answer of an
    // earlier error, which would then show up in the text of a transport failure.
    TDM_apiFACTORIAL api(clock, kConnectMs, kReadMs);
    TDM_Fitxers fx(&api, nullptr, clock);
    const size_t tokens_before = TokenRequests();

    // Started after the case is arranged, so a 10 MB expected text is already part of the base and
    // is not counted as growth.
    const MemoryWatch memory;
    const auto t0 = std::chrono::steady_clock::now();
    // The reader must not let the fault out as an exception; it belongs in the failure file.
    EXPECT_EQ(ErrorOf([&] { fx.ReadFilePunchs_ZKTECO_A((folder / "p.txt").string(), true); }), "(no error)");
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(took, kCaseBound);
    EXPECT_LT(memory.GrowthBytes(), kRssBoundBytes);

    const fs::path results = folder / TDM_Fitxers::kResultsFolder;
    const std::vector<std::string> sent_lines =
        expect.sent ? std::vector<std::string>{kLine1, kLine2} : std::vector<std::string>{kLine2};
    EXPECT_EQ(LinesOf(results / "p.txt"), sent_lines);
    const std::string failures = fs::exists(results / "p.txt.ERROR") ? ReadFile(results / "p.txt.ERROR") : "";
    std::string outcome = "sent";
    // The failure file must hold exactly one entry: the line, the arrow, the message and a final
    // CR LF. The size is asserted before cutting, as the unsigned subtraction would wrap on a
    // shorter text.
    if (!expect.sent) {
      const std::string head = std::string(kLine1) + " ->ERROR: ";
      ASSERT_THAT(failures, StartsWith(head));
      ASSERT_GE(failures.size(), head.size() + 2);
      const std::string message = failures.substr(head.size(), failures.size() - head.size() - 2);
      EXPECT_EQ(failures.substr(failures.size() - 2), "\r\n");
      if (!expect.short_text.empty()) {
        EXPECT_EQ(message, expect.short_text);
      } else {
        const std::string base = expect.base.empty() ? good : expect.base;
        const size_t at = message.find("  -->Message: "), end = message.rfind("\r\n  --> POST: ");
        ASSERT_TRUE(at != std::string::npos && end != std::string::npos && at < end)
            << message.substr(0, 500);
        // The inner message is cut out and put back into the full expected text. So everything
        // around it is compared exactly, while the message itself, whose wording may vary for
        // transport failures, goes through its own check.
        const std::string inner = message.substr(at + 14, end - at - 14);
        EXPECT_EQ(message, "ERROR FACTORIAL -> \r\n  -->Status Code / Text: " + expect.status + " / " +
                               expect.reason + "\r\n" + expect.answer + "\r\n  -->Message: " + inner +
                               "\r\n  --> POST: " + base + factorial.paths().toggle +
                               "\r\n --> Body: " + Body(2024, 3, 5, 8, 0, 0, "1"));
        expect.message.Check(inner);
      }
      outcome = expect.short_text.empty() ? Inner(message) : message;
      // Keeps the table readable: the 10 MB error becomes its first 40 characters and "(10485792
      // bytes)", that is 20 for "HTTPProtocolError = " and 10485772 for the body.
      if (outcome.size() > 300)
        outcome = outcome.substr(0, 40) + "... (" + std::to_string(outcome.size()) + " bytes)";
    } else {
      EXPECT_EQ(failures, "");
    }
    EXPECT_EQ(TokenRequests() - tokens_before, static_cast<size_t>(expect.refreshes));
    // Both lines have been dealt with, one way or the other, so the punch file must be neither in
    // its folder nor among the claimed ones, where it could be read again.
    EXPECT_FALSE(fs::exists(folder / "p.txt"));
    EXPECT_THAT(NamesIn(results / TDM_Fitxers::kClaimedFolder), ::testing::IsEmpty());
    // The growth is read a second time here, so the printed figure may also include the copies
    // made by the checks above.
    figures.push_back(
        {c.name, outcome, std::chrono::duration<double>(took).count(), memory.GrowthBytes() >> 20});
  }
  PrintFigures("Factorial", figures);
}

// ---------------------------------------------------------------------------------------------
// The vendor service: the keep-alive of the punch task's tick, through the scheduler. The fault
// fails one tick with the scheduler's keep-alive line; mended, the next tick reports and runs.

constexpr const char* kVendorPassword = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr const char* kKeepAliveError =
    "KAVRO_VELTRANO_Service: \"Punch\" ERROR: ERROR "
    "\"/license_corvane/src/public/apliacio_client/keep_alive\": "
    "ERROR POST-> apiCorvaneKeepAlive./aplicacio_client/keep_alive_i_versio_2:";

// Joins the real scheduler and the real vendor client through the hooks; only the server is a
// double. The task itself just counts its runs, which is how the test sees whether a slot was
// used.
class VendorFaults : public ServiceFixture {
 protected:
  void SetUp() override {
    vendor.Start();
    Conf()->WriteString("vendor_password", TCrypt::Scramble(kVendorPassword));
    Schedule("refresh-punch", 5, 10, "Punch");
    ServiceHooks hooks;
    hooks.vendor_configured = [this] { return api.VendorConfigured(); };
    hooks.keep_alive = [this](const std::string& id, const std::string& app, const std::string& version,
                              const std::string& email, SystemTime next, const std::string& info) {
      return api.KeepAlive(id, app, version, email, next, info);
    };
    hooks.gestionar_peticions = [this](const std::string& id, const std::string& app,
                                       const std::string& logs) {
      return api.GestionarPeticions(id, app, logs);
    };
    module.SetHooks(std::move(hooks));
    app = std::make_unique<TAppService>(&module, module.io(), program, clock);
    app->TimerPeriodically_Afegir(
        "refresh-punch", [this] { ++runs; }, 45, true);
    other_ca = MakeTestTls(dir.path() / "other-ca", "Another CA").ca_file.string();
  }

  void Heal() {
    vendor.ClearFailures();
    Conf()->WriteString("vendor_host", vendor.host());
    Conf()->WriteString("ssl_ca_file", vendor.ca_file());
  }
  // Other requests to the vendor service keep working, so a failing tick can be put down to the
  // keep-alive alone.
  void Fail(Failure f) {
    vendor.AddFailure(f.On(VendorDouble::Path("/aplicacio_client/keep_alive_i_versio_2")));
  }
  FaultServer& Server(FaultServer::Mode mode) {
    servers.push_back(std::make_unique<FaultServer>(mode));
    return *servers.back();
  }
  // One tick at the task's next slot; the log lines it wrote.
  std::vector<std::string> TickAtNextSlot() {
    // The scheduler's own stored time is read afresh on each call and passed by 30 seconds, so the
    // slot is due whatever the tick before it left there.
    clock.Set(Conf()->ReadDateTime("refresh-punch-timer-periodically-next") + 30s);
    // The log grows over the whole test, so the lines already there are counted and skipped in the
    // result.
    const size_t before = LogLines().size();
    app->TimerPeriodically_OnTimer(*app->FindTimer("refresh-punch"));
    const auto lines = LogLines();
    return std::vector<std::string>(lines.begin() + static_cast<long>(before), lines.end());
  }

  VendorDouble vendor{kVendorPassword};
  // One client serves all the cases, unlike in the Factorial test, so the good tick after each
  // fault also shows that the client gets over it.
  TDM_apiCorvaneKeepAlive api{clock, Millis(kConnectMs), Millis(kReadMs)};
  std::unique_ptr<TAppService> app;
  int runs = 0;
  std::string other_ca;
  std::vector<std::unique_ptr<FaultServer>> servers;
};

TEST_F(VendorFaults, EachFaultFailsOneTickWithItsTextAndTheNextTickReports) {
  const std::string good = "https://" + vendor.host();
  struct Case {
    const char* name;
    std::function<MessageShape()> arrange;  // the message after the keep-alive prefix
  };
  const std::vector<Case> cases = {
      {"connection refused",
       [&] {
         const std::string host = "127.0.0.1:" + std::to_string(ClosedPort());
         Conf()->WriteString("vendor_host", host);
         return MessageShape::Like("Request to https://" + host + " failed: ", "Couldn't connect to server");
       }},
      {"unknown host",
       [&] {
         Conf()->WriteString("vendor_host", "nonexistent.invalid");
         return MessageShape::Like("Request to https://nonexistent.invalid failed: ", "nonexistent.invalid");
       }},
      {"TLS: no CA file",
       [&] {
         Conf()->WriteString("ssl_ca_file", "");
         return MessageShape::Like("Request to " + good + " failed: ", "SSL certificate problem");
       }},
      {"TLS: another CA",
       [&] {
         Conf()->WriteString("ssl_ca_file", other_ca);
         return MessageShape::Like("Request to " + good + " failed: ", "SSL certificate problem");
       }},
      {"TLS handshake unanswered",
       [&] {
         FaultServer& s = Server(FaultServer::Mode::kSilent);
         Conf()->WriteString("vendor_host", s.host());
         return MessageShape::Like("Connect time-out (1000 ms) to " + s.https_url() + ": ", "");
       }},
      {"dropped before answer",
       [&] {
         // No count is given in this table, so the fault holds for the whole tick and a repeated
         // request would meet it as well.
         Fail(Failure::Drop());
         return MessageShape::Like("Request to " + good + " failed: ", "");
       }},
      {"answer past time-out",
       [&] {
         Fail(Failure::Delay(3s));
         return MessageShape::Exact("Read time-out: no data from " + good + " for 400 ms");
       }},
      {"401",
       [&] {
         Fail(Failure::Status(401, R"({"result":false,"status":"401","message":"Unauthorized"})"));
         return MessageShape::Exact(
             R"(HTTPProtocolError = {"result":false,"status":"401","message":"Unauthorized"})");
       }},
      {"409",
       [&] {
         Fail(Failure::Status(409, R"({"error":"conflict"})"));
         return MessageShape::Exact(R"(HTTPProtocolError = {"error":"conflict"})");
       }},
      {"422",
       [&] {
         Fail(Failure::Status(422, R"({"error":"unprocessable"})"));
         return MessageShape::Exact(R"(HTTPProtocolError = {"error":"unprocessable"})");
       }},
      {"500",
       [&] {
         Fail(Failure::Status(500, R"({"error":"internal"})"));
         return MessageShape::Exact(R"(HTTPProtocolError = {"error":"internal"})");
       }},
      {"503 not JSON",
       [&] {
         // An error answer that is not JSON is logged with status, reason and text, while a JSON
         // one is logged as its body alone. The Factorial client records "{}" for the same answer.
         Fail(Failure::NonJson("<html>Service Unavailable</html>", 503));
         return MessageShape::Exact(
             "HTTPProtocolError = HTTP 503 Service Unavailable: <html>Service Unavailable</html>");
       }},
      {"200 empty body",
       [&] {
         // Here an empty or non-JSON answer with status 200 is a failure, the opposite of the
         // Factorial cases: the tick needs the answer's content.
         Fail(Failure::Status(200, ""));
         return MessageShape::Exact("The answer is empty (HTTP 200)");
       }},
      {"200 not JSON",
       [&] {
         Fail(Failure::NonJson("<html>OK</html>", 200));
         return MessageShape::Exact("The answer is not JSON (HTTP 200): <html>OK</html>");
       }},
      {"200 with 10 MB",
       [&] {
         // Of a text that is not JSON only the first 200 characters reach the log, followed by
         // three dots.
         Fail(Failure::NonJson(std::string(10u << 20, 'x'), 200));
         return MessageShape::Exact("The answer is not JSON (HTTP 200): " + std::string(200, 'x') + "...");
       }},
      {"500 with 10 MB",
       [&] {
         // A JSON error body is not shortened, so the whole 10 MB has to appear in one log line.
         const std::string body = Big("error", 10u << 20);
         Fail(Failure::Status(500, body));
         return MessageShape::Exact("HTTPProtocolError = " + body);
       }},
  };

  std::vector<Figure> figures;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Heal();
    const MessageShape expect = c.arrange();
    const int runs_before = runs;
    const MemoryWatch memory;
    const auto t0 = std::chrono::steady_clock::now();
    const auto failed = TickAtNextSlot();
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(took, kCaseBound);
    EXPECT_LT(memory.GrowthBytes(), kRssBoundBytes);
    EXPECT_EQ(runs, runs_before) << "the task of a slot whose keep-alive failed does not run";
    // Asserted and not just expected, because the lines below index into the result. Only the
    // first two lines are compared.
    ASSERT_EQ(failed.size(), 3u);
    EXPECT_EQ(failed[0], "************** Punch ****************");
    ASSERT_THAT(failed[1], StartsWith(kKeepAliveError));
    const std::string message = failed[1].substr(std::string(kKeepAliveError).size());
    expect.Check(message);
    figures.push_back({c.name,
                       message.size() > 300
                           ? message.substr(0, 40) + "... (" + std::to_string(message.size()) + " bytes)"
                           : message,
                       std::chrono::duration<double>(took).count(), memory.GrowthBytes() >> 20});

    // The same scheduler and client go on after the mending; nothing is built anew.
    Heal();
    const auto next = TickAtNextSlot();
    EXPECT_THAT(next, ::testing::Contains(R"(Keep Alive: {"result":true,"message":"OK"})"));
    // Exactly one more run: the slot lost to the fault is not made up for later.
    EXPECT_EQ(runs, runs_before + 1);
  }
  // Confirms that the keep-alive really used the path that Fail() ties its faults to.
  EXPECT_THAT(vendor.RequestsTo("/aplicacio_client/keep_alive_i_versio_2"),
              ::testing::Not(::testing::IsEmpty()));
  PrintFigures("vendor service", figures);
}

}  // namespace
}  // namespace kavro::test
