// The task scheduler: the grid, the tick and its failures, driven by a fake clock.
#include <gmock/gmock.h>

#include <ctime>

#include "platform/error.h"
#include "service_fixture.h"

namespace kavro {
namespace {

using test::LocalTime;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Drives the periodic timers of TAppService by hand with a fake clock and compares run times,
// stored settings and log lines. A test stores a schedule, registers a task, moves the clock and
// fires a tick. A tick that finds the stored next-run time reached works out the following grid
// time, stores it, reports to the vendor hooks if the timer asks for that, and then runs the task.
// Registration has to come before the first tick, as it creates the timer. Later fixtures add
// recording hooks and a time zone with daylight saving time.
LocalDateTime Wall(int y, int mo, int d, int h, int mi) {
  return LocalDateTime{y, mo, d, h, mi, 0, 0, 0};
}

// Grid times are minutes of the day of the form start + k * repetition, and the result is the
// first one strictly later than the current minute. With start 5 and repetition 7 at 23:50, minute
// 1430, (1430 - 5) / 7 rounds down to 203, so the next is 5 + 204 * 7 = 1433, which is 23:53. A
// result of 1440 or more carries into the next day, as 1442 becomes 00:02.
TEST(NextRun, GridTable) {
  struct Case {
    LocalDateTime now;
    // Both in minutes; start counts from midnight, so 480 is 08:00.
    int start, repetition;
    LocalDateTime next;
  } cases[] = {
      {Wall(2025, 9, 16, 10, 3), 5, 10, Wall(2025, 9, 16, 10, 5)},
      {Wall(2025, 9, 16, 10, 15), 5, 10, Wall(2025, 9, 16, 10, 25)},  // exactly on the grid: the next one
      {LocalDateTime{2025, 9, 16, 10, 4, 59, 999, 0}, 5, 10, Wall(2025, 9, 16, 10, 5)},  // seconds ignored
      {Wall(2025, 9, 16, 5, 10), 480, 60, Wall(2025, 9, 16, 6, 0)},  // grid minutes before the start count
      {Wall(2025, 9, 16, 23, 50), 5, 7, Wall(2025, 9, 16, 23, 53)},
      {Wall(2025, 9, 16, 23, 53), 5, 7, Wall(2025, 9, 17, 0, 0)},  // 1440: the next day's midnight
      {Wall(2025, 9, 17, 0, 0), 5, 7, Wall(2025, 9, 17, 0, 5)},    // a new day restarts the grid
      {Wall(2025, 9, 16, 23, 55), 5, 10, Wall(2025, 9, 17, 0, 5)},
      {Wall(2025, 12, 31, 23, 59), 2, 30, Wall(2026, 1, 1, 0, 2)},
      {Wall(2024, 2, 28, 23, 58), 0, 1440, Wall(2024, 2, 29, 0, 0)},
      {Wall(2025, 9, 16, 0, 0), 0, 1, Wall(2025, 9, 16, 0, 1)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(TAppService::NextRunAfter(c.now, c.start, c.repetition), c.next)
        << c.now.hour << ":" << c.now.minute << " start " << c.start << " every " << c.repetition;
}

class SchedulerTest : public test::ServiceFixture {
 protected:
  // The fake clock reads 10:03:00 here. Construction writes two log lines, the start line and an
  // empty one, which head the full-log comparisons below.
  void SetUp() override { app = std::make_unique<TAppService>(&module, module.io(), program, clock); }

  // Registers the task and lets its timer tick (each tick 60 s after the end of the previous one)
  // until `until`; returns the moments at which the task ran.
  std::vector<SystemTime> Simulate(const std::string& task, SystemTime until, bool keep_alive = false) {
    std::vector<SystemTime> runs;
    // The 45 is the delay to the first tick in seconds; afterwards the timer sets its own
    // interval.
    app->TimerPeriodically_Afegir(
        task, [&] { runs.push_back(clock.Now()); }, 45, keep_alive);
    TTimerAppService& timer = *app->FindTimer(task);
    for (;;) {
      clock.Advance(Millis(timer.Interval));
      if (clock.Now() > until) break;
      app->TimerPeriodically_OnTimer(timer);
      EXPECT_TRUE(timer.Enabled());
      EXPECT_EQ(timer.Interval, 60000);
    }
    return runs;
  }

  // One tick now.
  void Tick(const std::string& task) { app->TimerPeriodically_OnTimer(*app->FindTimer(task)); }

  double StoredNext(const std::string& task) {
    return Conf()->ReadOleDateTime(task + "-timer-periodically-next");
  }

  std::unique_ptr<TAppService> app;
};

// Registration stores 10:03:00 as the next run, so the first tick at 10:03:45 is due at once and
// stores 10:05. The tick at 10:04:45 finds that still ahead and passes; the one at 10:05:45 runs.
// Ticks come once a minute at second 45, which is why each later run is 45 seconds behind its grid
// time.
TEST_F(SchedulerTest, StartedAt1003RunsAtOnceThenOnTheGrid) {
  Schedule("refresh-punch", 5, 10, "Punch");
  const auto runs = Simulate("refresh-punch", LocalTime(2025, 9, 16, 10, 30, 0));
  EXPECT_THAT(runs, ElementsAre(LocalTime(2025, 9, 16, 10, 3, 45), LocalTime(2025, 9, 16, 10, 5, 45),
                                LocalTime(2025, 9, 16, 10, 15, 45), LocalTime(2025, 9, 16, 10, 25, 45)));
  EXPECT_EQ(StoredNext("refresh-punch"), ToOleDate(Wall(2025, 9, 16, 10, 35)));
}

TEST_F(SchedulerTest, TheNextRunIsStoredBeforeTheTaskRuns) {
  Schedule("refresh-users", 2, 30, "Users");
  double seen = 0;
  // The task itself reads the setting, so seen holds what was stored while it ran. From 10:03:10,
  // start 2 and repetition 30 give minute 2 + 21 * 30 = 632, or 10:32.
  app->TimerPeriodically_Afegir(
      "refresh-users", [&] { seen = StoredNext("refresh-users"); }, 10, false);
  EXPECT_EQ(app->FindTimer("refresh-users")->Interval, 10000);
  EXPECT_EQ(StoredNext("refresh-users"), ToOleDate(clock.Now()));  // registration: "now"
  clock.Advance(10s);
  Tick("refresh-users");
  EXPECT_EQ(seen, ToOleDate(Wall(2025, 9, 16, 10, 32)));
}

TEST_F(SchedulerTest, ARunIsFramedByItsLogLines) {
  Schedule("refresh-users", 2, 30, "Employees");
  app->TimerPeriodically_Afegir(
      "refresh-users", [] { TAppService::GuardarLog("working"); }, 10, false);
  clock.Advance(10s);
  Tick("refresh-users");
  // A next run time still to come: the tick writes nothing and changes nothing.
  clock.Advance(60s);
  Tick("refresh-users");
  EXPECT_THAT(LogLines(),
              ElementsAre("KAVRO_VELTRANO: Start - V.2.0.2", "", "************** Employees ****************",
                          "working", "Next \"refresh-users\" day 16 at 10:32",
                          "************ END. \"Employees\" *************", ""));
  EXPECT_EQ(StoredNext("refresh-users"), ToOleDate(Wall(2025, 9, 16, 10, 32)));
}

TEST_F(SchedulerTest, MissingScheduleIsNotReadyEveryMinuteUntilItExists) {
  int runs = 0;
  app->TimerPeriodically_Afegir(
      "refresh-punch", [&] { ++runs; }, 45, true);
  Conf()->WriteString("refresh-punch-timer-periodically-descripcio", "Punch");
  Conf()->WriteInteger("refresh-punch-timer-periodically-start-time", 5);  // repetitions still missing
  clock.Advance(45s);
  Tick("refresh-punch");
  clock.Advance(60s);
  Tick("refresh-punch");
  const std::string error =
      "KAVRO_VELTRANO_Service: \"Punch\" ERROR: KAVRO_VELTRANO_Service: \"Punch\" NOT ready (Failed to get "
      "data for "
      "'refresh-punch-timer-periodically-repetitions').";
  const std::string hint = "  --> Execute \"KAVRO_VELTRANO_Settings\" to finish installation";
  EXPECT_THAT(LogLines(),
              ElementsAre("KAVRO_VELTRANO: Start - V.2.0.2", "", error, hint, "", error, hint, ""));
  EXPECT_EQ(runs, 0);
  EXPECT_TRUE(app->FindTimer("refresh-punch")->Enabled());

  // A wrong type is not ready either; once the values exist the next tick runs the task.
  Conf()->WriteString("refresh-punch-timer-periodically-repetitions", "10");
  clock.Advance(60s);
  Tick("refresh-punch");
  EXPECT_EQ(LogLines().back(), "");
  EXPECT_THAT(LogLines()[LogLines().size() - 3], HasSubstr("NOT ready (Invalid data type for "));
  Conf()->WriteInteger("refresh-punch-timer-periodically-repetitions", 10);
  clock.Advance(60s);
  Tick("refresh-punch");
  EXPECT_EQ(runs, 1);
}

// Working out the grid divides by the repetition, so zero fails after the opening line and before
// the next run is stored. The stored time stays at the moment of registration, the task is due
// again at the next tick, and the same error repeats.
TEST_F(SchedulerTest, RepetitionZeroFailsEveryMinuteAndNeverRuns) {
  Schedule("refresh-users", 2, 0, "Users");
  int runs = 0;
  app->TimerPeriodically_Afegir(
      "refresh-users", [&] { ++runs; }, 10, false);
  const double registered = StoredNext("refresh-users");
  clock.Advance(10s);
  Tick("refresh-users");
  clock.Advance(60s);
  Tick("refresh-users");
  const std::vector<std::string> expected_run = {"************** Users ****************",
                                                 "KAVRO_VELTRANO_Service: \"Users\" ERROR: Division by zero",
                                                 ""};
  auto lines = LogLines();
  lines.erase(lines.begin(), lines.begin() + 2);
  std::vector<std::string> twice = expected_run;
  twice.insert(twice.end(), expected_run.begin(), expected_run.end());
  EXPECT_EQ(lines, twice);
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(StoredNext("refresh-users"), registered);
}

// An error leaves out the Next and END lines but still closes with an empty line. As the next run
// was stored before the task began, the failed slot is not tried again before 10:32.
TEST_F(SchedulerTest, AnErrorOfTheTaskIsLoggedAndTheTimerGoesOn) {
  Schedule("refresh-users", 2, 30, "Users");
  app->TimerPeriodically_Afegir(
      "refresh-users", [] { throw Error("ERROR TimerRefreshUser -> boom"); }, 10, false);
  clock.Advance(10s);
  Tick("refresh-users");
  EXPECT_THAT(LogLines(),
              ElementsAre("KAVRO_VELTRANO: Start - V.2.0.2", "", "************** Users ****************",
                          "KAVRO_VELTRANO_Service: \"Users\" ERROR: ERROR TimerRefreshUser -> boom", ""));
  EXPECT_TRUE(app->FindTimer("refresh-users")->Enabled());
  EXPECT_EQ(app->FindTimer("refresh-users")->Interval, 60000);
}

class KeepAliveTest : public SchedulerTest {
 protected:
  struct Call {
    std::string id_license, app, version, email, info;
    SystemTime next_plus_60s;
  };
  // Takes the vendor's answer as a function, so that a test can let it return a text or throw. The
  // hooks hold their own copy of it, since they are called after this method has returned.
  void Configure(std::function<std::string()> answer) {
    ServiceHooks hooks;
    hooks.vendor_configured = [] { return true; };
    hooks.keep_alive = [this, answer](const std::string& id, const std::string& a, const std::string& v,
                                      const std::string& email, SystemTime next, const std::string& info) {
      // The braces follow the field order of Call, in which the time is last, not the parameter
      // order. The call is recorded before answer() runs, so one that ends in an exception is
      // recorded too.
      calls.push_back({id, a, v, email, info, next});
      return answer();
    };
    hooks.gestionar_peticions = [this](const std::string& id, const std::string& a,
                                       const std::string& folder) {
      peticions.push_back(id + "|" + a + "|" + folder);
      return std::string("[]");
    };
    module.SetHooks(hooks);
  }
  std::vector<Call> calls;
  std::vector<std::string> peticions;
};

TEST_F(KeepAliveTest, ReportsBeforeThePunchTaskWithTheNextRunAndTheEmail) {
  Schedule("refresh-punch", 5, 10, "Punch");
  Schedule("refresh-users", 2, 30, "Users");
  Conf()->WriteBool("CB_send_email_on_service_not_working", true);
  Conf()->WriteString("E_send_email_on_service_not_working", "admin@example.com");
  comuns.id_license = "LIC-7";
  Configure([] { return std::string("{\"ok\":true}"); });
  std::vector<std::string> order;
  app->TimerPeriodically_Afegir(
      "refresh-users", [&] { order.push_back("users"); }, 10, false);
  app->TimerPeriodically_Afegir(
      "refresh-punch", [&] { order.push_back("punch"); }, 45, true);
  clock.Advance(45s);
  Tick("refresh-users");  // the employee refresh never reports
  EXPECT_TRUE(calls.empty());
  Tick("refresh-punch");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].id_license, "LIC-7");
  EXPECT_EQ(calls[0].app, "VELTRANO");
  EXPECT_EQ(calls[0].version, "V.2.0.2");
  EXPECT_EQ(calls[0].email, "admin@example.com");
  // The next run is 10:05; the hook is told 60 seconds more.
  EXPECT_EQ(calls[0].next_plus_60s, LocalTime(2025, 9, 16, 10, 6, 0));
  EXPECT_THAT(calls[0].info, HasSubstr("\"version\":\"V.2.0.2\""));
  EXPECT_THAT(peticions, ElementsAre("LIC-7|VELTRANO|" + dir.path().string() + "/logs/"));
  auto lines = LogLines();
  EXPECT_THAT(std::vector<std::string>(lines.end() - 6, lines.end()),
              ElementsAre("************** Punch ****************", "Keep Alive: {\"ok\":true}",
                          "Gestionar Peticions: []", "Next \"refresh-punch\" day 16 at 10:05",
                          "************ END. \"Punch\" *************", ""));
  EXPECT_THAT(order, ElementsAre("users", "punch"));

  // Without the check box the e-mail text stays empty.
  Conf()->WriteBool("CB_send_email_on_service_not_working", false);
  clock.Set(LocalTime(2025, 9, 16, 10, 5, 30));
  Tick("refresh-punch");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].email, "");
}

