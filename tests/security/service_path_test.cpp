// kavro-sc passes the program path and its arguments as they are: a service created by it whose
// folder and arguments hold shell syntax starts with exactly those texts, and none of it is run.
// (The start goes through the service control that kavro-sc runs, without kavro-sc's wait for a
// status that this stand-in program never reports.)
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "platform/service_control.h"
#include "test_support.h"

namespace kavro::test {
namespace {

TEST(ServicePaths, ShellSyntaxInThePathAndArgumentsIsNeverRun) {
  TempHive hive;
  TempDir dir;
  const fs::path folder = dir / "svc $(touch pwned-1) `touch pwned-2`; touch pwned-3 & x";
  fs::create_directories(folder);
  const fs::path out = dir / "argv.txt";
  const fs::path program = folder / "prog";
  WriteFile(program, "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '" + out.string() + ".tmp' && mv '" +
                         out.string() + ".tmp' '" + out.string() + "'\n");
  ::chmod(program.c_str(), 0755);

  const std::vector<std::string> args = {"$(touch " + (dir / "pwned-4").string() + ")",
                                         "; touch " + (dir / "pwned-5").string(),
                                         "`touch " + (dir / "pwned-6").string() + "`", "a | b > c"};
  std::string image = "\"" + program.string() + "\"";
  for (const auto& a : args) image += " \"" + a + "\"";

  const std::map<std::string, std::string> env = {{"KAVRO_SERVICE_BACKEND", "direct"}};
  const std::string sc = Program("kavro-sc");
  ASSERT_EQ(RunProcess({sc, "create", "PathCheck", "binPath=", image}, env).exit_code, 0);
  {
    ScopedEnv direct("KAVRO_SERVICE_BACKEND", "direct");
    ServiceControl::Start("PathCheck");
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!fs::exists(out) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  RunProcess({sc, "delete", "PathCheck"}, env);

  std::string expected = program.string() + "\n";
  for (const auto& a : args) expected += a + "\n";
  EXPECT_EQ(ReadFile(out), expected);
  for (const auto& e : fs::recursive_directory_iterator(dir.path()))
    EXPECT_THAT(e.path().filename().string(), ::testing::Not(::testing::StartsWith("pwned"))) << e.path();
  EXPECT_FALSE(fs::exists("/pwned-1") || fs::exists("/pwned-2") || fs::exists("/pwned-3"));
}

}  // namespace
}  // namespace kavro::test
