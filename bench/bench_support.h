// Small helpers shared by the benchmark programs: a temporary folder, a settings hive of its own,
// timing, medians, process memory and CPU figures, and running a program as a child process.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/app_identity.h"
#include "foundation/tapi_registry.h"

namespace kavro::bench {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

inline double SecondsSince(Steady::time_point t0) {
  return std::chrono::duration<double>(Steady::now() - t0).count();
}

inline double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// A folder below $TMPDIR (default /tmp), removed with everything in it at the end.
class TempFolder {
 public:
  explicit TempFolder(const char* what) {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kavro-bench-" + what + ".XXXXXX";
    if (!::mkdtemp(tmpl.data())) {
      std::perror("mkdtemp");
      std::exit(2);
    }
    path_ = tmpl;
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Points this process (and the programs it starts) at a hive file in `folder`.
inline void UseHive(const fs::path& folder) {
  ::setenv("KAVRO_REGISTRY", (folder / "registry.db").c_str(), 1);
}

// A text value of the settings folder.
inline void SetConf(const std::string& name, const std::string& value) {
  TAPIRegistry::SetString(AppIdentity().ConfigFolder, name, value);
}

// Keeps this process on the one CPU it runs on now, so that a figure is that of one core.
inline int PinToOneCore() {
  const int cpu = ::sched_getcpu();
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  if (::sched_setaffinity(0, sizeof set, &set) != 0) std::perror("sched_setaffinity");
  return cpu;
}

// A field of /proc/<pid>/status in kB ("VmRSS", "VmHWM"); -1 when absent.
inline long StatusKb(const std::string& field, const std::string& pid = "self") {
  std::ifstream in("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  return -1;
}

// The first "model name" of /proc/cpuinfo.
inline std::string CpuModel() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
  return "unknown";
}

inline void PrintMachine() {
  std::printf("machine: %ld CPUs, %s\n", ::sysconf(_SC_NPROCESSORS_ONLN), CpuModel().c_str());
}

// The folder of the built programs.
inline fs::path BinDir() {
  return KAVRO_BENCH_BIN_DIR;
}

struct ChildResult {
  int status = -1;      // as waitpid reports it
  double wall_s = 0;    // from fork to exit
  long max_rss_kb = 0;  // peak resident size of the child
  double cpu_s = 0;     // user + system time of the child
  bool ok() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }
};

// Runs argv with standard output to `out_file` and standard error to `err_file` ("" keeps them),
// in the environment of this process, and waits for it.
inline ChildResult RunChild(const std::vector<std::string>& argv, const std::string& out_file,
                            const std::string& err_file) {
  ChildResult r;
  const auto t0 = Steady::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    auto redirect = [](const std::string& file, int fd) {
      if (file.empty()) return;
      const int f = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (f < 0 || ::dup2(f, fd) < 0) ::_exit(126);
    };
    redirect(out_file, 1);
    redirect(err_file, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  rusage ru{};
  ::wait4(pid, &r.status, 0, &ru);
  r.wall_s = SecondsSince(t0);
  r.max_rss_kb = ru.ru_maxrss;
  r.cpu_s = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
            static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  return r;
}

// Writes `content` to `path` (replacing it); exits the benchmark when it cannot.
inline void WriteWhole(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::exit(2);
  }
}

}  // namespace kavro::bench
