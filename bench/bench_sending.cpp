// Sending mode against the Factorial double on loopback over HTTPS, with the pauses between
// requests set to zero: the cost of one punch (read, post, record in the sent history, flush the
// history and the progress record to the disk), its median over every punch, and the TLS
// handshakes per file. The same files are then sent with a double that closes the connection
// after every answer, so that each punch pays a fresh connection and handshake; the ratio of the
// two medians is printed.
//
//   bench_sending [--files F] [--punches P] [--reused-only]   (--reused-only: for profiling)
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_support.h"
#include "factorial/tdm_api_factorial.h"
#include "factorial_double.h"
#include "foundation/tcrypt.h"
#include "platform/clock.h"
#include "platform/datetime.h"
#include "punch/tdm_fitxers.h"

using namespace kavro;
using namespace kavro::bench;

namespace {

// The double, answering "Connection: close" when asked to, so that the client must reconnect.
class ClosingDouble final : public test::FactorialDouble {
 public:
  ~ClosingDouble() override { Stop(); }
  bool close_each = false;

 protected:
  test::Reply Handle(const test::RecordedRequest& request) override {
    test::Reply r = FactorialDouble::Handle(request);
    if (close_each) r.headers.emplace_back("Connection", "close");
    return r;
  }
};

constexpr int kEmployees = 50;

// A ZKTeco A file of `punches` toggles for employees 1..50, one per minute.
void WriteToggles(const fs::path& path, int file, int punches) {
  std::string text;
  char buf[64];
  for (int i = 0; i < punches; ++i) {
    const int minute = file * punches + i;
    std::snprintf(buf, sizeof buf, "%d;\"%02d/03/2024 %02d:%02d:00\";x\r\n", 1 + i % kEmployees,
                  5 + minute / 1440, minute / 60 % 24, minute % 60);
    text += buf;
  }
  WriteWhole(path, text);
}

struct Result {
  std::vector<double> per_punch_ms;  // between consecutive answers within a file
  std::vector<long> handshakes;      // per file
  double total_s = 0;
  long punches = 0;
};

Result SendFiles(ClosingDouble& dbl, const fs::path& punch, int files, int punches, const char* tag) {
  NoPauseClock no_pauses;
  TDM_apiFACTORIAL factorial(no_pauses, 5000, 5000);
  TDM_Fitxers fitxers(&factorial, nullptr, no_pauses);
  Result r;
  const auto t0 = Steady::now();
  for (int f = 0; f < files; ++f) {
    const fs::path file = punch / (std::string(tag) + std::to_string(f) + ".txt");
    WriteToggles(file, f, punches);
    const long before = factorial.ConnectionsOpened();
    Steady::time_point last{};
    bool first = true;
    fitxers.ReadFilePunchs_ZKTECO_A(file.string(), true, [&](const std::string& piece) {
      if (piece.rfind("toggle: ", 0) != 0) return;  // "  --> ERROR" lines follow their punch
      const auto now = Steady::now();
      if (!first) r.per_punch_ms.push_back(std::chrono::duration<double, std::milli>(now - last).count());
      first = false;
      last = now;
      ++r.punches;
    });
    r.handshakes.push_back(factorial.ConnectionsOpened() - before);
  }
  r.total_s = SecondsSince(t0);
  (void)dbl;
  return r;
}

// The request alone: Post of one toggle body through the same client, nothing read or recorded.
double MedianBarePostMs(int count) {
  NoPauseClock no_pauses;
  TDM_apiFACTORIAL factorial(no_pauses, 5000, 5000);
  const std::string suburl = TAPIRegistry::GetString(AppIdentity().ConfigFolder, "endpoint_toggle");
  std::vector<double> ms;
  for (int i = 0; i < count; ++i) {
    const std::string body = TDM_apiFACTORIAL::ClockBody(std::chrono::system_clock::now(), "7");
    const auto t0 = Steady::now();
    (void)factorial.Post(1, suburl, body);
    ms.push_back(std::chrono::duration<double, std::milli>(Steady::now() - t0).count());
  }
  return Median(ms);
}

// What the disk asks for the durability of one punch: a line appended to a list and flushed, then a
// small record written over an existing one and flushed (the two flushes of every posted line).
double MedianFlushPairMs(const fs::path& folder, int count) {
  const fs::path list = folder / "flush-list", record = folder / "flush-record";
  const int l = ::open(list.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  const int r = ::open(record.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  const std::string line(30, 'x'), slot(512, 'r');
  if (l < 0 || r < 0 || ::pwrite(r, slot.data(), slot.size(), 0) < 0 || ::fsync(r) != 0) return -1;
  std::vector<double> ms;
  for (int i = 0; i < count; ++i) {
    const auto t0 = Steady::now();
    if (::write(l, line.data(), line.size()) < 0 || ::fdatasync(l) != 0 ||
        ::pwrite(r, slot.data(), slot.size(), 0) < 0 || ::fdatasync(r) != 0)
      return -1;
    ms.push_back(std::chrono::duration<double, std::milli>(Steady::now() - t0).count());
  }
  ::close(l);
  ::close(r);
  fs::remove(list);
  fs::remove(record);
  return Median(ms);
}

void Print(const char* what, const Result& r) {
  long hs = 0, max_hs = 0;
  for (long h : r.handshakes) {
    hs += h;
    max_hs = std::max(max_hs, h);
  }
  std::printf(
      "%s: %ld punches in %zu files, %.3f s; per punch median %.3f ms, mean %.3f ms; "
      "TLS handshakes %ld (at most %ld per file)\n",
      what, r.punches, r.handshakes.size(), r.total_s, Median(r.per_punch_ms),
      r.total_s * 1e3 / static_cast<double>(r.punches), hs, max_hs);
}

}  // namespace

int main(int argc, char** argv) {
  int files = 4, punches = 500;
  bool reused_only = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--files" && i + 1 < argc)
      files = std::atoi(argv[++i]);
    else if (a == "--punches" && i + 1 < argc)
      punches = std::atoi(argv[++i]);
    else if (a == "--reused-only")
      reused_only = true;
    else {
      std::fprintf(stderr, "usage: bench_sending [--files F] [--punches P] [--reused-only]\n");
      return 2;
    }
  }
  InitProcessLocale();
  PrintMachine();
  TempFolder dir("sending");
  UseHive(dir.path());
  const fs::path punch = dir.path() / "punch";
  fs::create_directories(punch);
  std::printf("punch folder on %s\n", punch.c_str());

  ClosingDouble dbl;
  dbl.Start();
  dbl.AddApiKey("bench-key");
  dbl.AddEmployees(kEmployees);
  SetConf("factorial-api-url-1", dbl.base_url());
  SetConf("factorial-api-key-1", TCrypt::Scramble("bench-key"));
  SetConf("ssl_ca_file", dbl.ca_file());
  SetConf("endpoint_toggle", dbl.paths().toggle);

  const Result reused = SendFiles(dbl, punch, files, punches, "reused");
  Print("one connection per file", reused);
  std::printf("the request alone (Post through the client, nothing read or recorded): median %.3f ms\n",
              MedianBarePostMs(punches));
  std::printf(
      "the two flushes of a posted line alone (append + fdatasync, overwrite + fdatasync): median %.3f ms\n",
      MedianFlushPairMs(punch, punches));
  if (reused_only) return 0;
  dbl.close_each = true;
  const Result fresh = SendFiles(dbl, punch, files, punches, "fresh");
  Print("fresh connection per punch", fresh);

  // Both rounds of files, and the bare requests.
  const size_t expected =
      2u * static_cast<size_t>(files) * static_cast<size_t>(punches) + static_cast<size_t>(punches);
  const size_t shifts_answered = dbl.request_count();
  // A failed post has no "toggle:" line.
  const long failures = static_cast<long>(expected) - punches - reused.punches - fresh.punches;
  const double median = Median(reused.per_punch_ms);
  const double ratio = Median(fresh.per_punch_ms) / median;
  long max_hs = 0;
  for (long h : reused.handshakes) max_hs = std::max(max_hs, h);
  std::printf("requests seen by the double: %zu of %zu, failed punches: %ld\n", shifts_answered, expected,
              failures);
  std::printf(
      "median %.3f ms per punch (target <= 0.5 ms: %s); handshakes per file <= 1: %s; "
      "fresh / reused = %.3f / %.3f = %.1fx (target >= 5x: %s)\n",
      median, median <= 0.5 ? "met" : "NOT met", max_hs <= 1 ? "met" : "NOT met", Median(fresh.per_punch_ms),
      median, ratio, ratio >= 5 ? "met" : "NOT met");
  dbl.Stop();
  return failures == 0 ? 0 : 1;
}
