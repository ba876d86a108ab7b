// The real programs: kavro-sc creating, starting, stopping and querying the real service.
#include <gmock/gmock.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <thread>

#include "foundation/tapi_registry.h"
#include "platform/service_control.h"
#include "test_support.h"

namespace kavro {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Runs the built programs as separate processes against a temporary hive and folder, and judges
// them by exit code, console text, stored values and log files. SetUp gives every test its own
// copy of the service program, whose logs appear in the folder beside it. The tests then drive
// that copy through kavro-sc or through its own switches. Those that need the two tasks call
// Schedule before the program starts. Log reads the written files back, and Eventually covers the
// delay before another process's work becomes visible.
const char* kName = "KAVRO_VELTRANO_Service";

// Polls every 20 ms until done holds or the limit runs out. The steady clock keeps the deadline
// independent of changes to the system time.
bool Eventually(const std::function<bool()>& done, std::chrono::seconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last look after the deadline, so a condition that came true during the final sleep still
  // counts.
  return done();
}

class ServiceE2E : public ::testing::Test {
 protected:
  // The fixture's members exist before SetUp runs, so dir is ready to receive the copy. copy_file
  // carries the permissions along, which keeps the copy executable.
  void SetUp() override {
    exe = (dir / "KAVRO_VELTRANO").string();
    fs::copy_file(test::Program("KAVRO_VELTRANO"), exe);
  }
  void TearDown() override {
    // Runs after a failed assertion too, and before the hive member is destroyed, so services left
    // running can still be found. The pid check matters because kill with 0 would signal the
    // test's own process group.
    for (const auto& e : ServiceControl::List())
      if (e.status.pid > 0) ::kill(e.status.pid, SIGKILL);
  }

