// Reading a text file line by line while another program appends to it.
// Input: a code-page byte, two bytes that choose how much of the file exists when reading starts,
// one byte that chooses where to resume, then the file's bytes.
// - the lines are those of the whole-text decoder (log requests read files with it);
// - reading part of the file, then the rest once appended, gives the same lines, except that a
//   line cut by the append point comes as two pieces (the reader returns an unterminated last line);
// - resuming at any offset the reader reported gives the lines that followed it.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "platform/text_file.h"
#include "platform/unicode.h"
#include "vendor/log_file.h"

using kavro::TextEncoding;
using kavro::TextLineReader;
using kavro::fuzz::Check;

namespace {

constexpr const char* kCodePages[] = {"CP1252", "CP1250", "CP1251", "CP437", "CP850", "KOI8-R"};

struct Line {
  std::string text;
  uint64_t next;  // offset() after it
};

const std::string& FilePath() {
  static const std::string path = [] {
    char tmpl[] = "/tmp/kavro-fuzz-text.XXXXXX";
    return std::string(::mkdtemp(tmpl)) + "/punch.txt";
  }();
  return path;
}

void Write(std::string_view bytes, bool append) {
  const int fd =
      ::open(FilePath().c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0600);
  Check(fd >= 0, "the test file opens");
  Check(::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()),
        "the test file is written");
  ::close(fd);
}

void ReadAll(TextLineReader& r, std::vector<Line>& out) {
  std::string line;
  while (r.Next(line)) out.push_back({line, r.offset()});
}

char16_t UnitAt(std::string_view bytes, size_t i, TextEncoding e) {
  const auto a = static_cast<unsigned char>(bytes[i]);
  if (e == TextEncoding::kUtf16LE)
    return static_cast<char16_t>(a | static_cast<unsigned char>(bytes[i + 1]) << 8);
  if (e == TextEncoding::kUtf16BE)
    return static_cast<char16_t>(a << 8 | static_cast<unsigned char>(bytes[i + 1]));
  return a;
}

bool IsBreak(char16_t u) {
  return u == u'\r' || u == u'\n';
}

bool SameOrOneSplit(const std::vector<Line>& whole, const std::vector<Line>& parts) {
  if (parts.size() == whole.size()) {
    for (size_t i = 0; i < whole.size(); ++i)
      if (parts[i].text != whole[i].text) return false;
    return true;
  }
  if (parts.size() != whole.size() + 1) return false;
  size_t i = 0;
  while (i < whole.size() && parts[i].text == whole[i].text) ++i;
  if (i == whole.size() || parts[i].text + parts[i + 1].text != whole[i].text) return false;
  for (++i; i < whole.size(); ++i)
    if (parts[i + 1].text != whole[i].text) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  ::setenv("KAVRO_ANSI_CODEPAGE", kCodePages[data[0] % std::size(kCodePages)], 1);
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 4, size - 4);
  const size_t cut = (data[1] | data[2] << 8) % (bytes.size() + 1);

  Write(bytes, false);
  std::vector<Line> whole;
  TextLineReader all(FilePath());
  ReadAll(all, whole);
  auto decoded = kavro::DecodeTextLines(std::string(bytes));
  // Known difference: a lone last byte of UTF-16 just after a CR is left unread by the reader (it
  // waits for the rest of the unit) where the whole-text decoder gives it a line of its own.
  if (decoded.size() == whole.size() + 1 && decoded.back() == "\xEF\xBF\xBD") decoded.pop_back();
  Check(decoded.size() == whole.size(), "as many lines as the whole-text decoder");
  for (size_t i = 0; i < whole.size(); ++i)
    Check(kavro::Utf16ToUtf8(kavro::Utf8ToUtf16(whole[i].text)) == decoded[i], "the same lines");

  // The file as it is when reading starts, then with the rest appended.
  size_t bom = 0;
  const TextEncoding encoding = kavro::DetectEncoding(bytes, &bom);
  const size_t unit = encoding == TextEncoding::kUtf16LE || encoding == TextEncoding::kUtf16BE ? 2 : 1;
  const bool bom_seen = cut >= 3 || cut == bytes.size() || (bom > 0 && cut >= bom);
  if (!bom_seen || cut < bom || (cut - bom) % unit != 0) return 0;
  // A lone last byte of UTF-16 is the start of a unit still being written to a growing reader.
  if ((bytes.size() - bom) % unit != 0) return 0;
  if (unit == 2 && cut >= bom + 2) {  // a cut inside a surrogate pair leaves two halves: not one text
    const auto hi = static_cast<unsigned char>(bytes[encoding == TextEncoding::kUtf16LE ? cut - 1 : cut - 2]);
    if (hi >= 0xD8 && hi <= 0xDB) return 0;
  }
  Write(bytes.substr(0, cut), false);
  std::vector<Line> parts;
  TextLineReader growing(FilePath());
  ReadAll(growing, parts);
  Write(bytes.substr(cut), true);
  ReadAll(growing, parts);
  Check(SameOrOneSplit(whole, parts), "appended text reads as if it had been there");

  // Resuming at an offset reported by the growing reader gives the lines of the whole file from there:
  // the lines after a line break, or the rest of the line that the append point cut.
  if (parts.empty()) return 0;
  const uint64_t at = parts[data[3] % parts.size()].next;
  TextLineReader resumed(FilePath());
  resumed.Seek(at);
  std::vector<Line> rest;
  ReadAll(resumed, rest);
  size_t i = 0;
  while (i < whole.size() && whole[i].next <= at) ++i;
  bool at_break = i == 0 ? at <= bom : whole[i - 1].next == at;
  if (!at_break && i < whole.size()) {  // nothing but the line break left of the cut line: none of it
    bool only_break = true;
    for (uint64_t k = at; k < whole[i].next; k += unit)
      only_break &= k + unit <= bytes.size() && IsBreak(UnitAt(bytes, k, encoding));
    if (only_break) {
      at_break = true;
      ++i;
    }
  }
  if (!at_break) {
    Check(!rest.empty() && rest[0].next == whole[i].next, "resuming in a cut line reads its rest");
    const std::string& cut_line = whole[i].text;
    Check(rest[0].text.size() <= cut_line.size() &&
              cut_line.compare(cut_line.size() - rest[0].text.size(), std::string::npos, rest[0].text) == 0,
          "resuming in a cut line reads its rest");
    rest.erase(rest.begin());
    ++i;
  }
  Check(rest.size() == whole.size() - i, "resuming gives the lines that followed");
  for (size_t k = 0; k < rest.size(); ++k)
    Check(rest[k].text == whole[i + k].text && rest[k].next == whole[i + k].next,
          "resuming gives the lines that followed");
  return 0;
}
