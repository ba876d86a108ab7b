/*
 * Checks the JSON text that Info builds and the licence that LoadLicense reads, both from the
 * settings folder KAVRO_VELTRANO_CONF. Each call reads the settings afresh, so the tests change a
 * value and call again on the same object.
 */
#include "foundation/tdm_comuns.h"

#include <gtest/gtest.h>

#include "foundation/tapi_registry.h"
#include "test_support.h"

namespace kavro {
namespace {

TEST(TDM_Comuns, InfoForms) {
  test::TempHive hive;
  TDM_Comuns comuns;
  EXPECT_EQ(comuns.Info(), "{ \"version\":\"V.2.0.2\",\"factorial_users\":null}");
  auto reg = TAPIRegistry::Create("KAVRO_VELTRANO_CONF", true);
  reg->WriteString("info_factorial_users", "137");
  EXPECT_EQ(comuns.Info(), "{ \"version\":\"V.2.0.2\",\"factorial_users\":137}");
  reg->WriteString("info_factorial_users", "0");
  EXPECT_EQ(comuns.Info(), "{ \"version\":\"V.2.0.2\",\"factorial_users\":0}");
  // A value of the wrong type is reported inside the JSON, while a folder that cannot be opened
  // throws.
  reg->WriteInteger("info_factorial_users", 5);
  EXPECT_EQ(comuns.Info(), "{\"error\":\"Invalid data type for 'info_factorial_users'\"}");
}

TEST(TDM_Comuns, LicenseIsReadFromTheConfigurationFolder) {
  test::TempHive hive;
  TDM_Comuns comuns;
  comuns.LoadLicense();
  EXPECT_EQ(comuns.id_license, "");
  TAPIRegistry::SetString("KAVRO_VELTRANO_CONF", "id_license", "C-0042");
  comuns.LoadLicense();
  EXPECT_EQ(comuns.id_license, "C-0042");
}

TEST(TDM_Comuns, InfoFailsWhenTheFolderCannotBeOpened) {
  test::TempDir dir;
  test::WriteFile(dir / "f", "");
  // "f" is a regular file, so no database can be created beneath it, even by root.
  test::ScopedEnv env("KAVRO_REGISTRY", (dir / "f" / "r.db").string());
  TDM_Comuns comuns;
  EXPECT_THROW(comuns.Info(), std::exception);
}

}  // namespace
}  // namespace kavro
