// The two periodic tasks of the service: "refresh-punch" sends the punch files to Factorial,
// "refresh-users" copies Factorial's employee list into the employee map. Each skips its turn
// while the other's run is in progress; both log through the service's log writer.
#pragma once

#include <string>

#include "platform/clock.h"

namespace kavro {

class TDM_Fitxers;
class TDM_apiFACTORIAL;
class TdmDDBB;

class TRefreshTasks {
 public:
  TRefreshTasks(TDM_Fitxers& fitxers, TDM_apiFACTORIAL& factorial, TdmDDBB& ddbb, Clock& clock = RealClock());

  // pathServei: the service folder, ending in "/"; the employee map is pathServei + "DDBB.db".
  void TimerRefreshPunch(const std::string& pathServei);
  void TimerRefreshUsers(const std::string& pathServei);

  struct EmployeesPage {
    std::string text;   // the answer, compact JSON
    bool more = false;  // "meta.has_next_page" read as true
  };
  // One page (100 employees) of the employee list of account `account`. Fails with
  // "ERROR \"" + endpoint + "\": " + message.
  EmployeesPage GetEmployeesPage(int account, int page);

  bool PunchRunning = false;
  bool UsersRunning = false;
  int PunchRunCount = 0;
  int UsersRunCount = 0;

 private:
  // Stores the employees of one answer; returns whether another page follows.
  void StoreEmployees(const std::string& answer, int& stored);

  TDM_Fitxers& fitxers_;
  TDM_apiFACTORIAL& factorial_;
  TdmDDBB& ddbb_;
  Clock& clock_;
};

}  // namespace kavro
