/*
 * Hides text by writing each 16-bit character as two characters of a key and scattering random
 * filler between them. Encoder and decoder must agree on the key, on the split into low four bits
 * and rest, and on the turn after each written character. Filler needs no marking: it comes from
 * alphabet characters that the key lacks, so the decoder drops whatever is outside the key. The
 * UTF-8 wrappers fetch the system key anew on each call.
 */
#include "foundation/tcrypt.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string_view>

#include "platform/error.h"
#include "platform/unicode.h"

namespace kavro {

namespace {

constexpr char16_t kAlphabet[] = u"0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz+/";
constexpr const char* kDefaultKey = "Q7mK2xVb9TzR4nLc";
constexpr std::u16string_view kFailureMarker = u"\x01";

bool InAlphabet(char16_t c) {
  for (const char16_t* p = kAlphabet; *p; ++p)
    if (*p == c) return true;
  return false;
}

std::mt19937& Rng() {
  // Each thread seeds its own generator on first use, so draws need no lock.
  thread_local std::mt19937 rng(std::random_device{}());
  return rng;
}

// A random integer from 0 to hi (0 when hi < 0).
int RandomUpTo(int hi) {
  // The distribution below requires its lower bound not to exceed the upper one.
  if (hi <= 0) return 0;
  return std::uniform_int_distribution<int>(0, hi)(Rng());
}

// Positions of the key's characters; key characters are ASCII, so 128 entries cover them all.
using KeyIndex = std::array<int, 128>;

KeyIndex IndexKey(const std::u16string& key) {
  KeyIndex pos;
  pos.fill(-1);
  // The index is not range-checked: call this only after KeyUsable has limited the key to the
  // ASCII alphabet.
  for (size_t i = 0; i < key.size(); ++i) pos[key[i]] = static_cast<int>(i);
  return pos;
}

int KeyPosition(const KeyIndex& pos, char16_t c) {
  return c < 128 ? pos[c] : -1;
}

// Position of c in the key turned right `turns` times, or -1.
int PositionInTurned(const KeyIndex& pos, size_t n, char16_t c, size_t turns) {
  const int p = KeyPosition(pos, c);
  if (p < 0) return -1;
  // Undoes the encoder's at(): it wrote key[(i - turns) mod n], so adding the turns to the found
  // position gives i back.
  return static_cast<int>((static_cast<size_t>(p) + turns) % n);
}

}  // namespace

bool TCrypt::KeyUsable(const std::u16string& key) {
  // The low four bits pick a position from 0 to 15, so a shorter key could not represent them all.
  if (key.size() < 16) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    if (!InAlphabet(key[i])) return false;
    // A repeated character would have two positions, and decoding could not tell which was meant.
    if (key.find(key[i], i + 1) != std::u16string::npos) return false;
  }
  return true;
}

std::u16string TCrypt::MakeRNDString(std::u16string Chars, int Count) {
  std::u16string out;
  for (int i = 0; i < Count && !Chars.empty(); ++i) {
    const int L = static_cast<int>(Chars.size());
    const int p = L - RandomUpTo(L - 1);  // 1..L
    out += Chars[static_cast<size_t>(p - 1)];
    // Erasing from the by-value copy prevents a second draw of the same character and ends the
    // loop early once none are left.
    Chars.erase(static_cast<size_t>(p - 1), 1);
  }
  return out;
}

std::u16string TCrypt::EncodePWDEx(const std::u16string& Data, const std::u16string& SecurityString, int MinV,
                                   int MaxV) {
  if (MinV > MaxV) std::swap(MinV, MaxV);
  if (MinV < 0) MinV = 0;
  if (MaxV > 100) MaxV = 100;
  if (!KeyUsable(SecurityString)) return u"";

  std::u16string filler;
  for (const char16_t* p = kAlphabet; *p; ++p)
    if (SecurityString.find(*p) == std::u16string::npos) filler += *p;

  const size_t n = SecurityString.size();
  std::u16string body;
  body.reserve(Data.size() * 2);
  size_t turns = 0;  // R = key turned right `turns` times: R[i] = key[(i - turns) mod n]
  // Adding n before subtracting keeps the unsigned value from wrapping: with n = 16, i = 0 and one
  // turn, the index is 15.
  auto at = [&](size_t i) { return SecurityString[(i + n - turns % n) % n]; };
  for (char16_t c : Data) {
    // With a 16-character key and no turns yet, 'A' (65) gives lo 1 and hi 4, written as key[1]
    // and then, one turn later, key[3].
    const size_t lo = c % 16, hi = c / 16;
    if (hi >= n) {
      char buf[96];
      (void)std::snprintf(buf, sizeof buf,
                          "character U+%04X cannot be stored scrambled (codes up to %zu only)",
                          static_cast<unsigned>(c), n * 16 - 1);
      throw Error(buf);
    }
    body += at(lo);
    ++turns;
    body += at(hi);
    ++turns;
  }

  // For the limits 0 and 5 the span is 4: 1 to 5 filler characters lead, and 0 to 4 follow each
  // key character. Equal limits give -1, which RandomUpTo turns into 0.
  const int span = MaxV - MinV - 1;
  std::u16string out = MakeRNDString(filler, RandomUpTo(span) + MinV + 1);
  for (char16_t b : body) {
    out += b;
    out += MakeRNDString(filler, RandomUpTo(span) + MinV);
  }
  return out;
}

std::u16string TCrypt::DecodePWDEx(const std::u16string& Data, const std::u16string& SecurityString) {
  if (!KeyUsable(SecurityString)) return std::u16string(kFailureMarker);
  const KeyIndex pos = IndexKey(SecurityString);

  std::u16string kept;
  for (char16_t c : Data)
    if (KeyPosition(pos, c) >= 0) kept += c;
  if (kept.size() % 2 != 0) return std::u16string(kFailureMarker);
  if (kept.empty()) return u"";

  const size_t n = SecurityString.size();
  std::u16string out;
  out.reserve(kept.size() / 2);
  size_t turns = 0;
  for (size_t i = 0; i < kept.size(); i += 2) {
    // Two separate statements fix the order of the increments; the low half must use the earlier
    // turn.
    const int lo = PositionInTurned(pos, n, kept[i], turns++);
    const int hi = PositionInTurned(pos, n, kept[i + 1], turns++);
    if (lo < 0 || hi < 0) return std::u16string(kFailureMarker);
    out += static_cast<char16_t>(lo + 16 * hi);
  }
  return out;
}

std::u16string TCrypt::SystemKey() {
  if (const char* env = std::getenv("KAVRO_SCRAMBLER_KEY"); env && *env) return Utf8ToUtf16(env);
  std::ifstream in("/etc/kavro/scrambler.key");
  std::string line;
  if (in && std::getline(in, line)) {
    line = TrimControl(line);
    if (!line.empty()) return Utf8ToUtf16(line);
  }
  return Utf8ToUtf16(kDefaultKey);
}

std::string TCrypt::Scramble(const std::string& utf8) {
  return Utf16ToUtf8(EncodePWDEx(Utf8ToUtf16(utf8), SystemKey(), 0, 5));
}

std::string TCrypt::Unscramble(const std::string& utf8) {
  return Utf16ToUtf8(DecodePWDEx(Utf8ToUtf16(utf8), SystemKey()));
}

}  // namespace kavro
