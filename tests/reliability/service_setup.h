// The settings that let the real service program send a punch folder to the Factorial double, with
// its service folder (logs/, DDBB.db) in a temporary folder.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "factorial_double.h"
#include "foundation/tapi_registry.h"
#include "foundation/tcrypt.h"

namespace kavro::test {

inline void ConfigureService(const std::filesystem::path& home, const std::filesystem::path& punch,
                             const FactorialDouble& factorial, const std::string& api_key, bool hanvon) {
  auto conf = TAPIRegistry::Create("KAVRO_VELTRANO_CONF", true);
  const auto& p = factorial.paths();
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"factorial-api-url-1", factorial.base_url()},
           {"factorial-api-key-1", TCrypt::Scramble(api_key)},
           {"ssl_ca_file", factorial.ca_file()},
           {"endpoint_employees", p.employees},
           {"endpoint_clock_in", p.clock_in},
           {"endpoint_clock_out", p.clock_out},
           {"endpoint_toggle", p.toggle},
           {"select_file_of_directory", "select_directory"},
           {"punch-file-directory", punch.string()},
           {"tipus_fitxer", hanvon ? "\"Hanvon A\"" : "\"ZKTeco A\""},
           {"file-id", "id"},
           {"refresh-punch-timer-periodically-descripcio", "Refresh punch"},
           {"refresh-users-timer-periodically-descripcio", "Refresh users"}})
    conf->WriteString(name, value);
  for (const char* task : {"refresh-punch", "refresh-users"}) {
    conf->WriteInteger(std::string(task) + "-timer-periodically-start-time", 5);
    conf->WriteInteger(std::string(task) + "-timer-periodically-repetitions", 10);
  }
  TAPIRegistry::SetString("KAVRO_VELTRANO_Service", "ImagePath", (home / "KAVRO_VELTRANO").string());
}

// A positive whole number from the environment, else `fallback`.
inline int EnvCount(const char* name, int fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  char* end = nullptr;
  const long n = std::strtol(v, &end, 10);
  return end && *end == '\0' && n > 0 && n < 1000000 ? static_cast<int>(n) : fallback;
}

// Whether this process may take file leases in `dir`: the punch module needs them to see that a
// terminal still holds a punch file open (not on every file system, nor without owner rights).
inline bool FileLeasesAvailable(const std::filesystem::path& dir) {
  const std::string probe = (dir / ".lease-probe").string();
  const int fd = ::open(probe.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool ok = ::fcntl(fd, F_SETLEASE, F_RDLCK) == 0;
  if (ok) ::fcntl(fd, F_SETLEASE, F_UNLCK);
  ::close(fd);
  ::unlink(probe.c_str());
  return ok;
}

}  // namespace kavro::test
