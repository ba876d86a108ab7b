// Source selection and the two readers, in listing and sending mode, against the Factorial double.
#include "punch_fixture.h"

#include <sys/stat.h>

namespace kavro::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// ---------------------------------------------------------------------------------------------
// Source selection

TEST_F(PunchTest, FileListIsSortedWithoutCaseAndKeepsEveryPlainFile) {
  for (const char* name : {"b.txt", "A.txt", "a.txt", "nom amb espais \xC3\xB1.txt", "z"})
    WriteFile(punch / name, "x");
  // From here on come entries that must not be listed: a hidden file, two folders, a file inside
  // one of them, a pipe and a link without a target. Opening a pipe that has no writer would block
  // a reader.
  WriteFile(punch / ".hidden", "x");
  fs::create_directory(punch / "sub");
  fs::create_directory(results());
  WriteFile(results() / "b.txt", "history");
  ASSERT_EQ(::mkfifo((punch / "fifo").c_str(), 0600), 0);
  fs::create_symlink(punch / "missing-target", punch / "dangling");

  std::vector<std::string> list = {Path("a.txt"), "/elsewhere/M.txt"};  // kept, sorted in, not repeated
  fx.GetFileList(list);
  // The whole path is compared, not the name: "/elsewhere/M.txt" comes first although M sorts
  // after b. Names that differ only in case both stay, capital first.
  EXPECT_THAT(list, ElementsAre("/elsewhere/M.txt", Path("A.txt"), Path("a.txt"), Path("b.txt"),
                                Path("nom amb espais \xC3\xB1.txt"), Path("z")));

  // The folder and the name are joined with one added separator, whatever the folder ends with.
  Set("punch-file-directory", folder() + "/");
  list.clear();
  fx.GetFileList(list);
  // The setting already ends in "/", and one more is added, hence the double slash. Code that
  // compares listed paths as text has to expect this form.
  EXPECT_EQ(list.front(), folder() + "//A.txt");
}

TEST_F(PunchTest, SourceSelectionBySetting) {
  struct Case {
    const char* mode;
    std::string expected_error;
  };
  const std::string undefined = "Error GetFileOrFileList: SELECT_FILE_OR_DIRECTORY not defined";
  // The mode is compared exactly: neither other capitals nor a trailing blank is forgiven, and the
  // list stays untouched on failure.
  for (const Case& c :
       {Case{"", undefined}, Case{"Select_File", undefined}, Case{"select_directory ", undefined}}) {
    Set("select_file_of_directory", c.mode);
    std::vector<std::string> list;
    EXPECT_EQ(ErrorOf([&] { fx.GetFileOrFileList(list); }), c.expected_error) << c.mode;
    EXPECT_THAT(list, IsEmpty());
  }

  // One file: the setting as it is, also when empty; the reader then reports the file missing.
  Set("select_file_of_directory", "select_file");
  Set("punch-file", "");
  std::vector<std::string> list;
  fx.GetFileOrFileList(list);
  EXPECT_THAT(list, ElementsAre(""));
  // The file name stands between the colon and "=", so an empty setting leaves nothing there.
  EXPECT_EQ(ErrorOf([&] { fx.ReadFilePunchs_ZKTECO_A("", false); }),
            "ERROR \"ReadFilePunchs\":= FILE NOT EXIST");

  // A folder that does not exist adds nothing and is no error.
  Set("select_file_of_directory", "select_directory");
  Set("punch-file-directory", folder() + "/nowhere");
  // Selection adds to the list it is given, so the empty entry from the step before has to be
  // removed first.
  list.clear();
  fx.GetFileOrFileList(list);
  EXPECT_THAT(list, IsEmpty());
}

TEST_F(PunchTest, UnreadableFolderFailsWithItsName) {
  fs::create_directory(punch / "closed");
  Set("punch-file-directory", Path("closed"));
  // Permission bits do not stop root, so the folder has to be read as an ordinary user for the
  // missing rights to take effect.
  const std::string error = AsNobody([&] {
    fs::permissions(punch / "closed", fs::perms::none);
    std::vector<std::string> list;
    return ErrorOf([&] { fx.GetFileList(list); });
  });
  EXPECT_EQ(error, "GetFileList: Cannot read folder \"" + Path("closed") + "\": Permission denied");
}

