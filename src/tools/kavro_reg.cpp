// kavro-reg: the command line of the settings hive, for installers, administrators and scripts.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/app_identity.h"
#include "foundation/tapi_registry.h"
#include "foundation/tcrypt.h"
#include "platform/datetime.h"
#include "platform/error.h"
#include "tools/reg_commands.h"

using namespace kavro;
using namespace kavro::regtool;

namespace {

const char* kUsage =
    "Usage: kavro-reg [--hive FILE] [--key FOLDER] COMMAND ...\n"
    "\n"
    "Reads and writes the values of the settings hive.\n"
    "\n"
    "Commands:\n"
    "  get NAME [--unscramble]        print the value (date-times as YYYY-MM-DD hh:mm:ss.zzz);\n"
    "                                 exit 1 when it does not exist\n"
    "  set NAME VALUE [--type T] [--scramble]\n"
    "                                 store a value; T is sz (default), dword, bool or datetime;\n"
    "                                 --scramble stores a text in the scrambled form of secrets\n"
    "  delete NAME                    remove a value\n"
    "  list                           print NAME<TAB>TYPE<TAB>VALUE for every value of the folder\n"
    "  import FILE                    store every member of a JSON object: name -> string, number,\n"
    "                                 boolean, or {\"type\": T, \"value\": V, \"scramble\": true}\n"
    "\n"
    "Options:\n"
    "  --hive FILE     the hive file (default: $KAVRO_REGISTRY, else /var/lib/kavro/registry.db)\n"
    "  --key FOLDER    the folder below \\SYSTEM\\CurrentControlSet\\Services\\ (default "
    "KAVRO_VELTRANO_CONF)\n"
    "  --help          show this text\n"
    "\n"
    "Exit status: 0 done, 1 value not found, 2 error.\n";

// Parses the whole command line before it opens the hive, so options may stand on either side of
// the command: "get NAME --key F" and "--key F get NAME" do the same. Returns the exit status;
// mistakes in the command line leave as UsageError for main to report.
int Run(int argc, char** argv) {
  std::string folder = AppIdentity().ConfigFolder;
  std::string type = "sz";
  bool scramble = false, unscramble = false, type_given = false;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Takes the word after the current option as its value. It advances the loop's own index, so
    // that word is not read a second time; even a word such as "--type" is taken as a plain value
    // here.
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) throw UsageError(a + " needs a value");
      return argv[++i];
    };
    if (a == "--help" || a == "-h") {
      std::cout << kUsage;
      return 0;
    } else if (a == "--hive") {
      // The hive is opened further down without a file argument, through
      // RegistryHive::DefaultPath(), so the choice travels in the environment and must be set
      // before a command runs.
      const std::string hive = next();
      ::setenv("KAVRO_REGISTRY", hive.c_str(), 1);
    } else if (a == "--key") {
      folder = next();
    } else if (a == "--type") {
      type = next();
      type_given = true;
    } else if (a == "--scramble") {
      scramble = true;
    } else if (a == "--unscramble") {
      unscramble = true;
    } else if (a.size() > 1 && a[0] == '-' && a[1] == '-') {
      // Just a double dash marks an option, so "set N -5 --type dword" keeps -5 as the value to
      // store.
      throw UsageError("unknown option " + a);
    } else {
      args.push_back(a);
    }
  }
  if (args.empty()) throw UsageError("no command given");
  const std::string cmd = args[0];
  // args[0] is the command itself, so n arguments mean n + 1 words: "set NAME VALUE" has 3 and
  // passes need(2). Extra words fail just as missing ones do.
  auto need = [&](size_t n) {
    if (args.size() != n + 1) throw UsageError("'" + cmd + "' takes " + std::to_string(n) + " argument(s)");
  };
  // type_given tells an explicit "--type sz" from the default, so that is refused outside 'set'
  // too.
  if ((type_given || scramble) && cmd != "set") throw UsageError("--type and --scramble belong to 'set'");
  if (unscramble && cmd != "get") throw UsageError("--unscramble belongs to 'get'");

  if (cmd == "get") {
    need(1);
    auto reg = TAPIRegistry::Create(folder, true);
    auto hive = RegistryHive::Open(RegistryHive::DefaultPath());
    // The value comes from the hive directly, with reg supplying the key path, because the printed
    // form depends on the stored type.
    auto v = hive->GetValue(reg->KeyPath(), args[1]);
    if (!v) return 1;
    // FormatValue ignores unscramble for other types, so without this check the option would be
    // dropped silently.
    if (unscramble && v->type != RegType::Sz) throw Error("'" + args[1] + "' is not a text value");
    std::cout << FormatValue(*v, unscramble) << "\n";
    return 0;
  }
  if (cmd == "set") {
    need(2);
    auto reg = TAPIRegistry::Create(folder, true);
    Store(*reg, args[1], type, args[2], scramble);
    return 0;
  }
  if (cmd == "delete") {
    need(1);
    auto reg = TAPIRegistry::Create(folder, true);
    return reg->DeleteValue(args[1]) ? 0 : 1;
  }
  if (cmd == "list") {
    need(0);
    auto reg = TAPIRegistry::Create(folder, true);
    auto hive = RegistryHive::Open(RegistryHive::DefaultPath());
    // Scrambled texts are listed in their stored form, since FormatValue is called with false.
    for (const auto& [name, v] : hive->Values(reg->KeyPath()))
      std::cout << name << "\t" << RegTypeName(v.type) << "\t" << FormatValue(v, false) << "\n";
    return 0;
  }
  if (cmd == "import") {
    need(1);
    auto reg = TAPIRegistry::Create(folder, true);
    Import(*reg, args[1]);
    return 0;
  }
  throw UsageError("unknown command '" + cmd + "'");
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const UsageError& e) {
    // Caught ahead of std::exception, which would match as well and lose the hint. Both handlers
    // return 2 because 1 already means that a value was not found.
    std::cerr << "kavro-reg: " << e.what() << "\n(see kavro-reg --help)\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "kavro-reg: " << e.what() << "\n";
    return 2;
  }
}
