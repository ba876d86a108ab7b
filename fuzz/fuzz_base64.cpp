// Base64: any bytes encode to canonical text that decodes back to them; any text either fails
// with Error or decodes to bytes whose encoding is that text without white space, padded.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "platform/error.h"
#include "platform/json_util.h"

using kavro::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  const std::string encoded = kavro::Base64Encode(in);
  Check(encoded.size() == (size + 2) / 3 * 4, "encoded length");
  Check(kavro::Base64Decode(encoded) == in, "decode(encode(x)) == x");
  // Line breaks as MIME writers put them, and the padding left out, change nothing.
  std::string wrapped;
  for (size_t i = 0; i < encoded.size(); i += 76) wrapped += encoded.substr(i, 76) + "\r\n";
  Check(kavro::Base64Decode(wrapped) == in, "line breaks are skipped");
  const std::string unpadded = encoded.substr(0, encoded.find('='));
  Check(kavro::Base64Decode(unpadded) == in, "padding is optional");

  std::string decoded;
  try {
    decoded = kavro::Base64Decode(in);
  } catch (const kavro::Error&) {
    return 0;
  }
  std::string canonical;
  for (char c : in)
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '=') canonical += c;
  while (canonical.size() % 4) canonical += '=';
  Check(kavro::Base64Encode(decoded) == canonical, "accepted text is canonical");
  return 0;
}
