// The employee refresh task: 10,000 employees (100 pages of 100) from the Factorial double over
// HTTPS into the employee map, a fresh SQLite file each run. Prints the wall time of the whole
// run (median of the runs), the pages fetched and the employees stored.
//
//   bench_employees [--employees N] [--runs R]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_support.h"
#include "factorial/tdm_api_factorial.h"
#include "factorial_double.h"
#include "foundation/tcrypt.h"
#include "platform/datetime.h"
#include "punch/tdm_ddbb.h"
#include "punch/tdm_fitxers.h"
#include "service/refresh_tasks.h"

using namespace kavro;
using namespace kavro::bench;

// Runs the user refresh task repeatedly against an in-process Factorial double and checks the
// stored count after each run. The settings go into a hive in a temporary folder, and the task
// takes the double's address, key and CA from there. One client, database object and task object
// serve all the runs, while each run gets its own service folder. A wrong count ends the program
// with 1, but a missed time target is only printed.
int main(int argc, char** argv) {
  int employees = 10000, runs = 5;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // A flag given last, with no value after it, fails this test and ends in the usage message
    // with exit code 2.
    if (a == "--employees" && i + 1 < argc)
      employees = std::atoi(argv[++i]);
    else if (a == "--runs" && i + 1 < argc)
      runs = std::atoi(argv[++i]);
    else {
      std::fprintf(stderr, "usage: bench_employees [--employees N] [--runs R]\n");
      return 2;
    }
  }
  InitProcessLocale();
  PrintMachine();
  TempFolder dir("employees");
  UseHive(dir.path());

  test::FactorialDouble dbl;
  dbl.Start();
  dbl.AddApiKey("bench-key");
  dbl.AddEmployees(employees);
  SetConf("factorial-api-url-1", dbl.base_url());
  // The double is given the plain key, but the setting holds its scrambled form.
  SetConf("factorial-api-key-1", TCrypt::Scramble("bench-key"));
  SetConf("ssl_ca_file", dbl.ca_file());
  SetConf("endpoint_employees", dbl.paths().employees);
  SetConf("tipus_fitxer", "\"Hanvon A\"");
  SetConf("file-id", "company_identifier");

  TDM_apiFACTORIAL factorial;
  TdmDDBB ddbb;
  TDM_Fitxers fitxers(&factorial, &ddbb);
  TRefreshTasks tasks(fitxers, factorial, ddbb);
  std::vector<double> walls;
  for (int r = 0; r < runs; ++r) {
    const fs::path service = dir.path() / ("service" + std::to_string(r));
    fs::create_directories(service);
    // Resets the double's count, so that the pages printed below belong to this run alone.
    dbl.ClearRequests();
    const auto t0 = Steady::now();
    tasks.TimerRefreshUsers(service.string() + "/");
    walls.push_back(SecondsSince(t0));
    const std::string stored = TAPIRegistry::GetString(AppIdentity().ConfigFolder, "info_factorial_users");
    // Compared as text, so an empty or non-numeric value also counts as a failed run.
    if (stored != std::to_string(employees)) {
      std::fprintf(stderr, "run %d stored %s employees, not %d\n", r, stored.c_str(), employees);
      return 1;
    }
    std::printf("run %d: %.3f s, %zu pages, %s employees stored\n", r, walls.back(), dbl.request_count(),
                stored.c_str());
  }
  const double wall = Median(walls);
  // The handshake count covers all runs because they share one client; the 2 s limit stays the
  // same whatever --employees says.
  std::printf(
      "employee refresh of %d employees: median %.3f s (TLS handshakes in all runs: %ld)"
      "  target <= 2 s: %s\n",
      employees, wall, factorial.ConnectionsOpened(), wall <= 2 ? "met" : "NOT met");
  dbl.Stop();
  return 0;
}
