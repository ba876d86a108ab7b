// A punch folder, a settings hive and the Factorial double (HTTP on 127.0.0.1) wired to a
// TDM_Fitxers with a fake clock, for the punch-file tests.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "factorial/tdm_api_factorial.h"
#include "factorial_double.h"
#include "foundation/app_identity.h"
#include "foundation/tapi_registry.h"
#include "foundation/tcrypt.h"
#include "platform/error.h"
#include "platform/text_file.h"
#include "punch/tdm_ddbb.h"
#include "punch/tdm_fitxers.h"
#include "test_support.h"

namespace kavro::test {

namespace fs = std::filesystem;

// Local time of the tests: CET/CEST, so that offsets are known.
struct MadridTime {
  ScopedEnv env{"TZ", "Europe/Madrid"};
  MadridTime() { ::tzset(); }
};

inline void Set(const std::string& name, const std::string& value) {
  TAPIRegistry::SetString(AppIdentity().ConfigFolder, name, value);
}

inline std::string ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

// The lines of a text file as this system reads them; none when it does not exist.
inline std::vector<std::string> LinesOf(const fs::path& p) {
  if (!fs::exists(p)) return {};
  return ReadTextFile(p.string()).lines;
}

// The names in a folder, sorted ("" entries for none).
inline std::vector<std::string> NamesIn(const fs::path& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The clock body the readers build for a local punch time and an identifier.
inline std::string Body(int y, int mo, int d, int h, int mi, int s, const std::string& id) {
  return TDM_apiFACTORIAL::ClockBody(LocalTime(y, mo, d, h, mi, s), id);
}

// A fake clock that runs a function (once) at the next pause.
class HookClock final : public Clock {
 public:
  explicit HookClock(SystemTime start) : base_(start) {}
  SystemTime Now() override { return base_.Now(); }
  void Sleep(Millis d) override {
    base_.Sleep(d);
    if (hook_) {
      auto h = std::move(hook_);
      hook_ = nullptr;
      h();
    }
  }
  void AtNextPause(std::function<void()> h) { hook_ = std::move(h); }

 private:
  FakeClock base_;
  std::function<void()> hook_;
};

class PunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fd.AddEmployees(5, 7);  // 7 to 11
    fd.AddApiKey("key-1");
    fd.Start();
    Set("factorial-api-url-1", fd.base_url());
    Set("factorial-api-key-1", TCrypt::Scramble("key-1"));
    Set("endpoint_clock_in", fd.paths().clock_in);
    Set("endpoint_clock_out", fd.paths().clock_out);
    Set("endpoint_toggle", fd.paths().toggle);
    Set("select_file_of_directory", "select_directory");
    Set("punch-file-directory", folder());
    Set("file-id", "id");
  }

  std::string folder() const { return punch.path().string(); }
  fs::path results() const { return punch / TDM_Fitxers::kResultsFolder; }
  std::string Path(const std::string& name) const { return folder() + "/" + name; }

  // "kind body" of every clock request the double received, kind being in, out or toggle.
  std::vector<std::string> Posted() const {
    std::vector<std::string> out;
    for (const auto& r : fd.requests()) {
      const std::string kind = r.path == fd.paths().clock_in    ? "in"
                               : r.path == fd.paths().clock_out ? "out"
                               : r.path == fd.paths().toggle    ? "toggle"
                                                                : r.path;
      out.push_back(kind + " " + r.body);
    }
    return out;
  }

  std::vector<long> Pauses() const {
    std::vector<long> out;
    for (auto d : clock.sleeps()) out.push_back(static_cast<long>(d.count()));
    return out;
  }

  // Runs the reader of `format` in sending mode over every file GetFileList gives, as the
  // punch task does; returns the failures of whole files.
  std::vector<std::string> SendFolder(TDM_Fitxers& f, bool hanvon = false, const std::string& db = "") {
    std::vector<std::string> list, failures;
    f.GetFileList(list);
    for (const auto& p : list) {
      try {
        if (hanvon)
          f.ReadFilePunchs_HANVON_A(p, true, db);
        else
          f.ReadFilePunchs_ZKTECO_A(p, true);
      } catch (const std::exception& e) {
        failures.push_back(e.what());
      }
    }
    return failures;
  }

  // Runs `body` in a child process as the user "nobody" (when this process is root, where file
  // modes stop nothing), with the punch folder and the hive handed over to that user; returns what
  // the body returned, or a description of how the child failed.
  std::string AsNobody(const std::function<std::string()>& body) {
    constexpr uid_t kNobody = 65534;
    if (IsRoot()) {
      for (const fs::path& dir : {punch.path(), hive.dir()}) {
        ::chown(dir.c_str(), kNobody, kNobody);
        for (const auto& e : fs::recursive_directory_iterator(dir))
          ::lchown(e.path().c_str(), kNobody, kNobody);
      }
    }
    int out[2];
    if (::pipe(out) != 0) return "pipe failed";
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(out[0]);
      std::string r;
      if (IsRoot() && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
        r = "cannot become nobody";
      } else {
        try {
          r = body();
        } catch (const std::exception& e) {
          r = std::string("exception: ") + e.what();
        }
      }
      for (size_t off = 0; off < r.size();) {
        const ssize_t n = ::write(out[1], r.data() + off, r.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      ::_exit(0);
    }
    ::close(out[1]);
    std::string r;
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) r.append(buf, static_cast<size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) r += " [child failed]";
    return r;
  }

  MadridTime tz;
  TempHive hive;
  TempDir punch;
  FactorialDouble fd{HttpsDouble::Scheme::Http};
  FakeClock clock{LocalTime(2024, 3, 5, 9, 30)};
  TDM_apiFACTORIAL api{clock, 5000, 5000};
  TdmDDBB ddbb;
  std::vector<std::string> logged;
  TDM_Fitxers fx{&api, &ddbb, clock, [this](const std::string& l) { logged.push_back(l); }};
};

}  // namespace kavro::test
