// The test page against the Factorial double and real punch files: listing the files without
// touching them, paging through the employees, and the clock buttons.
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include "factorial_double.h"
#include "foundation/tcrypt.h"
#include "settings_fixture.h"

namespace kavro::test {
namespace {

using settings::Q;

// Each test starts with 250 employees, one API key and an empty punch folder. The buttons read
// their settings from the hive when clicked, so a test can change one after Open without a new
// window.
class TestPageTest : public SettingsTest {
 protected:
  void SetUp() override {
    fd.AddEmployees(250, 1);
    fd.AddApiKey("key-1");
    fd.Start();
    Set("factorial-api-url-1", fd.base_url());
    // The hive holds the key in scrambled form, just as the password edit stores it.
    Set("factorial-api-key-1", TCrypt::Scramble("key-1"));
    Set("ssl_ca_file", fd.ca_file());
    const auto& p = fd.paths();
    for (const auto& [name, path] : {std::pair{"endpoint_employees", p.employees},
                                     {"endpoint_clock_in", p.clock_in},
                                     {"endpoint_clock_out", p.clock_out},
                                     {"endpoint_toggle", p.toggle},
                                     {"endpoint_break_start", p.break_start},
                                     {"endpoint_break_end", p.break_end}})
      Set(name, path);
    fs::create_directory(punch);
    Set("punch-file-directory", punch.string());
    Open();
  }

  void Click(const char* name) { QTest::mouseClick(W<QPushButton>(name), Qt::LeftButton); }
  QString Memo() { return W<QPlainTextEdit>("M_test")->toPlainText(); }
  std::vector<RecordedRequest> Posts() {
    std::vector<RecordedRequest> posts;
    for (auto& r : fd.requests())
      if (r.method == "POST") posts.push_back(r);
    return posts;
  }

