/*
 * Checks scrambling and unscrambling of texts under a 16-character key. Encoding turns each
 * character into two key characters and puts runs of random filler, drawn from the rest of a
 * 64-character alphabet, around them; decoding drops the filler. The tests therefore assert
 * bounds, counts and round trips instead of fixed outputs, and RunLengths splits an encoded text
 * back into its runs to measure them. The last test covers the UTF-8 forms, which take no key.
 */
#include "foundation/tcrypt.h"

#include <gtest/gtest.h>

#include <set>

#include "platform/error.h"
#include "platform/unicode.h"

namespace kavro {
namespace {

const std::u16string kKey = u"Q7mK2xVb9TzR4nLc";
// What decoding returns, without throwing, for an unusable key or an odd number of key characters.
const std::u16string kMarker = u"\x01";

bool IsKeyChar(char16_t c) {
  return kKey.find(c) != std::u16string::npos;
}

// Lengths of the filler runs of a scrambled text: the leading run, then one after each body character.
std::vector<size_t> RunLengths(const std::u16string& s) {
  // Starting with one run keeps the leading run in place even when it is empty: "ABQ7C" gives 2,
  // 0, 1, one entry more than its key characters.
  std::vector<size_t> runs(1, 0);
  for (char16_t c : s) {
    if (IsKeyChar(c))
      runs.push_back(0);
    else
      ++runs.back();
  }
  return runs;
}

TEST(TCrypt, RoundTripsEveryRepresentableText) {
  std::u16string all;
  for (char16_t c = 0; c < 256; ++c) all += c;
  for (const std::u16string& text :
       {std::u16string(), std::u16string(u"secret"), all, std::u16string(u"\u00e9\u00e0\u00fc\u00f1")}) {
    const auto a = TCrypt::EncodePWDEx(text, kKey, 0, 5);
    const auto b = TCrypt::EncodePWDEx(text, kKey, 0, 5);
    EXPECT_EQ(TCrypt::DecodePWDEx(a, kKey), text);
    EXPECT_EQ(TCrypt::DecodePWDEx(b, kKey), text);
    for (char16_t c : a)
      EXPECT_NE(std::u16string(u"0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz+/").find(c),
                std::u16string::npos);
    // Stored in 2n+1 to 10n+5 characters.
    EXPECT_GE(a.size(), 2 * text.size() + 1);
    // With 0 and 5 the leading run has 1 to 5 characters and each of the 2n later runs 0 to 4, so
    // the most is 5 + 2n + 8n; "secret" takes 13 to 65.
    EXPECT_LE(a.size(), 10 * text.size() + 5);
  }
  // A long text is compared because a short one can scramble the same way twice by chance; here 41
  // runs would have to agree.
  EXPECT_NE(TCrypt::EncodePWDEx(u"a longer secret text", kKey, 0, 5),
            TCrypt::EncodePWDEx(u"a longer secret text", kKey, 0, 5));
}

TEST(TCrypt, FillerRunLengthsFollowMinVMaxV) {
  struct Case {
    int min, max;
    size_t lead_lo, lead_hi, run_lo, run_hi;
  } cases[] = {
      {0, 5, 1, 5, 0, 4},      // the system's values
      {5, 0, 1, 5, 0, 4},      // swapped
      {-3, 5, 1, 5, 0, 4},     // MinV raised to 0
      {2, 2, 3, 3, 2, 2},      // equal: exactly MinV + 1, then MinV
      {0, 250, 1, 48, 0, 48},  // MaxV lowered to 100, runs bounded by the 48 fillers
  };
  for (const auto& c : cases) {
    for (int rep = 0; rep < 20; ++rep) {
      const auto s = TCrypt::EncodePWDEx(u"abcdefgh", kKey, c.min, c.max);
      const auto runs = RunLengths(s);
      ASSERT_EQ(runs.size(), 17u);
      EXPECT_GE(runs[0], c.lead_lo) << c.min << "," << c.max;
      EXPECT_LE(runs[0], c.lead_hi) << c.min << "," << c.max;
      for (size_t i = 1; i < runs.size(); ++i) {
        EXPECT_GE(runs[i], c.run_lo);
        EXPECT_LE(runs[i], c.run_hi);
      }
      EXPECT_EQ(TCrypt::DecodePWDEx(s, kKey), u"abcdefgh");
    }
  }
  // A filler run never holds a character twice.
  const auto s = TCrypt::EncodePWDEx(u"x", kKey, 40, 40);
  // With both limits at 40 the leading run has 41 characters out of only 48 fillers, so
  // independent draws would almost certainly repeat one.
  std::u16string lead = s.substr(0, s.find_first_of(kKey));
  EXPECT_EQ(std::set<char16_t>(lead.begin(), lead.end()).size(), lead.size());
}

TEST(TCrypt, EmptyOddAndForeignValues) {
  const auto empty = TCrypt::EncodePWDEx(u"", kKey, 0, 5);
  EXPECT_GE(empty.size(), 1u);
  EXPECT_LE(empty.size(), 5u);
  EXPECT_EQ(TCrypt::DecodePWDEx(empty, kKey), u"");
  EXPECT_EQ(TCrypt::DecodePWDEx(u"", kKey), u"");
  EXPECT_EQ(TCrypt::DecodePWDEx(u"---...", kKey), u"");  // no key character at all
  EXPECT_EQ(TCrypt::DecodePWDEx(u"Q", kKey), kMarker);   // odd count of key characters
}

TEST(TCrypt, UnusableKeys) {
  // One key is a character short, one repeats Q and one holds a character outside the alphabet.
  for (const std::u16string& key : {std::u16string(u"Q7mK2xVb9TzR4nL"), std::u16string(u"Q7mK2xVb9TzR4nLQ"),
                                    std::u16string(u"Q7mK2xVb9TzR4nL-")}) {
    EXPECT_EQ(TCrypt::EncodePWDEx(u"abc", key, 0, 5), u"");
    EXPECT_EQ(TCrypt::DecodePWDEx(u"abc", key), kMarker);
  }
}

TEST(TCrypt, EqualCharactersGiveDifferentPairsRepeatingEveryEight) {
  const auto s = TCrypt::EncodePWDEx(std::u16string(9, u'a'), kKey, 0, 0);
  std::u16string body;
  for (char16_t c : s)
    if (IsKeyChar(c)) body += c;
  ASSERT_EQ(body.size(), 18u);
  std::set<std::u16string> pairs;
  for (size_t i = 0; i < 8; ++i) pairs.insert(body.substr(2 * i, 2));
  EXPECT_EQ(pairs.size(), 4u * 2);
  EXPECT_EQ(body.substr(16, 2), body.substr(0, 2));
}

TEST(TCrypt, CharacterBeyondTheKeyIsRefused) {
  // Two characters of a 16-character key tell 256 values apart, so 0x00FF is the last that fits
  // and 0x0100 throws instead of being cut down.
  EXPECT_THROW(TCrypt::EncodePWDEx(u"\u0100", kKey, 0, 5), Error);
  EXPECT_EQ(TCrypt::DecodePWDEx(TCrypt::EncodePWDEx(u"\u00ff", kKey, 0, 5), kKey), u"\u00ff");
}

TEST(TCrypt, SystemKeyAndUtf8Forms) {
  EXPECT_TRUE(TCrypt::KeyUsable(TCrypt::SystemKey()));
  const std::string secret = "p\xC3\xA0ssw0rd";  // "pàssw0rd"
  const std::string stored = TCrypt::Scramble(secret);
  EXPECT_EQ(stored.find("ssw0rd"), std::string::npos);
  EXPECT_EQ(TCrypt::Unscramble(stored), secret);
  // A value stored in the clear does not come back as itself.
  EXPECT_NE(TCrypt::Unscramble("plainvalue"), "plainvalue");
}

}  // namespace
}  // namespace kavro
