// The service panel: the state texts, and create, start and stop end to end with the real
// kavro-sc and service program, the settings locked while the service runs.
#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <chrono>
#include <filesystem>

#include "generics/service_manager.h"
#include "platform/service_control.h"
#include "settings_fixture.h"

namespace kavro::test {
namespace {

constexpr const char* kService = "KAVRO_VELTRANO_Service";

class ServicePanelTest : public SettingsTest {
 protected:
  ~ServicePanelTest() override {
    // Never leave a service running behind a failed test.
    try {
      if (auto s = ServiceControl::Query(kService);
          s && s->state != ServiceState::Stopped && s->pid != ::getpid()) {
        ServiceControl::Stop(kService);
        ServiceControl::WaitForState(kService, ServiceState::Stopped);
      }
    } catch (...) {
    }
  }

  // Processes events until `done` holds; the waits are those of the real service and tool.
  static bool WaitUntil(const std::function<bool()>& done,
                        std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      QTest::qWait(20);
    }
    return true;
  }

  QString Status() { return W<QLineEdit>("E_Service_Status")->text(); }
  QString Sentence() { return W<QLineEdit>("E_Service")->text(); }
  QString Caption() { return W<QPushButton>("Btn_Service")->text(); }
  bool ItemsEnabled(bool enabled) {
    for (auto* item : window->FAppConfig()->lbiSettings())
      if (item->isEnabled() != enabled) return false;
    return !window->FAppConfig()->lbiSettings().empty();
  }
  // Clicks the button and waits for the action's end and the refresh that follows it.
  void ClickAndWait() {
    settings::TFAppConfig* frame = window->FAppConfig();
    QTest::mouseClick(W<QPushButton>("Btn_Service"), Qt::LeftButton);
    EXPECT_TRUE(frame->ServiceActionRunning());
    EXPECT_FALSE(W<QPushButton>("Btn_Service")->isEnabled());
    EXPECT_TRUE(W<QWidget>("AIndicator_ActualitzarServei")->isVisible());
    ASSERT_TRUE(WaitUntil([&] { return !frame->ServiceActionRunning(); }));
    ASSERT_TRUE(WaitUntil([&] { return W<QPushButton>("Btn_Service")->isEnabled(); }));
    QApplication::processEvents();
    EXPECT_FALSE(W<QWidget>("AIndicator_ActualitzarServei")->isVisible());
  }

  ScopedEnv backend{"KAVRO_SERVICE_BACKEND", "direct"};
};

TEST_F(ServicePanelTest, StateTexts) {
  ServiceControl::Create(kService, "/nonexistent/KAVRO_VELTRANO", "CORVANE-KAVRO - Veltrano", true);
  struct Row {
    ServiceState state;
    const char* status;
    const char* sentence;
    const char* caption;
  };
  const Row rows[] = {
      {ServiceState::StartPending, "Start Pending", "VELTRANO service is pending to start.", "Start"},
      {ServiceState::Running, "Running", "VELTRANO service has been started.", "Stop"},
      {ServiceState::PausePending, "Pause Pending", "VELTRANO service is pending to pause.", "Start"},
      {ServiceState::Paused, "Paused", "VELTRANO service is paused.", "Start"},
      {ServiceState::ContinuePending, "Continue Pending", "VELTRANO service is still pending.", "Start"},
      {ServiceState::StopPending, "Stop Pending", "VELTRANO service is pending to stop.", "Start"},
      {ServiceState::Stopped, "Stopped", "VELTRANO service has been stopped.", "Start"},
  };
  auto reporter = std::make_unique<ServiceStatusReporter>(kService);  // this process plays the service
  Open();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.status);
    reporter->Report(r.state);
    window->FAppConfig()->Btn_ServiceClick(nullptr);
    EXPECT_EQ(Status(), r.status);
    EXPECT_EQ(Sentence(), r.sentence);
    EXPECT_EQ(Caption(), r.caption);
    EXPECT_TRUE(ItemsEnabled(r.state != ServiceState::Running));
  }
  // A click in a pending state starts nothing.
  reporter = std::make_unique<ServiceStatusReporter>(kService);  // a reporter never restarts after Stopped
  reporter->Report(ServiceState::StartPending);
  window->FAppConfig()->Btn_ServiceClick(W<QPushButton>("Btn_Service"));
  EXPECT_FALSE(window->FAppConfig()->ServiceActionRunning());
  EXPECT_TRUE(messages.isEmpty()) << messages.join("|").toStdString();
}

TEST_F(ServicePanelTest, CreateStartAndStopEndToEnd) {
  fs::create_symlink(Program("KAVRO_VELTRANO"), work / "KAVRO_VELTRANO");
  Open();
  EXPECT_EQ(Status(), "Not Exist");
  EXPECT_EQ(Sentence(), "VELTRANO service not created.");
  EXPECT_EQ(Caption(), "Create");
  EXPECT_TRUE(ItemsEnabled(true));

  ClickAndWait();
  const auto entry = ServiceControl::Get(kService);
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->image_path, "\"" + (work / "KAVRO_VELTRANO").string() + "\"");
  EXPECT_EQ(entry->display_name, "CORVANE-KAVRO - Veltrano");
  EXPECT_TRUE(entry->auto_start);
  EXPECT_EQ(Status(), "Stopped");
  EXPECT_EQ(Caption(), "Start");

  ClickAndWait();
  EXPECT_EQ(Status(), "Running");
  EXPECT_EQ(Sentence(), "VELTRANO service has been started.");
  EXPECT_EQ(Caption(), "Stop");
  EXPECT_TRUE(ItemsEnabled(false));

  // A window opened while the service runs starts with its settings locked.
  Open();
  EXPECT_EQ(Status(), "Running");
  EXPECT_TRUE(ItemsEnabled(false));

  ClickAndWait();
  EXPECT_EQ(Status(), "Stopped");
  EXPECT_EQ(Caption(), "Start");
  EXPECT_TRUE(ItemsEnabled(true));
  EXPECT_EQ(ServiceControl::Query(kService)->state, ServiceState::Stopped);
  EXPECT_TRUE(messages.isEmpty()) << messages.join("|").toStdString();
}

TEST_F(ServicePanelTest, FailedActionsEndWithoutAMessage) {
  // A tool run that installs nothing: the refresh shows "Not Exist" again.
  struct NoTool : TServiceApplication {
    std::string program;
    std::vector<std::string> args;
    void RunToolAndWait(const std::string& p, const std::vector<std::string>& a) override {
      program = p;
      args = a;
    }
  } tool;
  Open();
  window->FAppConfig()->SetServiceApplication(&tool);
  ClickAndWait();
  EXPECT_EQ(tool.program, "kavro-sc");
  ASSERT_FALSE(tool.args.empty());
  EXPECT_EQ(tool.args[0], "create");
  EXPECT_EQ(Status(), "Not Exist");
  EXPECT_EQ(Caption(), "Create");

  // Starting a program that is not there fails in the background: still stopped.
  ServiceControl::Create(kService, "\"" + (work / "KAVRO_VELTRANO").string() + "\"",
                         "CORVANE-KAVRO - Veltrano", true);
  window->FAppConfig()->Btn_ServiceClick(nullptr);
  EXPECT_EQ(Caption(), "Start");
  ClickAndWait();
  EXPECT_EQ(Status(), "Stopped");
  EXPECT_EQ(Caption(), "Start");
  EXPECT_TRUE(messages.isEmpty()) << messages.join("|").toStdString();
}

}  // namespace
}  // namespace kavro::test
