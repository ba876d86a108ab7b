// The whole `KAVRO_VELTRANO --list` process on a punch folder with one ZKTeco A file of a million
// lines, output to /dev/null: wall time from start to exit (median of the runs), CPU time and
// peak resident size of the process.
//
//   bench_list_command [--lines N] [--runs R]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_support.h"
#include "punch_files.h"

using namespace kavro;
using namespace kavro::bench;

int main(int argc, char** argv) {
  long lines = 1000000;
  int runs = 5;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--lines" && i + 1 < argc)
      lines = std::atol(argv[++i]);
    else if (a == "--runs" && i + 1 < argc)
      runs = std::atoi(argv[++i]);
    else {
      std::fprintf(stderr, "usage: bench_list_command [--lines N] [--runs R]\n");
      return 2;
    }
  }
  PrintMachine();
  const std::string program = (BinDir() / "KAVRO_VELTRANO").string();
  TempFolder dir("list-command");
  UseHive(dir.path());
  const fs::path punch = dir.path() / "punch";
  fs::create_directories(punch);
  WritePunchFile(punch / "terminal.txt", lines, {PunchFormat::kZkteco});
  WarmPageCache(punch / "terminal.txt");
  SetConf("select_file_of_directory", "select_directory");
  SetConf("punch-file-directory", punch.string());
  SetConf("tipus_fitxer", "\"ZKTeco A\"");
  const char* tz = std::getenv("TZ");
  std::printf("%s --list, %ld lines, TZ=%s\n", program.c_str(), lines, tz ? tz : "(unset: /etc/localtime)");

  const std::string err = (dir.path() / "stderr.txt").string();
  // A first run checks that the listing works and shows its size.
  const std::string sample = (dir.path() / "out.txt").string();
  const ChildResult first = RunChild({program, "--list"}, sample, err);
  if (!first.ok()) {
    std::fprintf(stderr, "--list failed (status %d); see its error output:\n", first.status);
    std::system(("cat " + err).c_str());
    return 1;
  }
  std::printf("output: %llu bytes\n", static_cast<unsigned long long>(fs::file_size(sample)));
  fs::remove(sample);

  std::vector<double> walls, cpus;
  long rss = 0;
  for (int i = 0; i < runs; ++i) {
    const ChildResult r = RunChild({program, "--list"}, "/dev/null", err);
    if (!r.ok()) {
      std::fprintf(stderr, "--list failed (status %d)\n", r.status);
      return 1;
    }
    walls.push_back(r.wall_s);
    cpus.push_back(r.cpu_s);
    rss = std::max(rss, r.max_rss_kb);
  }
  const double wall = Median(walls);
  std::printf(
      "wall: median %.3f s (min %.3f, max %.3f), CPU median %.3f s, peak RSS %.1f MB"
      "  target <= 0.4 s: %s\n",
      wall, *std::min_element(walls.begin(), walls.end()), *std::max_element(walls.begin(), walls.end()),
      Median(cpus), rss / 1024.0, wall <= 0.4 ? "met" : "NOT met");
  return 0;
}
