// Unscrambling any stored text must never crash or read past the key; a text scrambled from
// the decoded result must decode back to it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/tcrypt.h"

using kavro::TCrypt;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // First byte picks the key: the system's, or a key made of the input (often unusable).
  std::u16string key = TCrypt::SystemKey();
  const uint8_t* p = data + 1;
  size_t n = size - 1;
  if (data[0] & 1) {
    const size_t k = n < 20 ? n : 20;
    key.assign(p, p + k);
    p += k;
    n -= k;
  }
  std::u16string text;
  for (size_t i = 0; i + 1 < n; i += 2) text += static_cast<char16_t>(p[i] | (p[i + 1] << 8));
  const std::u16string plain = TCrypt::DecodePWDEx(text, key);
  if (TCrypt::KeyUsable(key) && plain != u"\x01") {
    bool representable = true;
    for (char16_t c : plain) representable &= c / 16 < key.size();
    if (representable && TCrypt::DecodePWDEx(TCrypt::EncodePWDEx(plain, key, data[0] >> 4, 5), key) != plain)
      __builtin_trap();
  }
  return 0;
}