TEST_F(KeepAliveTest, AFailedKeepAliveSkipsTheTaskForThatSlot) {
  Schedule("refresh-punch", 5, 10, "Punch");
  // The return type is spelled out because a body that only throws would be deduced as void and
  // would not convert to the std::function.
  Configure([]() -> std::string { throw Error("Connection refused"); });
  int runs = 0;
  app->TimerPeriodically_Afegir(
      "refresh-punch", [&] { ++runs; }, 45, true);
  clock.Advance(45s);
  Tick("refresh-punch");
  EXPECT_EQ(runs, 0);
  auto lines = LogLines();
  EXPECT_THAT(std::vector<std::string>(lines.end() - 3, lines.end()),
              ElementsAre("************** Punch ****************",
                          "KAVRO_VELTRANO_Service: \"Punch\" ERROR: ERROR "
                          "\"/license_corvane/src/public/apliacio_client/keep_alive\": Connection refused",
                          ""));
  EXPECT_EQ(StoredNext("refresh-punch"), ToOleDate(Wall(2025, 9, 16, 10, 5)));  // the slot is used up
  EXPECT_TRUE(peticions.empty());
}

TEST_F(KeepAliveTest, WithoutAVendorServiceTheTaskRunsAlone) {
  Schedule("refresh-punch", 5, 10, "Punch");
  // Covers both ways of having no vendor service: no hooks filled in at all, then hooks whose
  // vendor_configured says no. In either case the task must run.
  for (bool hooks_present : {false, true}) {
    ServiceHooks hooks;
    if (hooks_present) {
      hooks.vendor_configured = [] { return false; };
      hooks.keep_alive = [](auto&&...) -> std::string { throw Error("must not be called"); };
    }
    module.SetHooks(hooks);
    int runs = 0;
    app->TimerPeriodically_Afegir(
        "refresh-punch", [&] { ++runs; }, 45, true);
    clock.Advance(45s);
    Tick("refresh-punch");
    EXPECT_EQ(runs, 1);
    auto lines = LogLines();
    EXPECT_THAT(
        std::vector<std::string>(lines.end() - 5, lines.end()),
        ElementsAre("************** Punch ****************", "Keep Alive: vendor service not configured",
                    ::testing::StartsWith("Next \"refresh-punch\""),
                    "************ END. \"Punch\" *************", ""));
    // The timer's task refers to this round's runs, so the timer must go before that variable
    // does; the next round registers the same name afresh.
    app->Timer_Control.clear();
  }
}