// ---------------------------------------------------------------------------------------------
// ZKTeco A

const char* const kZkLines[] = {
    "7;\"05/03/2024 08:15:00\";e",
    "7;\"05/03/2024 13:00:00\";s",
    "8;\"05/03/2024 08:20:00\";x",
    "8;\"05/03/2024 13:05:00\";E",
    "9;\"31/02/2024 08:00:00\";e",          // no such day
    " 10 ;05/03/2024 08:00:00;e",           // no quotes: the day loses its first digit
    "99;\"05/03/2024 08:00:00\";e",         // Factorial does not know the employee
    "7,\"x\":1;\"05/03/2024 08:00:00\";e",  // would change the request
    "",
    "no separators",
    " 11\t;\"05/03/2024 08:00:00\";",  // empty kind: toggle
};

// Puts the line end behind the last line too, because the readers finish each result line with
// "\r\n".
std::string Joined(std::initializer_list<std::string> lines, const char* eol = "\r\n") {
  std::string out;
  for (const auto& l : lines) out += l + eol;
  return out;
}

// Listing gives one result line per input line, eleven for eleven, in file order. It decodes the
// record but neither asks Factorial nor checks the identifier, so employee 99 and the identifier
// with the extra JSON field both appear as if they were good. Only a date that cannot be decoded
// produces an error line.
TEST_F(PunchTest, ZktecoListingDecodesAndChangesNothing) {
  std::string content;
  for (const char* l : kZkLines) content += std::string(l) + "\n";
  WriteFile(punch / "att.txt", content);

  const std::string result = fx.ReadFilePunchs_ZKTECO_A(Path("att.txt"), false);
  // The first character of the date field is dropped as the opening quote without looking at it.
  // Without quotes, 05/03/2024 becomes 5/03/2024, the two day characters are "5/", and that is the
  // text in the message. An empty or missing field gives '' in the same way. Blanks and tabs
  // around the identifier are removed: " 11\t" is listed as 11.
  EXPECT_EQ(result, Joined({
                        "7 / 2024-03-05T08:15:00.000+01:00 / e",
                        "7 / 2024-03-05T13:00:00.000+01:00 / s",
                        "8 / 2024-03-05T08:20:00.000+01:00 / x",
                        "8 / 2024-03-05T13:05:00.000+01:00 / E",
                        "9;\"31/02/2024 08:00:00\";e ->Format ERROR: Invalid argument to date encode",
                        " 10 ;05/03/2024 08:00:00;e ->Format ERROR: '5/' is not a valid integer value",
                        "99 / 2024-03-05T08:00:00.000+01:00 / e",
                        "7,\"x\":1 / 2024-03-05T08:00:00.000+01:00 / e",
                        " ->Format ERROR: '' is not a valid integer value",
                        "no separators ->Format ERROR: '' is not a valid integer value",
                        "11 / 2024-03-05T08:00:00.000+01:00 / ",
                    }));
  EXPECT_EQ(ReadFile(punch / "att.txt"), content);
  // Listing must not create result folders or claim the file either.
  EXPECT_THAT(NamesIn(punch.path()), ElementsAre("att.txt"));
  EXPECT_EQ(fd.request_count(), 0u);
  EXPECT_THAT(Pauses(), IsEmpty());

  // A summer date carries the summer offset.
  WriteFile(punch / "summer.txt", "7;\"01/07/2024 08:00:00\";e");
  // The offset follows the date of the punch: +02:00 in July against +01:00 in March. The file has
  // no final line end, yet its last line is still read.
  EXPECT_EQ(fx.ReadFilePunchs_ZKTECO_A(Path("summer.txt"), false),
            "7 / 2024-07-01T08:00:00.000+02:00 / e\r\n");

  EXPECT_EQ(ErrorOf([&] { fx.ReadFilePunchs_ZKTECO_A(Path("gone.txt"), false); }),
            "ERROR \"ReadFilePunchs\":" + Path("gone.txt") + "= FILE NOT EXIST");
}

