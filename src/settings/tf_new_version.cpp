/*
 * Turns version strings into comparable numbers and asks the user whether to install a new
 * version. Execute is the entry point for the dialog: PrepareText decodes the release text, picks
 * out a link, keeps the lines of one language and has FormatTemplate fill in the placeholders; the
 * result is shown in a modal window. Only "Yes" opens the link and returns true. VersionWeight
 * stands apart from this path and keeps no state.
 */
#include "settings/tf_new_version.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QResizeEvent>
#include <QVBoxLayout>
#include <charconv>
#include <cstdint>

#include "foundation/app_identity.h"
#include "platform/error.h"
#include "platform/json_util.h"
#include "settings/settings_ui.h"

namespace kavro::settings {

namespace {

// Delphi's Pos: 1-based position of the first "." or 0.
size_t DotPos(const std::string& s) {
  // The 1-based result is also the 0-based index just after the dot: "V.2.0.2" gives 2, and
  // substr(2) starts at "2.0.2". With no dot, substr(0) keeps the whole text.
  const size_t p = s.find('.');
  return p == std::string::npos ? 0 : p + 1;
}

// A 32-bit integer as Delphi's StrToInt reads it; out of range is a conversion error too.
long long StrToInt(const std::string& text) {
  // from_chars takes a minus sign but no plus sign, hence the skip below. It stops at the first
  // character that doesn't fit, so the end pointer must be checked too: "12a" would otherwise pass
  // as 12.
  int32_t v = 0;
  const char* b = text.data();
  const char* e = text.data() + text.size();
  if (b != e && *b == '+') ++b;
  const auto r = std::from_chars(b, e, v);
  if (text.empty() || r.ec != std::errc() || r.ptr != e)
    throw Error("'" + text + "' is not a valid integer value");
  return v;
}

}  // namespace

long long VersionWeight(const std::string& version) {
  std::string s = version.substr(DotPos(version));
  size_t p = DotPos(s);
  const std::string major = s.substr(0, p ? p - 1 : 0);
  s = s.substr(p);
  p = DotPos(s);
  const std::string minor = s.substr(0, p ? p - 1 : 0);
  s = s.substr(p);
  const std::string patch = s;
  // Each part fits 32 bits, so the weight (at most about 2.2e13 either way) cannot overflow.
  return StrToInt(major) * 10000 + StrToInt(minor) * 100 + StrToInt(patch);
}

std::string TAPINetEncoding::URLDecode(const std::string& input) {
  // The qualifier is needed: an unqualified name would find this member first and call itself.
  return kavro::URLDecode(input);
}

// Fills a template in the style of Delphi's Format, but with "%s" fields and "%%" only. An index
// also moves the position for the fields after it: "%1:s" takes the second argument, and a plain
// "%s" following it would want a third. Unused arguments are ignored; a missing one throws.
QString FormatTemplate(const QString& templ, const QStringList& args) {
  const auto fail = [&]() -> Error {
    return Error("Format '" + templ.toStdString() + "' invalid or incompatible with argument");
  };
  // The limits' failures name only the template's start: it may be a large text.
  const auto too_large = [&](const std::string& what) -> Error {
    const std::string start = templ.size() > 80 ? templ.left(80).toStdString() + "..." : templ.toStdString();
    return Error("Format '" + start + "' " + what);
  };
  QString out;
  int next = 0;
  for (qsizetype i = 0; i < templ.size(); ++i) {
    const QChar c = templ.at(i);
    if (c != '%') {
      out += c;
      continue;
    }
    if (++i >= templ.size()) throw fail();
    if (templ.at(i) == '%') {
      out += '%';
      continue;
    }
    // [index:][-][width][.precision]s
    auto number = [&]() -> int {
      // The result -1 means that no digits were there, which differs from a written 0. The limit
      // is tested after each digit, so n can't overflow however long the number is.
      int n = -1;
      while (i < templ.size() && templ.at(i).isDigit()) {
        n = (n < 0 ? 0 : n * 10) + templ.at(i).digitValue();
        if (n > kMaxFormatWidth)
          throw too_large("has a width or precision above " + std::to_string(kMaxFormatWidth));
        ++i;
      }
      return n;
    };
    // This number is an index or a width, and only a following colon tells which. In "%1:5s" the 1
    // becomes the index and first is reset, so that 5 is read as the width; in "%5s" the 5 is the
    // width itself.
    int first = number();
    if (i < templ.size() && templ.at(i) == ':') {
      if (first < 0) first = 0;
      next = first;
      ++i;
      first = -1;
    }
    bool left = false;
    if (first < 0 && i < templ.size() && templ.at(i) == '-') {
      left = true;
      ++i;
    }
    const int width = first >= 0 ? first : number();
    int precision = -1;
    if (i < templ.size() && templ.at(i) == '.') {
      ++i;
      // A dot without digits means precision 0, so "%.s" gives an empty text.
      precision = number();
      if (precision < 0) precision = 0;
    }
    if (i >= templ.size() || templ.at(i).toLower() != 's' || next >= args.size()) throw fail();
    QString arg = args.at(next++);
    // The cut comes before the padding: "%-6.3s" with "abcdef" gives "abc" and three spaces. A
    // width smaller than the text never shortens it.
    if (precision >= 0) arg = arg.left(precision);
    if (width > arg.size()) arg = left ? arg.leftJustified(width) : arg.rightJustified(width);
    out += arg;
    if (out.size() > kMaxFormatOutput)
      throw too_large("makes a text of more than " + std::to_string(kMaxFormatOutput) + " characters");
  }
  return out;
}

// The order matters: decoding comes first so that the link and the language tags are searched in
// readable text, and the placeholders are filled last so that inserted values are not taken for
// tags. A bad placeholder throws to the caller.
QString TFNewVersion::PrepareText(const QString& new_version, const QString& info_upgrade,
                                  const QString& language, QString* link) {
  const QString lang = language.isEmpty() ? QString("ENG") : language;
  QString text = info_upgrade.isEmpty() ? QString(kBuiltInText) : info_upgrade;
  try {
    text = Q(TAPINetEncoding::URLDecode(S(text)));
  } catch (...) {
    // Not URL-encoded after all: shown as it is.
  }
  if (link) {
    link->clear();
    // Searched before the language filter, so the first match in the whole text counts, whichever
    // language its line has. The brackets are cut off, and without a closing one the link stays
    // empty.
    const qsizetype at = text.indexOf("[https://");
    if (at >= 0) {
      const qsizetype close = text.indexOf(']', at + 1);
      if (close >= 0) *link = text.mid(at + 1, close - at - 1);
    }
  }
  // The two-character break stands first in the pattern; otherwise it would count as two breaks
  // and add empty lines.
  QStringList lines = text.split(QRegularExpression("\r\n|\n|\r"));
  // The index moves only when a line is kept, because removeAt brings the next line to the same
  // position.
  for (qsizetype i = 0; i < lines.size();) {
    const QString& line = lines.at(i);
    // With "ENG", the line "[ENG]Hello" becomes "Hello" and "[ESP]Hola" is removed. Lines without
    // a three-character tag stay for every language; the comparison is case-sensitive.
    if (line.size() >= 5 && line.at(0) == '[' && line.at(4) == ']') {
      if (line.mid(1, 3) != lang) {
        lines.removeAt(i);
        continue;
      }
      lines[i] = line.mid(5);
    }
    ++i;
  }
  return FormatTemplate(lines.join('\n'), {new_version, Q(AppIdentity().AppDescription)});
}

namespace {

// The button bar: "Yes" starts 90 left of the centre, "Cancel" ends 90 right of it.
class TButtonBar : public QWidget {
 public:
  // The buttons are returned through the references, so the dialog can name and connect them,
  // while the bar stays their parent.
  TButtonBar(QWidget* parent, QPushButton*& ok, QPushButton*& cancel) : QWidget(parent) {
    setFixedHeight(34);
    ok_ = ok = new QPushButton("Yes", this);
    cancel_ = cancel = new QPushButton("Cancel", this);
  }

