// The punch readers in listing mode on files of any content. Input: a byte whose lowest bit picks
// the format ("ZKTeco A" or "Hanvon A"), then the file's bytes. Listing either fails as a whole
// with Error or gives one entry per line ("id / time / kind" or the line with its format error);
// Hanvon leaves out the records without an employee code. Nothing else escapes, nothing crashes.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_check.h"
#include "platform/error.h"
#include "platform/text_file.h"
#include "punch/tdm_fitxers.h"

using kavro::fuzz::Check;

namespace {

const std::string& Folder() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/kavro-fuzz-punch.XXXXXX";
    const std::string d = ::mkdtemp(tmpl);
    ::setenv("KAVRO_REGISTRY", (d + "/registry.db").c_str(), 1);  // no setting: no employee map
    return d;
  }();
  return dir;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + what.size())) ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string path = Folder() + "/punches.txt";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  Check(fd >= 0, "the punch file opens");
  Check(::write(fd, data + 1, size - 1) == static_cast<ssize_t>(size - 1), "the punch file is written");
  ::close(fd);

  static kavro::TDM_Fitxers fitxers(nullptr, nullptr);
  const bool zkteco = (data[0] & 1) == 0;
  std::string result;
  try {
    result = zkteco ? fitxers.ReadFilePunchs_ZKTECO_A(path, false)
                    : fitxers.ReadFilePunchs_HANVON_A(path, false, "");
  } catch (const kavro::Error&) {
    return 0;
  }
  const size_t lines = kavro::ReadTextFile(path).lines.size();
  const size_t entries = Count(result, "\r\n");
  Check(zkteco ? entries == lines : entries <= lines, "one entry per line");
  return 0;
}
