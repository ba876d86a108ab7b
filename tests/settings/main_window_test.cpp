// The settings window: start-up on an empty and on a filled hive, the field kinds, the window
// geometry, the bottom bar, the help menu and the application page.
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QTabWidget>
#include <QTest>
#include <QTimeEdit>
#include <QToolButton>

#include "foundation/tcrypt.h"
#include "settings_fixture.h"

namespace kavro::test {
namespace {

using settings::TFAppConfig;
using settings::TOpenDialog_File_or_Directory;

// Nothing is Set before Open, so each value read here was put into the hive by FormCreate itself.
// Texts are compared exactly as stored: the quote characters in "\"ZKTeco A\"" belong to the
// value.
TEST_F(SettingsTest, FirstStartOnAnEmptyHiveStoresEveryDefault) {
  settings::TFMain& w = Open();
  EXPECT_TRUE(messages.isEmpty()) << messages.join("|").toStdString();
  EXPECT_EQ(w.windowTitle(), "Veltrano (V.2.0.2)");
  EXPECT_EQ(w.size(), QSize(550, 605));
  EXPECT_EQ(w.TC()->currentWidget(), w.TI_config());

  const std::pair<const char*, std::string> texts[] = {
      {"file-id", "id"},
      {"select_file_of_directory", "select_directory"},
      {"punch-file-directory", "/"},
      {"punch-file", "/"},
      {"tipus_fitxer", "\"ZKTeco A\""},
      {"factorial-api-url-1", settings::kFactorialPublicUrl},
      {"refresh-punch-timer-periodically-descripcio", "Refresh punch"},
      {"refresh-users-timer-periodically-descripcio", "Refresh users"},
  };
  for (const auto& [name, value] : texts) EXPECT_EQ(Get(name), value) << name;
  // Times are kept as integers that count minutes, not as texts. The 30 of the users repetitions
  // is the 00:30 that its QTimeEdit shows further down.
  const std::pair<const char*, int> ints[] = {{"refresh-punch-timer-periodically-start-time", 5},
                                              {"refresh-punch-timer-periodically-repetitions", 10},
                                              {"refresh-users-timer-periodically-start-time", 2},
                                              {"refresh-users-timer-periodically-repetitions", 30}};
  for (const auto& [name, value] : ints) EXPECT_EQ(GetInt(name), value) << name;
  // Empty defaults and the language are not written; geometry only at close.
  for (const char* name : {"factorial-api-name-1", "factorial-api-key-1", "language", "Left", "WindowState"})
    EXPECT_FALSE(Exists(name)) << name;

  // The eight items, in order, with upper-cased captions, all shown and enabled.
  const auto& items = w.FAppConfig()->lbiSettings();
  // The loop below runs to items.size() and indexes the eight captions with it, so a longer list
  // must end the test here before it reads past the array.
  ASSERT_EQ(items.size(), 8u);
  const char* captions[] = {"ID FROM FILE",
                            "SELECT \"FILE\" OR \"FILES FROM DIRECTORY\"",
                            "PUNCH \"FILES FROM DIRECTORY\"",
                            "PUNCH \"FILE\"",
                            "SELECT FILE TYPE",
                            "MULTI-ACCOUNT ACCESS FACTORIAL WITH API-KEY",
                            "REFRESH PUNCH",
                            "REFRESH USERS"};
  for (size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(items[i]->Header()->text(), captions[i]);
    EXPECT_TRUE(items[i]->isVisible());
    EXPECT_TRUE(items[i]->isEnabled());
  }
  EXPECT_EQ(W<QTimeEdit>("refresh-users-timer-periodically-repetitions")->time(), QTime(0, 30));
  // "ENG" is selected, but without a help list the selector and the help icon are hidden.
  EXPECT_EQ(W<QComboBox>("CB_Language")->currentText(), "ENG");
  EXPECT_FALSE(W<QComboBox>("CB_Language")->isVisible());
  EXPECT_FALSE(W<QToolButton>("imgHelp")->isVisible());
  EXPECT_EQ(W<QPushButton>("Btn_AccesAplicacio")->text(), ">> Parameters VELTRANO >>");
}

// The values are Set before Open because FormCreate reads the hive at start. A usable value is
// shown and left alone; an unusable one is replaced by its default in the hive, without a message.
TEST_F(SettingsTest, StoredValuesAreShownAndOddOnesReplacedByDefaults) {
  Set("file-id", "company_identifier");
  Set("tipus_fitxer", "ZKTeco A");  // without the quote characters: matches no item
  Set("punch-file", "/srv/punch/a.txt");
  SetInt("refresh-punch-timer-periodically-start-time", 75);
  // A day has 24 * 60 = 1440 minutes and the last valid count is 1439, for 23:59. So 1440 is
  // rejected and the default 10 takes its place, while the 75 above is a plain 01:15.
  SetInt("refresh-punch-timer-periodically-repetitions", 1440);  // not a time of the day
  Set("refresh-users-timer-periodically-start-time", "12");      // of another type
  Open();
  EXPECT_EQ(W<QComboBox>("file-id")->currentText(), "company_identifier");
  EXPECT_EQ(Get("file-id"), "company_identifier");
  EXPECT_EQ(W<QComboBox>("tipus_fitxer")->currentText(), "\"ZKTeco A\"");
  EXPECT_EQ(Get("tipus_fitxer"), "\"ZKTeco A\"");
  EXPECT_EQ(W<settings::TChooserButton>("punch-file")->Path(), "/srv/punch/a.txt");
  EXPECT_EQ(W<QTimeEdit>("refresh-punch-timer-periodically-start-time")->time(), QTime(1, 15));
  EXPECT_EQ(GetInt("refresh-punch-timer-periodically-repetitions"), 10);
  // The text "12" is not converted to a number: the result is the default 2, written as an integer
  // over the text.
  EXPECT_EQ(GetInt("refresh-users-timer-periodically-start-time"), 2);
  EXPECT_TRUE(messages.isEmpty()) << messages.join("|").toStdString();
}

TEST_F(SettingsTest, EveryChangeIsWrittenAtOnceAndTimesKeepTheirMinimum) {
  Open();
  W<QComboBox>("select_file_of_directory")->setCurrentText("select_file");
  EXPECT_EQ(Get("select_file_of_directory"), "select_file");

  QLineEdit* name = W<QLineEdit>("factorial-api-name-1");
  QTest::keyClicks(name, "Acme");
  EXPECT_EQ(Get("factorial-api-name-1"), "Acme");
  QTest::keyClick(name, Qt::Key_Backspace);
  EXPECT_EQ(Get("factorial-api-name-1"), "Acm");

  QTimeEdit* repeat = W<QTimeEdit>("refresh-punch-timer-periodically-repetitions");
  // 00:00 lies below this field's minimum of one minute. The edit raises it to 00:01 and the
  // raised time is what reaches the hive, so display and stored value agree.
  repeat->setTime(QTime(0, 0));
  EXPECT_EQ(repeat->time(), QTime(0, 1));
  EXPECT_EQ(GetInt("refresh-punch-timer-periodically-repetitions"), 1);
  W<QTimeEdit>("refresh-punch-timer-periodically-start-time")->setTime(QTime(0, 0));  // its minimum is 00:00
  EXPECT_EQ(GetInt("refresh-punch-timer-periodically-start-time"), 0);
  W<QTimeEdit>("refresh-users-timer-periodically-start-time")->setTime(QTime(23, 59));
  EXPECT_EQ(GetInt("refresh-users-timer-periodically-start-time"), 1439);
}

// The edit holds the key in the clear while the hive holds the scrambled form. The scrambling has
// to be reversible, since the next window fills its edit from the stored text.
TEST_F(SettingsTest, PasswordIsStoredScrambledAndShownBackInTheClear) {
  Open();
  QLineEdit* key = W<QLineEdit>("factorial-api-key-1");
  EXPECT_EQ(key->echoMode(), QLineEdit::Password);
  QTest::keyClicks(key, "secret-key-42");
  const std::string stored = Get("factorial-api-key-1");
  EXPECT_EQ(stored.find("secret"), std::string::npos);
  EXPECT_EQ(TCrypt::Unscramble(stored), "secret-key-42");

  // The second Open destroys the first window and the edit in it, so key has to be looked up again
  // before its next use.
  Open();
  key = W<QLineEdit>("factorial-api-key-1");
  EXPECT_EQ(key->text(), "secret-key-42");
  // The show action is a child of the edit itself and works as a toggle: the first trigger
  // switches to Normal echo, the second back to Password.
  QAction* show = key->findChild<QAction*>("Btn_password_show");
  ASSERT_NE(show, nullptr);
  show->trigger();
  EXPECT_EQ(key->echoMode(), QLineEdit::Normal);
  show->trigger();
  EXPECT_EQ(key->echoMode(), QLineEdit::Password);
  EXPECT_EQ(Get("factorial-api-key-1"), stored);  // showing it writes nothing

  // A character the scrambler cannot represent: the failure is shown, the edit keeps the text
  // and the stored secret stays as it was.
  key->setText(QString::fromUtf8("secret-\u20ac"));
  // setText is a single change and so gives one failed write and one message. Typing would write
  // after each character, so the ones before the failing character would already have changed the
  // stored secret.
  ASSERT_EQ(messages.size(), 1);
  EXPECT_EQ(key->text(), QString::fromUtf8("secret-\u20ac"));
  EXPECT_EQ(Get("factorial-api-key-1"), stored);
}

TEST_F(SettingsTest, ChoosersStoreTheChosenPathAndCancellingStoresNothing) {
  std::vector<TFAppConfig::ChooserRequest> asked;
  // The lambda captures answer by reference, so the test sets the result of the next dialog by
  // changing it. An empty optional stands for a cancelled dialog.
  std::optional<QString> answer = "/data/punch/terminal 1.txt";
  TFAppConfig::SetChooserDialog([&](QWidget*, const TFAppConfig::ChooserRequest& r) {
    asked.push_back(r);
    return answer;
  });
  // The stored path is split for the dialog: "/data/old/file.txt" gives the start folder
  // "/data/old" and the proposed name "file.txt".
  Set("punch-file", "/data/old/file.txt");
  Open();
  QTest::mouseClick(W<QPushButton>("punch-file"), Qt::LeftButton);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].kind, TOpenDialog_File_or_Directory::OD_File);
  EXPECT_EQ(asked[0].start_folder, "/data/old");
  EXPECT_EQ(asked[0].proposed_name, "file.txt");
  EXPECT_EQ(Get("punch-file"), "/data/punch/terminal 1.txt");

