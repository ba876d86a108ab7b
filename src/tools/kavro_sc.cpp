// kavro-sc: the command line of service control, spelled like sc.exe ("binPath= PATH").
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/service_control.h"

using namespace kavro;

namespace {

const char* kUsage =
    "Usage: kavro-sc [--hive FILE] COMMAND NAME [OPTIONS]\n"
    "\n"
    "Creates, starts, stops, queries and deletes services.\n"
    "\n"
    "Commands:\n"
    "  create NAME binPath= PATH [start= auto|demand] [DisplayName= TEXT]\n"
    "                  install a service; PATH is the program (quote a path with spaces:\n"
    "                  binPath= \"\\\"/opt/my dir/prog\\\"\"); start= defaults to demand\n"
    "  start NAME      start the service and wait until it runs\n"
    "  stop NAME       stop the service and wait until it has stopped\n"
    "  query NAME      print the state: Stopped, Start Pending, Stop Pending, Running,\n"
    "                  Continue Pending, Pause Pending, Paused; \"Not Exist\" (exit 1) when there\n"
    "                  is no such service\n"
    "  delete NAME     remove the service (a running one when it stops)\n"
    "  list            print NAME<TAB>STATE<TAB>PID<TAB>DISPLAY NAME for every service\n"
    "\n"
    "Options are written as sc.exe writes them, option and value as two words (\"start= auto\"),\n"
    "or as one (\"start=auto\").\n"
    "\n"
    "  --hive FILE     the hive file (default: $KAVRO_REGISTRY, else /var/lib/kavro/registry.db);\n"
    "                  a started service uses the same one\n"
    "  --help          show this text\n"
    "\n"
    "A started service receives KAVRO_*, TZ, LANG and LC_* of this environment. On a machine booted\n"
    "with systemd a service is also a systemd unit; KAVRO_SERVICE_BACKEND=direct starts and stops\n"
    "the program directly instead.\n"
    "\n"
    "Exit status: 0 done, 1 failed (or no such service), 2 usage error.\n";

// Kept apart from Error so that main can answer a mistyped command with the usage text and status
// 2, while a failed operation gives status 1.
struct UsageError : Error {
  using Error::Error;
};

// Lower-cases byte by byte. The cast to unsigned char is needed because std::tolower is undefined
// for negative values, which a non-ASCII byte can be when char is signed.
std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

struct CreateOptions {
  std::string bin_path, display_name;
  bool has_bin_path = false, auto_start = false;
};

// Reads the words after "create NAME" as option and value pairs. Option names match in any letter
// case, and an option given twice keeps its last value.
CreateOptions ParseCreateOptions(const std::vector<std::string>& words) {
  CreateOptions o;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    const size_t eq = w.find('=');
    // A word needs at least one character before its "=", so both "auto" standing alone and
    // "=auto" are refused.
    if (eq == std::string::npos || eq == 0) throw UsageError("unexpected argument '" + w + "'");
    const std::string option = Lower(w.substr(0, eq));
    // Splits at the first "=" only: "binPath=/opt/p --a=b" gives the value "/opt/p --a=b".
    std::string value = w.substr(eq + 1);
    // Nothing after the "=" means the value is the next word, whatever it looks like. For
    // "binPath= start= auto" the path becomes "start=", and the left-over "auto" then fails as an
    // unexpected argument.
    if (value.empty()) {
      if (i + 1 >= words.size()) throw UsageError(w + " needs a value");
      value = words[++i];
    }
    if (option == "binpath") {
      o.bin_path = value;
      o.has_bin_path = true;
    } else if (option == "start") {
      const std::string v = Lower(value);
      if (v != "auto" && v != "demand")
        throw UsageError("start= must be auto or demand, not '" + value + "'");
      o.auto_start = v == "auto";
    } else if (option == "displayname") {
      o.display_name = value;
    } else {
      throw UsageError("unknown option '" + w.substr(0, eq + 1) + "'");
    }
  }
  // Also catches "binPath=" followed by an empty word, which sets the flag but leaves the path
  // empty.
  if (!o.has_bin_path || o.bin_path.empty()) throw UsageError("create needs binPath= PATH");
  return o;
}

