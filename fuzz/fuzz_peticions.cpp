// The "peticions" text of a remote request set: whatever the vendor service sends, parsing it either
// gives the log requests or fails with Error; no other exception escapes and nothing crashes.
// An odd first byte sends the rest as the service would (Base64 of it), so the JSON is reached.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/error.h"
#include "platform/json_util.h"
#include "vendor/log_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  try {
    kavro::ParseLogRequests(data[0] & 1 ? kavro::Base64Encode(rest) : rest);
  } catch (const kavro::Error&) {
  }
  return 0;
}
