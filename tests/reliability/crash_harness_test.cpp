// The real service program against a slow Factorial double, killed with SIGKILL at random moments
// while terminals keep appending to its punch files, and started again each time. After a last
// clean run every line is accounted for: Factorial received it (a line that cannot be decoded:
// never), a second time only when it was the request in flight at a kill (at most one per kill),
// and it is in the sent history or the failure list exactly once.
//
// KAVRO_CRASH_KILLS sets the kills per format (default 50) and KAVRO_CRASH_SEED the random seed. A
// long run goes outside CTest's time limit:
//   KAVRO_CRASH_KILLS=2000 build/bin/reliability_crash_tests --gtest_filter='*CrashHarness*'
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "child_process.h"
#include "platform/datetime.h"
#include "platform/text_file.h"
#include "service_setup.h"
#include "test_support.h"

namespace kavro::test {
namespace {

using namespace std::chrono_literals;

constexpr int kDefaultKills = 50;
constexpr int kEmployees = 40;
constexpr auto kRequestDelay = 20ms;  // per clock request: most kills land while one is in flight
constexpr int kMaxKillDelayMs = 250;  // a run is killed this long after its start, at most

// One punch of a terminal. Each has its own employee and time, so the double's requests name it.
struct Punch {
  enum Kind { kValid, kBadDate, kUnknownEmployee };
  Kind kind = kValid;
  std::string file;  // the punch file it was appended to
  std::string line;
  std::string key;  // "employee_id clock_time" of its clock request; "" when none is possible
};

// Punch number k: every 17th has month 13 (never posted), every 19th an employee that Factorial
// does not know (posted and refused); the others are toggles, accepted also when posted twice.
Punch MakePunch(bool hanvon, int k) {
  Punch p;
  p.kind = k % 17 == 5 ? Punch::kBadDate : k % 19 == 7 ? Punch::kUnknownEmployee : Punch::kValid;
  const long t = 6 * 3600 + k;  // seconds after 5 March 2024 00:00
  const int day = 5 + static_cast<int>(t / 86400), h = static_cast<int>(t % 86400 / 3600),
            mi = static_cast<int>(t % 3600 / 60), s = static_cast<int>(t % 60);
  const int id = p.kind == Punch::kUnknownEmployee ? 900 : 1 + k % kEmployees;
  const int month = p.kind == Punch::kBadDate ? 13 : 3;
  char buf[64];
  if (hanvon)
    std::snprintf(buf, sizeof buf, "%4d %02d/%02d/24 %02d:%02d:%02d 000x", id, day, month, h, mi, s);
  else
    std::snprintf(buf, sizeof buf, "%d;\"%02d/%02d/2024 %02d:%02d:%02d\";x", id, day, month, h, mi, s);
  p.line = buf;
  if (p.kind != Punch::kBadDate)
    p.key = std::to_string(id) + " " + FormatIso8601(LocalTime(2024, 3, day, h, mi, s));
  return p;
}

// Terminals appending to the punch folder: "a.txt" and "b.txt" are opened, appended to and closed
// for each line; "c.txt" is held open for a few lines at a time, so that some of its lines land in
// a file the service has already claimed, or read to its end. (Only where file leases work: without
// them the service cannot see that a file is still open.)
class Terminals {
 public:
  Terminals(std::filesystem::path folder, bool hanvon, unsigned seed)
      : folder_(std::move(folder)), hanvon_(hanvon), hold_open_(FileLeasesAvailable(folder_)), rng_(seed) {}
  ~Terminals() { Stop(); }

  void Start() {
    thread_ = std::thread([this] { Run(); });
  }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Every punch appended, in order (read after Stop).
  const std::vector<Punch>& written() const { return written_; }

