// The version check: version weights, the upgrade text (decoding, language lines, link, format)
// and the check at start-up and on the version image, against the vendor double.
#include <QApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "foundation/tcrypt.h"
#include "settings/tf_new_version.h"
#include "settings_fixture.h"
#include "vendor_double.h"

namespace kavro::test {
namespace {

using settings::TFNewVersion;

// Gives the text of a std::exception thrown by f, so that a failure can be compared like a value.
// If f does not throw, the fixed text makes the comparison fail; an exception of another kind
// passes through to the test framework.
std::string ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no failure)";
}

TEST(VersionCheck, WeightsOfVersionTexts) {
  // The part before the first dot is skipped whatever it says, and the next three count 10000, 100
  // and 1: 2*10000 + 0*100 + 2 = 20002, and below 3*10000 + 10*100 + 7 = 31007.
  EXPECT_EQ(settings::VersionWeight("V.2.0.2"), 20002);
  EXPECT_EQ(settings::VersionWeight("V.2.1.0"), 20100);
  EXPECT_EQ(settings::VersionWeight("anything.3.10.7"), 31007);
  // Here "2" is taken as the prefix, which leaves "1", "0" and an empty third number. The empty
  // part is what the message quotes.
  EXPECT_EQ(ErrorOf([] { settings::VersionWeight("2.1.0"); }),
            "'' is not a valid integer value");  // no prefix
  EXPECT_EQ(ErrorOf([] { settings::VersionWeight(""); }), "'' is not a valid integer value");
  EXPECT_EQ(ErrorOf([] { settings::VersionWeight("V.2.x.0"); }), "'x' is not a valid integer value");

  // The version text comes from a remote answer: a part beyond 32 bits is a conversion error, and
  // the largest parts still give a weight that does not wrap, so the comparison stays sound.
  EXPECT_EQ(ErrorOf([] { settings::VersionWeight("x.922337203685478.0.0"); }),
            "'922337203685478' is not a valid integer value");
  // One below the smallest 32-bit integer, so the lower bound is checked as well as the upper.
  EXPECT_EQ(ErrorOf([] { settings::VersionWeight("V.2.0.-2147483649"); }),
            "'-2147483649' is not a valid integer value");
  // 10101 is 10000 + 100 + 1, the weights added up. The product is about 2.2 * 10^13, so the
  // weight has to be a 64-bit number.
  EXPECT_EQ(settings::VersionWeight("V.2147483647.2147483647.2147483647"), 2147483647LL * 10101);
  // 214749 * 10000 = 2147490000 lies just above 2^31 = 2147483648. In 32 bits it would turn
  // negative and rank below 20002.
  EXPECT_GT(settings::VersionWeight("V.214749.0.0"), settings::VersionWeight("V.2.0.2"));  // > 2^31
}

TEST(VersionCheck, UpgradeText) {
  const QString three =
      "[ENG]A new version is out.\r\n[CAT]Hi ha una versió nova.\r\n[https://get.example/v2]";
  struct Case {
    QString text, language, shown, link;
  };
  // The arguments are the version (0) and the program name (1). Lines tagged with another language
  // are dropped, untagged ones are shown to everyone, and a bracketed link stays in the text while
  // link gets it without brackets. "%25s" decodes to "%s" before formatting. An index also moves
  // the position of the next plain placeholder: after "%0:s", "%-9s" takes argument 1 and pads its
  // 8 letters to 9. In "%4.2s" the precision first cuts to "V.", then the width pads on the left
  // to 4.
  const Case cases[] = {
      {three, "ENG", "A new version is out.\n[https://get.example/v2]", "https://get.example/v2"},
      {three, "CAT", "Hi ha una versió nova.\n[https://get.example/v2]", "https://get.example/v2"},
      {three, "", "A new version is out.\n[https://get.example/v2]", "https://get.example/v2"},  // ENG
      {"[eng]lower-case tag\r\nfor everyone", "ENG", "for everyone", ""},
      {"", "ENG", "Version V.2.1.0 is available for \"Veltrano\".\nDo you want to upgrade now?", ""},
      {"Version+%25s+for+%25s%3A+it%27s+here%21", "ENG", "Version V.2.1.0 for Veltrano: it's here!", ""},
      {"Don&#39;t+wait+%25s", "ENG", "Don't wait V.2.1.0", ""},
      {"Not+encoded+%s", "ENG", "Not+encoded+V.2.1.0", ""},  // "%s" is no escape: shown undecoded
      {"[https://no.closing.bracket", "ENG", "[https://no.closing.bracket", ""},
      {"%1:s|%0:s|%-9s|", "ENG", "Veltrano|V.2.1.0|Veltrano |", ""},
      {"%4.2s", "ENG", "  V.", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.toStdString() + " / " + c.language.toStdString());
    // Starts with a value no case expects, so the cases without a link prove that PrepareText
    // empties it rather than leaving it alone.
    QString link = "unset";
    EXPECT_EQ(TFNewVersion::PrepareText("V.2.1.0", c.text, c.language, &link), c.shown);
    EXPECT_EQ(link, c.link);
  }
  // A "%" that is no placeholder, or one placeholder too many, is a format error.
  for (const QString& bad : {QString("100% sure"), QString("%d"), QString("%s %s %s"), QString("end %")}) {
    // Passing nullptr shows that the link is optional. "%s %s %s" fails because there are only two
    // arguments, and the message quotes the whole template.
    EXPECT_EQ(ErrorOf([&] { TFNewVersion::PrepareText("V.2.1.0", bad, "ENG", nullptr); }),
              "Format '" + bad.toStdString() + "' invalid or incompatible with argument");
  }
}

