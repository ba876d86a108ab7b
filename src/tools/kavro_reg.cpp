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

using namespace kavro;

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
    "  --key FOLDER    the folder below \\SYSTEM\\CurrentControlSet\\Services\\ (default KAVRO_VELTRANO_CONF)\n"
    "  --help          show this text\n"
    "\n"
    "Exit status: 0 done, 1 value not found, 2 error.\n";

struct UsageError : Error {
  using Error::Error;
};

std::string FormatValue(const RegValue& v, bool unscramble) {
  switch (v.type) {
    case RegType::Sz:
      return unscramble ? TCrypt::Unscramble(v.AsString()) : v.AsString();
    case RegType::Dword:
      return std::to_string(v.AsDword());
    case RegType::Binary: {
      if (v.data.size() == 8) {
        double d;
        std::memcpy(&d, v.data.data(), 8);
        return FormatDateTimeMs(OleDateToLocal(d));
      }
      std::string hex;
      char buf[4];
      for (uint8_t b : v.data) {
        std::snprintf(buf, sizeof buf, "%02x", b);
        hex += buf;
      }
      return hex;
    }
  }
  return "";
}

int32_t ParseDword(const std::string& text) {
  try {
    size_t used = 0;
    const long long v = std::stoll(text, &used, 10);
    if (used != text.size() || v < INT32_MIN || v > UINT32_MAX) throw 0;
    return static_cast<int32_t>(static_cast<uint32_t>(v));
  } catch (...) {
    throw UsageError("not a 32-bit integer: '" + text + "'");
  }
}

bool ParseBool(const std::string& text) {
  if (text == "1" || text == "true") return true;
  if (text == "0" || text == "false") return false;
  throw UsageError("not a boolean (1, 0, true or false): '" + text + "'");
}

void Store(TAPIRegistry& reg, const std::string& name, const std::string& type, const std::string& value,
           bool scramble) {
  if (scramble && type != "sz") throw UsageError("--scramble applies to text values only");
  if (type == "sz") {
    reg.WriteString(name, scramble ? TCrypt::Scramble(value) : value);
  } else if (type == "dword") {
    reg.WriteInteger(name, ParseDword(value));
  } else if (type == "bool") {
    reg.WriteBool(name, ParseBool(value));
  } else if (type == "datetime") {
    LocalDateTime local;
    if (!ParseDateTimeMs(value, local)) throw UsageError("not a date-time (YYYY-MM-DD hh:mm:ss.zzz): '" + value + "'");
    reg.WriteOleDateTime(name, ToOleDate(local));
  } else {
    throw UsageError("unknown type '" + type + "' (sz, dword, bool or datetime)");
  }
}

void Import(TAPIRegistry& reg, const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw Error("cannot read " + file);
  std::stringstream ss;
  ss << in.rdbuf();
  nlohmann::ordered_json doc;
  try {
    doc = nlohmann::ordered_json::parse(ss.str());
  } catch (const std::exception& e) {
    throw Error(file + ": not valid JSON: " + e.what());
  }
  if (!doc.is_object()) throw Error(file + ": expected a JSON object of name -> value");
  for (auto& [name, v] : doc.items()) {
    try {
      if (v.is_string()) {
        Store(reg, name, "sz", v.get<std::string>(), false);
      } else if (v.is_boolean()) {
        reg.WriteBool(name, v.get<bool>());
      } else if (v.is_number_integer()) {
        Store(reg, name, "dword", std::to_string(v.get<long long>()), false);
      } else if (v.is_object()) {
        const std::string type = v.value("type", "sz");
        const bool scramble = v.value("scramble", false);
        if (!v.contains("value")) throw UsageError("missing \"value\"");
        const auto& val = v["value"];
        std::string text;
        if (val.is_string())
          text = val.get<std::string>();
        else if (val.is_boolean())
          text = val.get<bool>() ? "1" : "0";
        else if (val.is_number_integer())
          text = std::to_string(val.get<long long>());
        else
          throw UsageError("\"value\" must be a string, an integer or a boolean");
        Store(reg, name, type, text, scramble);
      } else {
        throw UsageError("unsupported value (use a string, an integer, a boolean or an object)");
      }
    } catch (const std::exception& e) {
      throw Error(file + ": value '" + name + "': " + e.what());
    }
  }
}

int Run(int argc, char** argv) {
  std::string folder = AppIdentity().ConfigFolder;
  std::string type = "sz";
  bool scramble = false, unscramble = false, type_given = false;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) throw UsageError(a + " needs a value");
      return argv[++i];
    };
    if (a == "--help" || a == "-h") {
      std::cout << kUsage;
      return 0;
    } else if (a == "--hive") {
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
      throw UsageError("unknown option " + a);
    } else {
      args.push_back(a);
    }
  }
  if (args.empty()) throw UsageError("no command given");
  const std::string cmd = args[0];
  auto need = [&](size_t n) {
    if (args.size() != n + 1) throw UsageError("'" + cmd + "' takes " + std::to_string(n) + " argument(s)");
  };
  if ((type_given || scramble) && cmd != "set") throw UsageError("--type and --scramble belong to 'set'");
  if (unscramble && cmd != "get") throw UsageError("--unscramble belongs to 'get'");

  if (cmd == "get") {
    need(1);
    auto reg = TAPIRegistry::Create(folder, true);
    auto hive = RegistryHive::Open(RegistryHive::DefaultPath());
    auto v = hive->GetValue(reg->KeyPath(), args[1]);
    if (!v) return 1;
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
    std::cerr << "kavro-reg: " << e.what() << "\n(see kavro-reg --help)\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "kavro-reg: " << e.what() << "\n";
    return 2;
  }
}
