/*
 * Keeps a service table in the settings hive, in the style of Windows service control, and runs
 * the services either through systemd or as detached processes. Create stores an entry (plus a
 * unit file under systemd), and Start writes a pending status before it launches the program. The
 * launched program then publishes its own state through ServiceStatusReporter, and Stop and
 * WaitForState act on that state. The caller and the service share nothing but the hive, so a
 * stored status counts only while /proc still shows the process it names. Deleting a running
 * service only flags it; a later Get that finds it stopped, or its final Stopped report, removes
 * the key.
 */
#include "platform/service_control.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/error.h"
#include "platform/registry_hive.h"

// POSIX has the program declare environ itself. CarriedEnvironment walks it.
extern char** environ;

namespace kavro {

namespace fs = std::filesystem;

namespace {

// These numbers are the ones Windows stores in the Type and Start values of its own service keys.
constexpr int32_t kTypeOwnProcess = 16;
constexpr int32_t kStartAuto = 2;
constexpr int32_t kStartDemand = 3;
// The launch's own pending status holds until the service reports; a launch that never reports
// leaves a dead process behind and so reads as stopped.
constexpr uint32_t kLaunchWaitHintMs = 30000;

const char* kNoSuchService = "The specified service does not exist as an installed service.";

std::string KeyOf(const std::string& name) {
  return std::string(ServiceControl::kServicesKey) + name;
}

void CheckName(const std::string& name) {
  // The length counts bytes, not characters. A backslash would address a subkey in the hive and a
  // slash another folder in the unit path, so both are refused.
  if (name.empty() || name.size() > 256) throw Error("Invalid service name: '" + name + "'");
  // Reading the bytes as unsigned keeps UTF-8 bytes (0x80 and up) from turning negative and being
  // caught by the test for control characters.
  for (unsigned char c : name)
    if (c < 0x20 || c == '/' || c == '\\' || c == 0x7f) throw Error("Invalid service name: '" + name + "'");
}

std::shared_ptr<RegistryHive> Hive() {
  return RegistryHive::Open(RegistryHive::DefaultPath());
}

// The start time of a process in clock ticks after boot (field 22 of /proc/PID/stat), or 0 when
// the process does not exist or is a zombie. Together with the pid it names one process, so a
// recycled pid does not pass for the service.
uint64_t ProcessStartTime(int pid) {
  if (pid <= 0) return 0;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return 0;
  // The program name in field 2 stands in parentheses and may itself hold blanks or parentheses,
  // so counting fields is only reliable after the last ')'.
  const size_t paren = line.rfind(')');
  if (paren == std::string::npos) return 0;
  std::istringstream rest(line.substr(paren + 1));
  std::string state;
  rest >> state;
  if (state == "Z" || state == "X" || state == "x") return 0;
  std::string field;
  // The state just read was field 3. Steps 4 to 21 discard 18 fields, which leaves field 22, the
  // start time, as the next one to read.
  for (int i = 4; i < 22 && (rest >> field); ++i) {
  }
  uint64_t start = 0;
  rest >> start;
  // 0 is reserved for "no such process", so a living process whose start time reads as 0 is given
  // 1 instead.
  return start ? start : 1;
}

bool SameProcessAlive(int pid, uint64_t start_time) {
  const uint64_t now = ProcessStartTime(pid);
  // A recorded start time of 0 means none is known, and then any living process with this pid
  // passes.
  return now != 0 && (start_time == 0 || now == start_time);
}

// "state checkpoint waithint accepted pid starttime"
struct StoredStatus {
  ServiceStatus status;
  uint64_t start_time = 0;
};

std::string FormatStatus(const StoredStatus& s) {
  std::ostringstream out;
  // The order must match ParseStatus. A fresh launch, for example, is stored as the number of its
  // state followed by "0 30000 0 0 0".
  out << static_cast<int>(s.status.state) << ' ' << s.status.checkpoint << ' ' << s.status.wait_hint_ms << ' '
      << s.status.controls_accepted << ' ' << s.status.pid << ' ' << s.start_time;
  return out.str();
}

std::optional<StoredStatus> ParseStatus(const std::string& text) {
  std::istringstream in(text);
  int state = 0;
  StoredStatus s;
  // All six numbers must be present. A shortened or damaged text gives no status at all, rather
  // than one with some fields left at their defaults.
  if (!(in >> state >> s.status.checkpoint >> s.status.wait_hint_ms >> s.status.controls_accepted >>
        s.status.pid >> s.start_time))
    return std::nullopt;
  // The range is checked before the cast, so that no number outside 1 to 7 becomes a ServiceState.
  if (state < 1 || state > 7) return std::nullopt;
  s.status.state = static_cast<ServiceState>(state);
  return s;
}

std::optional<std::string> ReadSz(RegistryHive& hive, const std::string& key, const char* name) {
  auto v = hive.GetValue(key, name);
  // A value of another type counts as missing, so callers need only one fallback for both cases.
  if (!v || v->type != RegType::Sz) return std::nullopt;
  return v->AsString();
}

std::optional<int32_t> ReadDword(RegistryHive& hive, const std::string& key, const char* name) {
  auto v = hive.GetValue(key, name);
  // AsDword requires exactly 4 bytes, so the size is checked here and not left to each caller.
  if (!v || v->type != RegType::Dword || v->data.size() != 4) return std::nullopt;
  return v->AsDword();
}

bool IsEntry(RegistryHive& hive, const std::string& key) {
  // The Type value is what makes a key a service. A key without it is no entry to Create, Get,
  // List or the reporter.
  return ReadDword(hive, key, "Type").has_value();
}

// The status as the manager sees it: what the service published, unless its process is gone.
ServiceStatus EffectiveStatus(RegistryHive& hive, const std::string& key) {
  const auto text = ReadSz(hive, key, "Status");
  if (!text) return {};
  const auto stored = ParseStatus(*text);
  // Missing, unreadable and stopped statuses all end in a default ServiceStatus. Nothing is
  // written back, so a crashed service keeps its old text in the hive and is judged again on each
  // query.
  if (!stored || stored->status.state == ServiceState::Stopped) return {};
  if (stored->status.pid != 0)
    return SameProcessAlive(stored->status.pid, stored->start_time) ? stored->status : ServiceStatus{};
  // Launched, not reported yet: the launched process (or, before it exists, the launcher) stands in.
  std::istringstream launch(ReadSz(hive, key, "Launch").value_or(""));
  int pid = 0;
  uint64_t start = 0;
  // The start time stored with the launch pid protects this path from recycled pids too. Once that
  // process is gone, the pending status no longer counts.
  if (!(launch >> pid >> start) || !SameProcessAlive(pid, start)) return {};
  ServiceStatus s = stored->status;
  s.pid = pid;
  return s;
}

void WriteLaunch(RegistryHive& hive, const std::string& key, int pid) {
  hive.SetValue(key, "Launch",
                RegValue::String(std::to_string(pid) + " " + std::to_string(ProcessStartTime(pid))));
}

// Completes a deletion asked for while the service ran, once it no longer runs.
bool FinishPendingDelete(RegistryHive& hive, const std::string& key) {
  // Callers must first make sure that the service is stopped; this function looks only at the
  // flag. It returns true when the entry is gone.
  if (!ReadDword(hive, key, "DeleteFlag").value_or(0)) return false;
  hive.DeleteKey(key);
  return true;
}

// ---- processes ----

struct CommandResult {
  int exit_code = -1;
  std::string output;
};

void ResetChildSignals() {
  sigset_t none;
  // A blocked signal mask and ignored signals survive exec. Without this reset, a program launched
  // by a caller that blocks SIGTERM would never receive its stop signal.
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig = 1; sig < NSIG; ++sig) (void)::signal(sig, SIG_DFL);  // SIGKILL and SIGSTOP refuse: fine
}

// Runs a program (argument vector, no shell) and collects its standard output and error.
CommandResult RunCommand(const std::vector<std::string>& argv) {
  int out[2];
  // Close-on-exec keeps the pipe's own descriptors out of the program. The copies dup2 makes on 1
  // and 2 do not carry the flag and stay open.
  if (::pipe2(out, O_CLOEXEC) != 0) throw Error(std::string("pipe: ") + std::strerror(errno));
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(out[0]);
    ::close(out[1]);
    throw Error(std::string("fork: ") + std::strerror(errno));
  }
  if (pid == 0) {
    ResetChildSignals();
    const int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) ::dup2(null, 0);
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(out[1]);
  CommandResult r;
  char buf[4096];
  ssize_t n;
  // The output is read to its end before waitpid. Waiting first could hang, since a child that
  // fills the pipe blocks until someone reads. End of file comes only when every holder of the
  // write end has closed it, which is why the parent closed its own copy above.
  while ((n = ::read(out[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) r.output.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // As in a shell, death by a signal is reported as 128 plus its number, so SIGKILL (9) gives 137.
  // A program that cannot be executed gives 127.
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

std::string Trimmed(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  return s.substr(i);
}

void Systemctl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"systemctl"};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto r = RunCommand(argv);
  // Any non-zero exit code becomes an Error that carries the command and its output. Callers that
  // tolerate a failure use RunCommand directly.
  if (r.exit_code != 0) {
    std::string cmd;
    for (const auto& a : argv) cmd += (cmd.empty() ? "" : " ") + a;
    throw Error(cmd + " failed (" + std::to_string(r.exit_code) + "): " + Trimmed(r.output));
  }
}

std::string UnitName(const std::string& name) {
  return name + ".service";
}

fs::path UnitDir() {
  const char* dir = std::getenv("KAVRO_SYSTEMD_UNIT_DIR");
  return dir && *dir ? fs::path(dir) : fs::path("/etc/systemd/system");
}

void CheckUnitName(const std::string& name) {
  // Stricter than CheckName, because the name also becomes a unit file name: blanks and '@', for
  // example, pass there but not here.
  for (unsigned char c : name)
    if (!std::isalnum(c) && c != '_' && c != '-' && c != '.' && c != ':')
      throw Error("Invalid service name for a systemd unit: '" + name + "'");
}

// Launches argv detached: a new session, standard streams on /dev/null, working folder "/", the
// given environment. Returns the pid of the launched program; fails when it cannot be executed.
int LaunchDetached(const std::vector<std::string>& argv,
                   const std::map<std::string, std::string>& environment) {
  // The strings are complete before any pointer to them is taken, because a growing vector would
  // move them. envp and args point into env_text and argv, which must stay unchanged until the
  // execve.
  std::vector<std::string> env_text;
  for (const auto& [k, v] : environment) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  int report[2];
  // The pipe tells the caller how the launch went. Close-on-exec matters here: a successful execve
  // closes the last write end, and the read loop below sees the end of the data.
  if (::pipe2(report, O_CLOEXEC) != 0) throw Error(std::string("pipe: ") + std::strerror(errno));
  const pid_t middle = ::fork();
  if (middle < 0) {
    ::close(report[0]);
    ::close(report[1]);
    throw Error(std::string("fork: ") + std::strerror(errno));
  }
  if (middle == 0) {
    // The middle process starts the session and leaves at once, so the service is adopted by
    // init (or the nearest subreaper) and never becomes the caller's zombie.
    ::close(report[0]);
    ::setsid();
    // This second fork leaves the service a member of the new session but not its leader, so
    // opening a terminal cannot give it a controlling terminal.
    const pid_t service = ::fork();
    if (service < 0) ::_exit(1);
    if (service > 0) {
      const int32_t p = service;
      (void)!::write(report[1], &p, sizeof p);
      ::_exit(0);
    }
    ResetChildSignals();
    ::umask(022);
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    // Closes every inherited descriptor from 3 up except the report pipe, which must survive until
    // execve. With the pipe at 7, this closes 3 to 6 and the next call closes 8 and up. With the
    // pipe at 3 there is nothing below it to close.
    if (report[1] > 3) ::close_range(3, static_cast<unsigned>(report[1]) - 1, 0);
    ::close_range(static_cast<unsigned>(report[1]) + 1, ~0U, 0);
    if (::chdir("/") != 0) ::_exit(126);
    ::execve(args[0], args.data(), envp.data());
    const int32_t err = errno;
    (void)!::write(report[1], &err, sizeof err);
    ::_exit(127);
  }
  ::close(report[1]);
  int32_t words[2] = {0, 0};
  size_t got = 0;
  auto* bytes = reinterpret_cast<char*>(words);
  for (;;) {
    const ssize_t n = ::read(report[0], bytes + got, sizeof words - got);
    if (n > 0) got += static_cast<size_t>(n);
    // Stops at the end of the data, at the full 8 bytes or at a real error. An interrupted read is
    // simply repeated.
    if (n == 0 || got == sizeof words || (n < 0 && errno != EINTR)) break;
  }
  ::close(report[0]);
  int status = 0;
  // The middle process exits right after its fork, so this wait is short and leaves no zombie
  // behind.
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  // No complete number means that the second fork failed, so there is no service process. Eight
  // bytes mean that both the middle process and the service wrote, and the service writes only
  // after a failed execve.
  if (got < sizeof(int32_t)) throw Error("Cannot start \"" + argv[0] + "\": the launch failed");
  if (got == sizeof words) throw Error("Cannot start \"" + argv[0] + "\": " + std::strerror(words[1]));
  return words[0];
}

// systemd's quoting: double quotes with C escapes; "%" doubled (specifiers), "$" doubled (variables).
std::string UnitQuote(const std::string& s, bool dollar) {
  // For example, 50% becomes "50%%" and a"b becomes "a\"b". The dollar flag is set for ExecStart,
  // where systemd expands variables, and not for Environment, where a doubled "$" would stay
  // doubled.
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '%') {
      out += "%%";
    } else if (c == '$' && dollar) {
      out += "$$";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace

const char* ServiceStateName(ServiceState state) {
  switch (state) {
    case ServiceState::Stopped:
      return "Stopped";
    case ServiceState::StartPending:
      return "Start Pending";
    case ServiceState::StopPending:
      return "Stop Pending";
    case ServiceState::Running:
      return "Running";
    case ServiceState::ContinuePending:
      return "Continue Pending";
    case ServiceState::PausePending:
      return "Pause Pending";
    case ServiceState::Paused:
      return "Paused";
  }
  return "Unknown";
}

ServiceControl::Backend ServiceControl::CurrentBackend() {
  const char* forced = std::getenv("KAVRO_SERVICE_BACKEND");
  // Values other than these two are ignored, and the machine decides.
  if (forced && std::strcmp(forced, "direct") == 0) return Backend::Direct;
  if (forced && std::strcmp(forced, "systemd") == 0) return Backend::Systemd;
  std::error_code ec;
  // This folder exists only where systemd runs as init. The error_code overload makes a failed
  // lookup count as "no systemd" instead of throwing.
  return fs::is_directory("/run/systemd/system", ec) ? Backend::Systemd : Backend::Direct;
}

std::vector<std::string> ServiceControl::SplitImagePath(const std::string& image_path) {
  std::vector<std::string> out;
  std::string rest;
  const std::string text = image_path;
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  if (i < text.size() && text[i] == '"') {
    const size_t close = text.find('"', i + 1);
    // A missing closing quote makes all the remaining text the program path. Between the quotes,
    // characters are taken as they are, with no escapes.
    out.push_back(text.substr(i + 1, close == std::string::npos ? std::string::npos : close - i - 1));
    rest = close == std::string::npos ? "" : text.substr(close + 1);
  } else {
    std::string whole = Trimmed(text.substr(i));
    std::error_code ec;
    if (whole.empty()) return out;
    // An unquoted path may hold blanks. If "/opt/my app/run" is an existing file, the whole text
    // is the program; otherwise the text is cut at the first blank, giving "/opt/my" and the
    // argument "app/run". The result therefore depends on the files present at the time of the
    // call.
    if (fs::is_regular_file(whole, ec)) {
      out.push_back(whole);
    } else {
      const size_t blank = whole.find_first_of(" \t");
      out.push_back(whole.substr(0, blank));
      rest = blank == std::string::npos ? "" : whole.substr(blank);
    }
  }
  // Arguments: blanks separate, double quotes group.
  std::string arg;
  bool in_arg = false, quoted = false;
  for (char c : rest) {
    if (c == '"') {
      quoted = !quoted;
      // Marks an argument as begun even when the quotes are empty, so that "" yields an empty
      // argument. Quotes may also open inside a word: a"b c"d gives the single argument ab cd.
      in_arg = true;
    } else if (!quoted && (c == ' ' || c == '\t')) {
      if (in_arg) out.push_back(arg);
      arg.clear();
      in_arg = false;
    } else {
      arg += c;
      in_arg = true;
    }
  }
  if (in_arg) out.push_back(arg);
  return out;
}

std::map<std::string, std::string> ServiceControl::CarriedEnvironment() {
  std::map<std::string, std::string> env;
  for (char** e = environ; e && *e; ++e) {
    const std::string entry = *e;
    const size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    const std::string k = entry.substr(0, eq);
    if (k.rfind("KAVRO_", 0) == 0 || k == "TZ" || k == "LANG" || k == "LANGUAGE" || k.rfind("LC_", 0) == 0 ||
        k == "PATH" || k == "ASAN_OPTIONS" || k == "UBSAN_OPTIONS" || k == "LSAN_OPTIONS")
      env[k] = entry.substr(eq + 1);
  }
  // The service decides for itself; a forced backend of the starter is not the service's business.
  env.erase("KAVRO_SERVICE_BACKEND");
  // Programs that the service looks up by name need a search path even when the starter had none.
  if (!env.count("PATH")) env["PATH"] = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  return env;
}

std::map<std::string, std::string> ServiceControl::UnitEnvironment() {
  auto env = CarriedEnvironment();
  // A unit file and "systemctl show" are readable by every user: no secret goes there. A service
  // started by systemd reads the scrambler key from /etc/kavro/scrambler.key.
  env.erase("KAVRO_SCRAMBLER_KEY");
  // The values the service will use, written out so that a later change of defaults cannot move it.
  env["KAVRO_REGISTRY"] = RegistryHive::DefaultPath();
  if (!env.count("KAVRO_ANSI_CODEPAGE")) env["KAVRO_ANSI_CODEPAGE"] = "CP1252";
  return env;
}

std::string ServiceControl::SystemdUnitText(const std::string& name, const std::string& display_name,
                                            const std::vector<std::string>& argv,
                                            const std::map<std::string, std::string>& environment) {
  std::string exec;
  // Each argument is quoted on its own, so systemd splits the line back into exactly this argv.
  for (const auto& a : argv) exec += (exec.empty() ? "" : " ") + UnitQuote(a, true);
  std::string unit;
  unit += "# Written by kavro service control for the service " + name + "; removed when it is deleted.\n";
  unit += "[Unit]\n";
  unit += "Description=" + (display_name.empty() ? name : display_name) + "\n";
  unit += "After=network-online.target\nWants=network-online.target\n\n";
  unit += "[Service]\n";
  unit += "Type=simple\n";
  unit += "ExecStart=" + exec + "\n";
  for (const auto& [k, v] : environment) unit += "Environment=" + UnitQuote(k + "=" + v, false) + "\n";
  unit += "WorkingDirectory=/\n";
  unit += "User=root\n";
  unit += "StandardInput=null\nStandardOutput=null\nStandardError=journal\n";
  // The stop control reaches the service thread only between task runs: let the run finish.
  unit += "KillSignal=SIGTERM\nKillMode=mixed\nTimeoutStopSec=infinity\n";
  // A service that ends by itself with exit code 0 stays down; a crash or an error code brings it
  // back after 10 seconds.
  unit += "Restart=on-failure\nRestartSec=10\n\n";
  unit += "[Install]\nWantedBy=multi-user.target\n";
  return unit;
}

void ServiceControl::Create(const std::string& name, const std::string& image_path,
                            const std::string& display_name, bool auto_start) {
  CheckName(name);
  const auto argv = SplitImagePath(image_path);
  // All checks on the arguments come before the first write to the hive, so a refused call leaves
  // no half-made entry.
  if (argv.empty() || argv[0].empty()) throw Error("Invalid image path: '" + image_path + "'");
  const bool systemd = CurrentBackend() == Backend::Systemd;
  if (systemd) CheckUnitName(name);
  auto hive = Hive();
  const std::string key = KeyOf(name);
  if (IsEntry(*hive, key)) {
    if (ReadDword(*hive, key, "DeleteFlag").value_or(0))
      throw Error("The specified service has been marked for deletion.");
    throw Error("The specified service already exists.");
  }
  hive->SetValue(key, "Type", RegValue::Dword(kTypeOwnProcess));
  hive->SetValue(key, "Start", RegValue::Dword(auto_start ? kStartAuto : kStartDemand));
  hive->SetValue(key, "ErrorControl", RegValue::Dword(1));
  // The hive keeps the text as given and Start splits it again, while the unit file receives the
  // argv split here.
  hive->SetValue(key, "ImagePath", RegValue::String(image_path));
  hive->SetValue(key, "DisplayName", RegValue::String(display_name.empty() ? name : display_name));
  hive->SetValue(key, "ObjectName", RegValue::String("LocalSystem"));
  hive->SetValue(key, "Status", RegValue::String(FormatStatus({})));
  if (!systemd) return;
  try {
    const fs::path unit = UnitDir() / UnitName(name);
    {
      std::ofstream out(unit, std::ios::trunc);
      out << SystemdUnitText(name, display_name, argv, UnitEnvironment());
      // The stream buffers its output, so a failed open or write is noticed at this flush at the
      // latest. The enclosing block then closes the file before systemd is told to read it.
      if (!out.flush()) throw Error("Cannot write " + unit.string());
    }
    Systemctl({"daemon-reload"});
    if (auto_start) Systemctl({"enable", UnitName(name)});
  } catch (...) {
    // Without this, a second attempt would be refused because the service already exists.
    hive->DeleteKey(key);
    throw;
  }
}

void ServiceControl::Delete(const std::string& name) {
  CheckName(name);
  auto hive = Hive();
  const std::string key = KeyOf(name);
  if (!IsEntry(*hive, key)) throw Error(kNoSuchService);
  if (CurrentBackend() == Backend::Systemd) {
    const fs::path unit = UnitDir() / UnitName(name);
    std::error_code ec;
    if (fs::exists(unit, ec)) {
      // The exit codes of both systemctl calls are ignored on purpose: a unit that cannot be
      // disabled must not keep the entry from being deleted.
      RunCommand({"systemctl", "disable", UnitName(name)});
      fs::remove(unit, ec);
      RunCommand({"systemctl", "daemon-reload"});
    }
  }
  if (EffectiveStatus(*hive, key).state != ServiceState::Stopped) {
    // The key has to stay while the service runs, because its status lives there. Until the
    // deletion is finished, Create refuses the name as marked for deletion.
    hive->SetValue(key, "DeleteFlag", RegValue::Dword(1));
    return;
  }
  hive->DeleteKey(key);
}

bool ServiceControl::Exists(const std::string& name) {
  return Get(name).has_value();
}

std::optional<ServiceEntry> ServiceControl::Get(const std::string& name) {
  CheckName(name);
  auto hive = Hive();
  const std::string key = KeyOf(name);
  if (!IsEntry(*hive, key)) return std::nullopt;
  ServiceEntry e;
  e.status = EffectiveStatus(*hive, key);
  // A query can therefore change the hive: the first one that finds a flagged service stopped,
  // even after a crash, removes its key and reports it as missing.
  if (e.status.state == ServiceState::Stopped && FinishPendingDelete(*hive, key)) return std::nullopt;
  e.name = name;
  for (const auto& sub : hive->SubKeys(kServicesKey))
    if (sub.size() == name.size() && std::equal(sub.begin(), sub.end(), name.begin(), [](char a, char b) {
          // The hive finds keys without regard to case, so the caller's spelling may differ from
          // the stored one. The entry returns the stored spelling.
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        }))
      e.name = sub;
  e.display_name = ReadSz(*hive, key, "DisplayName").value_or(name);
  e.image_path = ReadSz(*hive, key, "ImagePath").value_or("");
  e.auto_start = ReadDword(*hive, key, "Start").value_or(kStartDemand) == kStartAuto;
  return e;
}

std::optional<ServiceStatus> ServiceControl::Query(const std::string& name) {
  auto e = Get(name);
  if (!e) return std::nullopt;
  return e->status;
}

std::vector<ServiceEntry> ServiceControl::List() {
  std::vector<ServiceEntry> out;
  std::vector<std::string> names;
  {
    auto hive = Hive();
    // The names are collected first because Get may delete a flagged entry. Such an entry is then
    // simply left out of the list.
    for (const auto& sub : hive->SubKeys(kServicesKey))
      if (IsEntry(*hive, KeyOf(sub))) names.push_back(sub);
  }
  for (const auto& n : names)
    if (auto e = Get(n)) out.push_back(*e);
  std::sort(out.begin(), out.end(),
            [](const ServiceEntry& a, const ServiceEntry& b) { return a.name < b.name; });
  return out;
}

void ServiceControl::Start(const std::string& name) {
  const auto entry = Get(name);
  if (!entry) throw Error(kNoSuchService);
  if (entry->status.state != ServiceState::Stopped)
    throw Error("An instance of the service is already running.");
  const auto argv = SplitImagePath(entry->image_path);
  if (argv.empty() || argv[0].empty()) throw Error("Invalid image path: '" + entry->image_path + "'");
  // Checked before any status is written, so a missing or non-executable program leaves the entry
  // as it was.
  if (::access(argv[0].c_str(), X_OK) != 0)
    throw Error("Cannot start \"" + argv[0] + "\": " + std::strerror(errno));

  auto hive = Hive();
  const std::string key = KeyOf(name);
  // The pending status first, with the starter as its process, then the launch: the service's
  // own first report (with its pid) always comes after and wins.
  WriteLaunch(*hive, key, static_cast<int>(::getpid()));
  StoredStatus pending;
  // Pid 0 marks the status as the launcher's and sends EffectiveStatus to the Launch value. The
  // accepted controls are 0 as well, so Stop is refused until the service reports itself running.
  pending.status = {ServiceState::StartPending, 0, kLaunchWaitHintMs, 0, 0};
  hive->SetValue(key, "Status", RegValue::String(FormatStatus(pending)));
  try {
    int pid = 0;
    if (CurrentBackend() == Backend::Systemd) {
      // With --no-block the call returns once the job is queued, so the MainPID asked for next may
      // still be 0.
      Systemctl({"start", "--no-block", UnitName(name)});
      const auto r = RunCommand({"systemctl", "show", "-p", "MainPID", "--value", UnitName(name)});
      pid = static_cast<int>(std::strtol(Trimmed(r.output).c_str(), nullptr, 10));  // 0 when not a number
    } else {
      pid = LaunchDetached(argv, CarriedEnvironment());
    }
    // Without a pid, Launch keeps naming the starter, and the pending status then holds only while
    // the starter lives or until the service reports.
    if (pid > 0) WriteLaunch(*hive, key, pid);
  } catch (...) {
    // Takes back the pending status. Otherwise the service would read as starting for as long as
    // this process lives.
    hive->SetValue(key, "Status", RegValue::String(FormatStatus({})));
    throw;
  }
}

void ServiceControl::Stop(const std::string& name) {
  const auto entry = Get(name);
  if (!entry) throw Error(kNoSuchService);
  const ServiceStatus& s = entry->status;
  if (s.state == ServiceState::Stopped) throw Error("The service has not been started.");
  // Report accepts controls only in the Running state, so a service that is still starting or
  // already stopping is refused here.
  if (!(s.controls_accepted & kServiceAcceptStop) || s.pid <= 0)
    throw Error("The requested control is not valid for this service.");
  if (CurrentBackend() == Backend::Systemd) {
    const auto r = RunCommand({"systemctl", "stop", "--no-block", UnitName(entry->name)});
    // Returns once the stop is queued; WaitForState does the waiting. If systemctl fails, for
    // instance because the service was launched directly, the signal below is sent instead.
    if (r.exit_code == 0) return;
  }
  if (::kill(s.pid, SIGTERM) != 0)
    throw Error("Cannot stop the service: " + std::string(std::strerror(errno)));
}

ServiceStatus ServiceControl::WaitForState(const std::string& name, ServiceState wanted, Clock& clock,
                                           Millis poll) {
  auto s = Query(name);
  if (!s) throw Error("Service not found");
  // A zero or negative interval would turn the loop into a busy wait.
  if (poll.count() <= 0) poll = Millis(100);
  while (s->state != wanted) {
    const ServiceStatus before = *s;
    // The hint limits the time without progress, not the whole wait. With a hint of 2000 ms and a
    // poll of 500 ms, four polls without a change end in the error, while a change of state or
    // checkpoint starts a new window with the hint then in force.
    const Millis hint = before.wait_hint_ms ? Millis(before.wait_hint_ms) : Millis(5000);
    const SystemTime deadline = clock.Now() + hint;
    bool moved = false;
    for (;;) {
      const auto left = std::chrono::duration_cast<Millis>(deadline - clock.Now());
      if (left.count() <= 0) break;
      // The last sleep is cut to the time left, so the final query falls on the deadline and not
      // after it.
      clock.Sleep(std::min(poll, left));
      s = Query(name);
      // A service deleted while it ran disappears as it stops.
      if (!s && wanted == ServiceState::Stopped) return ServiceStatus{};
      if (!s) throw Error("Service not found");
      if (s->state == wanted) return *s;
      if (s->checkpoint != before.checkpoint || s->state != before.state) {
        moved = true;
        break;
      }
    }
    if (!moved) throw Error("Service did not react within timeframe given");
  }
  return *s;
}

// ---- the service side ----

ServiceStatusReporter::ServiceStatusReporter(std::string service_name) : name_(std::move(service_name)) {}

ServiceStatusReporter::~ServiceStatusReporter() {
  // A service object that goes away without a last report still leaves Stopped behind. Report
  // catches hive errors itself, so they do not escape from this destructor.
  if (reported_ && last_ != ServiceState::Stopped) Report(ServiceState::Stopped);
}

bool ServiceStatusReporter::Report(ServiceState state, Millis wait_hint) {
  std::lock_guard lock(mutex_);
  // Once stopping, the service never reports itself starting or running again.
  if ((last_ == ServiceState::StopPending || last_ == ServiceState::Stopped) && reported_ &&
      (state == ServiceState::StartPending || state == ServiceState::Running))
    return false;
  const bool pending = state == ServiceState::StartPending || state == ServiceState::StopPending ||
                       state == ServiceState::ContinuePending || state == ServiceState::PausePending;
  // Repeating the same pending state counts up, which is the progress WaitForState looks for:
  // three StartPending reports give 1, 2 and 3, Running gives 0, and a following StopPending
  // starts at 1 again.
  checkpoint_ = pending ? (state == last_ ? checkpoint_ + 1 : 1) : 0;
  StoredStatus s;
  s.status.state = state;
  s.status.checkpoint = checkpoint_;
  s.status.wait_hint_ms = pending ? static_cast<uint32_t>(wait_hint.count()) : 0;
  s.status.controls_accepted =
      state == ServiceState::Running ? (kServiceAcceptStop | kServiceAcceptShutdown) : 0;
  // A stopped status names no process, so pid and start time stay 0.
  if (state != ServiceState::Stopped) {
    s.status.pid = static_cast<int>(::getpid());
    s.start_time = ProcessStartTime(s.status.pid);
  }
  // Remembered before the hive is written, so the rule against going back to running holds even
  // when the write fails.
  last_ = state;
  reported_ = true;
  try {
    auto hive = Hive();
    const std::string key = KeyOf(name_);
    // Never recreate an entry that was deleted meanwhile.
    if (!IsEntry(*hive, key)) return false;
    hive->SetValue(key, "Status", RegValue::String(FormatStatus(s)));
    // Only after the Stopped status is stored, and from within the service itself, so a flagged
    // entry disappears without waiting for the next query.
    if (state == ServiceState::Stopped) FinishPendingDelete(*hive, key);
    return true;
  } catch (...) {
    // A hive that cannot be reached costs the service one status report, not its life. The caller
    // sees only false.
    return false;
  }
}

bool ServiceStatusReporter::AnotherInstanceRunning() const {
  try {
    auto hive = Hive();
    const std::string key = KeyOf(name_);
    if (!IsEntry(*hive, key)) return false;
    // Reads the stored status and not EffectiveStatus, which would also count a launch that has
    // not reported yet, and that launch may be this very process.
    const auto text = ReadSz(*hive, key, "Status");
    const auto stored = text ? ParseStatus(*text) : std::nullopt;
    if (!stored || stored->status.state == ServiceState::Stopped) return false;
    // The process's own earlier report does not count, and neither does one left behind by a dead
    // process.
    return stored->status.pid != 0 && stored->status.pid != static_cast<int>(::getpid()) &&
           SameProcessAlive(stored->status.pid, stored->start_time);
  } catch (...) {
    return false;
  }
}

}  // namespace kavro
