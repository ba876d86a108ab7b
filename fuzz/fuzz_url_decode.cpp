// URLDecode: any text either fails with Error or decodes to valid UTF-8 no longer than itself;
// valid UTF-8 encoded with any mix of the accepted escapes decodes back to itself (with
// "&#39;" read as an apostrophe).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "platform/error.h"
#include "platform/json_util.h"
#include "platform/unicode.h"

using kavro::fuzz::Check;

namespace {

std::string Apostrophes(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    if (s.compare(i, 5, "&#39;") == 0) {
      out += '\'';
      i += 5;
    } else {
      out += s[i++];
    }
  }
  return out;
}

// Encodes every byte of `text` in one of its accepted forms, chosen by the bytes of `choice`.
std::string Encode(const std::string& text, std::string_view choice) {
  static const char kUpper[] = "0123456789ABCDEF";
  static const char kLower[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const unsigned pick = choice.empty() ? 0 : static_cast<unsigned char>(choice[i % choice.size()]) + i;
    const bool escape = pick % 3 != 0 || c == '%' || c == '+';
    if (c == '%' && pick % 2) {
      out += "%%";
    } else if (c == ' ' && pick % 2) {
      out += '+';
    } else if (escape) {
      const char* hex = pick % 5 < 2 ? kLower : kUpper;
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  try {
    const std::string out = kavro::URLDecode(in);
    Check(kavro::IsValidUtf8(out), "decoded text is UTF-8");
    Check(out.size() <= in.size(), "decoded text is not longer");
  } catch (const kavro::Error&) {
  }

  const std::string text = kavro::Utf16ToUtf8(kavro::Utf8ToUtf16(in));  // valid UTF-8
  Check(kavro::URLDecode(Encode(text, in)) == Apostrophes(text), "decode(encode(x)) == x");
  return 0;
}
