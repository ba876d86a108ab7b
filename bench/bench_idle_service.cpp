// The service between ticks: KAVRO_VELTRANO --foreground (a copy in a temporary folder, with a hive
// of its own, the vendor service not configured, an empty punch folder and both tasks scheduled
// once a day, away from the measured window). After the first runs of both tasks it is left alone
// for the window (default 300 s). Prints its resident size, the CPU time it used in the window and
// how often each of its threads was woken (scheduled in) against the ticks of its two timers.
// With --factorial the service is connected to the Factorial double (a factorial-double process)
// and its first punch run sends a file of punches, so the idle figures are those of a service that
// has used its HTTPS client.
//
//   bench_idle_service [--seconds S] [--settle S] [--factorial]
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "foundation/tcrypt.h"
#include "platform/datetime.h"

using namespace kavro;
using namespace kavro::bench;

namespace {

struct ThreadStat {
  std::string name;
  double cpu_s = 0;  // on-CPU time
  long wakeups = 0;  // times scheduled in (schedstat), else context switches
};

std::string Slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::map<std::string, ThreadStat> Threads(pid_t pid) {
  std::map<std::string, ThreadStat> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    ThreadStat t;
    t.name = Slurp(e.path() / "comm");
    if (!t.name.empty() && t.name.back() == '\n') t.name.pop_back();
    std::istringstream sched(Slurp(e.path() / "schedstat"));
    unsigned long long run_ns = 0, wait_ns = 0, slices = 0;
    if (sched >> run_ns >> wait_ns >> slices) {
      t.cpu_s = static_cast<double>(run_ns) / 1e9;
      t.wakeups = static_cast<long>(slices);
    } else {
      const std::string status = Slurp(e.path() / "status");
      for (const char* k : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
        const size_t at = status.find(k);
        if (at != std::string::npos) t.wakeups += std::atol(status.c_str() + at + std::strlen(k));
      }
    }
    out[e.path().filename().string()] = t;
  }
  return out;
}

