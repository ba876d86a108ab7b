// The service program as a process, against the Factorial double: one "--once" run of both
// tasks over real punch folders, and the "--list" dry run.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "factorial_double.h"
#include "foundation/tapi_registry.h"
#include "foundation/tcrypt.h"
#include "platform/datetime.h"
#include "platform/sqlite.h"
#include "test_support.h"

namespace kavro {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::WriteFile;

// Gives each test its own configuration, home folder, punch folder and running Factorial double.
// The service runs as a separate process, so tests prepare it through the configuration and files,
// and judge it by its exit code, output, files, log and the requests that the double received.
class OnceE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    factorial.Start();
    factorial.AddApiKey("key-one");
    fs::create_directories(punch);
    auto conf = TAPIRegistry::Create("KAVRO_VELTRANO_CONF", true);
    const auto& p = factorial.paths();
    // The key is stored scrambled, while the double knows it in plain form as "key-one". The file
    // type carries its quotation marks as part of the value. The endpoint paths come from the
    // double, so both sides agree on them.
    for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
             {"factorial-api-url-1", factorial.base_url()},
             {"factorial-api-key-1", TCrypt::Scramble("key-one")},
             {"ssl_ca_file", factorial.ca_file()},
             {"endpoint_employees", p.employees},
             {"endpoint_clock_in", p.clock_in},
             {"endpoint_clock_out", p.clock_out},
             {"endpoint_toggle", p.toggle},
             {"select_file_of_directory", "select_directory"},
             {"punch-file-directory", punch.string()},
             {"tipus_fitxer", "\"ZKTeco A\""},
             {"file-id", "id"},
             {"refresh-punch-timer-periodically-descripcio", "Refresh punch"},
             {"refresh-users-timer-periodically-descripcio", "Refresh users"}})
      conf->WriteString(name, value);
    for (const char* task : {"refresh-punch", "refresh-users"}) {
      conf->WriteInteger(std::string(task) + "-timer-periodically-start-time", 5);
      conf->WriteInteger(std::string(task) + "-timer-periodically-repetitions", 10);
    }
    // The service folder (logs, employee map) is the folder of the installed program file.
    TAPIRegistry::SetString("KAVRO_VELTRANO_Service", "ImagePath", (home.path() / "KAVRO_VELTRANO").string());
  }

  // Runs the program to its end with a single option, so files, log and database can be examined
  // as soon as this returns.
  test::ProcessResult Service(const std::string& option) {
    return test::RunProcess({test::Program("KAVRO_VELTRANO"), option}, {{"KAVRO_NO_PAUSES", "1"}});
  }

  // The log name contains the local date, taken at the moment of the call.
  std::string Log() {
    return ReadFile(home.path() / "logs" /
                    ("log_" + FormatYmd(ToLocal(std::chrono::system_clock::now())) + ".log"));
  }

  // The clock requests the double received: "path employee_id".
  std::vector<std::string> ClockRequests() {
    std::vector<std::string> out;
    for (const auto& r : factorial.requests()) {
      if (r.method != "POST") continue;
      // With exceptions off, a body that is not JSON gives a discarded value, which is not an
      // object. It then shows up as "unparsable:" in the compared list instead of ending the test
      // with an exception.
      const auto body = nlohmann::json::parse(r.body, nullptr, false);
      // Keeps only the last path segment: a path ending in "/clock_in" with employee_id 42 gives
      // "clock_in 42".
      out.push_back(r.path.substr(r.path.rfind('/') + 1) + " " +
                    (body.is_object() ? body["employee_id"].dump() : "unparsable:" + r.body));
    }
    return out;
  }

  test::TempHive hive;
  test::TempDir home;
  // Must stay below home, because members are initialised in the order of their declaration and
  // this one uses home.path().
  fs::path punch = home.path() / "punch";
  test::FactorialDouble factorial;
};

// Each search begins where the previous match ended, so a text listed twice must occur twice.
// Other text may stand between the matches. A failed ASSERT leaves only this helper; the calling
// test goes on.
void ExpectInOrder(const std::string& text, const std::vector<std::string>& needles) {
  size_t at = 0;
  for (const auto& n : needles) {
    const size_t found = text.find(n, at);
    ASSERT_NE(found, std::string::npos) << "missing, or out of order: " << n << "\n--- in ---\n" << text;
    at = found + n.size();
  }
}

