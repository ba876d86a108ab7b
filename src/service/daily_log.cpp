#include "service/daily_log.h"

#include <fcntl.h>
#include <iconv.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "platform/datetime.h"

namespace kavro {

namespace {

std::string CodePageName() {
  const char* env = std::getenv("KAVRO_ANSI_CODEPAGE");
  std::string cp = env && *env ? env : "CP1252";
  bool digits = !cp.empty();
  for (unsigned char c : cp) digits = digits && std::isdigit(c);
  if (digits) cp = cp == "65001" ? "UTF-8" : "CP" + cp;
  return cp;
}

bool IsUtf8Name(std::string name) {
  for (auto& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name == "UTF-8" || name == "UTF8";
}

// Length of the UTF-8 sequence that starts with byte b (1 for a stray byte).
size_t SequenceLength(unsigned char b) {
  if (b >= 0xF0 && b < 0xF8) return 4;
  if (b >= 0xE0) return b < 0xF0 ? 3 : 1;
  if (b >= 0xC0) return 2;
  return 1;
}

struct Converter {
  std::mutex mutex;
  std::string name;
  iconv_t cd = reinterpret_cast<iconv_t>(-1);
};

Converter& TheConverter() {
  static Converter c;
  return c;
}

}  // namespace

DailyLog::DailyLog(std::string pattern, Clock& clock) : pattern_(std::move(pattern)), clock_(clock) {}

DailyLog::~DailyLog() = default;

std::string DailyLog::FileFor(SystemTime t) const {
  std::string out = pattern_;
  const size_t at = out.find("%s");
  if (at != std::string::npos) out.replace(at, 2, FormatYmd(ToLocal(t)));
  return out;
}

std::string DailyLog::FormatEntry(SystemTime t, std::string_view message) {
  std::string out = FormatRegional(t) + " - ";
  out.reserve(out.size() + message.size() + 2);
  for (size_t i = 0; i < message.size(); ++i) {
    const char c = message[i];
    if (c == '\r') {
      out += "\r\n";
      if (i + 1 < message.size() && message[i + 1] == '\n') ++i;
    } else if (c == '\n') {
      out += "\r\n";
    } else {
      out += c;
    }
  }
  out += "\r\n";
  return out;
}

std::string DailyLog::ToAnsi(std::string_view utf8) {
  const std::string cp = CodePageName();
  if (IsUtf8Name(cp)) return std::string(utf8);
  bool ascii = true;
  for (unsigned char c : utf8) ascii = ascii && c < 0x80;
  if (ascii) return std::string(utf8);

  Converter& conv = TheConverter();
  std::lock_guard lock(conv.mutex);
  if (conv.name != cp) {
    if (conv.cd != reinterpret_cast<iconv_t>(-1)) iconv_close(conv.cd);
    conv.cd = iconv_open(cp.c_str(), "UTF-8");
    conv.name = cp;
  }
  if (conv.cd == reinterpret_cast<iconv_t>(-1)) return std::string(utf8);
  iconv(conv.cd, nullptr, nullptr, nullptr, nullptr);

  std::string out;
  out.reserve(utf8.size());
  std::string in(utf8);
  char* src = in.data();
  size_t left = in.size();
  char buf[1024];
  while (left > 0) {
    char* dst = buf;
    size_t room = sizeof buf;
    const size_t r = iconv(conv.cd, &src, &left, &dst, &room);
    out.append(buf, static_cast<size_t>(dst - buf));
    if (r != static_cast<size_t>(-1)) continue;
    if (errno == E2BIG) continue;
    // A character the code page cannot hold, or broken UTF-8: one "?" for the whole sequence.
    size_t skip = 1;
    const size_t length = std::min(left, SequenceLength(static_cast<unsigned char>(*src)));
    while (skip < length && (static_cast<unsigned char>(src[skip]) & 0xC0) == 0x80) ++skip;
    src += skip;
    left -= skip;
    out += '?';
    iconv(conv.cd, nullptr, nullptr, nullptr, nullptr);
  }
  return out;
}

void DailyLog::Write(std::string_view message) noexcept {
  try {
    const SystemTime now = clock_.Now();
    const std::string bytes = ToAnsi(FormatEntry(now, message));
    const std::string file = FileFor(now);
    std::lock_guard lock(mutex_);
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    size_t off = 0;
    while (off < bytes.size()) {
      const ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::close(fd);
  } catch (...) {
    // The line is lost; the caller carries on.
  }
}

}  // namespace kavro