 protected:
  void resizeEvent(QResizeEvent* e) override {
    QWidget::resizeEvent(e);
    // At a width of 510 the centre is 255: "Yes" covers 165 to 245 and "Cancel" 265 to 345, with a
    // gap of 20 between them.
    const int cx = width() / 2, w = 80, h = 26, y = (height() - h) / 2;
    ok_->setGeometry(cx - 90, y, w, h);
    cancel_->setGeometry(cx + 90 - w, y, w, h);
  }

 private:
  QPushButton* ok_;
  QPushButton* cancel_;
};

}  // namespace

TFNewVersion::TFNewVersion(QWidget* owner) : QDialog(owner) {
  setObjectName("TFNewVersion");
  setWindowTitle("New Version");
  // The customised flags ask for a title bar but no close button, so the answer is meant to come
  // through the two buttons.
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowStaysOnTopHint);
  setModal(true);
  resize(520, 520);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(5, 5, 5, 0);
  layout->setSpacing(5);
  M_NewVersion = new QPlainTextEdit(this);
  M_NewVersion->setObjectName("M_NewVersion");
  M_NewVersion->setReadOnly(true);
  M_NewVersion->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  layout->addWidget(M_NewVersion, 1);
  layout->addWidget(new TButtonBar(this, btnOk, btnCancel));
  btnOk->setObjectName("btnOk");
  btnOk->setDefault(true);
  btnCancel->setObjectName("btnCancel");
  connect(btnOk, &QPushButton::clicked, this, &QDialog::accept);
  connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
}

void TFNewVersion::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  if (parentWidget()) {
    // Uses the owner's top-level window, since the owner may be a widget inside it. With that
    // centre at (800, 500) and a dialog of 520 by 520, the corner goes to (541, 241).
    const QRect owner = parentWidget()->window()->frameGeometry();
    move(owner.center() - rect().center());
  }
  FormActivate();
}

void TFNewVersion::FormActivate() {
  M_NewVersion->setFocus();
  // Moving the cursor to the end also scrolls the memo, so a long text opens at its last lines.
  M_NewVersion->moveCursor(QTextCursor::End);
}

bool TFNewVersion::Execute(QWidget* owner, const QString& _new_version, const QString& _info_upgrade,
                           const QString& _language) {
  QString link;
  // Runs before the dialog exists, so an exception from the template reaches the caller with
  // nothing shown.
  const QString text = PrepareText(_new_version, _info_upgrade, _language, &link);
  TFNewVersion form(owner);
  const auto& id = AppIdentity();
  form.setWindowTitle(Q(id.AppDescription + " (" + id.AppVersion + ") -> New Version: ") + _new_version);
  form.M_NewVersion->setPlainText(text);
  QCoreApplication::processEvents();
  if (form.exec() != QDialog::Accepted) return false;
  // Acceptance alone decides the result: without a link nothing is opened, yet the method still
  // returns true.
  if (!link.isEmpty()) OpenLink(link);
  return true;
}

}  // namespace kavro::settings
