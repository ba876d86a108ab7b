// Without write access to the settings hive the program shows the administrator message and
// ends before its window is shown.
#include <sys/stat.h>

#include <QImage>

#include "settings_fixture.h"

namespace kavro::test {
namespace {

constexpr const char* kAdministrator = "\"Veltrano\" must be executed as Administrator !";

TEST_F(SettingsTest, HiveThatCannotBeOpenedEndsWithTheAdministratorMessage) {
  // A hive below a plain file cannot be created, not even by root.
  WriteFile(work / "plain", "x");
  ScopedEnv unusable("KAVRO_REGISTRY", (work / "plain" / "registry.db").string());
  Open(/*expect_started=*/false);
  EXPECT_EQ(messages, QStringList{kAdministrator});
  EXPECT_FALSE(window->isVisible());
  EXPECT_TRUE(window->FAppConfig()->lbiSettings().empty());
}

TEST(SettingsProgram, UserWhoCannotWriteTheHiveGetsTheAdministratorMessage) {
  TempHive hive;
  TAPIRegistry::SetString(AppIdentity().ConfigFolder, "file-id", "id");
  TempDir out;
  std::vector<std::string> args;
  if (IsRoot()) {
    // Root ignores file modes: run the program as "nobody", who cannot write a 0600 root file.
    args = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    ::chmod(hive.dir().c_str(), 0755);
  } else {
    ::chmod(hive.path().c_str(), 0400);
  }
  ::chmod(out.path().c_str(), 0777);
  const auto png = out / "window.png";
  args.insert(args.end(), {Program("KAVRO_VELTRANO_Settings"), "--screenshot", png.string()});
  const auto r = RunProcess(args, {{"QT_QPA_PLATFORM", "offscreen"},
                                   {"KAVRO_REGISTRY", hive.path().string()},
                                   {"XDG_RUNTIME_DIR", out.path().string()}});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(r.err.find(kAdministrator), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(png));
  EXPECT_EQ(TAPIRegistry::GetString(AppIdentity().ConfigFolder, "file-id"), "id");
}

TEST(SettingsProgram, HelpAndScreenshot) {
  const auto help = RunProcess({Program("KAVRO_VELTRANO_Settings"), "--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("--screenshot FILE"), std::string::npos) << help.out;
  const auto bad = RunProcess({Program("KAVRO_VELTRANO_Settings"), "--page", "other"});
  EXPECT_EQ(bad.exit_code, 2);

  TempHive hive;
  TempDir out;
  for (const char* page : {"config", "aplicacio", "test"}) {
    const auto png = out / (std::string(page) + ".png");
    const auto r =
        RunProcess({Program("KAVRO_VELTRANO_Settings"), "--screenshot", png.string(), "--page", page},
                   {{"QT_QPA_PLATFORM", "offscreen"},
                    {"KAVRO_REGISTRY", hive.path().string()},
                    {"XDG_RUNTIME_DIR", out.path().string()}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const QImage image(QString::fromStdString(png.string()));
    EXPECT_EQ(image.size(), QSize(550, 605)) << page;
  }
}

}  // namespace
}  // namespace kavro::test