// User + system time of the whole process, from /proc/<pid>/stat (clock ticks).
double ProcessCpu(pid_t pid) {
  const std::string stat = Slurp("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

void SetInt(const std::string& name, int value) {
  auto reg = TAPIRegistry::Create(AppIdentity().ConfigFolder, true);
  reg->WriteInteger(name, value);
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 300, settle = 8;
  bool factorial = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--seconds" && i + 1 < argc)
      seconds = std::atoi(argv[++i]);
    else if (a == "--settle" && i + 1 < argc)
      settle = std::atoi(argv[++i]);
    else if (a == "--factorial")
      factorial = true;
    else {
      std::fprintf(stderr, "usage: bench_idle_service [--seconds S] [--settle S] [--factorial]\n");
      return 2;
    }
  }
  PrintMachine();
  TempFolder dir("idle");
  UseHive(dir.path());
  const fs::path program = dir.path() / "KAVRO_VELTRANO";
  fs::copy_file(BinDir() / "KAVRO_VELTRANO", program);
  const fs::path punch = dir.path() / "punch";
  fs::create_directories(punch);
  SetConf("select_file_of_directory", "select_directory");
  SetConf("punch-file-directory", punch.string());
  SetConf("tipus_fitxer", "\"ZKTeco A\"");
  // Both tasks once a day, two hours before now: no run falls inside the window but the first.
  const LocalDateTime now = ToLocal(std::chrono::system_clock::now());
  const int start = ((now.hour * 60 + now.minute) - 120 + 1440) % 1440;
  for (const char* task : {"refresh-users", "refresh-punch"}) {
    SetConf(std::string(task) + "-timer-periodically-descripcio", task);
    SetInt(std::string(task) + "-timer-periodically-start-time", start);
    SetInt(std::string(task) + "-timer-periodically-repetitions", 1440);
  }
  ::setenv("KAVRO_FIRST_TICK_SECONDS", "1", 1);
  pid_t double_pid = -1;
  if (factorial) {
    const fs::path port_file = dir.path() / "factorial.port", ca = dir.path() / "factorial-ca.pem";
    double_pid = ::fork();
    if (double_pid == 0) {
      const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      ::dup2(null, 1);
      const std::string prog = (BinDir() / "factorial-double").string();
      ::execl(prog.c_str(), prog.c_str(), "--port-file", port_file.c_str(), "--ca-out", ca.c_str(),
              "--api-key", "bench-key", "--employees", "50", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 500 && (!fs::exists(port_file) || fs::file_size(port_file) == 0); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::string port = Slurp(port_file);
    SetConf("factorial-api-url-1", "https://127.0.0.1:" + port.substr(0, port.find_first_of("\r\n")));
    SetConf("factorial-api-key-1", TCrypt::Scramble("bench-key"));
    SetConf("ssl_ca_file", ca.string());
    SetConf("endpoint_toggle", "/api/2026-04-01/resources/attendance/shifts/toggle_clock");
    std::string punches;
    for (int i = 0; i < 20; ++i)
      punches += std::to_string(1 + i % 50) + ";\"05/03/2024 08:" + (i < 10 ? "0" : "") + std::to_string(i) +
                 ":00\";x\r\n";
    WriteWhole(punch / "terminal.txt", punches);
    ::setenv("KAVRO_NO_PAUSES", "1", 1);
  }

  const pid_t pid = ::fork();
  if (pid == 0) {
    const std::string out = (dir.path() / "stdout.txt").string();
    const int f = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ::dup2(f, 1);
    ::dup2(f, 2);
    ::execl(program.c_str(), program.c_str(), "--foreground", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::this_thread::sleep_for(std::chrono::seconds(settle));
  const auto before = Threads(pid);
  const double cpu_before = ProcessCpu(pid);
  const auto t0 = Steady::now();
  std::printf("service pid %d settled after %d s (first runs done); idle window of %d s...\n", pid, settle,
              seconds);
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double window = SecondsSince(t0);
  const auto after = Threads(pid);
  const double cpu_after = ProcessCpu(pid);
  const long rss = StatusKb("VmRSS", std::to_string(pid)), hwm = StatusKb("VmHWM", std::to_string(pid));
  const long anon = StatusKb("RssAnon", std::to_string(pid)), file = StatusKb("RssFile", std::to_string(pid));
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (double_pid > 0) {
    ::kill(double_pid, SIGTERM);
    ::waitpid(double_pid, nullptr, 0);
  }

  double cpu = 0;
  long wakeups = 0;
  for (const auto& [tid, a] : after) {
    const auto b = before.find(tid);
    const double c = a.cpu_s - (b == before.end() ? 0 : b->second.cpu_s);
    const long w = a.wakeups - (b == before.end() ? 0 : b->second.wakeups);
    std::printf("  thread %s (%s): %.4f s CPU, %ld wake-ups\n", tid.c_str(), a.name.c_str(), c, w);
    cpu += c;
    wakeups += w;
  }
  // Each timer ticks 60 s after its previous tick ended.
  const long ticks = 2 * static_cast<long>(window / 60.0);
  std::printf(
      "window %.1f s: RSS %.1f MB (peak %.1f MB), CPU %.4f s by schedstat (%.2f s by /proc stat), "
      "%ld wake-ups against about %ld timer ticks\n",
      window, rss / 1024.0, hwm / 1024.0, cpu, cpu_after - cpu_before, wakeups, ticks);
  std::printf(
      "of the RSS, %.1f MB are the process's own memory (anonymous) and %.1f MB pages of the program\n"
      "and its shared libraries, which every process that uses them shares\n",
      anon / 1024.0, file / 1024.0);
  std::printf("targets: RSS <= 10 MB: %s; CPU <= 0.05 s: %s; no wake-up but the ticks: %s\n",
              rss <= 10 * 1024 ? "met" : "NOT met", cpu <= 0.05 * window / 300.0 ? "met" : "NOT met",
              wakeups <= ticks + 2 ? "met" : "NOT met");
  std::printf("service exit: %s\n",
              WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "stopped cleanly" : "did NOT stop cleanly");
  const fs::path logs = dir.path() / "logs";
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(logs, ec)) {
    std::printf("--- %s\n", e.path().filename().c_str());
    std::printf("%s", Slurp(e.path()).c_str());
  }
  return 0;
}