  answer.reset();
  QTest::mouseClick(W<QPushButton>("punch-file-directory"), Qt::LeftButton);
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[1].kind, TOpenDialog_File_or_Directory::OD_Directory);
  EXPECT_EQ(asked[1].start_folder, "/");
  EXPECT_EQ(Get("punch-file-directory"), "/");
  EXPECT_EQ(W<settings::TChooserButton>("punch-file-directory")->Path(), "/");
}

TEST_F(SettingsTest, GeometryIsRestoredKeptOnTheDesktopAndStoredOnClose) {
  const QRect desk = QGuiApplication::primaryScreen()->virtualGeometry();
  // Left and Top are handled apart: a left edge outside the desktop falls back to 0, while the Top
  // of 3 is inside and is kept.
  SetInt("Left", desk.width() + 100);  // beyond the right edge
  SetInt("Top", 3);
  SetInt("Width", 520);
  SetInt("Height", 400);
  Open();
  EXPECT_EQ(window->frameGeometry().left(), 0);
  EXPECT_EQ(window->frameGeometry().top(), 3);
  EXPECT_EQ(window->frameGeometry().size(), QSize(520, 400));

  window->move(20, 30);
  window->resize(500, 450);
  QApplication::processEvents();
  // The frame is copied before Close, because the window is gone afterwards. The stored numbers
  // describe this outer frame, not the client area.
  const QRect outer = window->frameGeometry();
  Close();
  EXPECT_EQ(GetInt("Left"), outer.left());
  EXPECT_EQ(GetInt("Top"), outer.top());
  EXPECT_EQ(GetInt("Width"), outer.width());
  EXPECT_EQ(GetInt("Height"), outer.height());
  EXPECT_EQ(GetInt("WindowState"), 0);
}

