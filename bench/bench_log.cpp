// The daily log writer: the cost of the 200,000th line of a day against the 1st. The clock stands
// still inside one day, so every line goes to the same file. The 1st line is timed on fresh files
// (it creates the file); lines 2-201 are timed too, so the ratio is also shown against lines that
// only append; the 200,000th is the median of the lines around it.
//
//   bench_log [--lines N]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_support.h"
#include "platform/clock.h"
#include "platform/datetime.h"
#include "service/daily_log.h"

using namespace kavro;
using namespace kavro::bench;

namespace {

class StillClock final : public Clock {
 public:
  SystemTime Now() override { return now; }
  void Sleep(Millis) override {}
  SystemTime now = std::chrono::system_clock::now();
};

// A line the size of the service's usual ones.
const std::string kMessage =
    "clock_in: {\"now\":\"2025-09-16T10:03:45.000+02:00\",\"employee_id\":42} -> {\"id\":1001}";

double TimeWrite(DailyLog& log) {
  const auto t0 = Steady::now();
  log.Write(kMessage);
  return std::chrono::duration<double, std::micro>(Steady::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  long lines = 200000;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--lines" && i + 1 < argc)
      lines = std::atol(argv[++i]);
    else {
      std::fprintf(stderr, "usage: bench_log [--lines N]\n");
      return 2;
    }
  }
  InitProcessLocale();
  PrintMachine();
  TempFolder dir("log");
  StillClock clock;

  // The 1st line of a day, on 200 fresh days (files).
  std::vector<double> first;
  for (int day = 0; day < 200; ++day) {
    DailyLog log((dir.path() / ("fresh" + std::to_string(day) + "_%s.log")).string(), clock);
    first.push_back(TimeWrite(log));
  }
  // One day of `lines` lines; the lines around the last one are timed.
  DailyLog log((dir.path() / "day_%s.log").string(), clock);
  std::vector<double> late, early_same;
  const long window = 100;
  const auto t0 = Steady::now();
  for (long i = 1; i <= lines + window; ++i) {
    if (i >= 2 && i <= 201)
      early_same.push_back(TimeWrite(log));
    else if (i > lines - window)
      late.push_back(TimeWrite(log));
    else
      log.Write(kMessage);
  }
  const double all_s = SecondsSince(t0);
  const double f = Median(first), e = Median(early_same), l = Median(late);
  const double ratio = l / f;
  std::printf("file %s: %ld lines, %.1f MB, %.2f s in all (%.2f us per line)\n",
              log.FileFor(clock.now).c_str(), lines + window, fs::file_size(log.FileFor(clock.now)) / 1e6,
              all_s, all_s * 1e6 / static_cast<double>(lines + window));
  std::printf("1st line (creates the file): median %.2f us; lines 2-201: median %.2f us\n", f, e);
  std::printf("line %ld (median of lines %ld-%ld): %.2f us\n", lines, lines - window + 1, lines + window, l);
  std::printf("ratio 200,000th / 1st = %.2f (target <= 1.5: %s); against lines 2-201: %.2f\n", ratio,
              ratio <= 1.5 ? "met" : "NOT met", l / e);
  return 0;
}