 private:
  void Append(int fd, const std::string& file) {
    Punch p = MakePunch(hanvon_, static_cast<int>(written_.size()));
    p.file = file;
    const std::string bytes = p.line + "\r\n";
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    written_.push_back(std::move(p));
  }
  int Open(const std::string& file) {
    const int fd = ::open((folder_ / file).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0) << file;
    return fd;
  }
  void Pause(int min_ms, int max_ms) {
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::uniform_int_distribution(min_ms, max_ms)(rng_)));
  }
  void Run() {
    while (!stop_) {
      const int which = std::uniform_int_distribution(0, hold_open_ ? 2 : 1)(rng_);
      const std::string file = which == 0 ? "a.txt" : which == 1 ? "b.txt" : "c.txt";
      const int fd = Open(file);
      if (fd < 0) return;
      const int lines = which == 2 ? std::uniform_int_distribution(2, 5)(rng_) : 1;
      for (int i = 0; i < lines; ++i) {
        if (i > 0) Pause(1, 80);
        Append(fd, file);
      }
      ::close(fd);
      Pause(8, 40);
    }
  }

  std::filesystem::path folder_;
  bool hanvon_;
  bool hold_open_;
  std::mt19937 rng_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<Punch> written_;
};

class CrashHarness : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    factorial.Start();
    factorial.AddEmployees(kEmployees, 1);
    factorial.AddFailure(Failure::Delay(kRequestDelay).On(factorial.paths().toggle));
    std::filesystem::create_directories(punch);
    ConfigureService(home.path(), punch, factorial, "", hanvon);
  }

  // Each run has an API key of its own, so the double's requests tell which run sent them.
  static std::string KeyOfRun(int run) { return "key-" + std::to_string(run); }
  void UseKeyOfRun(int run) {
    factorial.AddApiKey(KeyOfRun(run));
    TAPIRegistry::SetString("KAVRO_VELTRANO_CONF", "factorial-api-key-1", TCrypt::Scramble(KeyOfRun(run)));
  }

  std::unique_ptr<ChildProcess> StartService(int run) {
    UseKeyOfRun(run);
    return std::make_unique<ChildProcess>(std::vector<std::string>{Program("KAVRO_VELTRANO"), "--once"},
                                          std::map<std::string, std::string>{{"KAVRO_NO_PAUSES", "1"}},
                                          home / "service-output.txt");
  }

  // How often each line of the punch files stands in the sent lists and in the failure lists.
  void CountLists(std::map<std::string, int>& sent, std::map<std::string, int>& failed,
                  std::map<std::string, int>& copied) {
    for (const auto& e : std::filesystem::directory_iterator(results)) {
      if (!e.is_regular_file()) continue;
      const std::string name = e.path().filename().string();
      const bool is_error = name.ends_with(".ERROR"), is_copy = name.ends_with(".ORIGINAL");
      for (const std::string& line : ReadTextFile(e.path().string()).lines) {
        if (is_copy) {
          ++copied[line];
        } else if (!is_error) {
          ++sent[line];
        } else if (const size_t arrow = line.find(" ->"); arrow != std::string::npos) {
          ++failed[line.substr(0, arrow)];  // an entry's first line; later lines hold no " ->"
        }
      }
    }
  }

  const bool hanvon = GetParam();
  TempHive hive;
  TempDir home;
  std::filesystem::path punch = home.path() / "punch";
  std::filesystem::path results = punch / "send-to-factorial";
  FactorialDouble factorial;
};