// Covers three marks (e, s and x) and two kinds of failure: a date that cannot exist, and an
// employee the double does not know.
TEST_F(OnceE2E, ZKTecoFolderIsSentRecordedAndConsumed) {
  factorial.AddEmployee(42, "Ann");
  factorial.AddEmployee(7, "Bob");
  WriteFile(punch / "a.txt", "42;\"05/03/2024 08:15:00\";e\r\n42;\"05/03/2024 17:00:00\";s\r\n");
  WriteFile(punch / "b.txt",
            "7;\"05/03/2024 09:00:00\";x\r\n7;\"32/03/2024 09:00:00\";e\r\n99;\"05/03/2024 09:30:00\";e\r\n");

  const auto r = Service("--once");
  ASSERT_EQ(r.exit_code, 0) << r.err;

  // Four requests come from five records. The record of day 32 fails before anything is sent,
  // while the one for employee 99 is sent and fails on the answer. The order also shows that a.txt
  // is handled before b.txt.
  EXPECT_EQ(ClockRequests(),
            (std::vector<std::string>{"clock_in 42", "clock_out 42", "toggle_clock 7", "clock_in 99"}));
  const fs::path sent = punch / "send-to-factorial";
  // The copy under "send-to-factorial" holds the accepted records only: both lines of a.txt, but
  // one of the three in b.txt. The other two go to the ".ERROR" file, each followed by its reason.
  EXPECT_EQ(ReadFile(sent / "a.txt"), "42;\"05/03/2024 08:15:00\";e\r\n42;\"05/03/2024 17:00:00\";s\r\n");
  EXPECT_EQ(ReadFile(sent / "b.txt"), "7;\"05/03/2024 09:00:00\";x\r\n");
  const std::string failures = ReadFile(sent / "b.txt.ERROR");
  EXPECT_NE(failures.find("7;\"32/03/2024 09:00:00\";e ->ERROR: "), std::string::npos) << failures;
  EXPECT_NE(failures.find("99;\"05/03/2024 09:30:00\";e ->ERROR: "), std::string::npos) << failures;
  EXPECT_FALSE(fs::exists(punch / "a.txt"));
  EXPECT_FALSE(fs::exists(punch / "b.txt"));

  ExpectInOrder(Log(),
                {"KAVRO_VELTRANO: Start - V.2.0.2", "************** Refresh users ****************",
                 "Next \"refresh-users\"", "************ END. \"Refresh users\" *************",
                 "************** Refresh punch ****************", "Keep Alive: vendor service not configured",
                 "START refresh-punch: (1)", "File: " + (punch / "a.txt").string(),
                 "File: " + (punch / "b.txt").string(), "END refresh-punch: (1)", "Next \"refresh-punch\"",
                 "Service Stopped", "KAVRO_VELTRANO: End"});
  EXPECT_EQ(Log().find("START refresh-users"), std::string::npos);  // nothing to map for ZKTeco files
}

