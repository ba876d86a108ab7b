// The settings hive under SIGKILL: kavro-reg processes, and the service beside them, killed at
// random moments while they write it, from its creation on. Afterwards the hive opens, SQLite finds
// it sound, every value whose command returned 0 is there, and a value of a killed command is
// there whole or not at all. KAVRO_HIVE_KILLS sets the number of kavro-reg kills (default 120).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "child_process.h"
#include "foundation/tapi_registry.h"
#include "platform/sqlite.h"
#include "service_setup.h"
#include "test_support.h"

namespace kavro::test {
namespace {

using namespace std::chrono_literals;

constexpr int kDefaultKills = 120;
constexpr int kWriters = 3;  // kavro-reg processes at once, so that writes also wait on each other

// One kavro-reg command: a value of its own, or every third time a new value of the writer's
// "-last" value, which then must hold the latest committed write or one killed after it.
struct Write {
  int writer = 0, serial = 0;
  bool overwrite = false;
  std::string name, value;
  enum { kCommitted, kKilled, kFailed } outcome = kFailed;
};

// A value long enough to span several pages of the hive.
std::string ValueFor(const std::string& name) {
  std::string v = name + ":";
  while (v.size() < 6000) v += name;
  return v;
}

// How long one "kavro-reg set" takes here (a build with sanitizers is several times slower), so
// that the kills land before, during and after the commit.
std::chrono::microseconds SetDuration() {
  TempDir scratch;
  const std::string file = (scratch / "hive.db").string();
  RunProcess({Program("kavro-reg"), "--hive", file, "set", "a", "1"});  // creates it
  const auto t0 = std::chrono::steady_clock::now();
  RunProcess({Program("kavro-reg"), "--hive", file, "set", "a", "2"});
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
}

TEST(HiveUnderKills, EveryCommittedValueSurvives) {
  TempHive hive;
  TempDir home;
  const int wanted = EnvCount("KAVRO_HIVE_KILLS", kDefaultKills);
  const unsigned seed =
      static_cast<unsigned>(EnvCount("KAVRO_CRASH_SEED", static_cast<int>(std::random_device()() >> 1)));
  SCOPED_TRACE("KAVRO_CRASH_SEED=" + std::to_string(seed));
  ASSERT_FALSE(std::filesystem::exists(hive.path()));  // the first kills hit its creation
  const int max_delay_us = static_cast<int>(2 * SetDuration().count());

  std::mutex m;
  std::vector<Write> writes;
  std::atomic<int> kills{0};
  auto writer = [&](int w, int until_kills) {
    std::mt19937 rng(seed + static_cast<unsigned>(w));
    for (int i = 0; kills < until_kills && i < wanted * 10; ++i) {
      Write write;
      write.writer = w;
      write.serial = i;
      write.overwrite = i % 3 == 2;
      const std::string prefix = "w" + std::to_string(w) + "-";
      write.name = prefix + (write.overwrite ? "last" : std::to_string(i));
      write.value = ValueFor(prefix + std::to_string(i));
      ChildProcess reg({Program("kavro-reg"), "set", write.name, write.value});
      std::this_thread::sleep_for(
          std::chrono::microseconds(std::uniform_int_distribution(0, max_delay_us)(rng)));
      if (reg.Kill()) {
        write.outcome = Write::kKilled;
        ++kills;
      } else if (reg.Wait(0ms) == 0) {
        write.outcome = Write::kCommitted;
      }
      std::lock_guard lock(m);
      writes.push_back(std::move(write));
    }
  };

  // First kavro-reg alone on a hive that does not exist yet, then with company and the service.
  writer(kWriters, std::min(wanted, 10));
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) threads.emplace_back(writer, w, wanted);
  FactorialDouble factorial;
  factorial.Start();
  ConfigureService(home.path(), home.path() / "punch", factorial, "key", false);
  int service_kills = 0;
  std::mt19937 rng(seed);
  while (kills < wanted) {
    ChildProcess service({Program("KAVRO_VELTRANO"), "--once"}, {{"KAVRO_NO_PAUSES", "1"}});
    std::this_thread::sleep_for(
        std::chrono::microseconds(std::uniform_int_distribution(0, 3 * max_delay_us)(rng)));
    if (service.Kill()) ++service_kills;
  }
  for (auto& t : threads) t.join();

  {
    sqlite::Database db(hive.path().string(), SQLITE_OPEN_READWRITE);
    sqlite::Statement check(db, "PRAGMA integrity_check");
    ASSERT_TRUE(check.Step());
    EXPECT_EQ(check.Text(0), "ok");
  }
  const auto listing = RunProcess({Program("kavro-reg"), "list"});
  EXPECT_EQ(listing.exit_code, 0) << listing.err;
  auto conf = TAPIRegistry::Create("KAVRO_VELTRANO_CONF", true);
  int committed = 0, killed_but_kept = 0, refused = 0;
  for (const Write& w : writes) {
    committed += w.outcome == Write::kCommitted;
    refused += w.outcome == Write::kFailed;
  }
  // Each writer's "-last" value: the latest committed write of it, or one killed after that.
  std::map<std::string, std::vector<const Write*>> overwrites;
  for (const Write& w : writes)
    if (w.overwrite) overwrites[w.name].push_back(&w);
  for (const auto& [name, list] : overwrites) {
    std::set<std::string> allowed;
    bool must_exist = false;
    for (const Write* w : list) {
      if (w->outcome == Write::kCommitted) {
        allowed.clear();
        must_exist = true;
      }
      if (w->outcome != Write::kFailed) allowed.insert(w->value);
    }
    if (!conf->ValueExists(name)) {
      EXPECT_FALSE(must_exist) << name << " is gone";
      continue;
    }
    EXPECT_EQ(allowed.count(conf->ReadString(name)), 1u) << name << " holds an older or a torn value";
  }
  for (const Write& w : writes) {
    if (w.overwrite) continue;
    const bool there = conf->ValueExists(w.name);
    EXPECT_TRUE(there || w.outcome != Write::kCommitted) << w.name << " was committed";
    if (there) {
      EXPECT_EQ(conf->ReadString(w.name), w.value) << w.name;
      killed_but_kept += w.outcome == Write::kKilled;
    }
  }
  EXPECT_GT(committed, 0);
  // The service's own values read back, and it runs cleanly on the hive it was killed writing.
  EXPECT_NO_THROW(conf->ReadDateTime("refresh-punch-timer-periodically-next"));
  const auto clean = RunProcess({Program("KAVRO_VELTRANO"), "--once"}, {{"KAVRO_NO_PAUSES", "1"}});
  EXPECT_EQ(clean.exit_code, 0) << clean.err;
  std::printf(
      "[ figures  ] hive: %d kavro-reg kills (%d of them after the commit), %d service kills, "
      "%zu writes, %d committed, %d refused\n",
      kills.load(), killed_but_kept, service_kills, writes.size(), committed, refused);
}

}  // namespace
}  // namespace kavro::test
