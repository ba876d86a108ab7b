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
class LineWriter {
 public:
  explicit LineWriter(std::ostream& out) : out_(out) {}
  void operator()(const std::string& piece) {
    std::string buf;
    buf.reserve(piece.size());
    for (char c : piece) {
      if (pending_cr_ && c != '\n') buf += '\n';
      pending_cr_ = c == '\r';
      if (!pending_cr_) buf += c;
    }
    if (!buf.empty()) at_line_start_ = buf.back() == '\n';
    out_.write(buf.data(), static_cast<std::streamsize>(buf.size()));
  }
  void Line(const std::string& text) {
    Finish();
    (*this)(text + "\n");
  }
  void Finish() {
    if (pending_cr_) {
      out_.put('\n');
      pending_cr_ = false;
      at_line_start_ = true;
    }
    if (!at_line_start_) {
      out_.put('\n');
      at_line_start_ = true;
    }
  }

 private:
  std::ostream& out_;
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
  LineWriter writer(out);
  for (const std::string& path : files) {
    writer.Line(path);
    try {
      const std::string type = TAPIRegistry::GetString(AppIdentity().ConfigFolder, "tipus_fitxer");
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
  out.flush();
  return 0;
}

}  // namespace kavro
