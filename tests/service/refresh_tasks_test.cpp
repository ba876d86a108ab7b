// The two task procedures over the real punch module, employee map and Factorial client,
// against the Factorial double.
#include "service/refresh_tasks.h"

#include "factorial/tdm_api_factorial.h"
#include "factorial_double.h"
#include "foundation/tcrypt.h"
#include "punch/tdm_ddbb.h"
#include "punch/tdm_fitxers.h"
#include "service_fixture.h"

namespace kavro {
namespace {

namespace fs = std::filesystem;

// Runs the punch and employee tasks end to end and judges them by what they leave behind: log
// lines, stored settings and the DDBB.db file. SetUp points the settings at the local double and a
// punch directory; each test then adds the source, file type or failure it needs and calls a task
// with app->pathServei. Run counters and running flags live in one task object and the log keeps
// growing, so calls within a test build on each other.
class RefreshTasksTest : public test::ServiceFixture {
 protected:
  void SetUp() override {
    app = std::make_unique<TAppService>(&module, module.io(), program, clock);
    factorial_double.Start();
    factorial_double.AddApiKey("k");
    fs::create_directories(punch);
    auto conf = Conf();
    conf->WriteString("factorial-api-url-1", factorial_double.base_url());
    // The double is given the plain key while the setting holds its scrambled form, so the reading
    // side has to undo TCrypt::Scramble before the two can match.
    conf->WriteString("factorial-api-key-1", TCrypt::Scramble("k"));
    conf->WriteString("ssl_ca_file", factorial_double.ca_file());
    conf->WriteString("endpoint_employees", factorial_double.paths().employees);
    conf->WriteString("endpoint_clock_in", factorial_double.paths().clock_in);
    conf->WriteString("punch-file-directory", punch.string());
  }

  // The log of the run, from its START line on.
  std::vector<std::string> RunLines() {
    auto lines = LogLines();
    // Skips what the construction of the app has logged. Without a START line the iterator is
    // end() and the result is empty, which the users test relies on to show that nothing ran.
    auto it = std::find_if(lines.begin(), lines.end(),
                           [](const std::string& l) { return l.rfind("START", 0) == 0; });
    std::vector<std::string> out(it, lines.end());
    while (!out.empty() && out.back().empty()) out.pop_back();
    return out;
  }

  std::unique_ptr<TAppService> app;
  test::FactorialDouble factorial_double;
  TDM_apiFACTORIAL factorial{clock, 2000, 2000};
  TdmDDBB ddbb;
  // Takes the addresses of factorial and ddbb, and tasks below is handed all three, so these
  // members must stay declared after the objects they use.
  TDM_Fitxers fitxers{&factorial, &ddbb, clock, &TAppService::GuardarLog};
  TRefreshTasks tasks{fitxers, factorial, ddbb, clock};
  fs::path punch = dir.path() / "punch";
};

TEST_F(RefreshTasksTest, PunchRunsByTheSourceSetting) {
  test::WriteFile(punch / "a.txt", "1;\"05/03/2024 08:15:00\";e\r\n");
  // No source setting: the run reads nothing.
  tasks.TimerRefreshPunch(app->pathServei);
  EXPECT_EQ(RunLines(), (std::vector<std::string>{"START refresh-punch: (1)", "END refresh-punch: (1)"}));

  // An unknown type is logged per file and the file stays.
  Conf()->WriteString("select_file_of_directory", "select_directory");
  Conf()->WriteString("tipus_fitxer", "");
  tasks.TimerRefreshPunch(app->pathServei);
  auto lines = RunLines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "ERROR: [] IS AN UNKNOWN TYPE"), lines.end());
  EXPECT_TRUE(fs::exists(punch / "a.txt"));

  // While an employee refresh runs, the punch task skips its turn without a trace.
  tasks.UsersRunning = true;
  // The flag is raised by hand, since both tasks are called on this one thread and could not
  // overlap otherwise.
  tasks.TimerRefreshPunch(app->pathServei);
  tasks.UsersRunning = false;
  // Three calls, two counted: the skipped turn does not raise the counter, and it leaves
  // PunchRunning down, so later turns are not blocked.
  EXPECT_EQ(tasks.PunchRunCount, 2);
  EXPECT_FALSE(tasks.PunchRunning);
}

TEST_F(RefreshTasksTest, SingleFileModeLogsTheResultText) {
  factorial_double.AddEmployee(1, "Ann");
  Conf()->WriteString("select_file_of_directory", "select_file");
  Conf()->WriteString("punch-file", (punch / "one.txt").string());
  Conf()->WriteString("tipus_fitxer", "\"ZKTeco A\"");
  test::WriteFile(punch / "one.txt", "1;\"05/03/2024 08:15:00\";e\r\n");
  tasks.TimerRefreshPunch(app->pathServei);
  const auto lines = RunLines();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[1], "File: " + (punch / "one.txt").string());
  EXPECT_EQ(lines[2], "Result OK:");
  // rfind with position 0 tests for a prefix; the rest of the line starts with a time and is left
  // out of the comparison.
  EXPECT_EQ(lines[3].rfind("clock_in: {\"now\":\"", 0), 0u) << lines[3];
  EXPECT_EQ(lines.back(), "END refresh-punch: (1)");
}

