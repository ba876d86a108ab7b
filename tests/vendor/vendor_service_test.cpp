// The vendor client wired into the scheduler's keep-alive step, as the service program wires it:
// a "once" run against the vendor double.
#include <gmock/gmock.h>

#include "foundation/tdm_comuns.h"
#include "service/service_module.h"
#include "service/tapp_service.h"
#include "vendor_fixture.h"

namespace kavro::test {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// Runs the service module under a fixed clock, a temporary folder and registry settings, with
// hooks that forward to the fixture's vendor client. Tests then judge a run by two traces: the
// lines in the day's log file and the requests or emails the vendor double recorded.
class VendorServiceTest : public VendorTest {
 protected:
  void SetUp() override {
    VendorTest::SetUp();
    // The date decides the log name the tests read, log_20250916.log. At 10:03, a punch schedule
    // starting at minute 5 and repeating every 10 has its next slot at 10:05.
    clock.Set(LocalTime(2025, 9, 16, 10, 3, 0));
    auto reg = TAPIRegistry::Create(AppIdentity().ConfigFolder, true);
    for (auto [task, start, every] :
         {std::tuple{"refresh-users", 2, 30}, std::tuple{"refresh-punch", 5, 10}}) {
      reg->WriteInteger(std::string(task) + "-timer-periodically-start-time", start);
      reg->WriteInteger(std::string(task) + "-timer-periodically-repetitions", every);
      reg->WriteString(std::string(task) + "-timer-periodically-descripcio", task);
    }
    reg->WriteBool("CB_send_email_on_service_not_working", true);
    reg->WriteString("E_send_email_on_service_not_working", "ops@example.com");
    reg->WriteString("id_license", "C-0042");  // read by the service at start

    ServiceHooks hooks;
    hooks.refresh_users = [] {};
    // The log line is the evidence that the punch task ran; tests look for it or for its absence.
    hooks.refresh_punch = [] { TAppService::GuardarLog("punch task ran"); };
    // The client is asked when the hook is called, not when it is built, so a test may still call
    // Configure after SetUp and before RunOnce.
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
  }

  void RunOnce() {
    ServiceExecuteOptions once;
    once.once = true;
    module.ServiceExecute(once);
  }

  // Returns the log's messages without their prefix, so tests can match whole lines. Only the
  // first " - " is cut at, so a later one, as in "Start - V.2.0.2", stays in the message; a line
  // with no separator is kept whole.
  std::vector<std::string> LogLines() {
    std::vector<std::string> lines;
    const std::string text = ReadFile(dir / "logs" / "log_20250916.log");
    for (size_t pos = 0, end; pos < text.size(); pos = end + 2) {
      end = text.find("\r\n", pos);
      // A last line without CRLF runs to the end of the text; pos then lands past the size and the
      // loop stops.
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(pos, end - pos);
      const size_t dash = line.find(" - ");
      lines.push_back(dash == std::string::npos ? line : line.substr(dash + 3));
    }
    return lines;
  }

  // Declaration order matters: module's initializer uses dir and comuns, so both must come before
  // it, and reverse destruction removes module first.
  TempDir dir;
  ScopedEnv backend{"KAVRO_SERVICE_BACKEND", "direct"};
  TDM_Comuns comuns;
  TKAVRO_TemplateService_Service module{comuns, clock, (dir / "KAVRO_VELTRANO").string()};
};

TEST_F(VendorServiceTest, PunchRunReportsAndCarriesOutALogRequest) {
  // The key carries the recipient after "[LOG]" and the value names the log file; both reappear in
  // the email checked below.
  vendor.SetPeticions(nlohmann::ordered_json{{"[LOG]support@example.com", "log_20250916.log"}});
  RunOnce();

  const auto lines = LogLines();
  EXPECT_THAT(lines, Contains(R"(Keep Alive: {"result":true,"message":"OK"})"));
  EXPECT_THAT(lines, Contains(HasSubstr(R"(Gestionar Peticions: {"result":true,"peticions":")")));
  EXPECT_THAT(lines, Contains("punch task ran"));

  const auto keep_alive = vendor.RequestsTo("/aplicacio_client/keep_alive_i_versio_2").at(0).Json();
  EXPECT_EQ(keep_alive["id_license"], "C-0042");
  EXPECT_EQ(keep_alive["versio"], "V.2.0.2 (x64)");
  EXPECT_EQ(keep_alive["next_datetime"], "2025-09-16T10:06:00.000+02:00");  // next run 10:05, plus 60 s
  EXPECT_EQ(keep_alive["email_contact"], "ops@example.com");
  EXPECT_EQ(Base64Decode(keep_alive["info"].get<std::string>()), comuns.Info());

  const auto emails = vendor.emails();
  // ASSERT rather than EXPECT, because emails[0] below must not be indexed on an empty list.
  ASSERT_EQ(emails.size(), 1u);
  EXPECT_EQ(emails[0].body["to"], "support@example.com");
  EXPECT_EQ(emails[0].body["subject"],
            "C-0042 (Logfile= " + (dir / "logs" / "log_20250916.log").string() + ")");
  EXPECT_THAT(emails[0].body["body"].get<std::string>(), HasSubstr("KAVRO_VELTRANO: Start - V.2.0.2<br>"));

  // Searches the raw file, not LogLines(), so the cut prefixes are covered too.
  const std::string log = ReadFile(dir / "logs" / "log_20250916.log");
  EXPECT_THAT(log, Not(HasSubstr(kVendorPassword)));
}

TEST_F(VendorServiceTest, AFailedKeepAliveSkipsThePunchTaskForThatSlot) {
  vendor.AddFailure(
      VendorDouble::Refuse("/aplicacio_client/keep_alive_i_versio_2", "403", "Licence expired"));
  RunOnce();
  const auto lines = LogLines();
  // Contains with a plain string needs an equal line, so the full nested error text is pinned
  // here.
  EXPECT_THAT(lines,
              Contains("KAVRO_VELTRANO_Service: \"refresh-punch\" ERROR: ERROR "
                       "\"/license_corvane/src/public/apliacio_client/keep_alive\": ERROR POST-> "
                       "apiCorvaneKeepAlive./aplicacio_client/keep_alive_i_versio_2:403: Licence expired"));
  EXPECT_THAT(lines, Not(Contains("punch task ran")));
  EXPECT_TRUE(vendor.RequestsTo("/gestionar_peticions").empty());
  // The slot is stored before the keep-alive: the task runs again at 10:05.
  EXPECT_EQ(ToLocal(TAPIRegistry::Create(AppIdentity().ConfigFolder, true)
                        ->ReadDateTime("refresh-punch-timer-periodically-next"))
                .minute,
            5);
}

TEST_F(VendorServiceTest, WithoutVendorHostThePunchTaskRunsAlone) {
  // The empty first argument makes the client report itself as not configured, and the zero
  // request count shows that neither vendor call went out.
  Configure("", kVendorPassword, vendor.ca_file());
  RunOnce();
  const auto lines = LogLines();
  EXPECT_THAT(lines, Contains("Keep Alive: vendor service not configured"));
  EXPECT_THAT(lines, Contains("punch task ran"));
  EXPECT_EQ(vendor.request_count(), 0u);
}

}  // namespace
}  // namespace kavro::test
