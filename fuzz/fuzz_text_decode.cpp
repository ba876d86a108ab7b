// Decoding text bytes in every encoding a file may announce, and in the ANSI code pages.
// First byte: the ANSI code page; the rest: the bytes.
// - every decoded text is valid UTF-8 (invalid UTF-8 in a UTF-8 file passes through unchanged);
// - a single-byte code page is lossless: encoding the decoded text gives the bytes back;
// - UTF-16 decoding is stable: decoding the encoded decoded text gives the same text;
// - the lines of a log file are its decoded text split at CR LF, LF and CR.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "platform/text_file.h"
#include "platform/unicode.h"
#include "vendor/log_file.h"

using kavro::TextCodec;
using kavro::TextEncoding;
using kavro::fuzz::Check;

namespace {

struct CodePage {
  const char* name;
  bool single_byte;  // and without composition: every byte decodes to one character
};
constexpr CodePage kCodePages[] = {
    {"CP1252", true}, {"CP1250", true}, {"CP1251", true},  {"CP437", true},   {"CP850", true},
    {"CP874", true},  {"KOI8-R", true}, {"1252", true},    {"CP932", false},  {"CP936", false},
    {"CP949", false}, {"CP950", false}, {"CP1255", false}, {"CP1258", false},
};

std::string Lines(const std::string& text) {  // line breaks as LF, no final break
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const CodePage& cp = kCodePages[data[0] % std::size(kCodePages)];
  ::setenv("KAVRO_ANSI_CODEPAGE", cp.name, 1);
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

  {
    TextCodec ansi(TextEncoding::kAnsi);
    const std::string text = ansi.Decode(bytes);
    Check(kavro::IsValidUtf8(text), "ANSI decodes to UTF-8");
    if (cp.single_byte) Check(ansi.Encode(text) == bytes, "a single-byte code page is lossless");
    const std::string again = ansi.Encode(text);
    Check(cp.single_byte || kavro::IsValidUtf8(ansi.Decode(again)), "re-encoded text decodes");
  }
  for (TextEncoding e : {TextEncoding::kUtf16LE, TextEncoding::kUtf16BE}) {
    TextCodec codec(e);
    const std::string text = codec.Decode(bytes);
    Check(kavro::IsValidUtf8(text), "UTF-16 decodes to UTF-8");
    Check(codec.Decode(codec.Encode(text)) == text, "UTF-16 decoding is stable");
  }
  Check(TextCodec(TextEncoding::kUtf8).Decode(bytes) == bytes, "UTF-8 passes through");

  // A log file read for a log request: the decoded text (bad UTF-8 replaced), split into lines.
  size_t bom = 0;
  const TextEncoding e = kavro::DetectEncoding(bytes, &bom);
  std::string text = TextCodec(e).Decode(bytes.substr(bom));
  text = kavro::Utf16ToUtf8(kavro::Utf8ToUtf16(text));
  const auto lines = kavro::DecodeTextLines(std::string(bytes));
  std::string joined;
  for (const std::string& line : lines) {
    Check(line.find_first_of("\r\n") == std::string::npos, "no line break inside a line");
    joined += line + "\n";
  }
  if (!lines.empty()) joined.pop_back();
  Check(joined == Lines(text), "lines are the text split at its line breaks");
  return 0;
}