TEST_F(RefreshTasksTest, UsersRunOnlyWhenTheMapIsNeeded) {
  factorial_double.AddEmployees(3);
  // Each pair fails one half of the condition: the first has a different file type, the second a
  // different file-id. The next test combines the second type with company_identifier, and there
  // the refresh runs.
  for (const auto& [type, file_id] : std::vector<std::pair<std::string, std::string>>{
           {"\"ZKTeco A\"", "company_identifier"}, {"\"Hanvon A\"", "id"}}) {
    Conf()->WriteString("tipus_fitxer", type);
    Conf()->WriteString("file-id", file_id);
    tasks.TimerRefreshUsers(app->pathServei);
  }
  EXPECT_TRUE(RunLines().empty());
  EXPECT_FALSE(Conf()->ValueExists("info_factorial_users"));
  EXPECT_FALSE(fs::exists(dir.path() / "DDBB.db"));
  EXPECT_FALSE(tasks.UsersRunning);
}

// With the clock at 2025-09-16, an end date of that day still counts as employed, while the day
// before drops the employee without a log line. A missing code and the impossible 30 February each
// cost one log line and that one employee, not the run.
TEST_F(RefreshTasksTest, EmployeesEndingTodayAreKeptAndFailuresAreLoggedOneByOne) {
  Conf()->WriteString("tipus_fitxer", "\"Hanvon A\"");
  Conf()->WriteString("file-id", "company_identifier");
  factorial_double.AddEmployee(1, "Today", "0001", "2025-09-16");
  factorial_double.AddEmployee(2, "Yesterday", "0002", "2025-09-15");
  factorial_double.AddEmployee(3, "No code");
  factorial_double.AddEmployee(4, "Bad date", "0004", "2025-02-30");
  factorial_double.AddEmployee(5, "Current", "0005");
  tasks.TimerRefreshUsers(app->pathServei);
  EXPECT_EQ(RunLines(),
            (std::vector<std::string>{"START refresh-users: (1)", "Start User Read",
                                      "ERR: employee.id=3 has not \"company_identifier\".",
                                      "ERR: Invalid argument to date encode", "END refresh-users: (1)"}));
  EXPECT_EQ(Conf()->ReadString("info_factorial_users"), "2");
  ddbb.connectar(app->pathServei + "DDBB.db");
  EXPECT_EQ(ddbb.GetUserId("0001"), "1");
  EXPECT_EQ(ddbb.GetUserId("0002"), "");
  EXPECT_EQ(ddbb.GetUserId("0005"), "5");
}

TEST_F(RefreshTasksTest, AFailedPageEndsTheRunAndKeepsTheEarlierCount) {
  Conf()->WriteString("tipus_fitxer", "\"Hanvon A\"");
  Conf()->WriteString("file-id", "company_identifier");
  Conf()->WriteString("info_factorial_users", "7");
  factorial_double.AddEmployees(150);
  factorial_double.AddFailure(test::Failure::Status(500, "{}").On(factorial_double.paths().employees));
  tasks.TimerRefreshUsers(app->pathServei);
  const auto lines = RunLines();
  ASSERT_GE(lines.size(), 4u) << ::testing::PrintToString(lines);  // the long error text spans lines
  EXPECT_EQ(
      lines[2].rfind("ERROR TimerRefreshUser -> ERROR \"" + factorial_double.paths().employees + "\": ", 0),
      0u)
      << lines[2];
  EXPECT_EQ(lines.back(), "END refresh-users: (1)");
  EXPECT_EQ(Conf()->ReadString("info_factorial_users"), "7");

  // An answer without "data" fails the run the same way; one without "meta" ends after one page.
  factorial_double.ClearFailures();
  // has_next_page is true here, so the missing list has to end the run instead of leading to
  // another page.
  factorial_double.AddFailure(test::Failure::Status(200, R"({"meta":{"has_next_page":true}})")
                                  .On(factorial_double.paths().employees));
  tasks.TimerRefreshUsers(app->pathServei);
  EXPECT_NE(test::ReadFile(dir.path() / "logs" / ("log_" + FormatYmd(ToLocal(clock.Now())) + ".log"))
                .find("ERROR TimerRefreshUser -> The employee list has no \"data\" array."),
            std::string::npos);
  factorial_double.ClearFailures();
  // The null end date keeps employee 9, so this successful run replaces the stored 7 with 1.
  factorial_double.AddFailure(
      test::Failure::Status(200, R"({"data":[{"id":9,"company_identifier":"0009","terminated_on":null}]})")
          .On(factorial_double.paths().employees));
  tasks.TimerRefreshUsers(app->pathServei);
  EXPECT_EQ(Conf()->ReadString("info_factorial_users"), "1");
}

}  // namespace
}  // namespace kavro
