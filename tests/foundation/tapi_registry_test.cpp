/*
 * Checks the settings store and the names that an application identity derives for it. A registry
 * object opened on a folder writes typed values, and a second object or the static calls on the
 * same folder read them back. Tests that store values first create a TempHive, which has to stay
 * alive while they use the store. Failures arrive as Error, and MessageOf turns them into texts
 * that are compared whole, because the wording is part of the contract.
 */
#include "foundation/tapi_registry.h"

#include <gtest/gtest.h>

#include "foundation/app_identity.h"
#include "platform/datetime.h"
#include "platform/error.h"
#include "test_support.h"

namespace kavro {
namespace {

using test::TempHive;

using test::MessageOf;

TEST(AppIdentity, DerivedNames) {
  // The short name goes into the service name, program name and folder, while the display name is
  // used only for the service's caption. The identity stays set after this test, since nothing
  // sets it back.
  SetAppIdentity("VELTRANO", "Veltrano", "V.2.0.2", ">> Parameters VELTRANO >>", true);
  const auto& id = AppIdentity();
  EXPECT_EQ(id.ServiceName, "KAVRO_VELTRANO_Service");
  EXPECT_EQ(id.ServiceDisplayName, "CORVANE-KAVRO - Veltrano");
  EXPECT_EQ(id.ProgramBaseName, "KAVRO_VELTRANO");
  EXPECT_EQ(id.ConfigFolder, "KAVRO_VELTRANO_CONF");
  EXPECT_EQ(id.AccessCaption, ">> Parameters VELTRANO >>");
}

TEST(TAPIRegistry, EveryKindRoundTripsAndTextIsCaseInsensitive) {
  TempHive hive;
  auto reg = TAPIRegistry::Create("KAVRO_VELTRANO_CONF", true);
  reg->WriteString("Punch-File", "/var/punch/fich\xC3\xA9.txt");
  reg->WriteInteger("refresh-punch-timer-periodically-start-time", 1439);
  reg->WriteInteger("neg", -5);
  reg->WriteBool("CB_x", true);
  const SystemTime when = test::LocalTime(2025, 9, 16, 10, 20, 30, 123);
  reg->WriteDateTime("refresh-punch-timer-periodically-next", when);

  // A second object under another spelling of the folder shows that the values come from the store
  // and that case does not matter for folder or value names.
  auto again = TAPIRegistry::Create("kavro_veltrano_conf", true);
  EXPECT_EQ(again->ReadString("PUNCH-FILE"), "/var/punch/fich\xC3\xA9.txt");
  EXPECT_EQ(again->ReadInteger("refresh-punch-timer-periodically-start-time"), 1439);
  EXPECT_EQ(again->ReadInteger("neg"), -5);
  EXPECT_TRUE(again->ReadBool("cb_x"));
  // The time comes back with its 123 milliseconds; the same value is also readable as an OLE date
  // in local time.
  EXPECT_EQ(again->ReadDateTime("refresh-punch-timer-periodically-next"), when);
  EXPECT_DOUBLE_EQ(again->ReadOleDateTime("refresh-punch-timer-periodically-next"),
                   ToOleDate(LocalDateTime{2025, 9, 16, 10, 20, 30, 123}));
  again->WriteInteger("seven", 7);
  EXPECT_TRUE(again->ReadBool("seven"));  // any non-zero value is true
}

TEST(TAPIRegistry, MissingAndMistypedValues) {
  TempHive hive;
  auto reg = TAPIRegistry::Create("KAVRO_VELTRANO_CONF", true);
  reg->WriteInteger("an-int", 3);
  reg->WriteString("a-text", "x");
  // Missing text reads as an empty string, whereas the other kinds throw. A value of the wrong
  // type throws for text too.
  EXPECT_EQ(reg->ReadString("nothing"), "");
  struct Case {
    std::function<void()> read;
    std::string message;
  } cases[] = {
      {[&] { reg->ReadInteger("nothing"); }, "Failed to get data for 'nothing'"},
      {[&] { reg->ReadBool("nothing"); }, "Failed to get data for 'nothing'"},
      {[&] { reg->ReadDateTime("nothing"); }, "Failed to get data for 'nothing'"},
      {[&] { reg->ReadString("an-int"); }, "Invalid data type for 'an-int'"},
      {[&] { reg->ReadInteger("a-text"); }, "Invalid data type for 'a-text'"},
      {[&] { reg->ReadDateTime("an-int"); }, "Invalid data type for 'an-int'"},
      {[&] { TAPIRegistry::GetBoolExcept("KAVRO_VELTRANO_CONF", "nothing"); },
       "Failed to get data for 'nothing'"},
      {[&] { TAPIRegistry::GetBoolExcept("KAVRO_VELTRANO_CONF", "a-text"); },
       "Invalid data type for 'a-text'"},
  };
  for (const auto& c : cases) EXPECT_EQ(MessageOf(c.read), c.message);
}

TEST(TAPIRegistry, ClassOperationsCreateTheFolder) {
  TempHive hive;
  EXPECT_EQ(TAPIRegistry::GetString("KAVRO_VELTRANO_CONF", "missing"), "");
  // The read above already created the folder, although the value is missing, so a mere read
  // changes the store.
  EXPECT_TRUE(RegistryHive::Open()->KeyExists("\\SYSTEM\\CurrentControlSet\\Services\\KAVRO_VELTRANO_CONF"));
  TAPIRegistry::SetString("KAVRO_VELTRANO_CONF", "language", "CAT");
  TAPIRegistry::SetBool("KAVRO_VELTRANO_CONF", "CB_use_debug_info_in_log_file", false);
  EXPECT_EQ(TAPIRegistry::GetString("KAVRO_VELTRANO_CONF", "language"), "CAT");
  EXPECT_FALSE(TAPIRegistry::GetBoolExcept("KAVRO_VELTRANO_CONF", "CB_use_debug_info_in_log_file"));
}

TEST(TAPIRegistry, OpeningFailsWithTheErrorOpeningText) {
  test::TempDir dir;
  // A hive path that cannot be created: its folder is a regular file.
  test::WriteFile(dir / "file", "x");
  test::ScopedEnv env("KAVRO_REGISTRY", (dir / "file" / "registry.db").string());
  // Reading and writing fail with the same text, which names the registry folder and not the
  // hive's file path.
  EXPECT_EQ(MessageOf([] { TAPIRegistry::GetString("KAVRO_VELTRANO_CONF", "x"); }),
            "Error opening \\SYSTEM\\CurrentControlSet\\Services\\KAVRO_VELTRANO_CONF");
  EXPECT_EQ(MessageOf([] { TAPIRegistry::SetString("KAVRO_VELTRANO_Service", "x", "y"); }),
            "Error opening \\SYSTEM\\CurrentControlSet\\Services\\KAVRO_VELTRANO_Service");
}

TEST(TAPIRegistry, AddJSONEscapeCodes) {
  EXPECT_EQ(TAPIRegistry::AddJSONEscapeCodes("a\\b\"c"), "a\\\\b\\\"c");
  EXPECT_EQ(TAPIRegistry::AddJSONEscapeCodes("plain text\t/"), "plain text\t/");
  // Each of the two characters gets one backslash, so two become four. The backslash put before
  // the quote must not be escaped again, or the result would be one longer.
  EXPECT_EQ(TAPIRegistry::AddJSONEscapeCodes("\\\""), "\\\\\\\"");
}

}  // namespace
}  // namespace kavro