TEST(VersionCheck, FormatLimitsBoundARemoteTemplate) {
  const QStringList args = {"V.2.1.0", "Veltrano"};
  // 4096 itself is still allowed, for the width here and for the precision below; 4097 is the
  // first value refused. A precision longer than the text cuts nothing.
  EXPECT_EQ(settings::FormatTemplate("%4096s", args).size(), 4096);
  EXPECT_EQ(settings::FormatTemplate("%.4096s", args), "V.2.1.0");
  EXPECT_EQ(ErrorOf([&] { settings::FormatTemplate("%0:4097s", args); }),
            "Format '%0:4097s' has a width or precision above 4096");
  EXPECT_EQ(ErrorOf([&] { settings::FormatTemplate("%.99999s", args); }),
            "Format '%.99999s' has a width or precision above 4096");
  // A large update text of wide placeholders: fails once the result passes 1 MiB characters,
  // naming only the template's start.
  const QString wide = QString("%0:4096s").repeated(8000);
  // 8000 placeholders of 4096 characters would make 32768000. The quoted start of 80 characters is
  // exactly ten of the 8-character placeholders.
  EXPECT_EQ(ErrorOf([&] { settings::FormatTemplate(wide, args); }),
            "Format '" + wide.left(80).toStdString() + "...' makes a text of more than 1048576 characters");
  // 256 * 4096 = 1048576 hits the limit exactly, which is still accepted.
  EXPECT_EQ(settings::FormatTemplate(QString("%0:4096s").repeated(256), args).size(), 1048576);
}

// Answers the next upgrade dialog: records its caption and text, then presses the button.
class DialogAnswer {
 public:
  // Create the object before the call that opens the dialog: that call does not return until the
  // dialog is answered, so the polling must already be running.
  explicit DialogAnswer(const char* button) : button_(button) { Poll(); }
  bool shown = false;
  QString caption, text;

 private:
  // Looks every 10 ms, re-arming itself until the active modal window is the upgrade dialog. The
  // timer fires inside the dialog's own event loop. It holds a plain this, so the object has to
  // outlive the polling.
  void Poll() {
    QTimer::singleShot(10, [this] {
      auto* dialog = qobject_cast<TFNewVersion*>(QApplication::activeModalWidget());
      if (!dialog) return Poll();
      shown = true;
      caption = dialog->windowTitle();
      // Caption and text are read before the click, because the click ends the dialog.
      text = dialog->findChild<QPlainTextEdit*>("M_NewVersion")->toPlainText();
      QTest::mouseClick(dialog->findChild<QPushButton*>(button_), Qt::LeftButton);
    });
  }
  const char* button_;
};

class VersionCheckTest : public SettingsTest {
 protected:
  // The double is started before its host and CA file go into the settings. The settings hold the
  // password scrambled, the double the plain one. Each test then sets "version", the version on
  // offer, before it calls Open.
  void SetUp() override {
    double_.Start();
    Set("vendor_host", double_.host());
    Set("vendor_password", TCrypt::Scramble(kPassword));
    Set("ssl_ca_file", double_.ca_file());
    double_.SetUltimaVersio("[ENG]Version %s of %s is out.\r\n[CAT]Versió nova.\r\n[https://get.example/v2]");
  }
  static constexpr const char* kPassword = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  VendorDouble double_{kPassword};
};

