// The punch-file module: which files are read (one fixed file or every plain file of the punch
// folder), and the two terminal formats, "ZKTeco A" (id;"dd/mm/yyyy hh:nn:ss";kind) and
// "Hanvon A" (fixed columns). Each reader works in listing mode (decode and report, nothing on disk
// changes) or in sending mode (post every punch to Factorial, record it beside the punch file in
// the "send-to-factorial" folder, and consume the file).
//
// Sending mode is safe against crashes and against a terminal that appends while a file is read:
// the file is first claimed (moved atomically into "send-to-factorial/.claimed/"), every handled
// line is appended and flushed to the sent history or the failure list as it is handled, a small
// progress record ("send-to-factorial/.progress/NAME") says how far the claimed file is done, and
// a later call resumes there. The claimed file is deleted only when every line is accounted for
// and no other program holds it open for writing.
// README.md, "Punch files", describes the design.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/clock.h"

namespace kavro {

class TDM_apiFACTORIAL;
class TdmDDBB;

class TDM_Fitxers {
 public:
  // Receives each line that the readers log beside their result text (a resumed file, a file
  // that could not be deleted); the service passes its log writer.
  using LogFn = std::function<void(const std::string&)>;
  // Receives the result text piece by piece as it is made, so that a large file needs no large
  // string (used by the command-line listing).
  using ResultSink = std::function<void(const std::string&)>;

  static constexpr const char* kResultsFolder = "send-to-factorial";
  static constexpr const char* kClaimedFolder = ".claimed";    // inside kResultsFolder
  static constexpr const char* kProgressFolder = ".progress";  // inside kResultsFolder

  // factorial: the client that sending mode posts through (null: listing mode only).
  // ddbb: the employee map module for the Hanvon reader (null: the reader uses one of its own).
  // clock: the pauses between requests and the time stamps of the Hanvon files.
  TDM_Fitxers(TDM_apiFACTORIAL* factorial, TdmDDBB* ddbb, Clock& clock = RealClock(), LogFn log = {});

  // Source selection. Each adds to listFiles and never clears it.
  // By "select_file_of_directory": "select_file" → GetFile, "select_directory" → GetFileList, else
  // fails with "Error GetFileOrFileList: SELECT_FILE_OR_DIRECTORY not defined".
  void GetFileOrFileList(std::vector<std::string>& listFiles);
  // Adds "punch-file" unchanged (also when empty). Fails with "GetFile: " + message.
  void GetFile(std::vector<std::string>& listFiles);
  // Sorts the list (without regard to case, names that differ only in case both kept, exact
  // repeats once) and adds folder + "/" + name for every plain, not hidden file of the folder of
  // "punch-file-directory", and for every file that a sending-mode call claimed there and did not
  // finish (so that it is resumed). A missing folder adds nothing; one that cannot be read fails
  // with "GetFileList: " + message.
  void GetFileList(std::vector<std::string>& listFiles);

  // "ZKTeco A". Returns the result text; fails as a whole with
  // "ERROR \"ReadFilePunchs\":" + path + "= FILE NOT EXIST" or "ERROR \"ReadFilePunchs\":" + message.
  std::string ReadFilePunchs_ZKTECO_A(const std::string& sFitxerFitxatges, bool send_punch_to_factorial);
  void ReadFilePunchs_ZKTECO_A(const std::string& sFitxerFitxatges, bool send_punch_to_factorial,
                               const ResultSink& result);

  // "Hanvon A". _ddbb: path of the employee map database, or "" (then no map is used).
  std::string ReadFilePunchs_HANVON_A(const std::string& sFitxerFitxatges, bool send_punch_to_factorial,
                                      const std::string& _ddbb);
  void ReadFilePunchs_HANVON_A(const std::string& sFitxerFitxatges, bool send_punch_to_factorial,
                               const std::string& _ddbb, const ResultSink& result);

 private:
  struct Session;
  void Log(const std::string& line) const;

  TDM_apiFACTORIAL* factorial_;
  TdmDDBB* ddbb_;
  Clock& clock_;
  LogFn log_;
};

}  // namespace kavro
