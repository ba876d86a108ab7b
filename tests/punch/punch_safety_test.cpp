// What sending mode promises beyond the formats: a crash loses no punch and re-posts at most the
// one in flight; lines appended while a file is sent are sent, never deleted; odd files lose no line.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <numeric>
#include <set>
#include <thread>

#include "punch_fixture.h"

namespace kavro::test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

std::string Joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\r\n";
  return out;
}

// Distinct punches: toggles, so that posting one twice is accepted.
std::vector<std::string> Punches(bool hanvon, int n, int first_minute = 0) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    char buf[64];
    const int id = 7 + i % 5, minute = first_minute + i;
    if (hanvon)
      std::snprintf(buf, sizeof buf, "%4d 05/03/24 08:%02d:00 000x", id, minute);
    else
      std::snprintf(buf, sizeof buf, "%d;\"05/03/2024 08:%02d:00\";x", id, minute);
    out.push_back(buf);
  }
  return out;
}

// What the sent history (ZKTeco) or this minute's sent list (Hanvon) holds for "p.txt".
std::vector<std::string> SentOf(const fs::path& results, bool hanvon, const std::string& name = "p.txt") {
  return LinesOf(results / (hanvon ? "202403050930 " + name : name));
}

struct CrashCase {
  const char* name;
  bool hanvon;
  size_t kill_at;             // the child is killed once the double has received this many requests
  bool repeat_first = false;  // the first record comes again as the last line
};

class PunchCrash : public PunchTest, public ::testing::WithParamInterface<CrashCase> {};

TEST_P(PunchCrash, KillMidFileLosesNothingAndRepostsAtMostOne) {
  const CrashCase& c = GetParam();
  const std::vector<std::string> lines = Punches(c.hanvon, 8);
  std::vector<std::string> file = lines;
  if (c.repeat_first) file.push_back(lines[0]);
  WriteFile(punch / "p.txt", Joined(file));

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    FakeClock child_clock(LocalTime(2024, 3, 5, 9, 30));
    TDM_apiFACTORIAL child_api(child_clock, 5000, 5000);
    TDM_Fitxers child_fx(&child_api, nullptr, child_clock);
    try {
      if (c.hanvon)
        child_fx.ReadFilePunchs_HANVON_A(Path("p.txt"), true, "");
      else
        child_fx.ReadFilePunchs_ZKTECO_A(Path("p.txt"), true);
    } catch (...) {
      ::_exit(2);
    }
    ::_exit(0);
  }
  int status = 0;
  bool exited = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (fd.request_count() < c.kill_at && std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(child, &status, WNOHANG) == child) {
      exited = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!exited) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
  }
  ASSERT_TRUE(WIFSIGNALED(status) || WEXITSTATUS(status) == 0);

  // What is left is listed under the file's own name and by the listing, which changes nothing.
  std::vector<std::string> list;
  fx.GetFileList(list);
  if (fs::exists(results() / ".claimed" / "p.txt")) {
    EXPECT_THAT(list, ElementsAre(Path("p.txt")));
    const auto before = NamesIn(results());
    const std::string listed = c.hanvon ? fx.ReadFilePunchs_HANVON_A(Path("p.txt"), false, "")
                                        : fx.ReadFilePunchs_ZKTECO_A(Path("p.txt"), false);
    EXPECT_LE(std::count(listed.begin(), listed.end(), '\n'), static_cast<long>(lines.size()));
    EXPECT_EQ(NamesIn(results()), before);
  }

  // The next run resumes where the killed one stopped.
  EXPECT_THAT(SendFolder(fx, c.hanvon), IsEmpty());
  std::map<std::string, int> posts;
  for (const auto& p : Posted()) ++posts[p];
  EXPECT_EQ(posts.size(), lines.size());
  int twice = 0;
  for (const auto& [body, n] : posts) {
    EXPECT_LE(n, 2) << body;
    twice += n == 2;
  }
  EXPECT_LE(twice, 1);
  EXPECT_THAT(SentOf(results(), c.hanvon), ElementsAreArray(lines));
  if (c.hanvon) {
    EXPECT_THAT(LinesOf(results() / "202403050930 p.txt.ORIGINAL"), ElementsAreArray(file));
  }
  // A record repeated after the crash is still known as sent by this file.
  const auto errors = LinesOf(results() / (c.hanvon ? "202403050930 p.txt.ERROR" : "p.txt.ERROR"));
  if (c.repeat_first)
    EXPECT_THAT(errors, ElementsAre(lines[0] + " -> Duplicate"));
  else
    EXPECT_THAT(errors, IsEmpty());
  EXPECT_FALSE(fs::exists(punch / "p.txt"));
  EXPECT_THAT(NamesIn(results() / ".claimed"), IsEmpty());
  // A kill between the two deletions that finish a file (the claimed file, then its record) leaves
  // a record of no file; the next file of that name removes it before it takes the name.
  if (!NamesIn(results() / ".progress").empty()) {
    WriteFile(punch / "p.txt", Joined(Punches(c.hanvon, 1, 30)));
    EXPECT_THAT(SendFolder(fx, c.hanvon), IsEmpty());
    EXPECT_EQ(fd.request_count(),
              static_cast<size_t>(std::accumulate(posts.begin(), posts.end(), 1,
                                                  [](int n, const auto& p) { return n + p.second; })));
  }
  EXPECT_THAT(NamesIn(results() / ".progress"), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PunchCrash,
    ::testing::Values(CrashCase{"ZktecoFirst", false, 1}, CrashCase{"ZktecoMiddle", false, 4},
                      CrashCase{"ZktecoLast", false, 8}, CrashCase{"HanvonFirst", true, 1},
                      CrashCase{"HanvonMiddle", true, 4}, CrashCase{"HanvonLast", true, 8},
                      CrashCase{"HanvonRepeatAfterCrash", true, 5, true}),
    [](const auto& info) { return std::string(info.param.name); });

