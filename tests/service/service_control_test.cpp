// Service control against a temporary hive and real processes.
#include "platform/service_control.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <functional>
#include <thread>

#include "platform/error.h"
#include "platform/registry_hive.h"
#include "test_support.h"

namespace kavro {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Waits (in real time) for an outside process to do something.
bool Eventually(const std::function<bool()>& done, std::chrono::seconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look after the deadline, so a change during the final sleep still counts.
  return done();
}

// Gives the message of a thrown Error, or an empty string if nothing was thrown, so a comparison
// with the expected text also fails when the call succeeds. Other exception types pass through and
// fail the test.
std::string ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

class ServiceControlTest : public ::testing::Test {
 protected:
  // Runs before the members are destroyed, so the temporary hive can still be listed. Several
  // tests report under this process's own pid, and the getpid check keeps the cleanup from killing
  // the test program itself.
  void TearDown() override {
    // No launched process outlives its test.
    for (const auto& e : ServiceControl::List())
      if (e.status.pid > 0 && e.status.pid != ::getpid()) ::kill(e.status.pid, SIGKILL);
  }
  test::TempHive hive;
  test::TempDir dir;
  test::ScopedEnv backend{"KAVRO_SERVICE_BACKEND", "direct"};
};

TEST_F(ServiceControlTest, CreateListGetDelete) {
  ServiceControl::Create("Svc_B", "\"/opt/b dir/prog\"", "B service", true);
  ServiceControl::Create("Svc_A", "/opt/a/prog", "", false);
  EXPECT_EQ(ErrorOf([] { ServiceControl::Create("svc_a", "/x", "", false); }),
            "The specified service already exists.");

  // The services come back by name, not in the order of creation.
  const auto list = ServiceControl::List();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "Svc_A");
  EXPECT_EQ(list[0].display_name, "Svc_A");  // defaults to the name
  EXPECT_FALSE(list[0].auto_start);
  EXPECT_EQ(list[1].image_path, "\"/opt/b dir/prog\"");
  EXPECT_EQ(list[1].display_name, "B service");
  EXPECT_TRUE(list[1].auto_start);

  const auto b = ServiceControl::Get("SVC_B");  // names compare without regard to case
  ASSERT_TRUE(b);
  EXPECT_EQ(b->name, "Svc_B");
  EXPECT_EQ(b->status, ServiceStatus{});
  EXPECT_EQ(b->status.state, ServiceState::Stopped);

  ServiceControl::Delete("svc_b");
  EXPECT_FALSE(ServiceControl::Query("Svc_B"));
  EXPECT_EQ(ErrorOf([] { ServiceControl::Delete("Svc_B"); }),
            "The specified service does not exist as an installed service.");
  EXPECT_EQ(ErrorOf([] { ServiceControl::Start("Svc_B"); }),
            "The specified service does not exist as an installed service.");
}

TEST_F(ServiceControlTest, AKeyWithoutTheEntryMarkerIsNoService) {
  // The settings folder and a key the service wrote for itself are no service entries.
  RegistryHive::Open()->SetValue("\\SYSTEM\\CurrentControlSet\\Services\\KAVRO_VELTRANO_CONF", "x",
                                 RegValue::String("1"));
  // An ImagePath value alone does not make a key a service.
  RegistryHive::Open()->SetValue("\\SYSTEM\\CurrentControlSet\\Services\\Other", "ImagePath",
                                 RegValue::String("/bin/true"));
  EXPECT_TRUE(ServiceControl::List().empty());
  EXPECT_FALSE(ServiceControl::Query("Other"));
  EXPECT_THAT(ErrorOf([] { ServiceControl::Create("a/b", "/bin/true", "", false); }),
              HasSubstr("Invalid service name"));
}

