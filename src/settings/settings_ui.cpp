/*
 * Gives the settings windows their common look and their way of talking to the user: messages,
 * links, drawn icons, fonts and colours. ShowMessage and OpenLink first try a replaceable
 * process-wide function and fall back to a message box or the desktop's handler, and Guarded sends
 * exceptions through ShowMessage. MakeIcon prepares a transparent canvas of 64 by 64 and passes it
 * to one drawing function per kind, whose coordinates all assume that size. ApplyLook can be
 * called only once a QApplication exists.
 */
#include "settings/settings_ui.h"

#include <QDesktopServices>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QUrl>
#include <QtMath>

#include "foundation/app_identity.h"
#include "platform/error.h"

namespace kavro::settings {

namespace {

// A static inside a function is built on first use, so it does not depend on the start-up order of
// other files. The reference serves both to replace the function and to call it; empty means that
// a message box is used.
MessageSink& Sink() {
  static MessageSink sink;
  return sink;
}

LinkOpener& Opener() {
  static LinkOpener opener;
  return opener;
}

void DrawGear(QPainter& p) {
  const QPointF c(32, 32);
  QPainterPath gear;
  const int teeth = 8;
  // Sixteen steps of 22.5 degrees, even ones at radius 27 (a tooth) and odd ones at 20 (a gap).
  // Step 0 runs from 0 to 22.5 degrees at 27; step 1 begins at the same angle at 20, and the line
  // between the two radii is the side of the tooth.
  for (int i = 0; i < teeth * 2; ++i) {
    const double a0 = (i * M_PI) / teeth, a1 = ((i + 1) * M_PI) / teeth;
    const double r = (i % 2 == 0) ? 27 : 20;
    const QPointF p0 = c + QPointF(r * std::cos(a0), r * std::sin(a0));
    const QPointF p1 = c + QPointF(r * std::cos(a1), r * std::sin(a1));
    if (i == 0)
      gear.moveTo(p0);
    else
      gear.lineTo(p0);
    gear.lineTo(p1);
  }
  gear.closeSubpath();
  gear.addEllipse(c, 9, 9);
  // The circle lies inside the outline, so the odd-even rule leaves it unfilled and it becomes the
  // hole in the middle.
  gear.setFillRule(Qt::OddEvenFill);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor("#3b5b7a"));
  p.drawPath(gear);
}

void DrawSliders(QPainter& p) {
  p.setPen(QPen(QColor("#3b5b7a"), 5, Qt::SolidLine, Qt::RoundCap));
  const int ys[] = {16, 32, 48};
  const int knobs[] = {40, 20, 34};
  for (int i = 0; i < 3; ++i) p.drawLine(10, ys[i], 54, ys[i]);
  p.setPen(QPen(QColor("#1f3347"), 2));
  p.setBrush(QColor(kCaptionGreen));
  // Drawn after the lines so that the knobs cover them.
  for (int i = 0; i < 3; ++i) p.drawEllipse(QPointF(knobs[i], ys[i]), 7, 7);
}

void DrawFlask(QPainter& p) {
  QPainterPath flask;
  flask.moveTo(24, 8);
  flask.lineTo(40, 8);
  flask.lineTo(40, 24);
  flask.lineTo(56, 54);
  flask.quadTo(58, 58, 52, 58);
  flask.lineTo(12, 58);
  flask.quadTo(6, 58, 8, 54);
  flask.lineTo(24, 24);
  flask.closeSubpath();
  p.setPen(QPen(QColor("#3b5b7a"), 4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(Qt::white);
  p.drawPath(flask);
  // The liquid follows the sloping walls a little inside them: at y = 42 the right wall is at x =
  // 40 + 16 * 18 / 30 = 49.6 and the liquid ends at 48.
  QPainterPath liquid;
  liquid.moveTo(16, 42);
  liquid.lineTo(48, 42);
  liquid.lineTo(54, 54);
  liquid.lineTo(10, 54);
  liquid.closeSubpath();
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(kCaptionGreen));
  p.drawPath(liquid);
}

void DrawPerson(QPainter& p) {
  p.setPen(Qt::NoPen);
  p.setBrush(QColor("#3b5b7a"));
  p.drawEllipse(QPointF(32, 20), 11, 11);
  QPainterPath body;
  body.moveTo(10, 58);
  body.quadTo(12, 36, 32, 36);
  body.quadTo(52, 36, 54, 58);
  body.closeSubpath();
  p.drawPath(body);
}

void DrawWindow(QPainter& p) {
  p.setPen(QPen(QColor("#3b5b7a"), 4));
  p.setBrush(Qt::white);
  p.drawRoundedRect(QRectF(8, 10, 48, 44), 5, 5);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor("#3b5b7a"));
  // Painted over the finished frame, so the title bar covers its upper edge.
  p.drawRect(QRectF(8, 10, 48, 11));
}

void DrawHelp(QPainter& p) {
  p.setPen(Qt::NoPen);
  p.setBrush(QColor("#2f6fb3"));
  p.drawEllipse(QPointF(32, 32), 27, 27);
  QFont f("DejaVu Sans");
  // A size in pixels fits the canvas whatever the screen's resolution, which a size in points
  // would not.
  f.setPixelSize(38);
  f.setBold(true);
  p.setFont(f);
  p.setPen(Qt::white);
  p.drawText(QRectF(0, 0, 64, 64), Qt::AlignCenter, "?");
}

void DrawEye(QPainter& p, bool crossed) {
  QPainterPath eye;
  // A quadratic curve reaches only half way to its control point: between ends at y = 32 and a
  // control at 6 the top is at 19, and the lower lid is at 45. The pupil, from 23 to 41, fits
  // between them.
  eye.moveTo(6, 32);
  eye.quadTo(32, 6, 58, 32);
  eye.quadTo(32, 58, 6, 32);
  p.setPen(QPen(QColor("#3b5b7a"), 4));
  p.setBrush(Qt::white);
  p.drawPath(eye);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor("#3b5b7a"));
  p.drawEllipse(QPointF(32, 32), 9, 9);
  // Drawn last, so the stroke runs over both the lid and the pupil.
  if (crossed) {
    p.setPen(QPen(QColor(kHeaderRed), 5, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(12, 54, 52, 10);
  }
}

void DrawVersion(QPainter& p) {
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(kCaptionGreen));
  p.drawRoundedRect(QRectF(4, 4, 56, 56), 12, 12);
  p.setPen(QPen(Qt::white, 6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(Qt::NoBrush);
  // An arrow pointing up: "there may be something newer".
  p.drawLine(32, 48, 32, 16);
  p.drawLine(20, 28, 32, 16);
  p.drawLine(44, 28, 32, 16);
}

}  // namespace

// An empty function brings the message box back.
void SetMessageSink(MessageSink sink) {
  Sink() = std::move(sink);
}

void ShowMessage(QWidget* parent, const QString& text) {
  if (Sink()) {
    Sink()(parent, text);
    return;
  }
  QMessageBox box(QMessageBox::NoIcon, QString::fromStdString(AppIdentity().AppDescription), text,
                  QMessageBox::Ok, parent);
  // Blocks until the user closes the box, so the caller goes on only after the message has been
  // seen.
  box.exec();
}

// Meant for code called from Qt events: Qt does not support exceptions that pass through its event
// loop, so they end here as a message.
void Guarded(QWidget* parent, const std::function<void()>& f) {
  try {
    f();
  } catch (...) {
    ShowMessage(parent, QString::fromStdString(CurrentExceptionMessage()));
  }
}

void SetLinkOpener(LinkOpener opener) {
  Opener() = std::move(opener);
}

void OpenLink(const QString& target) {
  if (Opener()) {
    Opener()(target);
    return;
  }
  // Accepts what a person would type, so a local path or an address without its scheme becomes a
  // full URL.
  const QUrl url = QUrl::fromUserInput(target);
  QDesktopServices::openUrl(url);
}

QIcon MakeIcon(IconKind kind) {
  QPixmap pm(64, 64);
  // A new pixmap has undefined contents, so it is cleared before the first stroke.
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  switch (kind) {
    case IconKind::Config:
      DrawGear(p);
      break;
    case IconKind::Settings:
      DrawSliders(p);
      break;
    case IconKind::Test:
      DrawFlask(p);
      break;
    case IconKind::UserId:
      DrawPerson(p);
      break;
    case IconKind::Aplicacio:
      DrawWindow(p);
      break;
    case IconKind::Help:
      DrawHelp(p);
      break;
    case IconKind::Eye:
      DrawEye(p, false);
      break;
    case IconKind::EyeOff:
      DrawEye(p, true);
      break;
    case IconKind::Version:
      DrawVersion(p);
      break;
  }
  // Ends the painting before the pixmap is handed to the icon, as the painter must not be active
  // on it any more.
  p.end();
  return QIcon(pm);
}

void StyleHeaderLabel(QLabel* label) {
  label->setAlignment(Qt::AlignCenter);
  QFont f = label->font();
  f.setBold(true);
  f.setPixelSize(18);
  label->setFont(f);
  label->setStyleSheet(QString("color: %1;").arg(kHeaderRed));
}

}  // namespace kavro::settings

#include <QApplication>
#include <QStyle>
#include <QStyleFactory>

namespace kavro::settings {

void ApplyLook() {
  // create() returns null when the style is not available, and the current style then stays.
  // setStyle takes ownership of the object.
  if (QStyle* fusion = QStyleFactory::create("Fusion")) QApplication::setStyle(fusion);
  QFont f("DejaVu Sans");
  f.setPixelSize(12);
  QApplication::setFont(f);
  // Read after the style is set, so the colours not changed below are those of the style in use.
  QPalette pal = QApplication::style()->standardPalette();
  pal.setColor(QPalette::Window, QColor("#f4f6f8"));
  pal.setColor(QPalette::Highlight, QColor("#2f6fb3"));
  QApplication::setPalette(pal);
}

}  // namespace kavro::settings