// Sending takes the same eleven lines through the whole path: decode, check the identifier, post,
// pause, then file the line under history or errors. The expectations below follow the line order,
// so a change to kZkLines shifts several of them.
TEST_F(PunchTest, ZktecoSendingPostsRecordsPausesAndConsumes) {
  std::string content;
  for (const char* l : kZkLines) content += std::string(l) + "\r\n";
  WriteFile(punch / "att.txt", content);

  const std::string result = fx.ReadFilePunchs_ZKTECO_A(Path("att.txt"), true);

  const std::string in7 = Body(2024, 3, 5, 8, 15, 0, "7"), out7 = Body(2024, 3, 5, 13, 0, 0, "7");
  const std::string t8a = Body(2024, 3, 5, 8, 20, 0, "8"), t8b = Body(2024, 3, 5, 13, 5, 0, "8");
  const std::string in99 = Body(2024, 3, 5, 8, 0, 0, "99"), t11 = Body(2024, 3, 5, 8, 0, 0, "11");
  // Six of eleven lines reach Factorial; two bad dates, the bad identifier, the empty line and the
  // one without separators stop earlier. The kind is case-sensitive: "e" is in and "s" is out,
  // while "x", "E" and an empty kind all become a toggle.
  EXPECT_THAT(Posted(), ElementsAre("in " + in7, "out " + out7, "toggle " + t8a, "toggle " + t8b,
                                    "in " + in99, "toggle " + t11));
  // The identifier goes into the body as a bare number, without quotes. That is why the reader has
  // to refuse 7,"x":1 before posting: the text would add a field of its own to the request.
  EXPECT_EQ(in7,
            "{\"now\":\"2024-03-05T08:15:00.000+01:00\",\"clock_time\":\"2024-03-05T08:15:00.000+01:00\","
            "\"employee_id\":7}");

  // One result line per posted punch: label, body, answer.
  std::vector<std::string> result_lines;
  // Stepping by 2 skips the "\r\n" itself; text without a line end behind it would not be
  // collected.
  for (size_t at = 0, end; (end = result.find("\r\n", at)) != std::string::npos; at = end + 2)
    result_lines.push_back(result.substr(at, end - at));
  // Six were posted, but employee 99 was refused and gets no result line, so the punch of 11 sits
  // at index 4.
  ASSERT_EQ(result_lines.size(), 5u) << result;
  EXPECT_THAT(result_lines[0], StartsWith("clock_in: " + in7 + " -> {\"id\":"));
  EXPECT_THAT(result_lines[1], StartsWith("clock_out: " + out7 + " -> {\"id\":"));
  EXPECT_THAT(result_lines[2], StartsWith("toggle: " + t8a + " -> {\"id\":"));
  EXPECT_THAT(result_lines[4], StartsWith("toggle: " + t11 + " -> {\"id\":"));

  // History holds the accepted lines exactly as they were read; the last one keeps its blank and
  // tab although the request used the trimmed identifier.
  EXPECT_THAT(LinesOf(results() / "att.txt"),
              ElementsAre(kZkLines[0], kZkLines[1], kZkLines[2], kZkLines[3], kZkLines[10]));
  // Refused by Factorial or stopped before posting, a failed line ends up here in the same form:
  // the original text, " ->ERROR: " and the reason.
  EXPECT_THAT(
      LinesOf(results() / "att.txt.ERROR"),
      ElementsAre(
          "9;\"31/02/2024 08:00:00\";e ->ERROR: Invalid argument to date encode",
          " 10 ;05/03/2024 08:00:00;e ->ERROR: '5/' is not a valid integer value",
          "99;\"05/03/2024 08:00:00\";e ->ERROR: UNABLE_TO_CLOCK",
          "7,\"x\":1;\"05/03/2024 08:00:00\";e ->ERROR: Invalid employee identifier \"7,\"x\":1\": only "
          "digits and blanks are allowed",
          " ->ERROR: '' is not a valid integer value",
          "no separators ->ERROR: '' is not a valid integer value"));
  EXPECT_THAT(Pauses(), ElementsAre(500, 500, 500, 500, 1000, 1000, 1000, 1000, 1000, 1000, 500));

  // The punch file is consumed; nothing of the claim is left behind.
  EXPECT_FALSE(fs::exists(punch / "att.txt"));
  // The two working folders themselves remain; just their contents must be gone.
  EXPECT_THAT(NamesIn(results() / ".claimed"), IsEmpty());
  EXPECT_THAT(NamesIn(results() / ".progress"), IsEmpty());
  std::vector<std::string> list;
  // The history and error lists must not be offered as punch files, or their records would be sent
  // again.
  fx.GetFileList(list);
  EXPECT_THAT(list, IsEmpty());
}

