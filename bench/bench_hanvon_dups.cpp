// The Hanvon A reader's duplicate check: the time for a file of 100,000 distinct records against
// one of 10,000 (linear work gives 10). Measured in listing mode, and in sending mode, where every
// record is looked up in and added to the records sent so far; there the records carry the
// unknown punch code 003, so that each one is handled and recorded without a request to Factorial
// (no pauses, no network), which leaves the recording and the duplicate check as the work.
//
//   bench_hanvon_dups [--small N] [--runs R]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_support.h"
#include "factorial/tdm_api_factorial.h"
#include "platform/clock.h"
#include "platform/datetime.h"
#include "punch/tdm_fitxers.h"
#include "punch_files.h"

using namespace kavro;
using namespace kavro::bench;

namespace {

double TimeOne(TDM_Fitxers& fitxers, const fs::path& folder, long lines, bool send) {
  fs::remove_all(folder);
  fs::create_directories(folder);
  const fs::path file = folder / "hanvon.txt";
  WritePunchFile(file, lines, {PunchFormat::kHanvon, send ? "003" : nullptr});
  WarmPageCache(file);
  unsigned long long out = 0;
  const auto t0 = Steady::now();
  fitxers.ReadFilePunchs_HANVON_A(file.string(), send, "", [&](const std::string& t) { out += t.size(); });
  const double s = SecondsSince(t0);
  if (out == 0) {
    std::fprintf(stderr, "no result text for %s\n", file.c_str());
    std::exit(1);
  }
  return s;
}

void Compare(TDM_Fitxers& fitxers, const fs::path& dir, long small, int runs, bool send) {
  std::vector<double> a, b;
  for (int i = 0; i < runs; ++i) {
    a.push_back(TimeOne(fitxers, dir / "small", small, send));
    b.push_back(TimeOne(fitxers, dir / "large", small * 10, send));
  }
  const double ta = Median(a), tb = Median(b), ratio = tb / ta;
  std::printf("%-13s %ld records: %.4f s; %ld records: %.4f s; ratio %.2f (target <= 12: %s)\n",
              send ? "sending mode" : "listing mode", small, ta, small * 10, tb, ratio,
              ratio <= 12 ? "met" : "NOT met");
}

}  // namespace

int main(int argc, char** argv) {
  long small = 10000;
  int runs = 3;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--small" && i + 1 < argc)
      small = std::atol(argv[++i]);
    else if (a == "--runs" && i + 1 < argc)
      runs = std::atoi(argv[++i]);
    else {
      std::fprintf(stderr, "usage: bench_hanvon_dups [--small N] [--runs R]\n");
      return 2;
    }
  }
  InitProcessLocale();
  PrintMachine();
  TempFolder dir("hanvon");
  UseHive(dir.path());
  NoPauseClock no_pauses;
  TDM_apiFACTORIAL factorial(no_pauses);  // never reached: code 003 sends nothing
  TDM_Fitxers fitxers(&factorial, nullptr, no_pauses);
  Compare(fitxers, dir.path(), small, runs, false);
  Compare(fitxers, dir.path(), small, runs, true);
  return 0;
}