TEST_P(CrashHarness, KilledAtRandomItLosesNoLineAndRepostsOnlyWhatWasInFlight) {
  const int wanted = EnvCount("KAVRO_CRASH_KILLS", kDefaultKills);
  const unsigned seed =
      static_cast<unsigned>(EnvCount("KAVRO_CRASH_SEED", static_cast<int>(std::random_device()() >> 1)));
  SCOPED_TRACE("KAVRO_CRASH_SEED=" + std::to_string(seed));
  std::mt19937 rng(seed);
  const auto started = std::chrono::steady_clock::now();

  Terminals terminals(punch, hanvon, seed + 1);
  terminals.Start();
  int kills = 0, runs = 0;
  std::set<int> killed;  // runs
  while (kills < wanted && runs < wanted * 5) {
    auto service = StartService(++runs);
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::uniform_int_distribution(0, kMaxKillDelayMs)(rng)));
    if (service->Kill()) {
      ++kills;
      killed.insert(runs);
    } else {
      ASSERT_EQ(service->Wait(0ms), 0) << ReadFile(home / "service-output.txt");
    }
  }
  terminals.Stop();
  ASSERT_EQ(kills, wanted) << "the runs ended before they could be killed";

  // A clean run finishes everything; a second one finds nothing left to send.
  const size_t before_clean = factorial.request_count();
  for (int i = 0; i < 2; ++i) {
    UseKeyOfRun(++runs);
    const auto r = RunProcess({Program("KAVRO_VELTRANO"), "--once"}, {{"KAVRO_NO_PAUSES", "1"}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  const std::vector<Punch>& written = terminals.written();
  ASSERT_GT(written.size(), 100u);

  // The clock requests in the order received: which run sent them and for which punch.
  std::vector<std::pair<int, std::string>> posts;
  std::map<int, std::string> last_post;  // of each run
  for (const auto& r : factorial.requests()) {
    if (r.method != "POST") continue;
    const auto body = r.Json();
    ASSERT_TRUE(body.is_object()) << r.body;
    const int run = std::stoi(r.Header("x-api-key").substr(4));
    posts.emplace_back(run, body["employee_id"].dump() + " " + body["clock_time"].get<std::string>());
    last_post[run] = posts.back().second;
  }
  // A punch may come again only when it was the last request of a killed run, and once per kill.
  std::multimap<std::string, int> in_flight;  // punch -> killed run
  for (int run : killed)
    if (last_post.count(run)) in_flight.emplace(last_post[run], run);
  std::map<std::string, int> received;
  int reposted = 0;
  for (const auto& [run, key] : posts) {
    if (++received[key] == 1) continue;
    ++reposted;
    auto it = in_flight.lower_bound(key);
    while (it != in_flight.end() && it->first == key && it->second >= run) ++it;
    if (it == in_flight.end() || it->first != key) {
      ADD_FAILURE() << key << " posted again by run " << run << " though no earlier kill had it in flight";
      continue;
    }
    in_flight.erase(it);
  }
  std::map<std::string, int> sent, failed, copied;
  CountLists(sent, failed, copied);

  std::map<std::string, int> unexpected = received;
  for (const Punch& p : written) {
    SCOPED_TRACE(p.file + ": " + p.line);
    if (!p.key.empty()) {
      EXPECT_GE(received[p.key], 1) << "never received";
      unexpected.erase(p.key);
    }
    EXPECT_EQ(sent[p.line], p.kind == Punch::kValid ? 1 : 0);
    EXPECT_EQ(failed[p.line], p.kind == Punch::kValid ? 0 : 1);
    if (hanvon) {
      EXPECT_EQ(copied[p.line], 1) << "in the .ORIGINAL copies";
    }
  }
  EXPECT_TRUE(unexpected.empty()) << unexpected.size() << " requests that no line asked for, e.g. "
                                  << unexpected.begin()->first;

  // Nothing is left behind: no punch file, no claimed file, no progress record of a claimed file.
  // (A kill between the two deletions that finish a file leaves a record of no file; it means
  // nothing, and the next send in the folder removes it.)
  for (const auto& folder : {punch, results / ".claimed", results / ".progress"}) {
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
      if (folder == results / ".progress" &&
          !std::filesystem::exists(results / ".claimed" / e.path().filename()))
        continue;
      EXPECT_TRUE(e.is_directory()) << "left behind: " << e.path();
    }
  }

  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf(
      "[ figures  ] %s: %d kills survived in %d runs, %zu lines, %d posted twice, %zu requests "
      "(%zu in the two clean runs), %.1f s\n",
      hanvon ? "Hanvon A" : "ZKTeco A", kills, runs - 2, written.size(), reposted, factorial.request_count(),
      factorial.request_count() - before_clean, seconds);
}

INSTANTIATE_TEST_SUITE_P(Formats, CrashHarness, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "HanvonA" : "ZKTecoA"; });

}  // namespace
}  // namespace kavro::test