TEST_F(PunchTest, ZktecoAnswerWithoutIdStillCountsAsSent) {
  // One answer with status 200 but an empty object. The status decides: the line goes to history
  // and no error list appears, while the result text still notes the odd answer.
  fd.AddFailure(Failure::Status(200, "{}", 1));
  WriteFile(punch / "att.txt", "7;\"05/03/2024 08:15:00\";e");
  const std::string result = fx.ReadFilePunchs_ZKTECO_A(Path("att.txt"), true);
  EXPECT_EQ(result, "clock_in: " + Body(2024, 3, 5, 8, 15, 0, "7") + " -> {}\r\n  --> ERROR: {}\r\n");
  EXPECT_THAT(LinesOf(results() / "att.txt"), ElementsAre("7;\"05/03/2024 08:15:00\";e"));
  EXPECT_FALSE(fs::exists(results() / "att.txt.ERROR"));
}

// A later file of the same name is appended behind the earlier history, in the history's own
// encoding; a UTF-16 punch file gets UTF-16 lists that read back the same.
TEST_F(PunchTest, ZktecoListsKeepTheEncodingAndGrowByAppending) {
  // The bad line ends in a non-ASCII letter, so a wrong encoding of the error list would show up
  // when it is read back.
  const std::string first = "7;\"05/03/2024 08:15:00\";e", bad = "8;\"xx/03/2024 08:15:00\";e \xC3\xA9";
  WriteTextFile(Path("att.txt"), {first, bad}, TextEncoding::kUtf16LE);
  fx.ReadFilePunchs_ZKTECO_A(Path("att.txt"), true);
  // FF FE is the byte order mark of little-endian UTF-16.
  EXPECT_EQ(ReadFile(results() / "att.txt").substr(0, 2), "\xFF\xFE");
  EXPECT_EQ(ReadTextFile((results() / "att.txt.ERROR").string()).encoding, TextEncoding::kUtf16LE);
  EXPECT_THAT(LinesOf(results() / "att.txt.ERROR"),
              ElementsAre(bad + " ->ERROR: 'xx' is not a valid integer value"));

  const std::string second = "7;\"05/03/2024 13:00:00\";s";
  WriteFile(punch / "att.txt", second);  // ANSI this time
  fx.ReadFilePunchs_ZKTECO_A(Path("att.txt"), true);
  // The new line has to be converted to the encoding already in use; plain bytes appended to
  // UTF-16 would make the list unreadable from there on.
  const TextLines history = ReadTextFile((results() / "att.txt").string());
  EXPECT_EQ(history.encoding, TextEncoding::kUtf16LE);
  EXPECT_THAT(history.lines, ElementsAre(first, second));
}

// ---------------------------------------------------------------------------------------------
// Hanvon A

