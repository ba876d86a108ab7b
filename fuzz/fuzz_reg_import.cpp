// A setup file of any content is either imported or refused with an error; nothing crashes.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "foundation/tapi_registry.h"
#include "tools/reg_commands.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string hive = [] {
    char tmpl[] = "/tmp/kavro-fuzz-hive.XXXXXX";
    const std::string dir = ::mkdtemp(tmpl);
    ::setenv("KAVRO_REGISTRY", (dir + "/registry.db").c_str(), 1);
    return dir;
  }();
  static auto reg = kavro::TAPIRegistry::Create("KAVRO_VELTRANO_CONF", true);
  try {
    kavro::regtool::ImportText(*reg, std::string(reinterpret_cast<const char*>(data), size), "fuzz.json");
  } catch (const kavro::Error&) {
  }
  return 0;
}
