// Listing-mode decode speed of the two punch readers on one core: a ZKTeco A and a Hanvon A file
// of 30-byte lines, read from the page cache, the result text streamed to a sink that only counts
// it. Prints lines per second (median and best of the runs) and the peak resident size.
//
// --big-gb G also lists a ZKTeco file of G gigabytes (written to $TMPDIR and removed afterwards)
// and prints the peak resident size after it: listing streams, so it must stay near the figure
// of the small file.
//
//   bench_listing [--lines N] [--runs R] [--big-gb G]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_support.h"
#include "platform/datetime.h"
#include "punch/tdm_fitxers.h"
#include "punch_files.h"

using namespace kavro;
using namespace kavro::bench;

namespace {

struct Run {
  double seconds = 0;
  unsigned long long bytes_out = 0;
};

Run ListOnce(TDM_Fitxers& fitxers, const fs::path& file, PunchFormat format) {
  Run r;
  const TDM_Fitxers::ResultSink sink = [&](const std::string& piece) { r.bytes_out += piece.size(); };
  const auto t0 = Steady::now();
  if (format == PunchFormat::kZkteco)
    fitxers.ReadFilePunchs_ZKTECO_A(file.string(), false, sink);
  else
    fitxers.ReadFilePunchs_HANVON_A(file.string(), false, "", sink);
  r.seconds = SecondsSince(t0);
  return r;
}

void Measure(TDM_Fitxers& fitxers, const fs::path& file, PunchFormat format, long lines, int runs) {
  const char* name = format == PunchFormat::kZkteco ? "ZKTeco A" : "Hanvon A";
  WarmPageCache(file);
  (void)ListOnce(fitxers, file, format);  // warm-up
  std::vector<double> rates;
  unsigned long long out = 0;
  for (int i = 0; i < runs; ++i) {
    const Run r = ListOnce(fitxers, file, format);
    rates.push_back(static_cast<double>(lines) / r.seconds);
    out = r.bytes_out;
  }
  const double best = *std::max_element(rates.begin(), rates.end());
  const double median = Median(rates);
  std::printf(
      "%-9s %ld lines, %llu bytes of result: median %.0f lines/s (%.1f ns/line), best %.0f lines/s"
      "  target >= 2000000: %s\n",
      name, lines, out, median, 1e9 / median, best, median >= 2e6 ? "met" : "NOT met");
}

}  // namespace

int main(int argc, char** argv) {
  long lines = 1000000;
  int runs = 5;
  double big_gb = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--lines" && i + 1 < argc)
      lines = std::atol(argv[++i]);
    else if (a == "--runs" && i + 1 < argc)
      runs = std::atoi(argv[++i]);
    else if (a == "--big-gb" && i + 1 < argc)
      big_gb = std::atof(argv[++i]);
    else {
      std::fprintf(stderr, "usage: bench_listing [--lines N] [--runs R] [--big-gb G]\n");
      return 2;
    }
  }
  InitProcessLocale();
  PrintMachine();
  const int cpu = PinToOneCore();
  const char* tz = std::getenv("TZ");
  std::printf("listing mode, pinned to CPU %d, TZ=%s\n", cpu, tz ? tz : "(unset: /etc/localtime)");

  TempFolder dir("listing");
  UseHive(dir.path());
  TDM_Fitxers fitxers(nullptr, nullptr);

  const fs::path zk = dir.path() / "zkteco.txt", hv = dir.path() / "hanvon.txt";
  WritePunchFile(zk, lines, {PunchFormat::kZkteco});
  WritePunchFile(hv, lines, {PunchFormat::kHanvon});
  Measure(fitxers, zk, PunchFormat::kZkteco, lines, runs);
  Measure(fitxers, hv, PunchFormat::kHanvon, lines, runs);
  fs::remove(zk);
  fs::remove(hv);
  const long small_peak = StatusKb("VmHWM");
  std::printf("peak RSS after listing %.0f MB files: %.1f MB\n", lines * 30 / 1e6, small_peak / 1024.0);

  if (big_gb > 0) {
    const fs::path big = dir.path() / "big.txt";
    const long big_lines = static_cast<long>(big_gb * 1e9 / 30);
    const unsigned long long bytes = WritePunchFile(big, big_lines, {PunchFormat::kZkteco});
    WarmPageCache(big);
    const Run r = ListOnce(fitxers, big, PunchFormat::kZkteco);
    fs::remove(big);
    const long big_peak = StatusKb("VmHWM");
    std::printf(
        "ZKTeco A  %ld lines (%.2f GB) in %.1f s = %.0f lines/s; peak RSS %.1f MB (was %.1f MB)  %s\n",
        big_lines, bytes / 1e9, r.seconds, big_lines / r.seconds, big_peak / 1024.0, small_peak / 1024.0,
        big_peak < small_peak + 16 * 1024 ? "flat" : "NOT flat");
  }
  return 0;
}
