/*
 * Runs the two periodic jobs on one set of shared modules. The punch job picks one file or the
 * files of a folder and has fitxers_ decode and send each; the user job pages through the employee
 * list and stores it in ddbb_. Two flags keep the jobs apart, but they are plain bools without a
 * lock, so the jobs must not be called from two threads at once. An error of one file or one
 * employee is logged and the next one follows.
 */
#include "service/refresh_tasks.h"

#include <nlohmann/json.hpp>
#include <vector>

#include "factorial/tdm_api_factorial.h"
#include "foundation/app_identity.h"
#include "foundation/tapi_registry.h"
#include "platform/datetime.h"
#include "platform/error.h"
#include "platform/json_util.h"
#include "platform/unicode.h"
#include "punch/tdm_ddbb.h"
#include "punch/tdm_fitxers.h"
#include "service/tapp_service.h"

namespace kavro {

namespace {

constexpr const char* kZKTeco = "\"ZKTeco A\"";
constexpr const char* kHanvon = "\"Hanvon A\"";

void Log(const std::string& s) {
  TAppService::GuardarLog(s);
}

// Clears a running flag however the run ends.
class FlagGuard {
 public:
  explicit FlagGuard(bool& flag) : flag_(flag) { flag_ = true; }
  ~FlagGuard() { flag_ = false; }
  FlagGuard(const FlagGuard&) = delete;
  FlagGuard& operator=(const FlagGuard&) = delete;