// Columns: code(1-4) date(6-13) time(15-22) kind(24-26) one more(27).
const char* const kHv[] = {
    "   7 05/03/24 08:15:00 001a",        // 0 clock-in
    "   7 05/03/24 08:15:00 001A again",  // 1 the same record (case aside): duplicate
    "   8 05/03/24 08:16:00 0000",        // 2 toggle
    "   8 05/03/24 08:17:00 0030",        // 3 unknown code
    "   8 05/03/24 08:17:00 0030",        // 4 duplicate of a handled unknown record
    "",                                   // 5 no identifier: skipped
    "0042 05/03/24 08:18:00 0020",        // 6 clock-out; Factorial refuses the leading zeros
    "   9 31/02/24 08:00:00 0010",        // 7 no such day
    "   9 05/03/24 08:1",                 // 8 ends inside the time
    "  7a 05/03/24 08:00:00 0010",        // 9 would change the request
    "     05/03/24 08:00:00 0010",        // 10 blank code: skipped
};

// In contrast to the ZKTeco reader, this one drops repeated records, skips those without a code
// and writes three files whose names start with the minute of the run. Numbers in the expectations
// are indexes into kHv.
TEST_F(PunchTest, HanvonSendingPostsOnceAndWritesStampedFiles) {
  std::string content;
  for (const char* l : kHv) content += std::string(l) + "\r\n";
  WriteFile(punch / "hv.txt", content);

  // The empty last argument means that no employee map is used, so the code from the file is
  // itself the identifier.
  const std::string result = fx.ReadFilePunchs_HANVON_A(Path("hv.txt"), true, "");

  const std::string in7 = Body(2024, 3, 5, 8, 15, 0, "   7"), t8 = Body(2024, 3, 5, 8, 16, 0, "   8");
  const std::string out42 = Body(2024, 3, 5, 8, 18, 0, "0042");
  // Records 0, 2 and 6 are posted. The other eight stop earlier: two duplicates, two without a
  // code, one unknown kind, two bad times and one bad identifier.
  EXPECT_THAT(Posted(), ElementsAre("in " + in7, "toggle " + t8, "out " + out42));

  // The stamp is year, month, day, hour and minute, here 2024-03-05 09:30 on the test clock,
  // followed by a blank and the file name.
  const std::string stamp = "202403050930 hv.txt";
  EXPECT_THAT(NamesIn(results()),
              ElementsAre(".claimed", ".progress", stamp, stamp + ".ERROR", stamp + ".ORIGINAL"));
  std::vector<std::string> all(std::begin(kHv), std::end(kHv));
  // The copy holds all lines, including the skipped and the repeated ones.
  EXPECT_EQ(LinesOf(results() / (stamp + ".ORIGINAL")), all);
  // Record 3 counts as handled although its kind is unknown, so it appears both here and in the
  // error file. Record 6 was posted but refused, and is missing here.
  EXPECT_THAT(LinesOf(results() / stamp), ElementsAre(kHv[0], kHv[2], kHv[3]));

  const std::string errors = ReadFile(results() / (stamp + ".ERROR"));
  // Record 1 is a duplicate of record 0 even though " again" follows: text behind column 27 takes
  // no part in the comparison. The kind is three characters wide, so "0030" is reported as "003".
  EXPECT_THAT(errors,
              StartsWith(std::string(kHv[1]) + " -> Duplicate\r\n" + kHv[3] + " ->UNKNOWN: \"003\"\r\n" +
                         kHv[4] + " -> Duplicate\r\n" + kHv[6] + " ->ERROR: ERROR FACTORIAL -> \r\n"));
  // A failed record: the message, then the code, the toggle endpoint, the latest body and the
  // latest answer that succeeded.
  const size_t toggle_answer_at = result.find("toggle: " + t8 + " -> ") + ("toggle: " + t8 + " -> ").size();
  // The answer is cut out of the result, from behind its label up to the next line end, because it
  // is needed word for word in the checks that follow.
  const std::string answer_t8 =
      result.substr(toggle_answer_at, result.find("\r\n", toggle_answer_at) - toggle_answer_at);
  EXPECT_THAT(answer_t8, StartsWith("{\"id\":"));
  // The clock-out was refused, so the body is its own, but the answer is still the one the toggle
  // got before it.
  EXPECT_THAT(errors, HasSubstr(" --> Body: " + out42 + "\r\n002\r\n" + fd.paths().toggle + "\r\n" + out42 +
                                "\r\n" + answer_t8 + "\r\n"));
  // The date fails before a new body is built, so this block repeats the body of record 6 and the
  // answer to record 2. Its last two lines therefore say nothing about record 7 itself.
  EXPECT_THAT(errors, HasSubstr(std::string(kHv[7]) + " ->ERROR: Invalid argument to date encode\r\n001\r\n" +
                                fd.paths().toggle + "\r\n" + out42 + "\r\n" + answer_t8 + "\r\n"));
  // "08:1" still gives an hour and a minute, but the seconds are empty, hence ''. The kind columns
  // lie beyond the end too, which leaves the code line blank.
  EXPECT_THAT(errors, HasSubstr(std::string(kHv[8]) + " ->ERROR: '' is not a valid integer value\r\n\r\n"));
  // The code is quoted with its leading blanks: the check sees the four columns as they stand in
  // the file.
  EXPECT_THAT(errors, HasSubstr(std::string(kHv[9]) + " ->ERROR: Invalid employee identifier \"  7a\""));

  EXPECT_THAT(result, StartsWith("clock_in: " + in7 + " -> {\"id\":"));
  EXPECT_THAT(result, HasSubstr("\r\n --> UNKNOWN \"003\r\n"));
  // A refused request leaves its trace in the error file and not as a result line.
  EXPECT_THAT(result, Not(HasSubstr("clock_out: ")));
  // Handled records 0, 2 and 3 pause for 250, failed records 6 to 9 for 500. Duplicates and
  // records without a code do not pause at all.
  EXPECT_THAT(Pauses(), ElementsAre(250, 250, 250, 500, 500, 500, 500));
  EXPECT_FALSE(fs::exists(punch / "hv.txt"));
}

