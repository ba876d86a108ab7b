/*
 * Gives tests surroundings of their own: folders, environment variables and a clock that do not
 * depend on the machine, and child processes whose output is captured. The scope classes undo
 * their change in the destructor and build on each other, as TempHive does on a folder and a
 * variable. Environment changes apply to the whole process, and a child started by RunProcess
 * inherits them, so a program run inside a scope sees that scope's values.
 */
#include "test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/datetime.h"

namespace kavro::test {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  fs::path root = base && *base ? base : "/tmp";
  std::random_device rd;
  for (int i = 0; i < 100; ++i) {
    fs::path p = root / ("kavro-test-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    std::error_code ec;
    // create_directory returns false for a name that already exists, so a clash just leads to
    // another random name. A root that cannot be written fails all 100 tries and ends in the
    // throw.
    if (fs::create_directory(p, ec)) {
      path_ = p;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may have taken rights away from the folder, and without write and search permission its
  // entries cannot be removed. The error_code forms keep the destructor from throwing.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // The old value is copied before the change, since setenv may invalidate the pointer from
  // getenv. An empty old_ means the variable was not set, which differs from set to "".
  if (const char* v = std::getenv(name_.c_str())) old_ = v;
  if (value)
    ::setenv(name_.c_str(), value->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (old_)
    ::setenv(name_.c_str(), old_->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

// env_ is initialised before the body runs, so tzset already reads the new TZ.
TzScope::TzScope(const std::string& tz) : env_("TZ", tz) {
  ::tzset();
}

TzScope::~TzScope() {
  ::tzset();
}

std::string MessageOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no failure)";
}

// Relies on the member order: the folder exists before the path is built, and the variable is
// restored before the folder goes. The hive file itself is not created here.
TempHive::TempHive() : file_(dir_.path() / "registry.db"), env_("KAVRO_REGISTRY", file_.string()) {}

SystemTime FakeClock::Now() {
  std::lock_guard l(m_);
  return now_;
}

// Returns at once: the time jumps by d and the call is recorded, so waiting code sees its deadline
// pass without a real delay.
void FakeClock::Sleep(Millis d) {
  std::lock_guard l(m_);
  sleeps_.push_back(d);
  now_ += d;
}

void FakeClock::Advance(Millis d) {
  std::lock_guard l(m_);
  now_ += d;
}

void FakeClock::Set(SystemTime t) {
  std::lock_guard l(m_);
  now_ = t;
}

std::vector<Millis> FakeClock::sleeps() const {
  std::lock_guard l(m_);
  return sleeps_;
}

SystemTime LocalTime(int y, int mo, int d, int h, int mi, int s, int ms) {
  return FromLocal(LocalDateTime{y, mo, d, h, mi, s, ms, 0});
}

ProcessResult RunProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                         const std::string& stdin_text, std::chrono::seconds timeout) {
  int in_pipe[2], out_pipe[2], err_pipe[2];
  // O_CLOEXEC closes the original ends at exec, while the dup2 copies stay open. Otherwise the
  // child would hold the write end of its own input and never see its end.
  if (::pipe2(in_pipe, O_CLOEXEC) || ::pipe2(out_pipe, O_CLOEXEC) || ::pipe2(err_pipe, O_CLOEXEC))
    throw std::runtime_error("pipe failed");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(in_pipe[0], 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    // Reached only when exec fails. stderr is unbuffered, so the message gets out despite _exit;
    // 127 is the shell's code for a command not found.
    std::fprintf(stderr, "exec %s: %s\n", args[0], std::strerror(errno));
    ::_exit(127);
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // Writes from its own thread, because a child that fills its output pipe before reading its
  // input would otherwise block both sides. Ignoring SIGPIPE, which holds for the whole process,
  // turns an early exit of the child into a write error that ends the loop.
  std::thread writer([fd = in_pipe[1], stdin_text] {
    size_t off = 0;
    ::signal(SIGPIPE, SIG_IGN);
    while (off < stdin_text.size()) {
      const ssize_t n = ::write(fd, stdin_text.data() + off, stdin_text.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::close(fd);
  });
  ProcessResult r;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int open_fds = 2;
  bool killed = false;
  while (open_fds > 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    // A time-out or an interrupted poll goes round again, where the time left is computed afresh.
    if (::poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
    for (auto& f : fds) {
      if (f.fd < 0 || !(f.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      const ssize_t n = ::read(f.fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(f.fd);
        // poll skips negative descriptors, so the other pipe can be read on alone until it ends
        // too.
        f.fd = -1;
        --open_fds;
      } else {
        (f.fd == out_pipe[0] ? r.out : r.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  writer.join();
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed at the time-out gives 128 + 9 = 137.
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (killed) r.err += "\n[killed after time-out]";
  return r;
}

fs::path BinDir() {
  const char* b = std::getenv("KAVRO_TEST_BIN");
  return b && *b ? fs::path(b) : fs::path(KAVRO_DEFAULT_TEST_BIN);
}

std::string Program(const std::string& name) {
  return (BinDir() / name).string();
}

fs::path SourceDir() {
  const char* s = std::getenv("KAVRO_SOURCE_DIR");
  return s && *s ? fs::path(s) : fs::path(KAVRO_DEFAULT_SOURCE_DIR);
}

// A file that cannot be opened gives an empty text, the same as an empty file.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const fs::path& p, const std::string& content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

bool IsRoot() {
  // The effective user is what the kernel's permission checks go by.
  return ::geteuid() == 0;
}

}  // namespace kavro::test