TEST_F(ServiceControlTest, SplitImagePath) {
  // The file has to exist: an unquoted path with blanks is kept whole because it names a file,
  // while "/opt/x/prog --once" is split at the blank.
  test::WriteFile(dir / "my prog", "");
  const std::string spaced = (dir / "my prog").string();
  struct Case {
    std::string image;
    std::vector<std::string> argv;
  } cases[] = {
      {"\"/opt/x y/prog\"", {"/opt/x y/prog"}},
      {"\"/opt/x y/prog\" -a \"b c\"", {"/opt/x y/prog", "-a", "b c"}},
      {"/opt/x/prog --once", {"/opt/x/prog", "--once"}},
      {spaced, {spaced}},  // an unquoted path that names a file keeps its blanks
      {"  /bin/sleep 30 ", {"/bin/sleep", "30"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ServiceControl::SplitImagePath(c.image), c.argv) << c.image;
}

TEST_F(ServiceControlTest, StartLaunchesDetachedWithTheCarriedEnvironment) {
  const auto out = dir / "env.txt";
  const auto script = dir / "svc.sh";
  // The output goes to a temporary name and is moved into place when complete, so the existence
  // check below cannot see half a file. exec replaces the shell by sleep under the same pid, which
  // makes the recorded pid the one the service entry shows and keeps the process alive for the
  // later checks.
  test::WriteFile(
      script,
      "#!/bin/sh\n{ env; echo \"cwd=$(pwd)\"; echo \"sid=$(ps -o sid= -p $$ | tr -d ' ')\"; echo \"pid=$$\";"
      " ls -l /proc/$$/fd/0; } > '" +
          out.string() + ".tmp'; mv '" + out.string() + ".tmp' '" + out.string() + "'\nexec sleep 30\n");
  ::chmod(script.c_str(), 0755);
  // Two variables that must reach the service and one that must not. The fixture's backend
  // variable has to stay behind as well, although it shares the KAVRO_ prefix.
  test::ScopedEnv carried("KAVRO_SOMETHING", "kept"), tz("TZ", "Europe/Madrid"),
      other("UNRELATED_VAR", "dropped");

  ServiceControl::Create("Env", "\"" + script.string() + "\"", "", false);
  ServiceControl::Start("Env");
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(out); }));
  const std::string env = test::ReadFile(out);
  EXPECT_THAT(env, HasSubstr("KAVRO_SOMETHING=kept\n"));
  EXPECT_THAT(env, HasSubstr("KAVRO_REGISTRY=" + hive.path().string() + "\n"));
  EXPECT_THAT(env, HasSubstr("TZ=Europe/Madrid\n"));
  EXPECT_THAT(env, ::testing::Not(HasSubstr("UNRELATED_VAR")));
  EXPECT_THAT(env, ::testing::Not(HasSubstr("KAVRO_SERVICE_BACKEND")));
  EXPECT_THAT(env, HasSubstr("cwd=/\n"));
  EXPECT_THAT(env, HasSubstr("/dev/null"));

  // Not reported yet: the launched process stands in, start pending, and stop is refused.
  const auto s = ServiceControl::Query("Env");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->state, ServiceState::StartPending);
  // The newline ends the match, so a pid that merely begins with these digits does not pass.
  EXPECT_THAT(env, HasSubstr("pid=" + std::to_string(s->pid) + "\n"));
  EXPECT_THAT(
      env, ::testing::Not(HasSubstr("sid=" + std::to_string(::getsid(0)) + "\n")));  // a session of its own
  EXPECT_EQ(ErrorOf([] { ServiceControl::Start("Env"); }), "An instance of the service is already running.");
  EXPECT_EQ(ErrorOf([] { ServiceControl::Stop("Env"); }),
            "The requested control is not valid for this service.");

  // A service whose process is gone reads as stopped, even before anyone reaps it.
  ::kill(s->pid, SIGKILL);
  EXPECT_TRUE(Eventually([] { return ServiceControl::Query("Env")->state == ServiceState::Stopped; }));
  EXPECT_EQ(ErrorOf([] { ServiceControl::Stop("Env"); }), "The service has not been started.");
}

TEST_F(ServiceControlTest, StartFailuresNameTheProgram) {
  // The content is a valid script, so the missing execute bit is what makes the start fail.
  test::WriteFile(dir / "not-executable", "#!/bin/sh\n");
  ::chmod((dir / "not-executable").c_str(), 0644);
  struct Case {
    std::string image, needle;
  } cases[] = {
      {(dir / "missing").string(), "No such file or directory"},
      {(dir / "not-executable").string(), "Permission denied"},
  };
  for (const auto& c : cases) {
    ServiceControl::Create("Bad", c.image, "", false);
    const std::string error = ErrorOf([] { ServiceControl::Start("Bad"); });
    EXPECT_THAT(error, HasSubstr("\"" + c.image + "\"")) << c.image;
    EXPECT_THAT(error, HasSubstr(c.needle)) << c.image;
    EXPECT_EQ(ServiceControl::Query("Bad")->state, ServiceState::Stopped);
    // Both cases use the same name, and Create refuses an existing one.
    ServiceControl::Delete("Bad");
  }
}

