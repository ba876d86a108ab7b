/*
 * Turns one message into a block of log bytes and appends it to the file of the current day. Write
 * has FormatEntry build the text and ToAnsi convert it, and only then locks the object and opens
 * the file. The converter is shared by the whole process under a lock of its own, while each
 * DailyLog has a separate lock for its file.
 */
#include "service/daily_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "platform/datetime.h"
#include "platform/text_file.h"

namespace kavro {

namespace {

// The codec of the current ANSI code page, made again when the setting changes; none when the
// code page is unknown (the text then stays UTF-8).
struct AnsiEncoder {
  std::mutex mutex;
  std::string code_page;
  // True after the first attempt, even a failed one, so an unknown code page is not tried again
  // for each line.
  bool made = false;
  std::unique_ptr<TextCodec> codec;
};

AnsiEncoder& Encoder() {
  static AnsiEncoder e;
  return e;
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
  AnsiEncoder& e = Encoder();
  std::lock_guard lock(e.mutex);
  const std::string cp = AnsiCodePage();
  if (!e.made || e.code_page != cp) {
    e.code_page = cp;
    e.made = true;
    try {
      e.codec = std::make_unique<TextCodec>(TextEncoding::kAnsi);
    } catch (...) {
      e.codec.reset();
    }
  }
  return e.codec ? e.codec->Encode(utf8) : std::string(utf8);
}

void DailyLog::Write(std::string_view message) noexcept {
  try {
    // One time serves both the entry and the file name, so a line written around midnight cannot
    // land in the file of another day.
    const SystemTime now = clock_.Now();
    const std::string bytes = ToAnsi(FormatEntry(now, message));
    const std::string file = FileFor(now);
    std::lock_guard lock(mutex_);
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    size_t off = 0;
    // write may take only part of the bytes, so the loop goes on from off; an interrupted call is
    // repeated and another failure drops the rest.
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