  // Takes the arguments by value because the path of kavro-sc is put in front of them as the
  // program to run.
  test::ProcessResult Sc(std::vector<std::string> args) {
    args.insert(args.begin(), test::Program("kavro-sc"));
    return test::RunProcess(args);
  }
  // Each option name keeps its "=" and the value follows as a separate argument. The quotes around
  // the path are part of the stored value. A failed ASSERT leaves only this helper, not the test
  // that called it.
  void Create() {
    const auto r = Sc({"create", kName, "binPath=", "\"" + exe + "\"", "start=", "auto",
                       "DisplayName=", "CORVANE-KAVRO - Veltrano"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "[SC] CreateService SUCCESS\n");
  }
  // Start time and repetition are in minutes: refresh-users begins at minute 2 of the day and
  // repeats every 30, refresh-punch at minute 5 and every 10.
  static void Schedule() {
    auto reg = TAPIRegistry::Create("KAVRO_VELTRANO_CONF", true);
    for (auto [task, start, every, text] :
         {std::tuple{"refresh-users", 2, 30, "Users"}, std::tuple{"refresh-punch", 5, 10, "Punch"}}) {
      reg->WriteInteger(std::string(task) + "-timer-periodically-start-time", start);
      reg->WriteInteger(std::string(task) + "-timer-periodically-repetitions", every);
      reg->WriteString(std::string(task) + "-timer-periodically-descripcio", text);
    }
  }

  // Every log line so far, without date and time, in file order.
  std::vector<std::string> Log() {
    std::vector<std::string> files;
    // Before the program's first log line there may be no folder; the result is then an empty
    // list, which lets Eventually poll from the beginning.
    if (fs::exists(dir / "logs"))
      for (const auto& f : fs::directory_iterator(dir / "logs")) files.push_back(f.path().string());
    // Directory iteration has no defined order. The file names carry the date as year, month, day,
    // so sorting by name puts a run across midnight in the right sequence.
    std::sort(files.begin(), files.end());
    std::vector<std::string> lines;
    for (const auto& f : files) {
      const std::string text = test::ReadFile(f);
      size_t pos = 0, end;
      // Only text closed by CR LF becomes a line, so a piece still being written is left out. Two
      // line ends in a row give an empty string, which the tests compare as well.
      while ((end = text.find("\r\n", pos)) != std::string::npos) {
        std::string line = text.substr(pos, end - pos);
        const size_t dash = line.find(" - ");
        // In "09/16/25 10:20:30 - " the separator starts at index 17, so 20 characters go. Only
        // the first " - " is looked at, which leaves the one inside "Start - V.2.0.2" alone.
        if (dash != std::string::npos && dash < 24) line.erase(0, dash + 3);
        lines.push_back(line);
        pos = end + 2;
      }
    }
    return lines;
  }
  // Compares whole lines, and reads the files afresh on every call so that polling sees new
  // output.
  bool LogHas(const std::string& line) {
    const auto l = Log();
    return std::find(l.begin(), l.end(), line) != l.end();
  }
  // The lines in this order, others between them allowed.
  static bool InOrder(const std::vector<std::string>& log, const std::vector<std::string>& wanted) {
    auto it = log.begin();
    for (const auto& w : wanted) {
      it = std::find(it, log.end(), w);
      if (it == log.end()) return false;
      // Stepping past the match means one log line cannot satisfy two wanted entries: wanting "A"
      // twice fails on a log with a single "A".
      ++it;
    }
    return true;
  }

  test::TempHive hive;
  test::TempDir dir;
  test::ScopedEnv backend{"KAVRO_SERVICE_BACKEND", "direct"};
  std::string exe;
};

TEST_F(ServiceE2E, CreateStartQueryStop) {
  Create();
  // Creating with start= auto only registers the service; it is not running yet.
  EXPECT_EQ(Sc({"query", kName}).out, "Stopped\n");

  const auto start = Sc({"start", kName});
  ASSERT_EQ(start.exit_code, 0) << start.err;
  EXPECT_EQ(start.out, "Running\n");
  EXPECT_EQ(Sc({"query", kName}).out, "Running\n");
  // Without Schedule no task frame appears, so the exact list can be compared. There is no polling
  // here: the start line must be in the file by the time kavro-sc start returns.
  EXPECT_THAT(Log(), ElementsAre("KAVRO_VELTRANO: Start - V.2.0.2", ""));
  auto key = TAPIRegistry::Create(kName, false);
  EXPECT_EQ(key->ReadString("ImagePath"), "\"" + exe + "\"");
  // The running service has written this text itself; installing through the program's switch
  // leaves a different description.
  EXPECT_EQ(key->ReadString("Description"), "Veltrano - V.2.0.2");
  EXPECT_THAT(Sc({"list"}).out, HasSubstr(std::string(kName) + "\tRunning\t"));

  const auto stop = Sc({"stop", kName});
  ASSERT_EQ(stop.exit_code, 0) << stop.err;
  EXPECT_EQ(stop.out, "Stopped\n");
  // Also read without polling, so stop may return only after the service has logged its last line.
  EXPECT_THAT(Log(), ElementsAre("KAVRO_VELTRANO: Start - V.2.0.2", "", "Service Stopped",
                                 "KAVRO_VELTRANO: End", ""));
  EXPECT_EQ(Sc({"query", kName}).out, "Stopped\n");

  const auto again = Sc({"stop", kName});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_THAT(again.err, HasSubstr("The service has not been started."));
  EXPECT_EQ(Sc({"delete", kName}).out, "[SC] DeleteService SUCCESS\n");
  // A missing service is reported on standard output like any other state, but with exit code 1.
  const auto gone = Sc({"query", kName});
  EXPECT_EQ(gone.exit_code, 1);
  EXPECT_EQ(gone.out, "Not Exist\n");
}

TEST_F(ServiceE2E, FirstTicksAtOnceThenStop) {
  Schedule();
  Create();
  test::ScopedEnv fast("KAVRO_FIRST_TICK_SECONDS", "0");  // carried to the service by kavro-sc
  ASSERT_EQ(Sc({"start", kName}).exit_code, 0);
  // Punch is the second task, so its closing frame shows that both have run before the stop is
  // sent.
  ASSERT_TRUE(Eventually([&] { return LogHas("************ END. \"Punch\" *************"); }));
  ASSERT_EQ(Sc({"stop", kName}).exit_code, 0);
  // InOrder rather than an exact list, because "Next" lines and empty lines stand between these.
  EXPECT_TRUE(
      InOrder(Log(), {"KAVRO_VELTRANO: Start - V.2.0.2", "************** Users ****************",
                      "************ END. \"Users\" *************", "************** Punch ****************",
                      "Keep Alive: vendor service not configured",
                      "************ END. \"Punch\" *************", "Service Stopped", "KAVRO_VELTRANO: End"}))
      << ::testing::PrintToString(Log());
}

TEST_F(ServiceE2E, AServiceKilledReadsAsStoppedAndStartsAgain) {
  Create();
  ASSERT_EQ(Sc({"start", kName}).exit_code, 0);
  const int pid = ServiceControl::Query(kName)->pid;
  // Guards the kill below, since pid 0 would reach the test's own process group.
  ASSERT_GT(pid, 0);
  ::kill(pid, SIGKILL);
  // SIGKILL leaves the service no chance to publish a final status, so Query has to notice that
  // the process is gone.
  ASSERT_TRUE(Eventually([] { return ServiceControl::Query(kName)->state == ServiceState::Stopped; }));
  EXPECT_EQ(Sc({"query", kName}).out, "Stopped\n");
  EXPECT_EQ(Sc({"start", kName}).out, "Running\n");
  EXPECT_NE(ServiceControl::Query(kName)->pid, pid);
  // A second instance started by hand does not take over the running service's status.
  const auto second = test::RunProcess({exe});
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_THAT(second.err, HasSubstr("already running"));
  // The stop still reaches the first instance, which shows that the refused one left its status
  // record intact.
  EXPECT_EQ(Sc({"stop", kName}).out, "Stopped\n");
}

TEST_F(ServiceE2E, OnceWritesTheFramedLogOfBothTasks) {
  Schedule();
  const auto r = test::RunProcess({exe, "--once"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto log = Log();
  // Keeps log.size() - 2 further down from wrapping around on a short log.
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log.front(), "KAVRO_VELTRANO: Start - V.2.0.2");
  EXPECT_TRUE(
      InOrder(log, {"KAVRO_VELTRANO: Start - V.2.0.2", "************** Users ****************",
                    "************ END. \"Users\" *************", "", "************** Punch ****************",
                    "Keep Alive: vendor service not configured", "************ END. \"Punch\" *************",
                    "", "Service Stopped", "KAVRO_VELTRANO: End", ""}))
      << ::testing::PrintToString(log);
  // rfind with position 0 tests for a prefix. Each task announces its next run once, which makes
  // two.
  EXPECT_EQ(
      std::count_if(log.begin(), log.end(), [](const std::string& l) { return l.rfind("Next \"", 0) == 0; }),
      2);
  EXPECT_EQ(log.back(), "");
  EXPECT_EQ(log[log.size() - 2], "KAVRO_VELTRANO: End");
}

TEST_F(ServiceE2E, ForegroundStopsOnCtrlC) {
  // The child replaces itself with the program. If that fails it leaves through _exit with 127, so
  // it never returns into the test framework as a second copy of the test run.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(exe.c_str(), exe.c_str(), "--foreground", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // The signal waits for the start line, because the default action of SIGINT would end a program
  // that has not set up its handling yet.
  ASSERT_TRUE(Eventually([&] { return LogHas("KAVRO_VELTRANO: Start - V.2.0.2"); }));
  ::kill(pid, SIGINT);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // WIFEXITED tells a regular exit from death by the signal, so Ctrl+C must lead to an orderly end
  // with code 0.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(InOrder(Log(), {"KAVRO_VELTRANO: Start - V.2.0.2", "Service Stopped", "KAVRO_VELTRANO: End"}));
  EXPECT_FALSE(ServiceControl::Exists(kName));  // a run in the terminal installs nothing
}

TEST_F(ServiceE2E, InstallAndUninstallSwitches) {
  // Both switch styles go through the full cycle on the same hive; the second pass relies on the
  // first having uninstalled the service.
  for (const std::string style : {"--", "/"}) {
    const auto install = test::RunProcess({exe, style + "install"});
    ASSERT_EQ(install.exit_code, 0) << install.err;
    const auto entry = ServiceControl::Get(kName);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->image_path, "\"" + exe + "\"");
    EXPECT_EQ(entry->display_name, "CORVANE-KAVRO - Veltrano");
    EXPECT_TRUE(entry->auto_start);
    EXPECT_EQ(TAPIRegistry::Create(kName, false)->ReadString("Description"), "KAVRO_VELTRANO - PRE-INSTAL");
    EXPECT_EQ(test::RunProcess({exe, style + "install"}).exit_code, 1);  // already there
    ASSERT_EQ(test::RunProcess({exe, style + "uninstall"}).exit_code, 0);
    EXPECT_FALSE(ServiceControl::Exists(kName));
  }
}

TEST_F(ServiceE2E, CommandLines) {
  // The cases run in order on one hive: the third fails because the first already created "One".
  // Exit code 1 stands for an operation that failed, 2 for a command line that was not accepted.
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string needle;  // in stdout + stderr
  } cases[] = {
      {{"create", "One", "binPath=" + exe}, 0, "SUCCESS"},
      {{"create", "Two", "BINPATH=", "\"" + exe + "\"", "start=", "demand"}, 0, "SUCCESS"},
      {{"create", "One", "binPath=", exe}, 1, "The specified service already exists."},
      {{"create", "Three"}, 2, "create needs binPath= PATH"},
      {{"create", "Three", "binPath=", exe, "start=", "boot"}, 2, "start= must be auto or demand"},
      {{"create", "Three", "binPath=", exe, "type=", "own"}, 2, "unknown option 'type='"},
      {{"create", "Three", "binPath="}, 2, "binPath= needs a value"},
      {{"delete", "Nope"}, 1, "The specified service does not exist as an installed service."},
      {{"start", "Nope"}, 1, "The specified service does not exist as an installed service."},
      {{"frobnicate", "One"}, 2, "unknown command"},
      {{}, 2, "Usage: kavro-sc"},
      {{"--help"}, 0, "Usage: kavro-sc"},
  };
  for (const auto& c : cases) {
    const auto r = Sc(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << ::testing::PrintToString(c.args) << r.err;
    EXPECT_THAT(r.out + r.err, HasSubstr(c.needle)) << ::testing::PrintToString(c.args);
  }
  // The path is stored as it was given, without quotes for "One" and with them for "Two". The
  // refused second create has not changed the entry, and leaving out start= means no automatic
  // start.
  EXPECT_EQ(ServiceControl::Get("One")->image_path, exe);
  EXPECT_FALSE(ServiceControl::Get("One")->auto_start);
  EXPECT_EQ(ServiceControl::Get("Two")->image_path, "\"" + exe + "\"");

  struct ProgramCase {
    std::string arg;
    int exit_code;
    std::string needle;
  } program_cases[] = {
      {"--help", 0, "--once"},
      {"--version", 0, "KAVRO_VELTRANO V.2.0.2"},
      {"--bogus", 2, "unknown option '--bogus'"},
  };
  for (const auto& c : program_cases) {
    const auto r = test::RunProcess({exe, c.arg});
    EXPECT_EQ(r.exit_code, c.exit_code) << c.arg;
    EXPECT_THAT(r.out + r.err, HasSubstr(c.needle)) << c.arg;
  }
}

}  // namespace
}  // namespace kavro