// Each row holds the state expected after its step; row 0 is the start without a click. The page
// text serves as a label in the trace, and the page itself is checked after the last row.
TEST_F(SettingsTest, BottomBarFollowsThePageShown) {
  settings::TFMain& w = Open();
  struct Row {
    const char* page;
    bool access, config_shown, config_enabled, settings_shown, settings_enabled, test_shown, test_enabled;
  };
  // Hidden icons keep the enabled state of their rule.
  const Row rows[] = {
      {"configuration", true, false, false, false, true, false, true},
      {"application", false, true, true, true, false, true, true},
      {"test", false, true, false, true, true, true, false},
      {"application", false, true, true, true, false, true, true},
      {"configuration", true, false, false, false, true, false, true},
  };
  auto* access = W<QPushButton>("Btn_AccesAplicacio");
  auto* config = W<QToolButton>("imgConfig");
  auto* app = W<QToolButton>("imgSettings");
  auto* test = W<QToolButton>("imgTest");
  // The order of the clicks is bound to what is on screen: the access button is shown on the
  // configuration page, the icons on the other two. There the icon of the open page is shown but
  // disabled, as imgTest is in row 2.
  for (size_t i = 0; i < std::size(rows); ++i) {
    const Row& r = rows[i];
    if (i == 1) QTest::mouseClick(access, Qt::LeftButton);
    if (i == 2) QTest::mouseClick(test, Qt::LeftButton);
    if (i == 3) QTest::mouseClick(app, Qt::LeftButton);
    if (i == 4) QTest::mouseClick(config, Qt::LeftButton);
    SCOPED_TRACE(std::string("step ") + std::to_string(i) + " " + r.page);
    EXPECT_EQ(access->isVisible(), r.access);
    EXPECT_EQ(config->isVisible(), r.config_shown);
    EXPECT_EQ(config->isEnabled(), r.config_enabled);
    EXPECT_EQ(app->isVisible(), r.settings_shown);
    EXPECT_EQ(app->isEnabled(), r.settings_enabled);
    EXPECT_EQ(test->isVisible(), r.test_shown);
    EXPECT_EQ(test->isEnabled(), r.test_enabled);
  }
  EXPECT_EQ(w.TC()->currentWidget(), w.TI_config());
  EXPECT_FALSE(W<QToolButton>("imgUserIdChange")->isVisible());
  EXPECT_FALSE(W<QToolButton>("imgAplicacio")->isVisible());
}