TEST_F(PunchTest, HanvonListingListsEveryRecordAndChangesNothing) {
  // Five lines, four results: the empty one is skipped, while the repeated record is listed twice
  // because duplicates matter only when sending. The last record has month 13, so its date cannot
  // be encoded.
  const std::string content = Joined({"0042 05/03/24 08:15:00 001x", "0042 05/03/24 08:15:00 001x", "",
                                      "   8 05/03/24 08:1", "   9 05/13/24 08:00:00 0020"});
  WriteFile(punch / "hv.txt", content);
  EXPECT_EQ(
      fx.ReadFilePunchs_HANVON_A(Path("hv.txt"), false, ""),
      Joined({"0042 / 2024-03-05T08:15:00.000+01:00 / 001", "0042 / 2024-03-05T08:15:00.000+01:00 / 001",
              "   8 05/03/24 08:1 ->Format ERROR: '' is not a valid integer value",
              "   9 05/13/24 08:00:00 0020 ->Format ERROR: Invalid argument to date encode"}));
  EXPECT_EQ(ReadFile(punch / "hv.txt"), content);
  EXPECT_THAT(NamesIn(punch.path()), ElementsAre("hv.txt"));
  EXPECT_EQ(fd.request_count(), 0u);
}

TEST_F(PunchTest, HanvonWithTheEmployeeMap) {
  const std::string db = (punch / "map" / "DDBB.db").string();
  fs::create_directory(punch / "map");
  // The map is filled and closed again here; the reader opens it from the path it is given and
  // must close it when done, in listing and in sending mode.
  ddbb.connectar(db);
  ddbb.Insert_or_Update_User("7", "0042");
  // A four-character code with a quote and a semicolon fills the code columns and must reach the
  // query as plain data.
  ddbb.Insert_or_Update_User("8", "A'1;");
  ddbb.desconnectar();
  // Translation needs both this setting and a database path in the call.
  Set("file-id", "company_identifier");
  WriteFile(punch / "hv.txt", Joined({"0042 05/03/24 08:15:00 001x", "0099 05/03/24 08:15:00 001x",
                                      "A'1; 05/03/24 08:16:00 000x"}));

  // Listing with the map: the translated identifier; an unknown code leaves no trace.
  EXPECT_EQ(fx.ReadFilePunchs_HANVON_A(Path("hv.txt"), false, db),
            Joined({"7 / 2024-03-05T08:15:00.000+01:00 / 001", "8 / 2024-03-05T08:16:00.000+01:00 / 000"}));
  EXPECT_FALSE(ddbb.connected());

  // Without a database path the map is not used, whatever "file-id" says.
  EXPECT_THAT(fx.ReadFilePunchs_HANVON_A(Path("hv.txt"), false, ""), StartsWith("0042 / "));

  fx.ReadFilePunchs_HANVON_A(Path("hv.txt"), true, db);
  // Code 0099 is not in the map, so two of three records are posted, with the translated
  // identifiers 7 and 8.
  EXPECT_THAT(Posted(), ElementsAre("in " + Body(2024, 3, 5, 8, 15, 0, "7"),
                                    "toggle " + Body(2024, 3, 5, 8, 16, 0, "8")));
  // A code that the map does not know is not an error either: without other failures no error file
  // is written.
  EXPECT_FALSE(fs::exists(results() / "202403050930 hv.txt.ERROR"));
  EXPECT_FALSE(ddbb.connected());

  // A map that cannot be opened fails the call and leaves the punch file alone.
  WriteFile(punch / "hv2.txt", "0042 05/03/24 08:15:00 001x");
  // A folder is passed as the database, which SQLite cannot open. The map has to be opened before
  // the punch file is claimed, otherwise the file would be gone without having been sent.
  EXPECT_EQ(ErrorOf([&] { fx.ReadFilePunchs_HANVON_A(Path("hv2.txt"), true, folder()); }),
            "ERROR \"ReadFilePunchs\":unable to open database file");
  EXPECT_TRUE(fs::exists(punch / "hv2.txt"));
}

