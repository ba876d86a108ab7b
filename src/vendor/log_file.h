// Remote log requests: the request set, and reading a log file named by one, confined to the log folder: the
// name may hold no drive, separator or ".." step, and the file it resolves to (through symbolic links too)
// must be a regular file directly inside the folder. Nothing outside the folder is opened.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kavro {

// True when `name` is a plain file name: not empty, not "." or "..", no "/", "\\", ":" or NUL.
bool IsPlainFileName(const std::string& name);

// The lines of `folder`/`name` as UTF-8 text, or nullopt when the name is not plain, nothing is
// there, or it resolves to anything but a regular file inside `folder`. A file that is there but
// cannot be read fails with Error naming it.
std::optional<std::vector<std::string>> ReadLogFileLines(const std::filesystem::path& folder,
                                                         const std::string& name);

// Text of a log file as valid UTF-8 lines: UTF-8 and UTF-16 byte-order marks are honoured; without
// one the bytes are in the ANSI code page in which the logs are written (platform/text_file.h).
// Lines end at CR LF, LF or CR; a final line break adds no empty line.
std::vector<std::string> DecodeTextLines(const std::string& bytes);

// One log request of a remote request set: the "to" text and the file names, in order.
struct LogRequest {
  std::string recipients;
  std::vector<std::string> files;
};

// The log requests of a "peticions" text (Base64 of the UTF-8 text of a JSON object), checked whole
// before anything is carried out: members whose name holds "[LOG" name their recipients after the
// first "]" (the whole name without one) and their files as a string or an array of strings;
// other members are skipped. Anything else fails with Error.
std::vector<LogRequest> ParseLogRequests(const std::string& peticions);

}  // namespace kavro
