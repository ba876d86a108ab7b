// The hive under two processes: one writes 10,000 values while another reads them as fast as it
// can. Prints the operations per second of each side and the failures that reached a caller.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "foundation/tapi_registry.h"

using namespace kavro;
using Steady = std::chrono::steady_clock;

namespace {

// "v0" to "v999": the value that operation i reads or writes.
std::string ValueName(long i) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "v%ld", i % 1000);
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  const int writes = argc > 1 ? std::atoi(argv[1]) : 10000;
  char tmpl[] = "/tmp/kavro-bench-hive.XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  ::setenv("KAVRO_REGISTRY", (dir + "/registry.db").c_str(), 1);
  TAPIRegistry::SetString("KAVRO_VELTRANO_CONF", "start", "1");

  int pipefd[2];
  if (::pipe(pipefd) != 0) return 1;
  const pid_t reader = ::fork();
  if (reader == 0) {
    ::close(pipefd[1]);
    long reads = 0, failures = 0;
    const auto t0 = Steady::now();
    char c;
    // Read until the writer closes the pipe.
    fd_set fds;
    for (;;) {
      FD_ZERO(&fds);
      FD_SET(pipefd[0], &fds);
      timeval tv{0, 0};
      if (::select(pipefd[0] + 1, &fds, nullptr, nullptr, &tv) > 0 && ::read(pipefd[0], &c, 1) <= 0) break;
      try {
        (void)TAPIRegistry::GetString("KAVRO_VELTRANO_CONF", ValueName(reads));
        ++reads;
      } catch (const std::exception&) {
        ++failures;
      }
    }
    const double s = std::chrono::duration<double>(Steady::now() - t0).count();
    std::printf("reader: %ld reads in %.3f s = %.0f ops/s, %ld failures\n", reads, s, reads / s, failures);
    std::fflush(stdout);
    ::_exit(failures ? 1 : 0);
  }
  ::close(pipefd[0]);
  long failures = 0;
  const auto t0 = Steady::now();
  for (int i = 0; i < writes; ++i) {
    try {
      TAPIRegistry::SetString("KAVRO_VELTRANO_CONF", ValueName(i), std::to_string(i));
    } catch (const std::exception& e) {
      ++failures;
      std::fprintf(stderr, "write failed: %s\n", e.what());
    }
  }
  const double s = std::chrono::duration<double>(Steady::now() - t0).count();
  ::close(pipefd[1]);
  int status = 0;
  ::waitpid(reader, &status, 0);
  std::printf("writer: %d writes in %.3f s = %.0f ops/s, %ld failures\n", writes, s, writes / s, failures);
  std::filesystem::remove_all(dir);
  return failures || !WIFEXITED(status) || WEXITSTATUS(status) != 0;
}