// A second file of the same name in the same minute adds to the stamped files instead of
// replacing them; its records are posted again (duplicates count within one file only).
TEST_F(PunchTest, HanvonSameNameSameMinuteAppends) {
  const char* rec = "   7 05/03/24 08:15:00 000x";
  WriteFile(punch / "hv.txt", std::string(rec) + "\r\n");
  fx.ReadFilePunchs_HANVON_A(Path("hv.txt"), true, "");
  // The second file repeats the first record, adds a new one and uses another encoding, so one run
  // covers appending, repeated posting and conversion.
  WriteTextFile(Path("hv.txt"), {rec, "   8 05/03/24 08:15:00 000x"}, TextEncoding::kUtf8);
  fx.ReadFilePunchs_HANVON_A(Path("hv.txt"), true, "");

  // One request from the first file and two from the second; the repeated record is not recognised
  // across files.
  EXPECT_EQ(fd.request_count(), 3u);
  const std::string stamp = "202403050930 hv.txt";
  EXPECT_THAT(LinesOf(results() / (stamp + ".ORIGINAL")),
              ElementsAre(rec, rec, "   8 05/03/24 08:15:00 000x"));
  EXPECT_THAT(LinesOf(results() / stamp), ElementsAre(rec, rec, "   8 05/03/24 08:15:00 000x"));
  EXPECT_EQ(ReadTextFile((results() / (stamp + ".ORIGINAL")).string()).encoding, TextEncoding::kAnsi)
      << "an existing copy keeps its encoding";

  // A minute later: new stamped files.
  clock.Advance(std::chrono::minutes(1));
  WriteFile(punch / "hv.txt", rec);
  fx.ReadFilePunchs_HANVON_A(Path("hv.txt"), true, "");
  // The stamp moved from 0930 to 0931, so this list starts afresh with a single record instead of
  // growing to four.
  EXPECT_THAT(LinesOf(results() / "202403050931 hv.txt"), ElementsAre(rec));
}

}  // namespace
}  // namespace kavro::test
