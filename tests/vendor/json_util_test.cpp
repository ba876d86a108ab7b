/*
 * Checks the text helpers for Base64, URL decoding and JSON with pairs of input and expected
 * result. Bad input is expected to throw Error, except where ParseJson is called with false and
 * returns a discarded value instead. The tests share no state and can run in any order.
 */
#include "platform/json_util.h"

#include <gtest/gtest.h>

#include "platform/error.h"

namespace kavro {
namespace {

TEST(Base64, EncodesAndDecodesTheStandardVectors) {
  // The lengths cover all three padding cases. The last entry needs an explicit length because it
  // starts with a zero byte, and its result contains both "/" and "+".
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"Hola \xE2\x82\xAC", "SG9sYSDigqw="},
      {std::string("\0\xFF\xFE", 3), "AP/+"},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(Base64Encode(plain), encoded);
    EXPECT_EQ(Base64Decode(encoded), plain) << encoded;
  }
}

TEST(Base64, DecodingSkipsLineBreaksAndRefusesWhatIsNotBase64) {
  EXPECT_EQ(Base64Decode("Zm9v\r\nYmFy"), "foobar");
  EXPECT_EQ(Base64Decode("Zg"), "f");  // padding optional
  // A lone "Z" or the final "Y" carries 6 bits, too few for a byte. "Zh==" has the right length,
  // but the 4 bits left over after its byte are not zero, as they are in "Zg==".
  for (const char* bad : {"Zm9v!", "Z", "Zm9vY", "Zg=x", "Zg===", "Zh==", "{\"a\":1}"})
    EXPECT_THROW(Base64Decode(bad), Error) << bad;
}

TEST(URLDecode, DecodesEscapesPlusAndApostropheEntity) {
  EXPECT_EQ(URLDecode("Version+2.1%20is+here%21"), "Version 2.1 is here!");
  // A doubled percent sign stands for one.
  EXPECT_EQ(URLDecode("100%%+sure"), "100% sure");
  EXPECT_EQ(URLDecode("l%27app+l&#39;app"), "l'app l'app");
  EXPECT_EQ(URLDecode("caf%C3%A9"), "caf\xC3\xA9");
  // "%FF" is a well-formed escape, but the byte 0xFF cannot occur in UTF-8.
  for (const char* bad : {"%", "%2", "%zz", "a%G1", "%FF"}) EXPECT_THROW(URLDecode(bad), Error) << bad;
}

TEST(JsonPath, FindsNestedMembersAndReadsThemAsText) {
  const auto j = ordered_json::parse(R"({"meta":{"has_next_page":true,"n":12},"errors":{"exception":"boom"},
                                         "s":"x","z":null,"o":{"a":[1,"b"]}})");
  ASSERT_NE(FindPath(j, "meta.has_next_page"), nullptr);
  EXPECT_EQ(JsonAsText(*FindPath(j, "meta.has_next_page")), "true");
  EXPECT_EQ(JsonAsText(*FindPath(j, "meta.n")), "12");
  EXPECT_EQ(JsonAsText(*FindPath(j, "errors.exception")), "boom");
  EXPECT_EQ(JsonAsText(*FindPath(j, "z")), "");
  EXPECT_EQ(JsonAsText(*FindPath(j, "o")), R"({"a":[1,"b"]})");
  EXPECT_EQ(FindPath(j, "meta.missing"), nullptr);
  // "s" is a string, so a path leading through it finds nothing, just like a missing name.
  EXPECT_EQ(FindPath(j, "s.deeper"), nullptr);
}

TEST(ParseJson, RefusesTextNestedDeeperThanTheLimit) {
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // At the limit of 256 the text still parses, and its dump has 256 opening and 256 closing
  // brackets, 512 characters.
  EXPECT_EQ(ParseJson(nested(kMaxJsonDepth)).dump().size(), 2u * kMaxJsonDepth);
  // Deep enough to exhaust the stack when copied or written out, if it were parsed.
  for (const std::string& text : {nested(kMaxJsonDepth + 1), nested(200000)}) {
    EXPECT_TRUE(ParseJson(text, false).is_discarded());
    try {
      ParseJson(text);
      ADD_FAILURE() << "parsed " << text.size() << " bytes";
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "JSON text nested deeper than 256 levels");
    }
  }
  EXPECT_TRUE(ParseJson("{\"a\":", false).is_discarded());
  EXPECT_THROW(ParseJson("{\"a\":"), Error);  // with the parser's own text
}

TEST(JsonEscape, EscapesWhatAStringCannotHold) {
  EXPECT_EQ(JsonEscape("a\"b\\c\td\x01"), "a\\\"b\\\\c\\td\\u0001");
  // Unlike JsonEscape, this leaves the existing backslash and quote alone and replaces only the
  // raw tab, so text that is already escaped is not escaped twice.
  EXPECT_EQ(JsonEscapeControls("a\\\"b\tc"), "a\\\"b\\tc");
  // Whatever goes in, the result is the content of a valid JSON string.
  const std::string nasty = "\"\\\r\n\t\x1F end";
  EXPECT_EQ(ordered_json::parse("\"" + JsonEscape(nasty) + "\"").get<std::string>(), nasty);
}

}  // namespace
}  // namespace kavro