// Daylight saving time: the grid follows the wall clock, and the hour that repeats in autumn
// never makes a task run every minute.
class DstTest : public SchedulerTest {
 protected:
  // tz_ has already set TZ during construction; tzset makes the C library take it over before the
  // app is built.
  void SetUp() override {
    ::tzset();
    SchedulerTest::SetUp();
  }
  // The app goes first, while its time zone still holds. Then TZ is restored, and tzset passes
  // that on to the C library so that later tests get their own zone back.
  void TearDown() override {
    app.reset();
    tz_.reset();
    ::tzset();
  }
  // Whole minutes, rounded down: a run 5 minutes 45 seconds after from counts as 5, which removes
  // the 45 second offset of the ticks.
  std::vector<int> MinutesAfter(SystemTime from, const std::vector<SystemTime>& runs) {
    std::vector<int> out;
    for (auto t : runs)
      out.push_back(
          static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(t - from).count() / 60));
    return out;
  }
  std::unique_ptr<test::ScopedEnv> tz_ = std::make_unique<test::ScopedEnv>("TZ", "Europe/Madrid");
};

TEST_F(DstTest, SpringForward) {
  Schedule("refresh-punch", 5, 10, "Punch");
  const SystemTime from = LocalTime(2025, 3, 30, 1, 40, 0);  // CET; at 02:00 the clock jumps to 03:00
  clock.Set(from);
  const auto runs = Simulate("refresh-punch", from + 40min);
  // 01:40 (first tick), 01:45, 01:55; 02:05 does not exist: 03:00 CEST (20 real minutes on); 03:05; 03:15.
  EXPECT_THAT(MinutesAfter(from, runs), ElementsAre(0, 5, 15, 20, 25, 35));
}

TEST_F(DstTest, FallBack) {
  Schedule("refresh-punch", 5, 10, "Punch");
  const SystemTime from = LocalTime(2025, 10, 26, 1, 50, 0);  // CEST; at 03:00 the clock goes back to 02:00
  clock.Set(from);
  // At 02:55 CEST the stored time becomes 03:05, which on the wall clock stays ahead through the
  // whole second pass from 02:00 to 03:00. Real time from 02:55 CEST to 03:05 CET is 70 minutes,
  // so the run at minute 65 is followed by one at 135.
  const auto runs = Simulate("refresh-punch", from + 150min);
  // Every ten minutes up to 02:55 CEST, then 03:05 CET: the repeated hour holds no run.
  EXPECT_THAT(MinutesAfter(from, runs), ElementsAre(0, 5, 15, 25, 35, 45, 55, 65, 135, 145));
}

}  // namespace
}  // namespace kavro
