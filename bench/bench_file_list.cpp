// GetFileList on a punch folder of 10,000 files (names created in random order, a few bytes each,
// folder entries in the kernel's cache after the first run): median and worst of the runs.
//
//   bench_file_list [--files N] [--runs R]
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "platform/datetime.h"
#include "punch/tdm_fitxers.h"

using namespace kavro;
using namespace kavro::bench;

int main(int argc, char** argv) {
  int files = 10000, runs = 20;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--files" && i + 1 < argc)
      files = std::atoi(argv[++i]);
    else if (a == "--runs" && i + 1 < argc)
      runs = std::atoi(argv[++i]);
    else {
      std::fprintf(stderr, "usage: bench_file_list [--files N] [--runs R]\n");
      return 2;
    }
  }
  InitProcessLocale();
  PrintMachine();
  TempFolder dir("file-list");
  UseHive(dir.path());
  const fs::path punch = dir.path() / "punch";
  fs::create_directories(punch);
  std::vector<int> order(static_cast<size_t>(files));
  for (int i = 0; i < files; ++i) order[static_cast<size_t>(i)] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(42));
  char name[64];
  for (int i : order) {
    std::snprintf(name, sizeof name, "Terminal_%05d.txt", i);
    WriteWhole(punch / name, "1;\"05/03/2024 08:15:00\";e\r\n");
  }
  SetConf("punch-file-directory", punch.string());
  const char* lang = std::getenv("LANG");
  std::printf("%d files in %s, LANG=%s\n", files, punch.c_str(), lang ? lang : "(unset)");

  TDM_Fitxers fitxers(nullptr, nullptr);
  std::vector<double> ms;
  size_t listed = 0;
  for (int r = 0; r <= runs; ++r) {
    std::vector<std::string> list;
    const auto t0 = Steady::now();
    fitxers.GetFileList(list);
    const double t = SecondsSince(t0) * 1e3;
    if (r > 0) ms.push_back(t);  // the first run fills the kernel's caches
    listed = list.size();
  }
  if (listed != static_cast<size_t>(files)) {
    std::fprintf(stderr, "listed %zu files, not %d\n", listed, files);
    return 1;
  }
  const double median = Median(ms);
  std::printf("GetFileList: %zu files, median %.2f ms, worst %.2f ms  target <= 50 ms: %s\n", listed, median,
              *std::max_element(ms.begin(), ms.end()), median <= 50 ? "met" : "NOT met");
  return 0;
}
