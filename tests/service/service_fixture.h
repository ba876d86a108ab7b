// A service module on a temporary hive and folder with a fake clock.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "foundation/app_identity.h"
#include "foundation/tapi_registry.h"
#include "foundation/tdm_comuns.h"
#include "platform/datetime.h"
#include "service/service_module.h"
#include "service/tapp_service.h"
#include "test_support.h"

namespace kavro::test {

class ServiceFixture : public ::testing::Test {
 protected:
  static std::unique_ptr<TAPIRegistry> Conf() {
    return TAPIRegistry::Create(AppIdentity().ConfigFolder, true);
  }
  static std::unique_ptr<TAPIRegistry> ServiceKey() {
    return TAPIRegistry::Create(AppIdentity().ServiceName, true);
  }

  static void Schedule(const std::string& task, int start, int repetitions, const std::string& descripcio) {
    auto reg = Conf();
    reg->WriteInteger(task + "-timer-periodically-start-time", start);
    reg->WriteInteger(task + "-timer-periodically-repetitions", repetitions);
    reg->WriteString(task + "-timer-periodically-descripcio", descripcio);
  }

  // The messages of one day's log (default: the clock's day), without the date and time in front;
  // continuation lines and empty lines as they are.
  std::vector<std::string> LogLines(std::string ymd = "") {
    if (ymd.empty()) ymd = FormatYmd(ToLocal(clock.Now()));
    const std::string text = ReadFile(dir.path() / "logs" / ("log_" + ymd + ".log"));
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
      const size_t end = text.find("\r\n", pos);
      out.push_back(WithoutStamp(text.substr(pos, end == std::string::npos ? std::string::npos : end - pos)));
      if (end == std::string::npos) break;
      pos = end + 2;
    }
    return out;
  }

  // "09/16/25 10:20:30 - " (the C locale's short date and long time) taken off.
  static std::string WithoutStamp(const std::string& line) {
    const char* shape = "00/00/00 00:00:00 - ";
    const size_t n = std::char_traits<char>::length(shape);
    if (line.size() < n) return line;
    for (size_t i = 0; i < n; ++i)
      if (shape[i] == '0' ? !std::isdigit(static_cast<unsigned char>(line[i])) : line[i] != shape[i])
        return line;
    return line.substr(n);
  }

  TempHive hive;
  TempDir dir;
  ScopedEnv backend{"KAVRO_SERVICE_BACKEND", "direct"};
  FakeClock clock{LocalTime(2025, 9, 16, 10, 3, 0)};
  TDM_Comuns comuns;
  std::string program = (dir.path() / "KAVRO_VELTRANO").string();
  TKAVRO_TemplateService_Service module{comuns, clock, program};
};

}  // namespace kavro::test
