/*
 * Prints the punch files and their decoded text through one buffered writer that brings line ends
 * to LF. RunListCommand collects the paths first, then hands the writer itself to the reader as
 * its sink, so result text streams through without being gathered in one string. After each file
 * it closes an unfinished line, so the next path starts on its own.
 */
#include "service/list_command.h"

#include <ostream>
#include <string>
#include <vector>

#include "foundation/app_identity.h"
#include "foundation/tapi_registry.h"
#include "platform/error.h"
#include "punch/tdm_fitxers.h"

namespace kavro {

namespace {

// Writes result text to a stream with the line ends of this platform: CR LF and lone CR become LF.
// Text is gathered in a buffer and written in large pieces.
class LineWriter {
 public:
  explicit LineWriter(std::ostream& out) : out_(out) { buf_.reserve(kFlushAt + 4096); }
  ~LineWriter() { Flush(); }
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  void operator()(const std::string& piece) {
    size_t at = 0;
    while (at < piece.size()) {
      // A CR that ended the last step is settled here, once the next character is known. The
      // pieces "a\r" and "\nb" give "a\nb", just as "a\rb" does.
      if (pending_cr_) {
        pending_cr_ = false;
        buf_ += '\n';
        if (piece[at] == '\n') ++at;  // the LF of a CR LF
        continue;
      }
      const size_t cr = piece.find('\r', at);
      const size_t end = cr == std::string::npos ? piece.size() : cr;
      buf_.append(piece, at, end - at);
      if (cr == std::string::npos) break;
      pending_cr_ = true;
      at = cr + 1;
    }
    // A pending CR counts as a line start, since its LF is already owed and Finish must not add a
    // second one.
    if (!piece.empty()) at_line_start_ = pending_cr_ || piece.back() == '\n';
    if (buf_.size() >= kFlushAt) Flush();
  }
  void Line(const std::string& text) {
    Finish();
    (*this)(text + "\n");
  }
  void Finish() {
    if (pending_cr_) {
      buf_ += '\n';
      pending_cr_ = false;
      at_line_start_ = true;
    }
    if (!at_line_start_) {
      buf_ += '\n';
      at_line_start_ = true;
    }
  }
  void Flush() {
    out_.write(buf_.data(), static_cast<std::streamsize>(buf_.size()));
    buf_.clear();
  }

 private:
  static constexpr size_t kFlushAt = size_t{64} * 1024;
  std::ostream& out_;
  std::string buf_;
  bool pending_cr_ = false;
  bool at_line_start_ = true;
};

}  // namespace

int RunListCommand(TDM_Fitxers& fitxers, std::ostream& out, std::ostream& err) {
  std::vector<std::string> files;
  try {
    fitxers.GetFileOrFileList(files);
  } catch (...) {
    err << "ERROR \"ReadFiles\":" << CurrentExceptionMessage() << "\n";
    return 2;
  }
  // Passed to the readers by std::ref, because a LineWriter cannot be copied and std::function
  // would need a copy.
  LineWriter writer(out);
  for (const std::string& path : files) {
    writer.Line(path);
    try {
      const std::string type = TAPIRegistry::GetString(AppIdentity().ConfigFolder, "tipus_fitxer");
      // The setting is compared with its double quotes, which are part of the stored value.
      if (type == "\"ZKTeco A\"")
        fitxers.ReadFilePunchs_ZKTECO_A(path, false, std::ref(writer));
      else if (type == "\"Hanvon A\"")
        fitxers.ReadFilePunchs_HANVON_A(path, false, "", std::ref(writer));
      else
        writer.Line("ERROR: [" + type + "] IS AN UNKNOWN TYPE");
    } catch (...) {
      writer.Line("ERROR \"ReadFiles.File=" + path + "\":" + CurrentExceptionMessage());
    }
    writer.Finish();
  }
  writer.Flush();
  out.flush();
  return 0;
}

}  // namespace kavro
