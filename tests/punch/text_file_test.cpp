/*
 * Checks how text files in ANSI, UTF-8 and UTF-16 are read, written, followed and appended to. The
 * tests put exact bytes into a temporary folder and compare the decoded lines, which are UTF-8
 * strings whatever the file holds. A table of byte strings covers decoding. Further tests write
 * lines and read them back, then drive the line reader and the appender through several calls,
 * since both carry state (a read position, a chosen encoding, a line still lacking its break) from
 * one call to the next.
 */
#include "platform/text_file.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/error.h"
#include "test_support.h"

namespace kavro {
namespace {

using test::ReadFile;
using test::ScopedEnv;
using test::TempDir;
using test::WriteFile;

// Each element ends at its first NUL, so a line that holds NUL bytes needs a std::string with an
// explicit length, as in the BinaryBytes case.
std::vector<std::string> Lines(std::initializer_list<const char*> l) {
  return std::vector<std::string>(l.begin(), l.end());
}

// Binary mode keeps CR and LF as given. The temporary stream closes at the end of the statement,
// so the bytes are in the file before a reader's next call.
void AppendBytes(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::app) << bytes;
}

struct DecodeCase {
  const char* name;
  std::string bytes;
  TextEncoding encoding;
  std::vector<std::string> lines;
  // Makes a failing case print its name instead of a dump of its fields.
  friend void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }
};

class TextFileDecode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(TextFileDecode, ReadsLinesAndEncoding) {
  ScopedEnv cp("KAVRO_ANSI_CODEPAGE", std::nullopt);
  TempDir dir;
  const auto path = dir / "f.txt";
  WriteFile(path, GetParam().bytes);
  const TextLines got = ReadTextFile(path.string());
  EXPECT_EQ(got.encoding, GetParam().encoding);
  EXPECT_EQ(got.lines, GetParam().lines);
}

// Byte strings holding NUL carry their length, because a plain literal would stop at the first
// one. Some literals are split so that an escape does not swallow the next character: "\xFE"
// followed directly by "4" would read as one hex number. In Utf16OddByteCount the 9 bytes are the
// mark, three whole units and a lone "c", which becomes U+FFFD. In Utf16UnitHoldingCrByte the
// bytes 0D 01 form the unit 0x010D, one letter.
INSTANTIATE_TEST_SUITE_P(
    Cases, TextFileDecode,
    ::testing::Values(
        DecodeCase{"Empty", "", TextEncoding::kAnsi, {}},
        DecodeCase{"Utf8BomOnly", "\xEF\xBB\xBF", TextEncoding::kUtf8, {}},
        DecodeCase{"Utf16BomOnly", "\xFF\xFE", TextEncoding::kUtf16LE, {}},
        DecodeCase{"MixedBreaks", "a\r\nb\nc\rd", TextEncoding::kAnsi, Lines({"a", "b", "c", "d"})},
        DecodeCase{"FinalBreakAddsNoLine", "a\r\n", TextEncoding::kAnsi, Lines({"a"})},
        DecodeCase{"EmptyLinesKept", "a\r\n\r\n\nb", TextEncoding::kAnsi, Lines({"a", "", "", "b"})},
        DecodeCase{"AnsiIsCp1252", "caf\xE9 \x80", TextEncoding::kAnsi, Lines({"caf\xC3\xA9 \xE2\x82\xAC"})},
        DecodeCase{"Utf8WithBom",
                   "\xEF\xBB\xBF"
                   "caf\xC3\xA9\r\nx",
                   TextEncoding::kUtf8, Lines({"caf\xC3\xA9", "x"})},
        DecodeCase{"Utf16LE",
                   std::string("\xFF\xFE"
                               "4\0"
                               "2\0\r\0\n\0\xE9\0",
                               12),
                   TextEncoding::kUtf16LE, Lines({"42", "\xC3\xA9"})},
        DecodeCase{"Utf16BE", std::string("\xFE\xFF\0a\0\r\0b", 8), TextEncoding::kUtf16BE,
                   Lines({"a", "b"})},
        DecodeCase{"Utf16OddByteCount",
                   std::string("\xFF\xFE"
                               "a\0\n\0b\0c",
                               9),
                   TextEncoding::kUtf16LE, Lines({"a", "b\xEF\xBF\xBD"})},
        // A CR byte inside a UTF-16 unit is no line break.
        DecodeCase{"Utf16UnitHoldingCrByte", std::string("\xFF\xFE\x0D\x01", 4), TextEncoding::kUtf16LE,
                   Lines({"\xC4\x8D"})},
        DecodeCase{"BinaryBytes",
                   std::string("\0\x01\x81\xFF", 4),
                   TextEncoding::kAnsi,
                   {std::string("\0\x01\xC2\x81\xC3\xBF", 6)}}),
    [](const auto& info) { return std::string(info.param.name); });

