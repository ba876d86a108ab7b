// The builders that the main window does not use, on a frame of their own: their defaults,
// the numeric edit, the multi-account "+" and "-" tabs, and the single-account carry-over.
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTabWidget>
#include <QTest>
#include <QTimeEdit>

#include "foundation/tcrypt.h"
#include "settings_fixture.h"

namespace kavro::test {
namespace {

using settings::TFAppConfig;

// Builds settings items on a frame separate from the main window and compares the widgets with the
// stored values. Builders receive a key, and the same name with its suffix finds both the widget,
// through In, and the setting, through Get. Input goes through key presses, text changes and tab
// selection, and the store is checked straight afterwards because edits are saved without a
// separate step. Accounts carry a number at the end of the key, and a newly built frame finds them
// again from what is stored.
class BuildersTest : public SettingsTest {
 protected:
  template <class T>
  T* In(const QString& name) {
    return Find<T>(&frame, name);
  }
  // A missing tab widget gives an empty list, so the comparison fails without a null pointer being
  // followed.
  QStringList Tabs(const QString& name) {
    QStringList t;
    auto* tc = In<QTabWidget>(name);
    for (int i = 0; tc && i < tc->count(); ++i) t << tc->tabText(i);
    return t;
  }

  // Created after the base fixture and destroyed before it, so the frame lives entirely within the
  // fixture's lifetime.
  TFAppConfig frame;
};

TEST_F(BuildersTest, EveryBuilderShowsAndStoresItsDefaults) {
  // Building an item already stores its default; the checks below read the values without any
  // input having taken place.
  frame.API_Field("f-text", "Text", "dflt", false);
  frame.API_Field("f-pass", "Pass", "", true);
  frame.API_FieldNumeric("f-num", "Num", "12", 4);
  frame.API_FieldBool("f-bool", "Bool", "Check me", true);
  frame.API_BasicAuthenticator("ba", "Basic", "A;B", 40, "Some help", "-api-url", "URL", "-api-user", "User",
                               "-api-pwd", "Password");
  frame.API_OAuth2("oa", "OAuth", "https://auth.example", "refresh_token");
  frame.API_Multi_IPPort("dev", "Devices", "T1;T2", true);
  frame.TimerPeriodically_Afegir("t", "Timer", 1, 0, true, "t-enable", true, 6, 30);
  frame.TimerRepeatedly_Afegir("r", "Repeated", 0, 15);
  frame.API_Multi_APIurl("u", "Urls", "One address per account");
  settings::TSettingsItem* panel = frame.API_Panel("Free panel", 80);

  const std::pair<const char*, std::string> texts[] = {
      {"f-text", "dflt"},
      {"f-num", "12"},
      {"ba-api-url", "https://"},
      {"oa-api-url", "https://auth.example"},
      {"oa-api-oauth2-grant-type", "refresh_token"},
      {"dev-api-ip-1", "192.168.1.10"},
      {"dev-api-port-1", "9922"},
      {"t-timer-periodically-descripcio", "Timer"},
      {"r-timer-repeatedly-descripcio", "Repeated"},
  };
  for (const auto& [name, value] : texts) EXPECT_EQ(Get(name), value) << name;
  // Times are stored as minutes: 6:30 becomes 390, and the interval of 1 hour and 0 minutes
  // becomes 60.
  EXPECT_EQ(GetInt("t-timer-periodically-start-time"), 6 * 60 + 30);
  EXPECT_EQ(GetInt("t-timer-periodically-repetitions"), 60);
  EXPECT_EQ(GetInt("r-timer-repeatedly-frequency"), 15);
  EXPECT_TRUE(TAPIRegistry::GetBoolExcept(AppIdentity().ConfigFolder, "f-bool"));
  EXPECT_TRUE(TAPIRegistry::GetBoolExcept(AppIdentity().ConfigFolder, "t-enable"));
  // No default: nothing stored, nothing selected.
  for (const char* name :
       {"f-pass", "ba-api-type", "ba-api-user", "oa-api-oauth2-client-id", "dev-api-type-1", "u-api-url-1"})
    EXPECT_FALSE(Exists(name)) << name;
  // An index of -1 means no entry is selected, which matches the absence of a stored type.
  EXPECT_EQ(In<QComboBox>("ba-api-type")->currentIndex(), -1);

  EXPECT_EQ(In<QLineEdit>("f-pass")->echoMode(), QLineEdit::Password);
  EXPECT_EQ(In<QLineEdit>("ba-api-pwd")->echoMode(), QLineEdit::Password);
  EXPECT_EQ(In<QLineEdit>("oa-api-oauth2-client-secret")->echoMode(), QLineEdit::Normal);
  EXPECT_EQ(In<QCheckBox>("f-bool")->text(), "Check me");
  EXPECT_EQ(Tabs("dev"), (QStringList{"1 (Main Device)", "+", "-"}));
  // Address accounts may number zero and have "-" before "+", while the device tabs begin with one
  // account and end in "+", "-". Code that selects tabs by index depends on this.
  EXPECT_EQ(Tabs("u"), (QStringList{"-", "+"}));  // no account yet
  // The text "T1;T2" is split at the semicolon into two choices.
  EXPECT_EQ(In<QComboBox>("dev-api-type-1")->count(), 2);

  // Items: in lbiSettings in creation order (the panel too), in the list but the panel.
  ASSERT_EQ(frame.lbiSettings().size(), 11u);
  // Index 4 is the basic authenticator, the fifth builder called; its help height of 40 is added
  // to a base of 159.
  EXPECT_EQ(frame.lbiSettings()[4]->height(), 159 + 40);
  EXPECT_EQ(frame.lbiSettings()[10], panel);
  EXPECT_EQ(panel->Header()->text(), "FREE PANEL");
  // The panel shares the parent of the list but is not part of its layout, so placing it is left
  // to the caller.
  EXPECT_EQ(panel->parentWidget()->layout()->indexOf(panel), -1);
}

TEST_F(BuildersTest, NumericFieldTakesOnlyDigitsUpToItsLength) {
  frame.API_FieldNumeric("n", "Number", "", 4);
  QLineEdit* e = In<QLineEdit>("n");
  // Letters, the hyphen and the space are dropped one by one while the digits around them are
  // kept.
  QTest::keyClicks(e, "1a2-b 3");
  EXPECT_EQ(e->text(), "123");
  // Left puts the cursor before the 3, and Delete then removes it, so editing keys still work
  // beside the digit filter.
  QTest::keyClick(e, Qt::Key_Left);
  QTest::keyClick(e, Qt::Key_Delete);
  EXPECT_EQ(e->text(), "12");
  // Two places are free up to the length of 4: 7 and 8 go in, 9 is refused.
  QTest::keyClicks(e, "789");
  EXPECT_EQ(e->text(), "1278");
  EXPECT_EQ(Get("n"), "1278");
}

TEST_F(BuildersTest, PlusAddsAnAccountAndMinusRemovesTheLast) {
  frame.API_Multi_APIKey("acc", "Accounts", "https://base.example", true);
  auto* tc = In<QTabWidget>("acc");
  EXPECT_EQ(Tabs("acc"), (QStringList{"1", "+", "-"}));
  EXPECT_EQ(Get("acc-api-url-1"), "https://base.example");

  // Selecting "+" works like a button: the new tab is inserted in its place, so index 1 is now
  // account 2 and stays selected.
  tc->setCurrentIndex(1);  // "+"
  EXPECT_EQ(Tabs("acc"), (QStringList{"1", "2", "+", "-"}));
  EXPECT_EQ(tc->currentIndex(), 1);
  // Only account 1 receives the base address; added accounts start with the bare scheme.
  EXPECT_EQ(Get("acc-api-url-2"), "https://");
  QTest::keyClicks(In<QLineEdit>("acc-api-name-2"), "Two");
  QTest::keyClicks(In<QLineEdit>("acc-api-key-2"), "k2");
  tc->setCurrentIndex(0);  // an account tab: only shown
  EXPECT_EQ(tc->count(), 4);

  // With two accounts "-" has moved to index 3. Choosing it removes the last account, whichever
  // tab was shown before.
  tc->setCurrentIndex(3);  // "-"
  EXPECT_EQ(Tabs("acc"), (QStringList{"1", "+", "-"}));
  EXPECT_EQ(tc->currentIndex(), 0);
  // Clearing the name is what removes an account of this kind, because the next build goes by the
  // names.
  EXPECT_EQ(Get("acc-api-name-2"), "");
  EXPECT_EQ(TCrypt::Unscramble(Get("acc-api-key-2")), "k2");  // the other values stay
  tc->setCurrentIndex(2);                                     // "-" with one account left: account 1 stays
  EXPECT_EQ(Tabs("acc"), (QStringList{"1", "+", "-"}));

  // Named again, the account and its key come back at the next build.
  Set("acc-api-name-2", "Two again");
  // A second frame has to be built, as the tabs are made from the stored accounts at that time.
  TFAppConfig again;
  again.API_Multi_APIKey("acc", "Accounts", "https://base.example", true);
  EXPECT_EQ(Find<QLineEdit>(&again, "acc-api-key-2")->text(), "k2");
}

TEST_F(BuildersTest, UrlAccountsAndDevicesAddAndRemoveTheirWay) {
  frame.API_Multi_APIurl("u", "Urls", "info");
  auto* urls = In<QTabWidget>("u");
  // From "-", "+" the new account goes in front, giving "1", "-", "+". Index 1 therefore means "+"
  // now and "-" at the next selection.
  urls->setCurrentIndex(1);  // "+", the last tab
  EXPECT_EQ(Tabs("u"), (QStringList{"1", "-", "+"}));
  EXPECT_EQ(Get("u-api-url-1"), TFAppConfig::kPunchUrlTemplate);
  EXPECT_EQ(Get("u-api-auth-1"), "NoAuth");
  In<QPlainTextEdit>("u-api-url-1")->setPlainText("https://punch.example/[user_id]");
  EXPECT_EQ(Get("u-api-url-1"), "https://punch.example/[user_id]");
  urls->setCurrentIndex(1);  // "-"
  EXPECT_EQ(Tabs("u"), (QStringList{"-", "+"}));
  // For this kind the address itself is cleared, and even the only account can be removed.
  EXPECT_EQ(Get("u-api-url-1"), "");

  frame.API_Multi_IPPort("dev", "Devices", "T1;T2", true);
  auto* devices = In<QTabWidget>("dev");
  // The device tabs have "+" at index 1 while there is one device; after adding another, "-" is at
  // index 3.
  devices->setCurrentIndex(1);  // "+"
  EXPECT_EQ(Tabs("dev"), (QStringList{"1 (Main Device)", "2", "+", "-"}));
  EXPECT_EQ(In<QComboBox>("dev-api-type-2")->count(), 2);  // the choices travel with the tabs
  EXPECT_EQ(Get("dev-api-ip-2"), "192.168.1.10");
  devices->setCurrentIndex(3);  // "-"
  EXPECT_EQ(Tabs("dev"), (QStringList{"1 (Main Device)", "+", "-"}));
  EXPECT_EQ(Get("dev-api-ip-2"), "");
}

TEST_F(BuildersTest, SingleAccountSettingBecomesAccountOneAndListsFillChoiceLists) {
  // The password is put into the store in scrambled form, as the setting is expected to hold it.
  const std::string scrambled = TCrypt::Scramble("pw");
  // These keys have no number: the form used for a single account. The two names below make the
  // builder create two accounts.
  Set("ba-api-url", "https://old.example");
  Set("ba-api-basic-auth-username", "olduser");
  Set("ba-api-basic-auth-password", scrambled);
  Set("ba-api-name-1", "First");
  Set("ba-api-name-2", "Second");
  frame.API_Multi_BasicAutheticator("ba", "Basic accounts", "https://default.example", false);
  // The old values win over the default address for account 1, and the scrambled password is
  // copied unchanged, while the edit shows it readable. Account 2 has no older value and takes the
  // default.
  EXPECT_EQ(Get("ba-api-url-1"), "https://old.example");
  EXPECT_EQ(Get("ba-api-basic-auth-username-1"), "olduser");
  EXPECT_EQ(Get("ba-api-basic-auth-password-1"), scrambled);
  EXPECT_EQ(In<QLineEdit>("ba-api-basic-auth-password-1")->text(), "pw");
  // With false as the last argument there are no "+" and "-" tabs, only the accounts.
  EXPECT_EQ(Tabs("ba"), (QStringList{"1", "2"}));
  EXPECT_EQ(Get("ba-api-url-2"), "https://default.example");

  QComboBox names, numbers;
  frame.API_Multi_BasicAutheticator_GetList("ba", &names);
  EXPECT_EQ(names.count(), 2);
  EXPECT_EQ(names.currentText(), "First");
  frame.API_Multi_APIurl_GetList("none", &numbers);
  // Without accounts the list stays empty and nothing is selected.
  EXPECT_EQ(numbers.currentIndex(), -1);
  Set("u-api-url-1", "a");
  Set("u-api-url-2", "b");
  frame.API_Multi_APIurl_GetList("u", &numbers);
  // Address accounts have no names, so the list shows their numbers and selects the first.
  EXPECT_EQ(numbers.itemText(1), "2");
  EXPECT_EQ(numbers.currentText(), "1");
}

}  // namespace
}  // namespace kavro::test
