/*
 * Runs the real kavro-reg program as a child process and judges it by exit code, output and error
 * text. Each call is a new process, so a value set by one call reaches the next through the hive
 * file on disk. Across the tests the exit code is 0 for success, 1 for a value that does not exist
 * and 2 for an error.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "test_support.h"

namespace kavro {
namespace {

using test::Program;
using test::RunProcess;

class KavroReg : public ::testing::Test {
 protected:
  // Takes args by value because the program and its --hive option are put in front. A test can
  // therefore begin with options as well as with the command.
  test::ProcessResult Reg(std::vector<std::string> args) {
    args.insert(args.begin(), {Program("kavro-reg"), "--hive", hive.path().string()});
    return RunProcess(args);
  }
  // The framework builds a new fixture for each test, so every test starts with a hive of its own.
  test::TempHive hive;
};

TEST_F(KavroReg, SetGetListDeleteEveryType) {
  EXPECT_EQ(Reg({"set", "punch-file", "/srv/punch/a b.txt"}).exit_code, 0);
  EXPECT_EQ(Reg({"set", "refresh-punch-timer-periodically-start-time", "5", "--type", "dword"}).exit_code, 0);
  // Options are accepted before the command as well as after it. The boolean is given as "true"
  // and read back below as "1".
  EXPECT_EQ(Reg({"--type", "bool", "set", "CB_send_email_on_service_not_working", "true"}).exit_code, 0);
  EXPECT_EQ(
      Reg({"set", "refresh-punch-timer-periodically-next", "2025-09-16 10:15:00.250", "--type", "datetime"})
          .exit_code,
      0);
  EXPECT_EQ(Reg({"set", "factorial-api-key-1", "k3y", "--scramble"}).exit_code, 0);

  // Set as "punch-file" and found in capitals: names are matched without regard to case.
  EXPECT_EQ(Reg({"get", "PUNCH-FILE"}).out, "/srv/punch/a b.txt\n");
  EXPECT_EQ(Reg({"get", "refresh-punch-timer-periodically-start-time"}).out, "5\n");
  EXPECT_EQ(Reg({"get", "CB_send_email_on_service_not_working"}).out, "1\n");
  EXPECT_EQ(Reg({"get", "refresh-punch-timer-periodically-next"}).out, "2025-09-16 10:15:00.250\n");
  const auto stored = Reg({"get", "factorial-api-key-1"});
  // Without --unscramble the output must not contain the plain value; the next call shows that it
  // can still be recovered.
  EXPECT_EQ(stored.out.find("k3y"), std::string::npos);
  EXPECT_EQ(Reg({"get", "factorial-api-key-1", "--unscramble"}).out, "k3y\n");

  const auto list = Reg({"list"});
  EXPECT_EQ(list.exit_code, 0);
  // A listed line is name, type and value separated by tabs, with the name spelled as it was set.
  EXPECT_NE(list.out.find("punch-file\tREG_SZ\t/srv/punch/a b.txt\n"), std::string::npos);
  EXPECT_NE(list.out.find("refresh-punch-timer-periodically-start-time\tREG_DWORD\t5\n"), std::string::npos);
  // A date-time is stored as binary, yet listed as readable text.
  EXPECT_NE(list.out.find("refresh-punch-timer-periodically-next\tREG_BINARY\t2025-09-16 10:15:00.250\n"),
            std::string::npos);

  EXPECT_EQ(Reg({"delete", "punch-file"}).exit_code, 0);
  const auto missing = Reg({"get", "punch-file"});
  // Exit code 1 with empty output lets a script tell a missing value from an error, which gives 2.
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.out, "");
}

TEST_F(KavroReg, OtherFolderWithKey) {
  EXPECT_EQ(
      Reg({"--key", "KAVRO_VELTRANO_Service", "set", "ImagePath", "\"/opt/x/KAVRO_VELTRANO\""}).exit_code, 0);
  // The folder name is matched without regard to case too. The quotes belong to the value and come
  // back unchanged, as no shell takes part. The last check shows that the value did not land in
  // the default folder.
  EXPECT_EQ(Reg({"get", "ImagePath", "--key", "kavro_veltrano_service"}).out, "\"/opt/x/KAVRO_VELTRANO\"\n");
  EXPECT_EQ(Reg({"get", "ImagePath"}).exit_code, 1);
}

TEST_F(KavroReg, ImportEveryForm) {
  test::TempDir dir;
  // Plain JSON strings, integers and booleans are taken as they are. An object is for what JSON
  // cannot express by itself: a scrambled value or a date-time; it may also name a type that JSON
  // has, as "flag" does.
  test::WriteFile(dir / "setup.json", R"({
    "endpoint_clock_in": "/api/clock_in",
    "refresh-users-timer-periodically-repetitions": 30,
    "CB_use_debug_info_in_log_file": false,
    "vendor_password": {"value": "s3cret", "scramble": true},
    "refresh-users-timer-periodically-next": {"type": "datetime", "value": "2026-01-02 03:04:05"},
    "flag": {"type": "bool", "value": true}
  })");
  const auto r = Reg({"import", (dir / "setup.json").string()});
  // Stops here when the import fails, with the tool's error text, since every check below depends
  // on it.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Reg({"get", "endpoint_clock_in"}).out, "/api/clock_in\n");
  EXPECT_EQ(Reg({"get", "refresh-users-timer-periodically-repetitions"}).out, "30\n");
  EXPECT_EQ(Reg({"get", "CB_use_debug_info_in_log_file"}).out, "0\n");
  EXPECT_EQ(Reg({"get", "vendor_password", "--unscramble"}).out, "s3cret\n");
  // The input had no milliseconds; the output always carries three digits in this check, so ".000"
  // is added.
  EXPECT_EQ(Reg({"get", "refresh-users-timer-periodically-next"}).out, "2026-01-02 03:04:05.000\n");
  EXPECT_EQ(Reg({"get", "flag"}).out, "1\n");
}

TEST_F(KavroReg, ErrorsExitTwoAndNameTheProblem) {
  test::TempDir dir;
  test::WriteFile(dir / "bad.json", "[1,2]");
  test::WriteFile(dir / "bad2.json", R"({"a": 1.5})");
  // The needle is only a part of the error text, so the wording around it may change. The file
  // bad.json holds an array instead of an object, bad2.json a number that is no integer, and
  // none.json is never written.
  struct Case {
    std::vector<std::string> args;
    std::string needle;
  } cases[] = {
      {{"set", "x", "abc", "--type", "dword"}, "not a 32-bit integer: 'abc'"},
      {{"set", "x", "maybe", "--type", "bool"}, "not a boolean"},
      {{"set", "x", "2025-13-01 00:00", "--type", "datetime"}, "not a date-time"},
      {{"set", "x", "1", "--type", "qword"}, "unknown type 'qword'"},
      {{"frobnicate"}, "unknown command 'frobnicate'"},
      {{"get"}, "'get' takes 1 argument"},
      {{"import", (dir / "bad.json").string()}, "expected a JSON object"},
      {{"import", (dir / "bad2.json").string()}, "value 'a'"},
      {{"import", (dir / "none.json").string()}, "cannot read"},
      {{"--bogus", "list"}, "unknown option --bogus"},
  };
  for (const auto& c : cases) {
    const auto r = Reg(c.args);
    EXPECT_EQ(r.exit_code, 2) << c.args[0];
    EXPECT_NE(r.err.find(c.needle), std::string::npos) << r.err;
  }
  // Runs without --hive, and the usage text goes to standard output rather than to the error
  // stream.
  const auto help = RunProcess({Program("kavro-reg"), "--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("Usage: kavro-reg"), std::string::npos);
}

// A user who cannot write the hive fails with "Error opening", for reads as for writes.
TEST_F(KavroReg, HiveThatCannotBeWrittenFailsEvenToRead) {
  // The hive must exist and hold x first; otherwise the later failures could come from a missing
  // file instead of its mode.
  ASSERT_EQ(Reg({"set", "x", "1"}).exit_code, 0);
  std::vector<std::string> prefix;
  // As root, the folder gets 0755 so that the other user can reach the file, and only the file's
  // own mode stops him. Otherwise 0400 leaves the owner able to read but not to write, which is
  // enough to make "get" fail.
  if (test::IsRoot()) {
    // Root ignores file modes: run the tool as "nobody", who cannot write a 0600 root file.
    prefix = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    ::chmod(hive.dir().c_str(), 0755);
  } else {
    ::chmod(hive.path().c_str(), 0400);
  }
  for (const std::vector<std::string>& op : {std::vector<std::string>{"get", "x"}, {"set", "x", "2"}}) {
    // Reg cannot be used here, because the prefix has to come before the program name.
    std::vector<std::string> args = prefix;
    args.insert(args.end(), {Program("kavro-reg"), "--hive", hive.path().string()});
    args.insert(args.end(), op.begin(), op.end());
    const auto r = RunProcess(args);
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_NE(r.err.find("Error opening \\SYSTEM\\CurrentControlSet\\Services\\KAVRO_VELTRANO_CONF"),
              std::string::npos)
        << r.err;
  }
}

}  // namespace
}  // namespace kavro