// Every byte of the code page survives reading and writing back, undefined ones included.
TEST(TextFile, AnsiBytesRoundTrip) {
  ScopedEnv cp("KAVRO_ANSI_CODEPAGE", std::nullopt);
  TempDir dir;
  std::string all;
  // CR and LF are left out because they would split the line; the other 253 byte values from 1 to
  // 255 form a single line.
  for (int b = 1; b < 256; ++b)
    if (b != '\r' && b != '\n') all += static_cast<char>(b);
  WriteFile(dir / "in", all + "\r\n");
  const TextLines in = ReadTextFile((dir / "in").string());
  WriteTextFile((dir / "out").string(), in.lines, in.encoding);
  EXPECT_EQ(ReadFile(dir / "out"), all + "\r\n");
}

TEST(TextFile, WritesEachEncodingWithItsMarkAndCrLf) {
  TempDir dir;
  // The empty last line must survive: it is written as a break of its own, while the break that
  // ends the line before it adds nothing.
  const std::vector<std::string> lines = {"42;\"05/03/2024 08:15:00\";e", "Jos\xC3\xA9", ""};
  for (auto enc :
       {TextEncoding::kAnsi, TextEncoding::kUtf8, TextEncoding::kUtf16LE, TextEncoding::kUtf16BE}) {
    const auto path = (dir / EncodingName(enc)).string();
    WriteTextFile(path, lines, enc);
    const TextLines back = ReadTextFile(path);
    EXPECT_EQ(back.encoding, enc) << EncodingName(enc);
    EXPECT_EQ(back.lines, lines) << EncodingName(enc);
  }
  // The tail is taken from the file itself, so this pins the first six bytes: the mark, then "4"
  // and "2" as two-byte units with the low byte first.
  EXPECT_EQ(ReadFile(dir / "UTF-16LE"), std::string("\xFF\xFE"
                                                    "4\0"
                                                    "2\0",
                                                    6) +
                                            ReadFile(dir / "UTF-16LE").substr(6));
  EXPECT_EQ(ReadFile(dir / "ANSI"), "42;\"05/03/2024 08:15:00\";e\r\nJos\xE9\r\n\r\n");
  const std::string be = ReadFile(dir / "UTF-16BE");
  // The last eight bytes are two breaks of four bytes each, one ending the name and one for the
  // empty line, with the high byte first.
  EXPECT_EQ(be.substr(be.size() - 8), std::string("\0\r\0\n\0\r\0\n", 8));
}

TEST(TextFile, AnsiCodePageComesFromTheEnvironment) {
  TempDir dir;
  // The byte B9 tells the pages apart: it is a letter with an ogonek in CP1250 but a superscript
  // one in CP1252.
  WriteFile(dir / "f", "\xB9");
  {
    ScopedEnv cp("KAVRO_ANSI_CODEPAGE", "1250");
    EXPECT_EQ(AnsiCodePage(), "CP1250");
    EXPECT_EQ(ReadTextFile((dir / "f").string()).lines[0], "\xC4\x85");  // ą
  }
  {
    ScopedEnv cp("KAVRO_ANSI_CODEPAGE", "NO-SUCH-PAGE");
    try {
      ReadTextFile((dir / "f").string());
      // FAIL also returns from the test, so a read that does not throw cannot pass unnoticed.
      FAIL() << "no failure";
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "Unknown ANSI code page \"NO-SUCH-PAGE\" (KAVRO_ANSI_CODEPAGE)");
    }
  }
}

TEST(TextFile, OpenFailuresNameTheFile) {
  TempDir dir;
  const std::string missing = (dir / "missing.txt").string();
  try {
    TextLineReader r(missing);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot open \"" + missing + "\": No such file or directory");
  }
  // POSIX lets a directory be opened for reading, so this failure need not come from the open
  // call, yet the message has the same form.
  try {
    TextLineReader r(dir.path().string());
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot open \"" + dir.path().string() + "\": Is a directory");
  }
}

TEST(TextFile, LongLinesAreWholeUpToTheLimitThenSplit) {
  TempDir dir;
  const std::string mb(1 << 20, 'x');
  WriteFile(dir / "f", "a\n" + mb + "\nb");
  EXPECT_EQ(ReadTextFile((dir / "f").string()).lines, (std::vector<std::string>{"a", mb, "b"}));

  // Ten bytes over the limit and without any break: the first piece is exactly kMaxLineBytes long
  // and the rest follows as a line of its own, so nothing is dropped.
  const std::string huge(TextLineReader::kMaxLineBytes + 10, 'y');
  WriteFile(dir / "g", huge);
  const auto lines = ReadTextFile((dir / "g").string()).lines;
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].size(), TextLineReader::kMaxLineBytes);
  EXPECT_EQ(lines[1], std::string(10, 'y'));
}

