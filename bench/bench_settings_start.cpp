// Start of the settings program to its first painted window, offscreen, the vendor service not
// configured (no version check), on a fresh hive (so the first start writes every default):
// `KAVRO_VELTRANO_Settings --screenshot FILE` starts as usual, renders the shown window into a
// PNG file and exits, so its whole run is an upper bound of the time to the first paint (it also
// encodes and writes the picture). Median wall time and peak resident size of the runs.
//
//   bench_settings_start [--runs R]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_support.h"

using namespace kavro;
using namespace kavro::bench;

int main(int argc, char** argv) {
  int runs = 7;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--runs" && i + 1 < argc)
      runs = std::atoi(argv[++i]);
    else {
      std::fprintf(stderr, "usage: bench_settings_start [--runs R]\n");
      return 2;
    }
  }
  PrintMachine();
  const std::string program = (BinDir() / "KAVRO_VELTRANO_Settings").string();
  if (!fs::exists(program)) {
    std::printf("%s is not built (KAVRO_BUILD_GUI=OFF): nothing measured\n", program.c_str());
    return 0;
  }
  TempFolder dir("settings-start");
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  const std::string shot = (dir.path() / "shot.png").string(), err = (dir.path() / "stderr.txt").string();

  std::vector<double> fresh, again;
  long rss = 0;
  for (int r = 0; r < runs; ++r) {
    const fs::path hive = dir.path() / ("hive" + std::to_string(r));
    fs::create_directories(hive);
    UseHive(hive);
    // First start on an empty hive, then a start on the hive it wrote.
    for (std::vector<double>* into : {&fresh, &again}) {
      const ChildResult c = RunChild({program, "--screenshot", shot}, "/dev/null", err);
      if (!c.ok() || !fs::exists(shot)) {
        std::fprintf(stderr, "the settings program failed (status %d):\n", c.status);
        std::system(("cat " + err).c_str());
        return 1;
      }
      fs::remove(shot);
      into->push_back(c.wall_s * 1e3);
      rss = std::max(rss, c.max_rss_kb);
    }
  }
  const double ms = Median(again);
  std::printf(
      "start to painted window (and PNG written): median %.0f ms on a configured hive, %.0f ms on an "
      "empty one; peak RSS %.1f MB\n",
      ms, Median(fresh), rss / 1024.0);
  std::printf("targets: <= 400 ms: %s; RSS <= 80 MB: %s\n",
              std::max(ms, Median(fresh)) <= 400 ? "met" : "NOT met", rss <= 80 * 1024 ? "met" : "NOT met");
  return 0;
}
