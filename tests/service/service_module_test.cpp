// The service host: TAppService's creation, the execution, the once mode, the stop control.
#include <gmock/gmock.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <thread>

#include "platform/error.h"
#include "platform/service_control.h"
#include "service/service_program.h"
#include "service_fixture.h"

namespace kavro {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Runs the service module inside the test process on the fixture's hive, folder and fake clock,
// then checks the log it wrote. The tests work at three levels: creating TAppService directly,
// calling ServiceExecute, and running the whole host with published status and signals. Hooks, set
// before execution, put code inside the tasks or their preparation, so a test can leave marker
// lines, fail or ask for a stop in the middle of a run. The order of events is then read from the
// order of log lines.
class ServiceModuleTest : public test::ServiceFixture {
 protected:
  size_t IndexOf(const std::vector<std::string>& lines, const std::string& line) {
    return static_cast<size_t>(std::find(lines.begin(), lines.end(), line) - lines.begin());
  }
};

TEST_F(ServiceModuleTest, ImagePathGivesTheServiceFolderAndIsStoredQuoted) {
  const std::string folder = (dir.path() / "Program Files" / "x").string();
  // A quoted path stays as it is, a bare one gains quotes, and an argument behind the closing
  // quote is kept. The folder name contains a space, so the quotes decide where the path ends.
  struct Case {
    std::string stored, expected_stored;
  } cases[] = {
      {"\"" + folder + "/KAVRO_VELTRANO\"", "\"" + folder + "/KAVRO_VELTRANO\""},
      {folder + "/KAVRO_VELTRANO", "\"" + folder + "/KAVRO_VELTRANO\""},
      {"\"" + folder + "/KAVRO_VELTRANO\" --arg", "\"" + folder + "/KAVRO_VELTRANO\" --arg"},
  };
  for (const auto& c : cases) {
    // Must be stored before TAppService is created, because its construction reads the value,
    // writes it back quoted and starts the log.
    ServiceKey()->WriteString("ImagePath", c.stored);
    TAppService app(&module, module.io(), program, clock);
    EXPECT_EQ(app.pathServei, folder + "/") << c.stored;
    EXPECT_EQ(ServiceKey()->ReadString("ImagePath"), c.expected_stored);
    EXPECT_EQ(ServiceKey()->ReadString("Description"), "Veltrano - V.2.0.2");
    // The logs folder did not exist, nor its parents: made before the start line.
    EXPECT_EQ(test::ReadFile(folder + "/logs/log_20250916.log")
                  .rfind("09/16/25 10:03:00 - KAVRO_VELTRANO: Start", 0),
              0u);
    // Takes the logs away with their parents, so the next case again begins without any of these
    // folders.
    std::filesystem::remove_all(dir.path() / "Program Files");
  }
}

TEST_F(ServiceModuleTest, WithoutImagePathTheProgramStandsInAndNothingIsInstalled) {
  TAppService app(&module, module.io(), program, clock);
  // With no stored path the folder comes from the program argument. That path is not written back,
  // so running the program this way does not register a service.
  EXPECT_EQ(app.pathServei, dir.path().string() + "/");
  EXPECT_FALSE(ServiceKey()->ValueExists("ImagePath"));
  EXPECT_FALSE(ServiceControl::Exists(AppIdentity().ServiceName));
}

TEST_F(ServiceModuleTest, AfterInstallWritesThePreInstallDescription) {
  // This is the text between installation and first start; creating TAppService replaces it with
  // name and version.
  module.ServiceAfterInstall();
  EXPECT_EQ(ServiceKey()->ReadString("Description"), "KAVRO_VELTRANO - PRE-INSTAL");
}

TEST_F(ServiceModuleTest, AFailedCreationLeavesTheExecutionAndLogsNothing) {
  // A plain file stands where the service folder should be, so "file/logs" cannot be created,
  // whatever rights the test runs with.
  test::WriteFile(dir / "file", "");
  ServiceKey()->WriteString("ImagePath", "\"" + (dir / "file" / "KAVRO_VELTRANO").string() + "\"");
  ServiceExecuteOptions once;
  once.once = true;
  try {
    module.ServiceExecute(once);
    FAIL() << "no failure";
  } catch (const Error& e) {
    // The exception must reach the caller and name the folder that could not be made.
    EXPECT_THAT(std::string(e.what()), HasSubstr(dir.path().string() + "/file/logs"));
  }
  // The log does not fall back to the folder of the program when the service folder is unusable.
  EXPECT_FALSE(std::filesystem::exists(dir / "logs"));
}

TEST_F(ServiceModuleTest, OnceRunsBothTasksInOrderAndStops) {
  // The clock stands at 10:03, minute 603 of the day. For users 2 + 30 * 20 = 602 has passed, so
  // the next run is 632, or 10:32. For punch 5 + 10 * 60 = 605 gives 10:05.
  Schedule("refresh-users", 2, 30, "Users");
  Schedule("refresh-punch", 5, 10, "Punch");
  ServiceHooks hooks;
  hooks.refresh_users = [] { TAppService::GuardarLog("users task"); };
  hooks.refresh_punch = [] { TAppService::GuardarLog("punch task"); };
  module.SetHooks(hooks);
  ServiceExecuteOptions once;
  once.once = true;
  module.ServiceExecute(once);
  // The exact list fixes where the hooks run: after the opening frame, after the keep-alive line
  // for punch, and before the next time is announced.
  EXPECT_THAT(LogLines(), ElementsAre("KAVRO_VELTRANO: Start - V.2.0.2", "",                      //
                                      "************** Users ****************", "users task",      //
                                      "Next \"refresh-users\" day 16 at 10:32",                   //
                                      "************ END. \"Users\" *************", "",            //
                                      "************** Punch ****************",                    //
                                      "Keep Alive: vendor service not configured", "punch task",  //
                                      "Next \"refresh-punch\" day 16 at 10:05",                   //
                                      "************ END. \"Punch\" *************", "",            //
                                      "Service Stopped", "KAVRO_VELTRANO: End", ""));
  EXPECT_EQ(module.app(), nullptr);  // TAppService and its timers are gone
}

TEST_F(ServiceModuleTest, AFailureWhilePreparingIsLoggedAndNoTaskRuns) {
  // Both tasks are scheduled, so the missing frames below come from the failure and not from empty
  // settings.
  Schedule("refresh-users", 2, 30, "Users");
  Schedule("refresh-punch", 5, 10, "Punch");
  ServiceHooks hooks;
  hooks.prepare_authenticator = [] { throw Error("OAuth2 client id missing"); };
  module.SetHooks(hooks);
  ServiceExecuteOptions once;
  once.once = true;
  // Unlike a failed creation, this error does not leave ServiceExecute. It is logged, and the
  // normal closing lines still follow.
  module.ServiceExecute(once);
  EXPECT_THAT(LogLines(), ElementsAre("KAVRO_VELTRANO: Start - V.2.0.2", "",
                                      "KAVRO_VELTRANO: ERROR on \"ServiceExecute: \"OAuth2 client id missing",
                                      "", "Service Stopped", "KAVRO_VELTRANO: End", ""));
}

TEST_F(ServiceModuleTest, AStopDuringARunIsHandledAfterIt) {
  Schedule("refresh-users", 2, 30, "Users");
  Schedule("refresh-punch", 5, 10, "Punch");
  ServiceHooks hooks;
  // The request arrives while the task is on the stack; it may only be noted there, and the hook
  // goes on to write its line.
  hooks.refresh_users = [this] {
    module.RequestStop();  // as the control thread does when SIGTERM arrives
    TAppService::GuardarLog("still sending");
  };
  module.SetHooks(hooks);
  ServiceExecuteOptions options;
  // Zero delays make the first ticks due at once, so the test need not wait for the schedule.
  options.users_first_tick = options.punch_first_tick = 0s;
  module.ServiceExecute(options);  // the real loop; returns when stopped
  const auto lines = LogLines();
  EXPECT_LT(IndexOf(lines, "still sending"), IndexOf(lines, "************ END. \"Users\" *************"));
  EXPECT_LT(IndexOf(lines, "************ END. \"Users\" *************"), IndexOf(lines, "Service Stopped"));
  // Nothing may be logged between these two lines once the stop is being handled.
  EXPECT_EQ(IndexOf(lines, "Service Stopped") + 1, IndexOf(lines, "KAVRO_VELTRANO: End"));
  EXPECT_EQ(lines.back(), "");
  EXPECT_THAT(clock.sleeps(), ElementsAre(500ms));  // the pause before the loop
}

// The host as the service manager runs it: status published, SIGTERM as the stop control.
TEST_F(ServiceModuleTest, HostReportsTheLifecycleAndStopsAfterTheRun) {
  Schedule("refresh-users", 2, 30, "Users");
  Schedule("refresh-punch", 5, 10, "Punch");
  // The service has to be registered first, so that the hook has a status to query while the host
  // runs.
  ServiceControl::Create(AppIdentity().ServiceName, "\"" + program + "\"", AppIdentity().ServiceDisplayName,
                         true);
  // RunServiceHost takes no tick options, so the delay is set through the environment before the
  // call.
  test::ScopedEnv fast("KAVRO_FIRST_TICK_SECONDS", "0");
  const std::string name = AppIdentity().ServiceName;
  std::vector<ServiceState> seen;
  ServiceHooks hooks;
  hooks.refresh_users = [&] {
    seen.push_back(ServiceControl::Query(name)->state);
    ::kill(::getpid(), SIGTERM);
    // The control thread says "stop pending" while the run goes on, and keeps the checkpoint moving.
    const auto end = std::chrono::steady_clock::now() + 10s;
    // Waits in real time, as the fake clock does not advance by itself. The limit turns a missing
    // status change into a failed comparison of seen instead of a hang.
    while (ServiceControl::Query(name)->state != ServiceState::StopPending &&
           std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(5ms);
    seen.push_back(ServiceControl::Query(name)->state);
    TAppService::GuardarLog("run finished");
  };
  module.SetHooks(hooks);
  EXPECT_EQ(RunServiceHost(module, false), 0);
  EXPECT_THAT(seen, ElementsAre(ServiceState::Running, ServiceState::StopPending));
  // Once the host has returned, the published status equals a default one, with nothing left of
  // the pending stop.
  EXPECT_EQ(*ServiceControl::Query(name), ServiceStatus{});
  const auto lines = LogLines();
  EXPECT_LT(IndexOf(lines, "run finished"), IndexOf(lines, "Service Stopped"));
  // IndexOf gives lines.size() for a missing line, so this checks that the line is there at all.
  EXPECT_LT(IndexOf(lines, "Service Stopped"), lines.size());
}

}  // namespace
}  // namespace kavro