// Another program appends while the file is read: the reader picks up what comes, and a line break
// that arrives after the line it ends makes no extra empty line.
TEST(TextFile, ReaderFollowsAGrowingFile) {
  TempDir dir;
  const auto p = dir / "grow.txt";
  // A CR at the end of the file ends the line at once, although the LF belonging to it may still
  // come.
  WriteFile(p, "one\r");
  TextLineReader r(p.string());
  std::string line;
  ASSERT_TRUE(r.Next(line));
  EXPECT_EQ(line, "one");
  // False means no more text for now; the same reader goes on after the file has grown.
  EXPECT_FALSE(r.Next(line));
  // The LF completes the earlier CR. "two" has no break yet but is still handed out at the end of
  // the file.
  AppendBytes(p, "\ntwo");
  ASSERT_TRUE(r.Next(line));
  EXPECT_EQ(line, "two");
  EXPECT_FALSE(r.Next(line));
  // This first break belongs to "two", which was already returned, so the next line is "three" and
  // not an empty one.
  AppendBytes(p, "\r\nthree\r\n");
  ASSERT_TRUE(r.Next(line));
  EXPECT_EQ(line, "three");
  EXPECT_FALSE(r.Next(line));
  // The offset also counts breaks that came late: 5 + 5 + 7 = 17 bytes for the three lines with CR
  // LF.
  EXPECT_EQ(r.offset(), ReadFile(p).size());
}

TEST(TextFile, SeekResumesAtALineStart) {
  TempDir dir;
  const auto p = dir / "u16.txt";
  WriteTextFile(p.string(), {"a", "bb", "ccc"}, TextEncoding::kUtf16LE);
  uint64_t after_first = 0;
  {
    TextLineReader r(p.string());
    std::string line;
    ASSERT_TRUE(r.Next(line));
    after_first = r.offset();
  }
  // In the file the second line starts at byte 8: 2 for the mark, 2 for "a" and 4 for CR LF. A new
  // reader placed there must still decode UTF-16LE, though the mark lies behind it.
  TextLineReader r(p.string());
  r.Seek(after_first);
  std::string line;
  std::vector<std::string> rest;
  while (r.Next(line)) rest.push_back(line);
  EXPECT_EQ(rest, (std::vector<std::string>{"bb", "ccc"}));

  // Back to the start: the byte-order mark is no text.
  r.Seek(0);
  ASSERT_TRUE(r.Next(line));
  EXPECT_EQ(line, "a");
}

// The encoding passed in counts only while the file has no content; afterwards the mark in the
// file decides. Each appender lives in its own block, so the second one has to learn the encoding
// from the file.
TEST(TextFile, AppenderKeepsTheEncodingOfWhatIsThere) {
  TempDir dir;
  const auto p = dir / "hist";
  {
    TextAppender a(p.string(), TextEncoding::kUtf16LE);
    EXPECT_EQ(a.Size(), 0u);
    EXPECT_FALSE(std::filesystem::exists(p)) << "nothing is created before the first entry";
    a.Append("x");
  }
  {
    TextAppender a(p.string(), TextEncoding::kAnsi);  // the file says UTF-16: that wins
    // One entry may hold several lines: the break inside it is kept and one is added at its end,
    // giving "y" and "z".
    a.Append("y\r\nz");
  }
  const TextLines got = ReadTextFile(p.string());
  EXPECT_EQ(got.encoding, TextEncoding::kUtf16LE);
  EXPECT_EQ(got.lines, (std::vector<std::string>{"x", "y", "z"}));
  EXPECT_EQ(ReadFile(p).substr(0, 2), "\xFF\xFE");
}

// The missing break is looked for again after a truncation, not just on opening: cutting to 3
// bytes leaves "old" without one, so "again" gets a break in front. The existing text has no mark
// and gets none, but once the file is cut to 0 bytes the next entry starts it anew, with the UTF-8
// mark.
TEST(TextFile, AppenderAddsTheMissingLineBreakAndTruncates) {
  TempDir dir;
  const auto p = dir / "h";
  WriteFile(p, "old");
  TextAppender a(p.string(), TextEncoding::kUtf8);
  a.Append("new");
  EXPECT_EQ(ReadFile(p), "old\r\nnew\r\n");
  a.Truncate(3);
  a.Append("again");
  EXPECT_EQ(ReadFile(p), "old\r\nagain\r\n");
  a.Truncate(0);
  a.Append("fresh");
  EXPECT_EQ(ReadFile(p),
            "\xEF\xBB\xBF"
            "fresh\r\n");
}

// Drive C in either case is dropped, and alone it becomes the root. Other drives keep their
// letter, and just the backslashes turn into slashes.
TEST(TextFile, NativePath) {
  const std::pair<const char*, const char*> cases[] = {
      {"c:\\", "/"},
      {"C:\\", "/"},
      {"c:", "/"},
      {"c:\\punch\\in", "/punch/in"},
      {"c:\\\\a.txt", "//a.txt"},
      {"/var/punch", "/var/punch"},
      {"\\\\server\\share", "//server/share"},
      {"d:\\x", "d:/x"},
      {"cx:\\y", "cx:/y"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(NativePath(in), out) << in;
}

}  // namespace
}  // namespace kavro