TEST_F(VersionCheckTest, NewerVersionAtStartUpShowsTheDialogAndYesEndsTheProgram) {
  Set("version", "V.2.1.0");
  DialogAnswer answer("btnOk");
  // Pressing btnOk ends the program during start-up, hence the false.
  Open(/*expect_started=*/false);
  EXPECT_TRUE(answer.shown);
  EXPECT_EQ(answer.caption, "Veltrano (V.2.0.2) -> New Version: V.2.1.0");
  EXPECT_EQ(answer.text, "Version V.2.1.0 of Veltrano is out.\n[https://get.example/v2]");
  EXPECT_EQ(opened, QStringList{"https://get.example/v2"});
  ASSERT_EQ(double_.RequestsTo("/ultima_versio").size(), 1u);
  EXPECT_EQ(double_.RequestsTo("/ultima_versio")[0].Json()["aplicacio"], "VELTRANO");
  EXPECT_FALSE(window->isVisible());
}

TEST_F(VersionCheckTest, SameVersionShowsNothingAtStartUpButTheDoubleClickStillAsks) {
  Set("version", "V.2.0.2");
  Set("language", "CAT");
  Open();
  // The request is made although no dialog follows: the comparison needs the answer first.
  EXPECT_EQ(double_.RequestsTo("/ultima_versio").size(), 1u);
  EXPECT_TRUE(messages.isEmpty()) << messages.join("|").toStdString();

  settings::TFAppConfig* frame = window->FAppConfig();
  DialogAnswer cancel("btnCancel");
  QTest::mouseDClick(frame->VersionImage(), Qt::LeftButton);
  EXPECT_TRUE(cancel.shown);
  // The double-click shows the dialog even for equal versions, here with the CAT line and the
  // untagged link line.
  EXPECT_EQ(cancel.text, "Versió nova.\n[https://get.example/v2]");
  EXPECT_TRUE(opened.isEmpty());
  EXPECT_EQ(double_.RequestsTo("/ultima_versio").size(), 2u);
  EXPECT_EQ(frame->VersionImage()->toolTip(), "<dbl-click> to upgrade App");
}

TEST_F(VersionCheckTest, FailedChecksAreShownAndStartUpGoesOn) {
  struct Case {
    const char* version;
    std::optional<Failure> failure;
    std::string message;
  };
  // The first case gets its answer but cannot weigh a version without a prefix. The other two fail
  // in the request itself, once by a refusal and once by HTTP status 503.
  const Case cases[] = {
      {"2.1.0", std::nullopt, "'' is not a valid integer value"},
      {"V.2.1.0", VendorDouble::Refuse("/ultima_versio", "500", "down"),
       "ERROR POST-> apiCorvaneKeepAlive.ultima_versio:"},
      {"V.2.1.0", Failure::Status(503, "{}").On(VendorDouble::Path("/ultima_versio")),
       "ERROR POST-> apiCorvaneKeepAlive.ultima_versio:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    messages.clear();
    // The double serves all the rounds, so a failure left from the previous case would spoil the
    // next.
    double_.ClearFailures();
    if (c.failure) double_.AddFailure(*c.failure);
    Set("version", c.version);
    Open();
    ASSERT_EQ(messages.size(), 1);
    // rfind with position 0 matches only at the start, so whatever follows the prefix is left
    // open.
    EXPECT_EQ(messages[0].toStdString().rfind(c.message, 0), 0u) << messages[0].toStdString();
    EXPECT_EQ(window->FAppConfig()->lbiSettings().size(), 8u);
  }
}

TEST_F(VersionCheckTest, WithoutAVendorServiceTheStartUpCheckIsSkippedSilently) {
  Set("vendor_host", "");
  // Far above the running V.2.0.2, so a check that did run would not pass unnoticed.
  Set("version", "V.9.0.0");
  Open();
  EXPECT_TRUE(messages.isEmpty()) << messages.join("|").toStdString();
  EXPECT_EQ(double_.request_count(), 0u);
  // The double-click still runs the check, and reports why it cannot.
  QTest::mouseDClick(window->FAppConfig()->VersionImage(), Qt::LeftButton);
  ASSERT_EQ(messages.size(), 1);
  EXPECT_TRUE(messages[0].startsWith("ERROR POST-> apiCorvaneKeepAlive.ultima_versio:"))
      << messages[0].toStdString();
}

}  // namespace
}  // namespace kavro::test