// The selector and the icon are shown when the help value is a JSON array, even an empty one; an
// object or other text hides both. An entry needs a name and a link in the current language, so
// the list gives two entries for ENG, one for CAT and none for ESP.
TEST_F(SettingsTest, HelpMenuFromTheHelpList) {
  // A null help or language means that the value is absent from the hive, while an empty text is
  // stored as such.
  struct Case {
    const char* help;
    const char* language;
    bool shown;
    QStringList entries;
    const char* selected;
  };
  const char* list =
      R"([{"name_ENG":"Manual","url_ENG":"https://help.example/en","name_CAT":"Manual CAT","url_CAT":"https://help.example/ca"},
                          {"name_ENG":"No link"},
                          {"name_ENG":"FAQ","url_ENG":"https://help.example/faq"}])";
  const Case cases[] = {
      {nullptr, nullptr, false, {}, "ENG"},
      {"", "CAT", false, {}, "CAT"},
      {"{\"name_ENG\":\"x\"}", nullptr, false, {}, "ENG"},
      {"not json", nullptr, false, {}, "ENG"},
      {"[]", nullptr, true, {}, "ENG"},
      {list, nullptr, true, {"Manual", "FAQ"}, "ENG"},
      {list, "CAT", true, {"Manual CAT"}, "CAT"},
      {list, "ESP", true, {}, "ESP"},
      {list, "eng", true, {"Manual", "FAQ"}, "ENG"},  // not one of the items
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.help ? c.help : "(missing)") + " / " + (c.language ? c.language : "(none)"));
    // All cases share one hive, so both values are removed first; a case with a null would
    // otherwise see what an earlier one had stored.
    TAPIRegistry::Create(AppIdentity().ConfigFolder, true)->DeleteValue("help");
    TAPIRegistry::Create(AppIdentity().ConfigFolder, true)->DeleteValue("language");
    if (c.help) Set("help", c.help);
    if (c.language) Set("language", c.language);
    Open();
    EXPECT_EQ(W<QComboBox>("CB_Language")->isVisible(), c.shown);
    EXPECT_EQ(W<QToolButton>("imgHelp")->isVisible(), c.shown);
    EXPECT_EQ(W<QComboBox>("CB_Language")->currentText(), c.selected);
    QStringList entries;
    for (QAction* a : W<QMenu>("PUpMnu_help")->actions()) entries << a->text();
    EXPECT_EQ(entries, c.entries);
    EXPECT_EQ(Get("language"), c.language ? c.language : "");  // selecting at start writes nothing
  }
}

