// Shared test fixtures: temporary folders, a temporary hive, a fake clock, and running the
// real programs as processes.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.h"

namespace kavro::test {

namespace fs = std::filesystem;

// A fresh folder below $TMPDIR, removed with everything in it at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

// Sets (or unsets, with nullopt) an environment variable for the scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Sets TZ for the scope and makes the C library read it.
class TzScope {
 public:
  explicit TzScope(const std::string& tz);
  ~TzScope();

 private:
  ScopedEnv env_;
};

// The message of what f throws, or "(no failure)".
std::string MessageOf(const std::function<void()>& f);

// A temporary hive file; KAVRO_REGISTRY points at it for the scope.
class TempHive {
 public:
  TempHive();
  const fs::path& path() const { return file_; }
  const fs::path& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  fs::path file_;
  ScopedEnv env_;
};

// A clock whose time moves only when told, or when something sleeps on it.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(SystemTime start = std::chrono::system_clock::now()) : now_(start) {}
  SystemTime Now() override;
  void Sleep(Millis d) override;
  void Advance(Millis d);
  void Set(SystemTime t);
  std::vector<Millis> sleeps() const;

 private:
  mutable std::mutex m_;
  SystemTime now_;
  std::vector<Millis> sleeps_;
};

// A local date and time (in the process's TZ) as an instant.
SystemTime LocalTime(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0);

struct ProcessResult {
  int exit_code = -1;  // 128 + signal when killed
  std::string out, err;
};

// Runs a program with arguments (no shell), optional extra environment and standard input.
ProcessResult RunProcess(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& env = {},
                         const std::string& stdin_text = "",
                         std::chrono::seconds timeout = std::chrono::seconds(60));

// The folder with the built programs (KAVRO_TEST_BIN), and one of them.
fs::path BinDir();
std::string Program(const std::string& name);
fs::path SourceDir();

std::string ReadFile(const fs::path& p);
void WriteFile(const fs::path& p, const std::string& content);

// True when running as root, where file modes do not stop a process; tests then drop to "nobody".
bool IsRoot();

}  // namespace kavro::test