// These punch records carry a company identifier instead of the Factorial id, so the run must fill
// the employee map before it can send them.
TEST_F(OnceE2E, HanvonThroughTheEmployeeMapFilledFromTwoPages) {
  // Replaces two of the values written by SetUp; the rest of the configuration stays.
  auto conf = TAPIRegistry::Create("KAVRO_VELTRANO_CONF", true);
  conf->WriteString("tipus_fitxer", "\"Hanvon A\"");
  conf->WriteString("file-id", "company_identifier");
  // One employee who can be mapped, one with an end date in the past and one without a company
  // identifier. With the 110 below that makes 113, of which the last two named here must stay out
  // of the map, leaving 111.
  factorial.AddEmployee(42, "Ann", "0042");
  factorial.AddEmployee(43, "Left", "0043", "2020-01-31");
  factorial.AddEmployee(44, "No code");
  factorial.AddEmployees(110, 1000);  // a second page
  WriteFile(punch / "h.txt",
            "0042 05/03/24 08:15:00 0010\r\n"
            "0043 05/03/24 08:16:00 0010\r\n"
            "0042 05/03/24 08:15:00 0010\r\n"
            "0042 05/03/24 12:00:00 0020\r\n");

  const auto r = Service("--once");
  ASSERT_EQ(r.exit_code, 0) << r.err;

  // The map holds every current employee with a company identifier: 42 and the 110 others.
  EXPECT_EQ(TAPIRegistry::GetString("KAVRO_VELTRANO_CONF", "info_factorial_users"), "111");
  // The map is opened read-only after the service process has ended.
  sqlite::Database map((home.path() / "DDBB.db").string(), SQLITE_OPEN_READONLY);
  sqlite::Statement q(map, "SELECT user_id FROM users WHERE company_identifier = ?");
  q.Bind(1, "0042");
  ASSERT_TRUE(q.Step());
  EXPECT_EQ(q.Text(0), "42");
  sqlite::Statement left(map, "SELECT count(*) FROM users WHERE user_id IN ('43', '44')");
  ASSERT_TRUE(left.Step());
  EXPECT_EQ(left.Int(0), 0);

  // The terminated employee's record is skipped, the repeated record is sent once.
  EXPECT_EQ(ClockRequests(), (std::vector<std::string>{"clock_in 42", "clock_out 42"}));
  EXPECT_FALSE(fs::exists(punch / "h.txt"));
  std::string original, error_list;
  // Here the file names have a prefix before " h.txt", so they are matched by their ending. If a
  // file is absent its string stays empty and the checks below fail.
  for (const auto& e : fs::directory_iterator(punch / "send-to-factorial")) {
    const std::string name = e.path().filename().string();
    if (name.ends_with(" h.txt.ORIGINAL")) original = ReadFile(e.path());
    if (name.ends_with(" h.txt.ERROR")) error_list = ReadFile(e.path());
  }
  // Each record is 27 characters plus CRLF, 29 in all, so the four make 116 bytes. The kept
  // original therefore includes the skipped and the repeated record.
  EXPECT_EQ(original.size(), 4u * 29);
  EXPECT_NE(error_list.find("0042 05/03/24 08:15:00 0010 -> Duplicate"), std::string::npos) << error_list;

  // "Start User Read" is listed twice because the employees are read in two pages.
  ExpectInOrder(Log(), {"START refresh-users: (1)", "Start User Read",
                        "ERR: employee.id=44 has not \"company_identifier\".", "Start User Read",
                        "END refresh-users: (1)", "START refresh-punch: (1)",
                        "File: " + (punch / "h.txt").string(), "END refresh-punch: (1)"});
}

// One good line and one that cannot be decoded show that the listing reports the bad line in its
// place and carries on.
TEST_F(OnceE2E, ListDecodesWithoutSendingOrTouchingAnything) {
  WriteFile(punch / "a.txt", "42;\"05/03/2024 08:15:00\";e\r\nbad line\r\n");
  TAPIRegistry::SetString("KAVRO_VELTRANO_CONF", "punch-file-directory", punch.string());
  const auto r = Service("--list");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The expected time is built from local time, so the test does not depend on the time zone of
  // the machine.
  const std::string ts = FormatIso8601(test::LocalTime(2024, 3, 5, 8, 15, 0));
  ExpectInOrder(r.out,
                {(punch / "a.txt").string() + "\n", "42 / " + ts + " / e\n", "bad line ->Format ERROR: "});
  // The punch file is unchanged, no result folder appears and the double has received nothing.
  EXPECT_EQ(ReadFile(punch / "a.txt"), "42;\"05/03/2024 08:15:00\";e\r\nbad line\r\n");
  EXPECT_FALSE(fs::exists(punch / "send-to-factorial"));
  EXPECT_TRUE(factorial.requests().empty());

  // An emptied choice between file and directory is an error of the configuration: exit code 2,
  // with the reason on the error stream.
  TAPIRegistry::SetString("KAVRO_VELTRANO_CONF", "select_file_of_directory", "");
  const auto bad = Service("--list");
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_NE(bad.err.find("ERROR \"ReadFiles\":Error GetFileOrFileList: SELECT_FILE_OR_DIRECTORY not defined"),
            std::string::npos)
      << bad.err;
}

}  // namespace
}  // namespace kavro
