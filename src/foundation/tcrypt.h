// The scrambler of stored secrets. Each plain character becomes two characters of a key (its
// low four bits, then the rest) while the key turns by one position after every character
// written; the result is hidden among random filler characters that never occur in the key.
// Works on 16-bit characters; Scramble/Unscramble are the UTF-8 forms with the system key.
#pragma once

#include <string>

namespace kavro {

class TCrypt {
 public:
  TCrypt() = delete;

  // The scrambled form, or "" when the key is unusable. Fails with Error for a character
  // the key cannot represent (code / 16 not below the key length).
  static std::u16string EncodePWDEx(const std::u16string& Data, const std::u16string& SecurityString,
                                    int MinV, int MaxV);
  // The plain text; "" when Data holds no key character; "\001" when the key is unusable or
  // the key characters of Data cannot be paired.
  static std::u16string DecodePWDEx(const std::u16string& Data, const std::u16string& SecurityString);
  // Count characters drawn at random from Chars, none twice (at most Chars.size()).
  static std::u16string MakeRNDString(std::u16string Chars, int Count);

  static bool KeyUsable(const std::u16string& key);

  // The system key: KAVRO_SCRAMBLER_KEY, else the first line of /etc/kavro/scrambler.key,
  // else the built-in default; the same in both programs.
  static std::u16string SystemKey();
  static std::string Scramble(const std::string& utf8);    // EncodePWDEx(text, SystemKey(), 0, 5)
  static std::string Unscramble(const std::string& utf8);  // DecodePWDEx(text, SystemKey())
};

}  // namespace kavro