TEST_F(SettingsTest, LanguageIsWrittenAtOnceAndAHelpEntryOpensItsLink) {
  Set("help",
      R"([{"name_ENG":"Manual","url_ENG":"https://help.example/en","name_ESP":"Manual ES","url_ESP":"https://help.example/es"}])");
  Open();
  W<QComboBox>("CB_Language")->setCurrentText("ESP");
  EXPECT_EQ(Get("language"), "ESP");
  QMenu* menu = W<QMenu>("PUpMnu_help");
  ASSERT_EQ(menu->actions().size(), 1);
  EXPECT_EQ(menu->actions()[0]->text(), "Manual");  // the menu follows at the next start
  menu->actions()[0]->trigger();
  // The menu was built at start with ENG, so its link is still the English one although ESP is
  // already stored.
  EXPECT_EQ(opened, QStringList{"https://help.example/en"});
  Open();
  ASSERT_EQ(W<QMenu>("PUpMnu_help")->actions().size(), 1);
  EXPECT_EQ(W<QMenu>("PUpMnu_help")->actions()[0]->text(), "Manual ES");
}

TEST_F(SettingsTest, ApplicationPageLoadsOnTheAccessButtonAndWritesEveryChange) {
  settings::TFMain& w = Open();
  // Both values are Set after Open, so seeing them in the controls proves that the page is filled
  // by the click on the access button and not by FormCreate.
  TAPIRegistry::SetBool(AppIdentity().ConfigFolder, "CB_send_email_on_service_not_working", true);
  Set("E_send_email_on_service_not_working", "ops@example.com");
  QTest::mouseClick(W<QPushButton>("Btn_AccesAplicacio"), Qt::LeftButton);
  EXPECT_EQ(w.TC()->currentWidget(), w.TI_aplicacio());
  EXPECT_TRUE(W<QCheckBox>("CB_send_email_on_service_not_working")->isChecked());
  EXPECT_FALSE(W<QCheckBox>("CB_use_debug_info_in_log_file")->isChecked());
  EXPECT_EQ(W<QLineEdit>("E_send_email_on_service_not_working")->text(), "ops@example.com");
  // Loading writes nothing for the missing values.
  EXPECT_FALSE(Exists("CB_use_debug_info_in_log_file"));
  EXPECT_FALSE(Exists("E_send_email_on_forced_attendance"));

  QTest::mouseClick(W<QCheckBox>("CB_send_email_on_forced_attendance"), Qt::LeftButton);
  EXPECT_TRUE(TAPIRegistry::GetBoolExcept(AppIdentity().ConfigFolder, "CB_send_email_on_forced_attendance"));
  QLineEdit* e = W<QLineEdit>("E_send_email_on_forced_attendance");
  QTest::keyClicks(e, "a@b");
  EXPECT_EQ(Get("E_send_email_on_forced_attendance"), "a@b");  // after each keystroke
  QTest::keyClick(e, Qt::Key_Backspace);
  EXPECT_EQ(Get("E_send_email_on_forced_attendance"), "a@");

  // Changed elsewhere: the access button reloads, the application icon does not.
  Set("E_send_email_on_service_not_working", "other@example.com");
  QTest::mouseClick(W<QToolButton>("imgTest"), Qt::LeftButton);
  QTest::mouseClick(W<QToolButton>("imgSettings"), Qt::LeftButton);
  EXPECT_EQ(W<QLineEdit>("E_send_email_on_service_not_working")->text(), "ops@example.com");
  // The access button is hidden on the application page, so the way to a reload leads through the
  // configuration page.
  QTest::mouseClick(W<QToolButton>("imgConfig"), Qt::LeftButton);
  QTest::mouseClick(W<QPushButton>("Btn_AccesAplicacio"), Qt::LeftButton);
  EXPECT_EQ(W<QLineEdit>("E_send_email_on_service_not_working")->text(), "other@example.com");
  EXPECT_TRUE(messages.isEmpty()) << messages.join("|").toStdString();
}

// The account number is the ending of both the value name and the control name. Values ending in
// -2 that are present at start give a second tab.
TEST_F(SettingsTest, SecondAccountTabsOnlyShowTheirAccount) {
  Set("factorial-api-name-2", "Second");
  Set("factorial-api-url-2", "https://second.example");
  Open();
  auto* tc = W<QTabWidget>("factorial");
  ASSERT_EQ(tc->count(), 2);
  EXPECT_EQ(tc->tabText(0), "1");
  EXPECT_EQ(tc->tabText(1), "2");
  tc->setCurrentIndex(1);
  EXPECT_EQ(W<QLineEdit>("factorial-api-url-2")->text(), "https://second.example");
  tc->setCurrentIndex(0);
  EXPECT_EQ(tc->count(), 2);
  EXPECT_EQ(Get("factorial-api-name-2"), "Second");
}

TEST_F(SettingsTest, AStoredTextOfAnotherTypeIsReported) {
  SetInt("file-id", 3);
  Open();
  // The whole list is compared, so exactly one message is expected. A time field holding another
  // type is replaced silently, as tested further up, but this text field is reported under its
  // value name.
  EXPECT_EQ(messages, QStringList{"Invalid data type for 'file-id'"});
}

}  // namespace
}  // namespace kavro::test