TEST_F(ServiceControlTest, ReporterPublishesTheLifecycle) {
  ServiceControl::Create("Me", "/bin/true", "", true);
  const int me = static_cast<int>(::getpid());
  {
    ServiceStatusReporter reporter("Me");
    EXPECT_FALSE(reporter.AnotherInstanceRunning());
    reporter.Report(ServiceState::StartPending, 3000ms);
    // The repeated report moves the checkpoint from 1 to 2, which is how a waiting caller sees
    // progress.
    reporter.Report(ServiceState::StartPending, 3000ms);
    EXPECT_EQ(*ServiceControl::Query("Me"), (ServiceStatus{ServiceState::StartPending, 2, 3000, 0, me}));
    reporter.Report(ServiceState::Running);
    // Running clears checkpoint and wait hint and accepts stop and shutdown; the pending states
    // accept no controls.
    EXPECT_EQ(*ServiceControl::Query("Me"),
              (ServiceStatus{ServiceState::Running, 0, 0, kServiceAcceptStop | kServiceAcceptShutdown, me}));
    reporter.Report(ServiceState::StopPending, 5000ms);
    // Report returns false and leaves the stored status at StopPending with checkpoint 1.
    EXPECT_FALSE(reporter.Report(ServiceState::Running));  // a stopping service does not run again
    EXPECT_EQ(*ServiceControl::Query("Me"), (ServiceStatus{ServiceState::StopPending, 1, 5000, 0, me}));
  }  // the end of the reporter is the end of the service
  EXPECT_EQ(*ServiceControl::Query("Me"), ServiceStatus{});

  // A reporter never creates an entry.
  ServiceStatusReporter stray("NotInstalled");
  EXPECT_FALSE(stray.Report(ServiceState::Running));
  EXPECT_FALSE(RegistryHive::Open()->KeyExists("\\SYSTEM\\CurrentControlSet\\Services\\NotInstalled"));
}

// Delete on a running service marks the entry: it can still be queried, and a new service of that
// name is refused until the reporter reports Stopped, which removes the key.
TEST_F(ServiceControlTest, DeletingARunningServiceCompletesWhenItStops) {
  ServiceControl::Create("Me", "/bin/true", "", true);
  ServiceStatusReporter reporter("Me");
  reporter.Report(ServiceState::Running);
  ServiceControl::Delete("Me");
  EXPECT_EQ(ServiceControl::Query("Me")->state, ServiceState::Running);
  EXPECT_EQ(ErrorOf([] { ServiceControl::Create("Me", "/bin/true", "", true); }),
            "The specified service has been marked for deletion.");
  reporter.Report(ServiceState::Stopped);
  EXPECT_FALSE(ServiceControl::Query("Me"));
  EXPECT_FALSE(RegistryHive::Open()->KeyExists("\\SYSTEM\\CurrentControlSet\\Services\\Me"));
}

// A clock whose sleeps let the "service" move on.
class SteppingClock final : public Clock {
 public:
  explicit SteppingClock(std::function<void(int)> step) : step_(std::move(step)) {}
  SystemTime Now() override { return now_; }
  // No real waiting: the time jumps by d, the total is kept, and step_ is called with the number
  // of sleeps so far, counted from 1. The callback comes last, so what it publishes is in place
  // when the waiter wakes and looks again.
  void Sleep(Millis d) override {
    slept += d;
    now_ += d;
    step_(++sleeps);
  }
  Millis slept{0};
  int sleeps = 0;

 private:
  SystemTime now_{};
  std::function<void(int)> step_;
};

