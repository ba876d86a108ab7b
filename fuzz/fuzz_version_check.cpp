// The version check of the settings program on any answer of the vendor service.
// - VersionWeight gives a number or fails with Error; for "prefix.major.minor.patch" it is
//   major x 10000 + minor x 100 + patch, so a later version (minor and patch below 100) weighs more;
// - FormatTemplate gives a text or fails with Error; a template whose only "%" forms are "%%" and
//   "%s" gives its text with the arguments in place.
// Input: the version text, a NUL byte, the template text, a NUL byte, then the arguments (split
// at NUL bytes).
#include <QString>
#include <QStringList>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "platform/error.h"
#include "settings/tf_new_version.h"

using kavro::fuzz::Check;
using kavro::settings::FormatTemplate;
using kavro::settings::VersionWeight;

namespace {

std::string_view Next(std::string_view& rest) {
  const size_t nul = rest.find('\0');
  const std::string_view part = rest.substr(0, nul);
  rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
  return part;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const std::string version(Next(rest));
  const QString templ = QString::fromUtf8(Next(rest));
  QStringList args;
  while (!rest.empty()) args << QString::fromUtf8(Next(rest));

  try {
    VersionWeight(version);
  } catch (const kavro::Error&) {
  }
  // A version made of the first bytes: its weight, and its order against the next version up.
  if (size >= 3) {
    const int major = data[0], minor = data[1] % 100, patch = data[2] % 100;
    const auto text = [](int a, int b, int c) {
      return "v." + std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c);
    };
    Check(VersionWeight(text(major, minor, patch)) == major * 10000LL + minor * 100 + patch, "the weight");
    Check(VersionWeight(text(major, minor, patch + 1)) > VersionWeight(text(major, minor, patch)) ||
              patch == 99,
          "a later patch weighs more");
  }

  QString expected;
  try {
    const QString out = FormatTemplate(templ, args);
    if (!templ.contains('%')) Check(out == templ, "a template without placeholders is its text");
  } catch (const kavro::Error&) {
  }
  // A template made of text and "%s" only: the arguments in place, in order.
  QString made;
  qsizetype used = 0;
  for (QChar c : templ) {
    if (c == '%') {
      made += "%%";
      expected += '%';
    } else if (c == '\x01' && used < args.size()) {
      made += "%s";
      expected += args.at(used++);
    } else {
      made += c;
      expected += c;
    }
  }
  Check(FormatTemplate(made, args) == expected, "text and arguments in place");
  return 0;
}
