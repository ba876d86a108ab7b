// The version check's pieces: the weight of a version text, URL decoding of the update text,
// the text formatting with "%s" placeholders, and the upgrade dialog TFNewVersion.
#pragma once

#include <QDialog>
#include <QString>
#include <string>

class QPlainTextEdit;
class QPushButton;

namespace kavro::settings {

// Weight of "prefix.major.minor.patch": major × 10000 + minor × 100 + patch. Everything up to the
// first "." is dropped; a part that is not a decimal 32-bit integer fails with the conversion
// error "'<text>' is not a valid integer value". The weight itself is 64-bit, so it never wraps.
long long VersionWeight(const std::string& version);

class TAPINetEncoding {
 public:
  // "%XX" a byte, "%%" a percent sign, "+" a space, read as UTF-8; then "&#39;" becomes an
  // apostrophe. A malformed escape fails.
  static std::string URLDecode(const std::string& input);
};

// The text used as a format template with text arguments: "%s" takes the next argument
// (Delphi's "%[index:][-][width][.precision]s" forms included), "%%" is a percent sign; any
// other "%" form, or more placeholders than arguments, fails with
// "Format '<template>' invalid or incompatible with argument". A width or precision above
// kMaxFormatWidth, or a result longer than kMaxFormatOutput characters, fails too (the update
// text comes from a remote service).
constexpr int kMaxFormatWidth = 4096;
constexpr qsizetype kMaxFormatOutput = qsizetype{1} << 20;
QString FormatTemplate(const QString& templ, const QStringList& args);

class TFNewVersion : public QDialog {
  Q_OBJECT
 public:
  // Shows the dialog modally; true when the administrator chose "Yes" (the link, if any, is then
  // opened with the shell).
  static bool Execute(QWidget* owner, const QString& _new_version, const QString& _info_upgrade,
                      const QString& _language);

  // The dialog's text: the update text (or the built-in one) decoded, its language lines
  // chosen, formatted with the offered version and the description. `link` receives the
  // address of the first "[https://...]" of the decoded text ("" when there is none or it has
  // no closing "]"). Fails with the format error.
  static QString PrepareText(const QString& new_version, const QString& info_upgrade, const QString& language,
                             QString* link);

  static constexpr const char* kBuiltInText =
      "Version %s is available for \"%s\".\r\nDo you want to upgrade now?";

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  explicit TFNewVersion(QWidget* owner);
  void FormActivate();

  QPlainTextEdit* M_NewVersion;
  QPushButton* btnOk;
  QPushButton* btnCancel;
};

}  // namespace kavro::settings
