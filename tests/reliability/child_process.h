// A program started in the background, which a test can kill with SIGKILL at any moment.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace kavro::test {

class ChildProcess {
 public:
  // Starts argv[0] (a path) with this process's environment plus `env`; standard input is
  // /dev/null, standard output and error are appended to `output`.
  ChildProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
               const std::filesystem::path& output = "/dev/null");
  // Kills the process when it still runs, and reaps it.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // True while the process has not ended.
  bool Running();
  // Sends SIGKILL and reaps; true when the signal ended the process (false when it had ended on
  // its own before).
  bool Kill();
  // Waits for the end; the exit code, or 128 + signal. Kills the process after `timeout`.
  int Wait(std::chrono::milliseconds timeout);

 private:
  bool Reap(int options);
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

}  // namespace kavro::test
