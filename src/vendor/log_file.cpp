/*
 * Handles log requests that arrive from outside: it decodes the request set, reads a named log
 * file from one folder and splits its bytes into UTF-8 lines. ParseLogRequests yields recipients
 * and file names, ReadLogFileLines checks a name and the file behind it before reading, and
 * DecodeTextLines does the conversion. The functions share no state.
 */
#include "vendor/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/error.h"
#include "platform/json_util.h"
#include "platform/text_file.h"
#include "platform/unicode.h"

namespace kavro {

namespace fs = std::filesystem;

namespace {}  // namespace

bool IsPlainFileName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The explicit length 4 keeps the NUL in the search set; built from the literal alone, the
  // string would end before it.
  return name.find_first_of(std::string("/\\:\0", 4)) == std::string::npos;
}

std::vector<std::string> DecodeTextLines(const std::string& bytes) {
  size_t bom = 0;
  const TextEncoding encoding = DetectEncoding(bytes, &bom);
  std::string text = TextCodec(encoding).Decode(std::string_view(bytes).substr(bom));
  // The text goes into JSON bodies, so bytes that are not UTF-8 become U+FFFD.
  if (!IsValidUtf8(text)) text = Utf16ToUtf8(Utf8ToUtf16(text));

  std::vector<std::string> lines;
  size_t start = 0;
  // "a\r\nb\n" gives "a" and "b": the CR ends the first line, the LF after it is skipped, and
  // nothing is left after the last LF. An empty line in the middle is kept.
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
  // Both paths are resolved first, so a link to another file in the folder passes, while one
  // leading elsewhere has a different parent and counts as not found.
  if (ec || real_file.parent_path() != real_folder) return std::nullopt;

  // O_NOFOLLOW: the resolved path must not turn into a link between the check and the open;
  // O_NONBLOCK: a FIFO planted in the folder must not hang the service.
  const int fd = ::open(real_file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ELOOP) return std::nullopt;
    throw Error("Cannot read \"" + (folder / name).string() + "\": " + std::strerror(errno));
  }
  struct stat st {};
  // Asks the open descriptor and not the path, so the answer is about the very file that will be
  // read. A directory can be opened for reading too and is turned away here.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string bytes;
  // The size is just a hint; the loop reads to the end of the file even if the log grows
  // meanwhile.
  bytes.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved because close may overwrite errno before the message is built.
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
    set = ParseJson(decoded);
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
    // "[LOG 1]ops" gives the recipients "ops".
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
