// The service-manager wrapper over service control: lookup, states, the stop refusal and the
// error texts of installing.
#include "generics/service_manager.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/error.h"
#include "platform/service_control.h"
#include "test_support.h"

namespace kavro {
namespace {

using test::ScopedEnv;
using test::MessageOf;
using test::TempHive;

// Gives each test a fresh hive, so the services it creates are the ones it counts, and picks the
// direct backend through the environment before the test body runs.
class ServiceManagerTest : public ::testing::Test {
 protected:
  TempHive hive;
  ScopedEnv backend{"KAVRO_SERVICE_BACKEND", "direct"};
};

TEST_F(ServiceManagerTest, ListsServicesAndFindsThemWithoutRegardToCase) {
  ServiceControl::Create("KAVRO_VELTRANO_Service", "/opt/x/KAVRO_VELTRANO", "CORVANE-KAVRO - Veltrano", true);
  ServiceControl::Create("other", "/bin/true", "Other", false);
  TServiceManager sm;
  // The list is filled by SetActive(true) and emptied by SetActive(false); until then the manager
  // knows no service, even one already created.
  EXPECT_EQ(sm.ServiceCount(), 0u);
  sm.SetActive(true);
  EXPECT_TRUE(sm.Active());
  EXPECT_EQ(sm.ServiceCount(), 2u);
  TServiceInfo& s = sm.GetServiceByName("kavro_veltrano_service");
  EXPECT_EQ(s.ServiceName(), "KAVRO_VELTRANO_Service");
  EXPECT_EQ(s.DisplayName(), "CORVANE-KAVRO - Veltrano");
  EXPECT_EQ(s.State(), TServiceState::ssStopped);
  EXPECT_TRUE(s.Accepts().empty());
  // The lookup returns a reference, so an unknown name has to throw.
  EXPECT_EQ(MessageOf([&] { sm.GetServiceByName("missing"); }), "Service not found");
  sm.SetActive(false);
  EXPECT_EQ(sm.ServiceCount(), 0u);
}

TEST_F(ServiceManagerTest, StatesAndAcceptedControlsFollowTheReportedStatus) {
  ServiceControl::Create("svc", "/bin/true", "Svc", false);
  ServiceStatusReporter reporter("svc");  // this process plays the service
  reporter.Report(ServiceState::StartPending, Millis(3000));
  {
    TServiceManager sm;
    sm.SetActive(true);
    TServiceInfo& s = sm.GetServiceByName("svc");
    EXPECT_EQ(s.State(), TServiceState::ssStartPending);
    // While starting it takes no stop control.
    EXPECT_EQ(MessageOf([&] { s.ServiceStop(true); }), "Service cannot be Stopped");
  }
  reporter.Report(ServiceState::Running);
  // A new manager is made after the second report, so its list is filled from the running state
  // and not from the starting one.
  TServiceManager sm;
  sm.SetActive(true);
  TServiceInfo& s = sm.GetServiceByName("svc");
  EXPECT_EQ(s.State(), TServiceState::ssRunning);
  EXPECT_EQ(s.Accepts(), (TServiceAccepts{TServiceAccept::saStop, TServiceAccept::saShutdown}));
  EXPECT_EQ(MessageOf([&] { s.ServiceStart(true); }), "An instance of the service is already running.");
}

TEST_F(ServiceManagerTest, StartOfAServiceRemovedMeanwhileIsNotFound) {
  ServiceControl::Create("svc", "/bin/true", "Svc", false);
  TServiceManager sm;
  sm.SetActive(true);
  TServiceInfo& s = sm.GetServiceByName("svc");
  // The manager still lists the service, so s stays usable; the start has to look the service up
  // again to notice that it is gone.
  ServiceControl::Delete("svc");
  EXPECT_EQ(MessageOf([&] { s.ServiceStart(true); }), "Service not found");
}

TEST_F(ServiceManagerTest, CreateRunsTheToolWithTheQuotedProgramPath) {
  // Takes the place of the real application object and records the command, so that CreateService
  // can be checked without starting a process.
  struct Recorder : TServiceApplication {
    std::string program;
    std::vector<std::string> args;
    bool fail = false;
    void RunToolAndWait(const std::string& p, const std::vector<std::string>& a) override {
      // Throwing before the assignments keeps program and args from the earlier call, which the
      // run of the real tool below still needs.
      if (fail) throw Error("cannot run kavro-sc: not found");
      program = p;
      args = a;
    }
  } tool;
  TServiceManager sm;
  sm.CreateService(tool, "KAVRO_VELTRANO_Service", "CORVANE-KAVRO - Veltrano", "/opt/my dir/KAVRO_VELTRANO");
  EXPECT_EQ(tool.program, "kavro-sc");
  // Each option is one argument, so the spaces in DisplayName need no quotes. The path carries its
  // own because the stored text is split into words later, and "/opt/my dir/KAVRO_VELTRANO" would
  // otherwise break at the space.
  EXPECT_EQ(tool.args, (std::vector<std::string>{"create", "KAVRO_VELTRANO_Service",
                                                 "binPath=\"/opt/my dir/KAVRO_VELTRANO\"", "start=auto",
                                                 "DisplayName=CORVANE-KAVRO - Veltrano"}));
  tool.fail = true;
  EXPECT_EQ(MessageOf([&] { sm.CreateService(tool, "a", "b", "/c"); }),
            "ERROR Creating Service !\r\ncannot run kavro-sc: not found");

  // The real tool takes these arguments and stores the path quoted, so it splits as one program.
  const auto r = test::RunProcess([&] {
    std::vector<std::string> argv{test::Program("kavro-sc")};
    argv.insert(argv.end(), tool.args.begin(), tool.args.end());
    return argv;
  }());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const auto entry = ServiceControl::Get("KAVRO_VELTRANO_Service");
  // Stops the test if there is no entry, as the lines below dereference it.
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->image_path, "\"/opt/my dir/KAVRO_VELTRANO\"");
  EXPECT_EQ(entry->display_name, "CORVANE-KAVRO - Veltrano");
  EXPECT_TRUE(entry->auto_start);
  EXPECT_EQ(ServiceControl::SplitImagePath(entry->image_path),
            std::vector<std::string>{"/opt/my dir/KAVRO_VELTRANO"});
}

}  // namespace
}  // namespace kavro