// Reports a failed operation in the style of sc.exe and returns 1, so that callers can write
// "return Fail(...)".
int Fail(const std::string& what, const std::string& message) {
  std::cerr << "[SC] " << what << " FAILED: " << message << "\n";
  return 1;
}

int Run(std::vector<std::string> args) {
  // --hive counts only ahead of the command, and the last one given wins. The pair is erased so
  // that args[0] becomes the command; the environment variable must be set before ServiceControl
  // is used.
  while (!args.empty() && args[0] == "--hive") {
    if (args.size() < 2) throw UsageError("--hive needs a file");
    ::setenv("KAVRO_REGISTRY", args[1].c_str(), 1);
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty()) throw UsageError("no command");
  const std::string command = Lower(args[0]);
  if (command == "--help" || command == "-h" || command == "help") {
    std::cout << kUsage;
    return 0;
  }
  if (command == "list") {
    if (args.size() != 1) throw UsageError("list takes no argument");
    for (const auto& e : ServiceControl::List())
      std::cout << e.name << "\t" << ServiceStateName(e.status.state) << "\t" << e.status.pid << "\t"
                << e.display_name << "\n";
    return 0;
  }
  if (args.size() < 2) throw UsageError(command + " needs a service name");
  // A reference into args, so args must not be changed from here on.
  const std::string& name = args[1];
  const std::vector<std::string> rest(args.begin() + 2, args.end());
  // Commands other than create take the service name and nothing more.
  if (command != "create" && !rest.empty()) throw UsageError("unexpected argument '" + rest[0] + "'");

  if (command == "create") {
    // Parsed outside the try block, so a usage mistake reaches main and ends with status 2 instead
    // of being reported as a failed CreateService with status 1.
    const CreateOptions o = ParseCreateOptions(rest);
    try {
      ServiceControl::Create(name, o.bin_path, o.display_name, o.auto_start);
    } catch (const std::exception& e) {
      return Fail("CreateService", e.what());
    }
    std::cout << "[SC] CreateService SUCCESS\n";
    return 0;
  }
  if (command == "delete") {
    try {
      ServiceControl::Delete(name);
    } catch (const std::exception& e) {
      return Fail("DeleteService", e.what());
    }
    std::cout << "[SC] DeleteService SUCCESS\n";
    return 0;
  }
  if (command == "query") {
    const auto status = ServiceControl::Query(name);
    // A service that does not exist is an answer and not an error: it goes to standard output, and
    // status 1 lets a script tell it apart.
    if (!status) {
      std::cout << "Not Exist\n";
      return 1;
    }
    std::cout << ServiceStateName(status->state) << "\n";
    return 0;
  }
  if (command == "start" || command == "stop") {
    const bool start = command == "start";
    try {
      if (start)
        ServiceControl::Start(name);
      else
        ServiceControl::Stop(name);
      // The command returns only after this wait, and it prints the state the wait reported rather
      // than assuming the wanted one.
      const auto s =
          ServiceControl::WaitForState(name, start ? ServiceState::Running : ServiceState::Stopped);
      std::cout << ServiceStateName(s.state) << "\n";
      return 0;
    } catch (const std::exception& e) {
      return Fail(start ? "StartService" : "ControlService", e.what());
    }
  }
  throw UsageError("unknown command '" + args[0] + "'");
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const UsageError& e) {
    // Must stand before the std::exception handler, which would otherwise take usage errors too
    // and return 1.
    std::cerr << "kavro-sc: " << e.what() << "\n\n" << kUsage;
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "kavro-sc: " << e.what() << "\n";
    return 1;
  }
}