 private:
  bool& flag_;
};

std::string UnknownType(const std::string& type) {
  return "ERROR: [" + type + "] IS AN UNKNOWN TYPE";
}

// Characters from..to (counting from 1) of text, read as a decimal integer.
int DigitsAt(const std::string& text, size_t from, size_t to) {
  // From "2024-05-31", 1..4 gives "2024", 6..7 "05" and 9..10 "31". A start beyond the text gives
  // an empty part, which stoi refuses, so a short text ends in the error below instead of an
  // exception from substr.
  const std::string part = from <= text.size() ? text.substr(from - 1, to - from + 1) : std::string();
  try {
    size_t used = 0;
    const int v = std::stoi(part, &used, 10);
    // stoi stops at the first character that is no digit, so "3x" converts with used at 1 and is
    // refused because the part has 2 characters.
    if (used == part.size()) return v;
  } catch (...) {
  }
  throw Error("'" + part + "' is not a valid integer value");
}

// Fails when the member is absent but returns a JSON null as it is, because the caller treats null
// differently: an error for company_identifier, still employed for terminated_on.
const nlohmann::ordered_json& Member(const nlohmann::ordered_json& employee, const char* name,
                                     const std::string& id) {
  auto it = employee.find(name);
  if (it == employee.end()) throw Error("employee.id=" + id + " has no member \"" + name + "\".");
  return *it;
}

}  // namespace

TRefreshTasks::TRefreshTasks(TDM_Fitxers& fitxers, TDM_apiFACTORIAL& factorial, TdmDDBB& ddbb, Clock& clock)
    : fitxers_(fitxers), factorial_(factorial), ddbb_(ddbb), clock_(clock) {}

void TRefreshTasks::TimerRefreshPunch(const std::string& pathServei) {
  if (UsersRunning) return;
  FlagGuard running(PunchRunning);
  ++PunchRunCount;
  Log("START refresh-punch: (" + std::to_string(PunchRunCount) + ")");

  auto reg = TAPIRegistry::Create(AppIdentity().ConfigFolder, true);
  const std::string ddbb = pathServei + "DDBB.db";
  try {
    const std::string mode = reg->ReadString("select_file_of_directory");
    if (mode == "select_directory") {
      std::vector<std::string> files;
      fitxers_.GetFileList(files);
      for (const std::string& path : files) {
        // A failure ends only this file; its message is logged and the loop goes on. The text that
        // the reader returns is not logged in folder mode, unlike in single-file mode.
        try {
          Log("File: " + path);
          const std::string type = reg->ReadString("tipus_fitxer");
          if (type == kZKTeco)
            fitxers_.ReadFilePunchs_ZKTECO_A(path, true);
          else if (type == kHanvon)
            fitxers_.ReadFilePunchs_HANVON_A(path, true, ddbb);
          else
            Log(UnknownType(type));
        } catch (...) {
          Log(CurrentExceptionMessage());
        }
      }
    } else if (mode == "select_file") {
      const std::string path = reg->ReadString("punch-file");
      try {
        Log("File: " + path);
        const std::string type = reg->ReadString("tipus_fitxer");
        std::string line;
        if (type == kZKTeco)
          line = "Result OK:\r\n" + fitxers_.ReadFilePunchs_ZKTECO_A(path, true);
        else if (type == kHanvon)
          line = "Result OK:\r\n" + fitxers_.ReadFilePunchs_HANVON_A(path, true, ddbb);
        else
          line = UnknownType(type);
        Log(line);
      } catch (...) {
        Log(CurrentExceptionMessage());
      }
    }
  } catch (...) {
    // Reached, for example, when the folder cannot be listed; the END line is written all the
    // same.
    Log("ERROR TimerRefreshPunch on \"ReadFiles\": " + CurrentExceptionMessage());
  }
  Log("END refresh-punch: (" + std::to_string(PunchRunCount) + ")");
}

TRefreshTasks::EmployeesPage TRefreshTasks::GetEmployeesPage(int account, int page) {
  // Declared outside the try so that the error prefix can name it; it is still empty when reading
  // the setting itself fails.
  std::string endpoint;
  try {
    endpoint = TAPIRegistry::GetString(AppIdentity().ConfigFolder, "endpoint_employees");
    Log("Start User Read");
    EmployeesPage result;
    result.text = factorial_.Get(account, endpoint + "?limit=100&page=" + std::to_string(page), false);
    // An answer that is not JSON (or nests too deep) has no next page.
    const auto answer = ParseJson(result.text, /*allow_exceptions=*/false);
    if (!answer.is_discarded()) {
      if (const auto* more = FindPath(answer, "meta.has_next_page")) {
        const std::string text = JsonAsText(*more);
        if (EqualsNoCase(text, "true")) {
          result.more = true;
        } else {
          // A number counts as true unless it is 0: 1 asks for another page, while 0, "1x" or a
          // text without digits ends the paging.
          try {
            size_t used = 0;
            const long long n = std::stoll(text, &used, 10);
            result.more = used == text.size() && n != 0;
          } catch (...) {
          }
        }
      }
    }
    return result;
  } catch (...) {
    RethrowWithPrefix("ERROR \"" + endpoint + "\": ");
  }
}

void TRefreshTasks::StoreEmployees(const std::string& answer, int& stored) {
  nlohmann::ordered_json doc;
  try {
    doc = ParseJson(answer);
  } catch (const Error& e) {
    throw Error(std::string("The employee list is not JSON: ") + e.what());
  }
  const auto* data = doc.is_object() ? FindPath(doc, "data") : nullptr;
  if (!data || !data->is_array()) throw Error("The employee list has no \"data\" array.");

  const LocalDateTime now = ToLocal(clock_.Now());
  // Dates are compared as yyyymmdd numbers: 2024-05-31 becomes 20240531. An employee whose last
  // day is today is not below today and is still stored.
  const int today = now.year * 10000 + now.month * 100 + now.day;
  TdmDDBB::PageTransaction page(ddbb_);
  for (const auto& employee : *data) {
    // An employee that fails is logged and skipped, so the rest of the page still reaches Commit.
    try {
      if (!employee.is_object()) throw Error("employee.id EMPTY");
      const auto id_it = employee.find("id");
      const std::string id = id_it == employee.end() ? "" : JsonAsText(*id_it);
      if (id.empty()) throw Error("employee.id EMPTY");
      const auto& company = Member(employee, "company_identifier", id);
      if (company.is_null()) throw Error("employee.id=" + id + " has not \"company_identifier\".");
      const std::string company_identifier = JsonAsText(company);
      const auto& terminated = Member(employee, "terminated_on", id);
      if (!terminated.is_null()) {
        const std::string text = JsonAsText(terminated);
        const int y = DigitsAt(text, 1, 4), m = DigitsAt(text, 6, 7), d = DigitsAt(text, 9, 10);
        if (!IsValidDate(y, m, d)) throw Error("Invalid argument to date encode");
        if (y * 10000 + m * 100 + d < today) continue;  // employment ended before today
      }
      ++stored;
      ddbb_.Insert_or_Update_User(id, company_identifier);
    } catch (...) {
      Log("ERR: " + CurrentExceptionMessage());
    }
  }
  page.Commit();
}

void TRefreshTasks::TimerRefreshUsers(const std::string& pathServei) {
  if (PunchRunning) return;
  // The ZKTeco reader takes no employee map, so there is nothing to refresh for it.
  if (TAPIRegistry::GetString(AppIdentity().ConfigFolder, "tipus_fitxer") == kZKTeco) return;
  FlagGuard running(UsersRunning);
  ++UsersRunCount;
  auto reg = TAPIRegistry::Create(AppIdentity().ConfigFolder, true);
  if (reg->ReadString("file-id") == "id") return;

  try {
    ddbb_.connectar(pathServei + "DDBB.db");
    Log("START refresh-users: (" + std::to_string(UsersRunCount) + ")");
    int stored = 0;
    int page = 0;
    bool more = true;
    while (more) {
      ++page;
      // Each page is committed before the next is requested, so a failure on page 3 keeps pages 1
      // and 2.
      const EmployeesPage answer = GetEmployeesPage(1, page);
      StoreEmployees(answer.text, stored);
      more = answer.more;
    }
    // Written only after the last page, so a run that fails earlier leaves the former count in
    // place.
    reg->WriteString("info_factorial_users", std::to_string(stored));
    ddbb_.desconnectar();
  } catch (...) {
    Log("ERROR TimerRefreshUser -> " + CurrentExceptionMessage());
  }
  Log("END refresh-users: (" + std::to_string(UsersRunCount) + ")");
}

}  // namespace kavro
