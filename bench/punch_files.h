// Punch files for the benchmarks, as terminals write them: one punch every three seconds from
// 2024-03-05 06:00:00 on (so a million lines span about five weeks), employee codes spread over
// 9,000 people, kinds in turn. Lines are 30 bytes with their CR LF; every record is distinct.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/datetime.h"

namespace kavro::bench {

enum class PunchFormat { kZkteco, kHanvon };

struct PunchFileOptions {
  PunchFormat format = PunchFormat::kZkteco;
  const char* hanvon_code = nullptr;  // one code for every Hanvon line; default 001, 002, 000 in turn
};

// The local wall-clock fields of line i.
inline void PunchTime(long i, int& y, int& mo, int& d, int& h, int& mi, int& s) {
  const long long secs = 6 * 3600 + 3LL * i;  // from 2024-03-05 00:00:00
  CivilFromDays(DaysFromCivil(2024, 3, 5) + secs / 86400, y, mo, d);
  h = static_cast<int>(secs % 86400 / 3600);
  mi = static_cast<int>(secs % 3600 / 60);
  s = static_cast<int>(secs % 60);
}

// Line i with its CR LF, into buf (at least 64 bytes); returns its length.
inline int PunchLine(char* buf, long i, const PunchFileOptions& o) {
  int y, mo, d, h, mi, s;
  PunchTime(i, y, mo, d, h, mi, s);
  const int id = 1000 + static_cast<int>((i * 7919) % 9000);
  if (o.format == PunchFormat::kZkteco) {
    static const char kKinds[] = {'e', 's', 'x'};
    return std::snprintf(buf, 64, "%04d;\"%02d/%02d/%04d %02d:%02d:%02d\";%c\r\n", id, d, mo, y, h, mi, s,
                         kKinds[i % 3]);
  }
  static const char* kCodes[] = {"001", "002", "000"};
  // cccc dd/mm/yy hh:nn:ss kkkx and one character past the record.
  return std::snprintf(buf, 64, "%04d %02d/%02d/%02d %02d:%02d:%02d %s01\r\n", id, d, mo, y % 100, h, mi, s,
                       o.hanvon_code ? o.hanvon_code : kCodes[i % 3]);
}

// Writes `lines` lines; returns the bytes written. Exits the benchmark when it cannot write.
inline unsigned long long WritePunchFile(const std::filesystem::path& path, long lines,
                                         const PunchFileOptions& o = {}) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) {
    std::perror(path.c_str());
    std::exit(2);
  }
  static char big[1 << 20];
  std::setvbuf(f, big, _IOFBF, sizeof big);
  unsigned long long bytes = 0;
  char buf[64];
  for (long i = 0; i < lines; ++i) {
    const int n = PunchLine(buf, i, o);
    bytes += std::fwrite(buf, 1, static_cast<size_t>(n), f);
  }
  if (std::fclose(f) != 0) {
    std::perror(path.c_str());
    std::exit(2);
  }
  return bytes;
}

// Reads the file once, so that the timed runs find it in the page cache.
inline void WarmPageCache(const std::filesystem::path& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return;
  static char buf[1 << 16];
  while (std::fread(buf, 1, sizeof buf, f) > 0) {
  }
  std::fclose(f);
}

}  // namespace kavro::bench
