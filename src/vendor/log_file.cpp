#include "vendor/log_file.h"

#include <fcntl.h>
#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/error.h"
#include "platform/json_util.h"
#include "platform/unicode.h"

namespace kavro {

namespace fs = std::filesystem;

namespace {

std::string AnsiCodePage() {
  const char* cp = std::getenv("KAVRO_ANSI_CODEPAGE");
  return cp && *cp ? cp : "CP1252";
}

// Bytes of the ANSI code page as UTF-8; a byte the code page does not define becomes U+FFFD.
std::string AnsiToUtf8(const std::string& bytes) {
  const std::string cp = AnsiCodePage();
  iconv_t cd = iconv_open("UTF-8", cp.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) throw Error("Unknown ANSI code page \"" + cp + "\"");
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 8);
  char* in = const_cast<char*>(bytes.data());
  size_t in_left = bytes.size();
  char buf[4096];
  while (in_left > 0) {
    char* o = buf;
    size_t o_left = sizeof buf;
    const size_t rc = iconv(cd, &in, &in_left, &o, &o_left);
    out.append(buf, static_cast<size_t>(o - buf));
    if (rc == static_cast<size_t>(-1)) {
      if (errno == E2BIG) continue;
      out += "\xEF\xBF\xBD";  // EILSEQ or a truncated sequence at the end: skip one byte
      ++in;
      --in_left;
    }
  }
  iconv_close(cd);
  return out;
}

std::string Utf16ToUtf8Bytes(const std::string& bytes, size_t start, bool big_endian) {
  std::u16string u;
  u.reserve((bytes.size() - start) / 2);
  for (size_t i = start; i + 1 < bytes.size(); i += 2) {
    const auto a = static_cast<unsigned char>(bytes[i]), b = static_cast<unsigned char>(bytes[i + 1]);
    u += static_cast<char16_t>(big_endian ? (a << 8 | b) : (b << 8 | a));
  }
  std::string out = Utf16ToUtf8(u);
  if ((bytes.size() - start) % 2 != 0) out += "\xEF\xBF\xBD";
  return out;
}

}  // namespace

bool IsPlainFileName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of(std::string("/\\:\0", 4)) == std::string::npos;
}

std::vector<std::string> DecodeTextLines(const std::string& bytes) {
  std::string text;
  if (bytes.compare(0, 3, "\xEF\xBB\xBF") == 0)
    text = Utf16ToUtf8(Utf8ToUtf16(std::string_view(bytes).substr(3)));  // also mends invalid UTF-8
  else if (bytes.compare(0, 2, "\xFF\xFE") == 0)
    text = Utf16ToUtf8Bytes(bytes, 2, false);
  else if (bytes.compare(0, 2, "\xFE\xFF") == 0)
    text = Utf16ToUtf8Bytes(bytes, 2, true);
  else
    text = AnsiToUtf8(bytes);

  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r' && text[i] != '\n') continue;
    lines.push_back(text.substr(start, i - start));
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

std::optional<std::vector<std::string>> ReadLogFileLines(const fs::path& folder, const std::string& name) {
  if (!IsPlainFileName(name)) return std::nullopt;
  std::error_code ec;
  const fs::path real_folder = fs::canonical(folder, ec);
  if (ec) return std::nullopt;
  const fs::path real_file = fs::canonical(folder / name, ec);
  if (ec || real_file.parent_path() != real_folder) return std::nullopt;

  // O_NOFOLLOW: the resolved path must not turn into a link between the check and the open;
  // O_NONBLOCK: a FIFO planted in the folder must not hang the service.
  const int fd = ::open(real_file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ELOOP) return std::nullopt;
    throw Error("Cannot read \"" + (folder / name).string() + "\": " + std::strerror(errno));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string bytes;
  bytes.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      throw Error("Cannot read \"" + (folder / name).string() + "\": " + std::strerror(err));
    }
    bytes.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return DecodeTextLines(bytes);
}

// The request set of a "peticions" text, checked whole before anything is carried out.
std::vector<LogRequest> ParseLogRequests(const std::string& peticions) {
  std::string decoded;
  ordered_json set;
  try {
    decoded = Base64Decode(peticions);
    set = ordered_json::parse(decoded);
  } catch (const std::exception& e) {
    throw Error(std::string("\"peticions\" is not Base64 of a JSON object (") + e.what() + ")");
  }
  if (!set.is_object())
    throw Error("\"peticions\" is not Base64 of a JSON object (" + std::string(set.type_name()) + ")");

  std::vector<LogRequest> requests;
  for (const auto& [name, value] : set.items()) {
    if (name.find("[LOG") == std::string::npos) continue;
    LogRequest r;
    const size_t close = name.find(']');
    r.recipients = close == std::string::npos ? name : name.substr(close + 1);
    if (value.is_string()) {
      r.files.push_back(value.get<std::string>());
    } else if (value.is_array()) {
      for (const auto& f : value) {
        if (!f.is_string())
          throw Error("The log request \"" + name + "\" names a file that is not text: " + JsonCompact(f));
        r.files.push_back(f.get<std::string>());
      }
    } else {
      throw Error("The log request \"" + name + "\" names no file: " + JsonCompact(value));
    }
    requests.push_back(std::move(r));
  }
  return requests;
}

}  // namespace kavro