class PunchResume : public PunchTest, public ::testing::WithParamInterface<bool> {};

// The state a crash leaves between recording a line and saving the progress record: the child
// stops at its second pause after putting back the record of its first one. The line recorded
// since is not posted again.
TEST_P(PunchResume, ALineRecordedBeforeTheCrashIsNotPostedAgain) {
  const bool hanvon = GetParam();
  const auto lines = Punches(hanvon, 4);
  WriteFile(punch / "p.txt", Joined(lines));
  const fs::path record = results() / ".progress" / "p.txt", kept = punch / "record-after-line-1";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    HookClock hclock(LocalTime(2024, 3, 5, 9, 30));
    TDM_apiFACTORIAL api2(hclock, 5000, 5000);
    TDM_Fitxers fx2(&api2, nullptr, hclock);
    hclock.AtNextPause([&] {
      fs::copy_file(record, kept);
      hclock.AtNextPause([&] {
        fs::copy_file(kept, record, fs::copy_options::overwrite_existing);
        ::_exit(0);
      });
    });
    if (hanvon)
      fx2.ReadFilePunchs_HANVON_A(Path("p.txt"), true, "");
    else
      fx2.ReadFilePunchs_ZKTECO_A(Path("p.txt"), true);
    ::_exit(3);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  fs::remove(kept);
  EXPECT_EQ(fd.request_count(), 2u);

  EXPECT_THAT(SendFolder(fx, hanvon), IsEmpty());
  EXPECT_EQ(fd.request_count(), 4u) << "lines 3 and 4 only";
  std::set<std::string> distinct;
  for (const auto& p : Posted()) distinct.insert(p);
  EXPECT_EQ(distinct.size(), 4u);
  EXPECT_THAT(SentOf(results(), hanvon), ElementsAreArray(lines));
  EXPECT_THAT(LinesOf(results() / (hanvon ? "202403050930 p.txt.ERROR" : "p.txt.ERROR")), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Formats, PunchResume, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Hanvon" : "Zkteco"; });

// The progress record holds two slots. A write that a crash cut short (its check sum no longer
// matches) gives way to the slot before it, never to a garbled offset; and a record of the earlier
// one-record form is still read, so a file claimed before an upgrade resumes where it stood.
TEST_F(PunchTest, ResumeUsesTheIntactRecordSlotAndReadsTheEarlierForm) {
  const auto lines = Punches(false, 4);
  const fs::path record = results() / ".progress" / "p.txt";
  {
    WriteFile(punch / "p.txt", Joined(lines));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {  // stops at its second pause, once the record of line 2 is written
      HookClock hclock(LocalTime(2024, 3, 5, 9, 30));
      TDM_apiFACTORIAL api2(hclock, 5000, 5000);
      TDM_Fitxers fx2(&api2, nullptr, hclock);
      hclock.AtNextPause([&] { hclock.AtNextPause([] { ::_exit(0); }); });
      fx2.ReadFilePunchs_ZKTECO_A(Path("p.txt"), true);
      ::_exit(3);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Garble the offset in the newest slot: the one whose text says "offset=" + the end of line 2.
    std::string bytes = ReadFile(record);
    const std::string after_two = "offset=" + std::to_string(Joined({lines[0], lines[1]}).size()) + "\n";
    const size_t at = bytes.find(after_two);
    ASSERT_NE(at, std::string::npos) << bytes;
    bytes.replace(at, after_two.size(),
                  std::string("offset=0") + std::string(after_two.size() - 9, '0') + "\n");
    WriteFile(record, bytes);
    EXPECT_THAT(SendFolder(fx), IsEmpty());
    EXPECT_EQ(fd.request_count(), 4u) << "lines 3 and 4 after the crash, nothing again";
    EXPECT_THAT(SentOf(results(), false), ElementsAreArray(lines));
  }
  {
    fd.ClearRequests();
    fs::remove(results() / "p.txt");
    const auto more = Punches(false, 4, 10);
    fs::create_directories(results() / ".claimed");
    fs::create_directories(results() / ".progress");
    WriteFile(results() / ".claimed" / "p.txt", Joined(more));
    WriteFile(results() / "p.txt", Joined({more[0], more[1]}));
    const std::string two = std::to_string(Joined({more[0], more[1]}).size());
    WriteFile(record, "kavro-progress 1\noffset=" + two + "\nlines=2\nsent_size=" + two +
                          "\nerr_size=0\nstamp=\ncopied=0\norig_size=0\nsent_base=0\n");
    EXPECT_THAT(SendFolder(fx), IsEmpty());
    EXPECT_EQ(fd.request_count(), 2u) << "lines 3 and 4 only";
    EXPECT_THAT(SentOf(results(), false), ElementsAreArray(more));
  }
}

class PunchWriter : public PunchTest, public ::testing::WithParamInterface<bool> {};

// The terminal appends through a descriptor it opened before the file was claimed, and then writes
// a new file of the same name.
TEST_P(PunchWriter, LinesAppendedWhileSendingAreSentNeverDeleted) {
  const bool hanvon = GetParam();
  const auto all = Punches(hanvon, 4);
  WriteFile(punch / "p.txt", Joined({all[0], all[1]}));
  const int writer = ::open((punch / "p.txt").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(writer, 0);

  HookClock hclock(LocalTime(2024, 3, 5, 9, 30));
  TDM_apiFACTORIAL api2(hclock, 5000, 5000);
  TDM_Fitxers fx2(&api2, &ddbb, hclock);
  hclock.AtNextPause([&] {
    const std::string more = all[2] + "\r\n";
    ASSERT_EQ(::write(writer, more.data(), more.size()), static_cast<ssize_t>(more.size()));
    WriteFile(punch / "p.txt", all[3] + "\r\n");
  });
  EXPECT_THAT(SendFolder(fx2, hanvon), IsEmpty());
  ::close(writer);
  EXPECT_EQ(fd.request_count(), 3u) << "the line appended to the claimed file is sent in the same run";
  EXPECT_EQ(ReadFile(punch / "p.txt"), all[3] + "\r\n");

  EXPECT_THAT(SendFolder(fx2, hanvon), IsEmpty());
  EXPECT_EQ(fd.request_count(), 4u);
  EXPECT_THAT(SentOf(results(), hanvon), ElementsAreArray(all));
  if (hanvon) {
    EXPECT_THAT(LinesOf(results() / "202403050930 p.txt.ORIGINAL"), ElementsAreArray(all));
  }
  EXPECT_FALSE(fs::exists(punch / "p.txt"));
}

INSTANTIATE_TEST_SUITE_P(Formats, PunchWriter, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Hanvon" : "Zkteco"; });

// A record whose claimed file is gone (a kill between the two deletions that finish a file) is
// removed by the next send in the folder, whatever file that is.
TEST_F(PunchTest, ARecordOfNoFileIsRemovedByTheNextSend) {
  fs::create_directories(results() / ".progress");
  WriteFile(results() / ".progress" / "gone.txt", "offset=10\n");
  WriteFile(punch / "p.txt", Joined(Punches(false, 1)));
  EXPECT_THAT(SendFolder(fx), IsEmpty());
  EXPECT_THAT(NamesIn(results() / ".progress"), IsEmpty());
  EXPECT_FALSE(fs::exists(punch / "p.txt"));
}

TEST_F(PunchTest, AFileThatCannotBeDeletedIsLoggedAndNotSentAgain) {
  WriteFile(punch / "p.txt", Joined(Punches(false, 2)));
  const fs::path claimed = results() / ".claimed";
  const std::string report = AsNobody([&] {
    HookClock hclock(LocalTime(2024, 3, 5, 9, 30));
    TDM_apiFACTORIAL api2(hclock, 5000, 5000);
    std::string log;
    TDM_Fitxers fx2(&api2, &ddbb, hclock, [&](const std::string& l) { log += l + "\n"; });
    hclock.AtNextPause([&] { fs::permissions(claimed, fs::perms::owner_read | fs::perms::owner_exec); });
    std::string r;
    for (int run = 1; run <= 2; ++run) {
      for (const auto& failure : SendFolder(fx2)) log += failure + "\n";
      r += "run " + std::to_string(run) + "\n" + log;
      log.clear();
      // The terminal writes a new file of that name: it waits while the earlier one is not finished.
      WriteFile(punch / "p.txt", Punches(false, 1, 30)[0] + "\r\n");
    }
    fs::permissions(claimed, fs::perms::owner_all);
    SendFolder(fx2);
    return r + "run 3\n" + log +
           (fs::exists(claimed / "p.txt") || fs::exists(punch / "p.txt") ? "left" : "done");
  });
  const std::string cannot = "ERROR: the punch file \"" + (claimed / "p.txt").string() + "\" (from \"" +
                             Path("p.txt") +
                             "\") cannot be deleted: Permission denied; its lines are all sent "
                             "or in the failure list\n";
  const std::string resumed =
      "Resuming \"" + Path("p.txt") + "\" at line 3 (" + (claimed / "p.txt").string() + ")\n";
  const std::string waits = "ERROR \"ReadFilePunchs\":Cannot take \"" + Path("p.txt") +
                            "\": the earlier file of that name, \"" + (claimed / "p.txt").string() +
                            "\", is not finished\n";
  EXPECT_EQ(report, "run 1\n" + cannot + "run 2\n" + resumed + cannot + waits + "run 3\n" + resumed + "done");
  EXPECT_EQ(fd.request_count(), 3u) << "the two punches once, then the new file's";
  const auto two = Punches(false, 2);
  EXPECT_THAT(LinesOf(results() / "p.txt"), ElementsAre(two[0], two[1], Punches(false, 1, 30)[0]));
}

TEST_F(PunchTest, AnUnreadableFileStaysWhereItIs) {
  WriteFile(punch / "p.txt", Joined(Punches(false, 1)));
  const std::string report = AsNobody([&] {
    fs::permissions(punch / "p.txt", fs::perms::none);
    return ErrorOf([&] { fx.ReadFilePunchs_ZKTECO_A(Path("p.txt"), true); });
  });
  EXPECT_EQ(report, "ERROR \"ReadFilePunchs\":Cannot open \"" + Path("p.txt") + "\": Permission denied");
  EXPECT_TRUE(fs::exists(punch / "p.txt"));
  EXPECT_FALSE(fs::exists(results() / ".claimed" / "p.txt"));
}

std::string Utf16(const std::string& ascii) {
  std::string out;
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

// Whatever a punch folder holds, each line ends up posted and in the history, or in the failure
// list; none is lost and the run goes through every file.
TEST_F(PunchTest, OddFilesLoseNoLine) {
  std::string binary;
  for (int i = 0; i < 2048; ++i) binary += static_cast<char>((i * 37) % 256);
  const std::map<std::string, std::string> files = {
      {"empty.txt", ""},
      {"bom-only.txt", "\xEF\xBB\xBF"},
      {"odd.txt", "\xFF\xFE" + Utf16("7;\"05/03/2024 08:15:00\";x\r\n") + "z"},
      {"binary.bin", binary},
      {"long.txt", std::string(1 << 20, 'x') + "\r\n8;\"05/03/2024 08:16:00\";x"},
      {"nom amb espais \xC3\xB1.txt", "9;\"05/03/2024 08:17:00\";x\n10;\"05/03/2024 08:17:00\";x"},
  };
  std::map<std::string, std::vector<std::string>> input;
  for (const auto& [name, bytes] : files) {
    WriteFile(punch / name, bytes);
    input[name] = LinesOf(punch / name);
  }
  EXPECT_THAT(SendFolder(fx), IsEmpty());
  EXPECT_EQ(fd.request_count(), 4u);
  for (const auto& [name, lines] : input) {
    std::vector<std::string> accounted = LinesOf(results() / name);
    for (const auto& entry : LinesOf(results() / (name + ".ERROR"))) {
      const size_t at = entry.rfind(" ->ERROR: ");
      ASSERT_NE(at, std::string::npos) << name;
      accounted.push_back(entry.substr(0, at));
    }
    std::vector<std::string> expected = lines;
    std::sort(expected.begin(), expected.end());
    std::sort(accounted.begin(), accounted.end());
    EXPECT_EQ(accounted, expected) << name;
    EXPECT_FALSE(fs::exists(punch / name)) << name;
  }
  // The odd last byte of a UTF-16 file is a line of its own, kept as U+FFFD.
  EXPECT_THAT(LinesOf(results() / "odd.txt.ERROR"),
              ElementsAre("\xEF\xBF\xBD ->ERROR: '' is not a valid integer value"));
}

// A large file is listed through the sink, a piece per line, never as one text.
TEST_F(PunchTest, LargeFileListsLineByLine) {
  {
    std::ofstream out(punch / "big.txt", std::ios::binary);
    const std::string line = std::string(1 << 20, '7') + "\r\n";
    for (int i = 0; i < 50; ++i) out << line;
  }
  size_t pieces = 0, biggest = 0;
  fx.ReadFilePunchs_ZKTECO_A(Path("big.txt"), false, [&](const std::string& piece) {
    ++pieces;
    biggest = std::max(biggest, piece.size());
  });
  EXPECT_EQ(pieces, 50u);
  EXPECT_LT(biggest, size_t{2} << 20);
}

}  // namespace
}  // namespace kavro::test