  FactorialDouble fd;
  fs::path punch = work / "punch";
};

TEST_F(TestPageTest, ReadFilesListsAndDecodesWithoutTouchingAnything) {
  WriteFile(punch / "b.txt", "8;\"05/03/2024 13:05:00\";s\r\n");
  // 31/02/2024 is no calendar day: its record gives an error line and the reading goes on with the
  // next file. Dates are day first, so 05/03/2024 becomes 2024-03-05.
  WriteFile(punch / "A.txt", "7;\"05/03/2024 08:15:00\";e\r\n9;\"31/02/2024 08:00:00\";e\r\n");
  fs::create_directory(punch / "sub");
  Click("Btn_read_files");
  const QStringList lines = Memo().split('\n');
  // Two file names and three records make five lines; the folder sub gets none. A.txt comes first
  // although b.txt was written before it.
  ASSERT_EQ(lines.size(), 5) << Memo().toStdString();
  EXPECT_EQ(lines[0].toStdString(), (punch / "A.txt").string());
  EXPECT_TRUE(lines[1].startsWith("7 / 2024-03-05T08:15:00.000")) << lines[1].toStdString();
  EXPECT_TRUE(lines[2].contains("->Format ERROR")) << lines[2].toStdString();
  EXPECT_EQ(lines[3].toStdString(), (punch / "b.txt").string());
  EXPECT_TRUE(lines[4].startsWith("8 / 2024-03-05T13:05:00.000")) << lines[4].toStdString();
  EXPECT_TRUE(messages.isEmpty()) << messages.join("|").toStdString();
  EXPECT_EQ(fd.request_count(), 0u);
  EXPECT_EQ(ReadFile(punch / "b.txt"), "8;\"05/03/2024 13:05:00\";s\r\n");
  EXPECT_FALSE(fs::exists(punch / "send-to-factorial"));

  // Hanvon files are listed the same way and stay where they are.
  Set("tipus_fitxer", "\"Hanvon A\"");
  fs::remove(punch / "b.txt");
  // The blanks before the id are kept in the listing, and the two-digit year 24 is read as 2024.
  WriteFile(punch / "A.txt", "   7 05/03/24 08:15:00 001a\r\n");
  Click("Btn_read_files");
  const QStringList hanvon = Memo().split('\n');
  ASSERT_EQ(hanvon.size(), 2) << Memo().toStdString();
  EXPECT_EQ(hanvon[0].toStdString(), (punch / "A.txt").string());
  EXPECT_TRUE(hanvon[1].startsWith("   7 / 2024-03-05T08:15:00.000")) << hanvon[1].toStdString();
  EXPECT_TRUE(fs::exists(punch / "A.txt"));
  EXPECT_FALSE(fs::exists(punch / "send-to-factorial"));
}

TEST_F(TestPageTest, ReadFilesErrorsAreShownAndTheNextFileIsRead) {
  WriteFile(punch / "a.txt", "7;\"05/03/2024 08:15:00\";e\r\n");
  WriteFile(punch / "b.txt", "7;\"05/03/2024 08:15:00\";e\r\n");
  // The type is checked file by file, so the same message comes twice. The memo still gets both
  // paths, because a path is added before its file is decoded.
  Set("tipus_fitxer", "Other");
  Click("Btn_read_files");
  EXPECT_EQ(messages,
            (QStringList{"ERROR: [Other] IS AN UNKNOWN TYPE", "ERROR: [Other] IS AN UNKNOWN TYPE"}));
  EXPECT_EQ(Memo().toStdString(), (punch / "a.txt").string() + "\n" + (punch / "b.txt").string());

  messages.clear();
  Set("tipus_fitxer", "\"ZKTeco A\"");
  Set("select_file_of_directory", "select_file");
  Set("punch-file", (punch / "gone.txt").string());
  Click("Btn_read_files");
  EXPECT_EQ(messages, QStringList{Q("ERROR \"ReadFiles.File=" + (punch / "gone.txt").string() +
                                    "\":ERROR \"ReadFilePunchs\":" + (punch / "gone.txt").string() +
                                    "= FILE NOT EXIST")});

  messages.clear();
  // The start wrote a default for this value, so it has to be deleted again to reach the case of
  // an undefined choice.
  TAPIRegistry::Create(AppIdentity().ConfigFolder, true)->DeleteValue("select_file_of_directory");
  Click("Btn_read_files");
  EXPECT_EQ(messages,
            QStringList{"ERROR \"ReadFiles\":Error GetFileOrFileList: SELECT_FILE_OR_DIRECTORY not defined"});
  // The first click had left text in the memo, so a read empties it even when it fails before
  // reaching a file.
  EXPECT_TRUE(Memo().isEmpty());
}

TEST_F(TestPageTest, GetEmployeesPagesUntilTheLastAndBreaksLines) {
  Click("Btn_test_get_employees");
  std::vector<std::string> pages;
  for (const auto& r : fd.requests()) {
    EXPECT_EQ(r.Param("limit"), "100");
    pages.push_back(r.Param("page"));
  }
  // 250 employees at 100 a page need three requests, for 100, 100 and 50; no fourth page is asked
  // for after the short one.
  EXPECT_EQ(pages, (std::vector<std::string>{"1", "2", "3"}));
  const QString memo = Memo();
  EXPECT_EQ(memo.count("\n\"{\"id\""), 250);
  EXPECT_EQ(memo.count("\n  \"full_name\""), 250);
  EXPECT_TRUE(messages.isEmpty()) << messages.join("|").toStdString();

  // A failing request: the message names the employee path whatever the setting holds.
  fd.ClearRequests();
  fd.AddFailure(Failure::Status(500, "{\"error\":\"down\"}").On(fd.paths().employees));
  Click("Btn_test_get_employees");
  ASSERT_EQ(messages.size(), 1);
  EXPECT_TRUE(messages[0].startsWith("ERROR \"/api/v1/employees\":")) << messages[0].toStdString();
  // The failing first page ends the paging: there is no retry and no page 2. The memo has also
  // lost the 250 employees of the first click.
  EXPECT_EQ(fd.request_count(), 1u);
  EXPECT_TRUE(Memo().isEmpty());
}

TEST_F(TestPageTest, ClockButtonsPostTheirEventAndAnswersPileUp) {
  // The field drops the x and keeps the digits, which are sent as the JSON number 12.
  QTest::keyClicks(W<QLineEdit>("E_test_employee_id"), "1x2");
  EXPECT_EQ(W<QLineEdit>("E_test_employee_id")->text(), "12");
  QTest::keyClicks(W<QLineEdit>("E_test_observations"), "  late bus  ");
  Click("Btn_test_post_clock_in");
  W<QLineEdit>("E_test_observations")->clear();
  Click("Btn_test_port_break_start");
  Click("Btn_test_port_break_end");
  Click("Btn_test_post_clock_out");
  // The employee has just clocked out, so the first toggle clocks in and the second out again.
  // That is why the further clock-out below is refused.
  Click("Button1");  // toggle: in
  Click("Button1");  // toggle: out
  ASSERT_TRUE(messages.isEmpty()) << messages.join("|").toStdString();

  const auto posts = Posts();
  ASSERT_EQ(posts.size(), 6u);
  const auto& p = fd.paths();
  const std::string paths[] = {p.clock_in, p.break_start, p.break_end, p.clock_out, p.toggle, p.toggle};
  for (size_t i = 0; i < posts.size(); ++i) {
    EXPECT_EQ(posts[i].path, paths[i]);
    EXPECT_EQ(posts[i].Json()["employee_id"], 12);
    EXPECT_EQ(posts[i].Json()["now"], posts[i].Json()["clock_time"]);
  }
  EXPECT_EQ(posts[0].Json()["observations"], "late bus");
  EXPECT_EQ(posts[1].Json()["observations"], "");  // empty member for break start
  // Posts 2, 3 and 4 are the break end, the clock-out and the first toggle. They leave the
  // observations out altogether, unlike the break start with its empty member.
  for (size_t i : {2u, 3u, 4u}) EXPECT_FALSE(posts[i].Json().contains("observations")) << i;
  EXPECT_EQ(Memo().count('\n'), 5);  // six answers, one a line
  EXPECT_EQ(Memo().count("\"id\":"), 6);

  // Factorial refuses: the message names the endpoint. An empty id is sent as typed.
  Click("Btn_test_post_clock_out");
  ASSERT_EQ(messages.size(), 1);
  EXPECT_EQ(messages[0].toStdString(), "ERROR \"" + p.clock_out + "\":UNABLE_TO_CLOCK");
  W<QLineEdit>("E_test_employee_id")->clear();
  Click("Btn_test_post_clock_in");
  ASSERT_EQ(messages.size(), 2);
  EXPECT_TRUE(messages[1].startsWith(Q("ERROR \"" + p.clock_in + "\":"))) << messages[1].toStdString();
  // With an empty id nothing stands between the colon and the comma, so the body is not valid JSON
  // and its raw text is searched instead of using Json().
  EXPECT_NE(Posts().back().body.find("\"employee_id\":,"), std::string::npos) << Posts().back().body;

  QPushButton other;
  // The handler tells its buttons apart by their tag property. 9 matches no event, and the error
  // is appended to the memo below the earlier answers.
  other.setProperty("tag", 9);
  window->Btn_test_post_clock_inoutClick(&other);
  EXPECT_TRUE(Memo().endsWith("\nERROR: Unknown Button"));
  Click("Btn_test_clear");
  EXPECT_TRUE(Memo().isEmpty());
}

}  // namespace
}  // namespace kavro::test
