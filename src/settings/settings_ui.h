// What the settings program's windows share: where message boxes and shell "open" requests go
// (replaceable, so that tests and the --screenshot run never block on a modal box or start a
// browser), the drawn icons, and the window's look.
#pragma once

#include <QIcon>
#include <QString>
#include <functional>
#include <string>

class QWidget;
class QLabel;

namespace kavro::settings {

// A modal message box with an OK button by default.
using MessageSink = std::function<void(QWidget* parent, const QString& text)>;
void SetMessageSink(MessageSink sink);  // empty: back to the message box
void ShowMessage(QWidget* parent, const QString& text);
inline void ShowMessage(QWidget* parent, const std::string& text) {
  ShowMessage(parent, QString::fromStdString(text));
}

// Runs f and shows the message of anything it throws: the program's stand-in for the
// toolkit's default error display, used by every event handler.
void Guarded(QWidget* parent, const std::function<void()>& f);

// The shell's "open" of a link or file (QDesktopServices by default).
using LinkOpener = std::function<void(const QString& target)>;
void SetLinkOpener(LinkOpener opener);  // empty: back to QDesktopServices
void OpenLink(const QString& target);

enum class IconKind { Config, Settings, Test, UserId, Aplicacio, Help, Eye, EyeOff, Version };
QIcon MakeIcon(IconKind kind);

// Colours and fonts of the window.
inline constexpr const char* kCaptionGreen = "#1b7f3a";
inline constexpr const char* kHeaderRed = "#c0262d";
void StyleHeaderLabel(QLabel* label);  // red, bold, centred page header

inline QString Q(const std::string& s) {
  return QString::fromStdString(s);
}
inline std::string S(const QString& s) {
  return s.toStdString();
}

}  // namespace kavro::settings

namespace kavro::settings {
// The program's look: the Fusion style and a 12-pixel font, the same on every desktop.
void ApplyLook();
}  // namespace kavro::settings