TEST_F(ServiceControlTest, WaitFollowsTheCheckpointAndGivesUpWhenItStalls) {
  ServiceControl::Create("Me", "/bin/true", "", true);
  auto reporter = std::make_unique<ServiceStatusReporter>("Me");
  reporter->Report(ServiceState::StartPending, 2000ms);

  // Advancing every second for a minute, then running: waited for without limit.
  SteppingClock advancing([&](int n) {
    // 600 sleeps add up to the 60000 ms checked below, so a sleep is 100 ms and every tenth one
    // marks a second. That moves the checkpoint well within the 2000 ms hint, and the whole wait
    // may last thirty times the hint.
    if (n % 10 == 0) reporter->Report(n < 600 ? ServiceState::StartPending : ServiceState::Running, 2000ms);
  });
  EXPECT_EQ(ServiceControl::WaitForState("Me", ServiceState::Running, advancing).state,
            ServiceState::Running);
  EXPECT_EQ(advancing.slept, 60000ms);

  // A checkpoint that does not move within the wait hint: the manager's error.
  reporter = std::make_unique<ServiceStatusReporter>("Me");
  // The assignment above builds the new reporter first and then destroys the old one, which resets
  // the entry to stopped; the pending report has to come after that.
  reporter->Report(ServiceState::StartPending, 2000ms);
  SteppingClock stalled([](int) {});
  EXPECT_EQ(ErrorOf([&] { ServiceControl::WaitForState("Me", ServiceState::Running, stalled); }),
            "Service did not react within timeframe given");
  EXPECT_EQ(stalled.slept, 2000ms);

  // No wait hint: 5 s. Already there: no wait at all.
  reporter->Report(ServiceState::Running);
  SteppingClock none([](int) {});
  EXPECT_EQ(ErrorOf([&] { ServiceControl::WaitForState("Me", ServiceState::Stopped, none); }),
            "Service did not react within timeframe given");
  EXPECT_EQ(none.slept, 5000ms);
  SteppingClock there([](int) {});
  ServiceControl::WaitForState("Me", ServiceState::Running, there);
  EXPECT_EQ(there.sleeps, 0);
  EXPECT_EQ(ErrorOf([&] { ServiceControl::WaitForState("Nope", ServiceState::Running, there); }),
            "Service not found");
}

TEST_F(ServiceControlTest, SystemdUnitQuotesTheCommandAndCarriesTheEnvironment) {
  // The command is passed as separate arguments and each is quoted on its own, so the blank in the
  // program's path does not split it. In a unit file % starts a specifier and $ a variable, so
  // both are doubled to stand for themselves: 100% becomes 100%%.
  const std::string unit = ServiceControl::SystemdUnitText(
      "KAVRO_VELTRANO_Service", "CORVANE-KAVRO - Veltrano", {"/opt/my dir/KAVRO_VELTRANO", "100%", "$HOME"},
      {{"KAVRO_REGISTRY", "/var/lib/kavro/registry.db"}, {"LANG", "ca_ES.UTF-8"}});
  EXPECT_THAT(unit, HasSubstr("\nDescription=CORVANE-KAVRO - Veltrano\n"));
  EXPECT_THAT(unit, HasSubstr("\nExecStart=\"/opt/my dir/KAVRO_VELTRANO\" \"100%%\" \"$$HOME\"\n"));
  EXPECT_THAT(unit, HasSubstr("\nEnvironment=\"KAVRO_REGISTRY=/var/lib/kavro/registry.db\"\n"));
  EXPECT_THAT(unit, HasSubstr("\nEnvironment=\"LANG=ca_ES.UTF-8\"\n"));
  EXPECT_THAT(unit, HasSubstr("\nRestart=on-failure\n"));
  EXPECT_THAT(unit, HasSubstr("\nUser=root\n"));
  EXPECT_THAT(unit, HasSubstr("\nWantedBy=multi-user.target\n"));
}

}  // namespace
}  // namespace kavro

namespace kavro {
namespace {

// A unit file is readable by every user: the scrambler key stays out, the hive path goes in.
TEST(SystemdUnitEnvironment, LeavesSecretsOutAndNamesTheHive) {
  test::ScopedEnv key("KAVRO_SCRAMBLER_KEY", std::string("Q7mK2xVb9TzR4nLc"));
  // nullopt removes the variable for this test, so the values checked below are the defaults and
  // not settings of the machine that runs it.
  test::ScopedEnv hive("KAVRO_REGISTRY", std::nullopt);
  test::ScopedEnv cp("KAVRO_ANSI_CODEPAGE", std::nullopt);
  const auto env = ServiceControl::UnitEnvironment();
  // The key is set in the environment on purpose: a count of 0 shows that it was held back, not
  // that it was absent to begin with.
  EXPECT_EQ(env.count("KAVRO_SCRAMBLER_KEY"), 0u);
  EXPECT_EQ(env.at("KAVRO_REGISTRY"), "/var/lib/kavro/registry.db");
  EXPECT_EQ(env.at("KAVRO_ANSI_CODEPAGE"), "CP1252");
}

}  // namespace
}  // namespace kavro
