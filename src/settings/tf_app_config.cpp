/*
 * Builds the settings panel, a scrolling list of setting items above a service status bar, and
 * writes each edit to the configuration store as it is made. Inicialitzar restores the window and
 * may offer an upgrade; it empties the item list, so the builders (API_* and Timer*_Afegir) run
 * after it, VisualitzarSettings then shows the items, and Tancar saves the bounds and drops them.
 * A builder opens the store, lets the field helpers create controls bound to a setting name, and
 * adds the finished item to the list. Service actions run on a worker thread whose end leads back
 * to Btn_ServiceClick, which refreshes the status bar.
 */
#include "settings/tf_app_config.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QEvent>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProcess>
#include <QScreen>
#include <QScrollArea>
#include <QStandardPaths>
#include <QTabWidget>
#include <QThread>
#include <QTimeEdit>
#include <QVBoxLayout>
#include <QWindow>
#include <atomic>

#include "foundation/app_identity.h"
#include "foundation/tapi_registry.h"
#include "foundation/tcrypt.h"
#include "generics/service_manager.h"
#include "platform/error.h"
#include "platform/text_file.h"
#include "settings/settings_ui.h"
#include "settings/tf_new_version.h"

namespace kavro::settings {

namespace {

// Controls whose right edge reaches this far into an item (or a tab page) stretch with it.
constexpr int kStretchFrom = 440;
// Pixels left free between a stretched control and the right edge of its container.
constexpr int kRightMargin = 16;
// Dynamic property that marks a control as stretching; Place sets it for wide controls and
// ApplyAnchors looks for it.
constexpr const char* kAnchorProperty = "kavro_anchor_right";
// Dynamic property holding the setting name. The multi-account code reads it back from the tab
// control to form the names of an account's values.
constexpr const char* kTagProperty = "tag";

// Raised by the TFAppConfig destructor and polled by RunToolAndWait on the worker thread, hence
// atomic. It lets a running tool wait end early when the panel goes away.
std::atomic<bool> g_shutting_down{false};

// One replaceable chooser for the whole program, empty at first; while it is empty ChooserField
// opens the Qt dialogs.
TFAppConfig::ChooserDialog& ChooserHook() {
  static TFAppConfig::ChooserDialog hook;
  return hook;
}

// Positions a control and decides once whether it stretches. At x 16 a width of 448 ends at 464,
// past 440, so it stretches; a width of 289 ends at 305 and stays as it is.
void Place(QWidget* w, int x, int y, int width, int height) {
  w->setGeometry(x, y, width, height);
  if (x + width >= kStretchFrom) w->setProperty(kAnchorProperty, true);
}

// Gives every anchored child of `container` the container's width less its left position and the margin.
void ApplyAnchors(QWidget* container) {
  for (QObject* o : container->children()) {
    auto* w = qobject_cast<QWidget*>(o);
    if (!w || !w->property(kAnchorProperty).toBool()) continue;
    // In a container 600 wide, a control at x 16 becomes 600 - 16 - 16 = 568 wide. The floor of 40
    // keeps a control usable, and its width positive, in a very narrow container.
    const int width = std::max(40, container->width() - w->x() - kRightMargin);
    w->resize(width, w->height());
  }
}

// A tab page whose controls sit at fixed positions, the right-reaching ones stretching.
class TFixedPage : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  // The page gets its real width from the tab control only after its fields were placed, so the
  // stretching is redone on each resize.
  void resizeEvent(QResizeEvent* e) override {
    QWidget::resizeEvent(e);
    ApplyAnchors(this);
  }
};

// Goes through Place, so a caption as wide as its stretching field stretches with it.
QLabel* Caption(QWidget* parent, const QString& text, int x, int y, int w, int h = 17) {
  auto* l = new QLabel(text, parent);
  Place(l, x, y, w, h);
  return l;
}

std::string Folder() {
  return AppIdentity().ConfigFolder;
}

// One open, one write, one close, as every change handler does.
void WriteString(const QString& nom, const QString& value) {
  TAPIRegistry::Create(Folder(), true)->WriteString(S(nom), S(value));
}
void WriteInteger(const QString& nom, int value) {
  TAPIRegistry::Create(Folder(), true)->WriteInteger(S(nom), value);
}
void WriteBool(const QString& nom, bool value) {
  TAPIRegistry::Create(Folder(), true)->WriteBool(S(nom), value);
}

QString Num(int i) {
  return QString::number(i);
}

// Runs the service-control tool with QProcess on the calling thread.
class TQtServiceApplication final : public TServiceApplication {
 public:
  void RunToolAndWait(const std::string& program, const std::vector<std::string>& args) override {
    // The tool beside this program wins over one of the same name in PATH. A tool that is missing
    // or does not start within 10 seconds is reported by throwing, and the call runs on whichever
    // thread asks for it.
    QString path = QDir(QCoreApplication::applicationDirPath()).filePath(Q(program));
    if (!QFileInfo(path).isExecutable()) path = QStandardPaths::findExecutable(Q(program));
    if (path.isEmpty()) throw Error("cannot run " + program + ": not found beside this program nor in PATH");
    QStringList qargs;
    for (const auto& a : args) qargs << Q(a);
    QProcess process;
    // The tool's output goes straight to this program's own streams, so nothing has to be read
    // here while waiting.
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.start(path, qargs);
    if (!process.waitForStarted(10000))
      throw Error("cannot run " + S(path) + ": " + S(process.errorString()));
    // Waits in slices of 100 ms so that g_shutting_down is noticed; one long wait would hold up
    // the panel's destructor until the tool ended. The state check ends the loop when the process
    // is already over. Leaving early destroys the QProcess, which kills a tool still running.
    while (!process.waitForFinished(100)) {
      if (g_shutting_down || process.state() == QProcess::NotRunning) break;
    }
  }
};

// Used when no other service application was set. Being static, it outlives the worker threads
// that hold a reference to it.
TQtServiceApplication& DefaultServiceApplication() {
  static TQtServiceApplication app;
  return app;
}

// Marks a tab control as being rearranged for the length of a scope. Removing, inserting and
// selecting tabs emit currentChanged again, and MultiTabChange ignores those calls while "busy" is
// set. The destructor clears the mark on an exception too, otherwise the "+" and "-" tabs would
// stop responding.
struct TabGuard {
  explicit TabGuard(QTabWidget* tc) : tc_(tc) { tc_->setProperty("busy", true); }
  ~TabGuard() { tc_->setProperty("busy", false); }
  QTabWidget* tc_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------

void TEditNumeric::keyPressEvent(QKeyEvent* event) {
  // Keys that type nothing printable, such as Backspace, the arrows and Ctrl shortcuts, go on to
  // the base class. A printable key passes only if it is a single ASCII digit; others are dropped
  // by not calling the base class. Text set with setText, such as a stored value, does not come
  // through here.
  const QString t = event->text();
  const bool types_something = !t.isEmpty() && t.at(0).isPrint();
  if (types_something && !(t.size() == 1 && t.at(0) >= '0' && t.at(0) <= '9')) return;
  QLineEdit::keyPressEvent(event);
}

TSettingsItem::TSettingsItem(const QString& caption, int height, QWidget* parent) : QFrame(parent) {
  setFixedHeight(height);
  header_ = new QLabel(caption.toUpper(), this);
  header_->setObjectName("L_header");
  header_->setGeometry(16, 0, 400, 22);
  // Marked by hand because 16 + 400 = 416 falls short of the limit Place uses, and the header
  // should still follow the item's width.
  header_->setProperty(kAnchorProperty, true);
  QFont f = header_->font();
  f.setBold(true);
  header_->setFont(f);
  header_->setStyleSheet(QString("color: %1;").arg(kCaptionGreen));
  separator_ = new QFrame(this);
  separator_->setStyleSheet("background-color: rgba(0, 0, 139, 102);");
  separator_->setGeometry(0, height - 1, 400, 1);
  // Hidden explicitly, so adding the item to the visible list does not show it;
  // VisualitzarSettings does that.
  hide();
}

void TSettingsItem::resizeEvent(QResizeEvent* event) {
  QFrame::resizeEvent(event);
  // Keeps the one-pixel line on the item's last row at full width, then lets the marked controls
  // follow.
  separator_->setGeometry(0, height() - 1, width(), 1);
  ApplyAnchors(this);
}

TChooserButton::TChooserButton(QWidget* parent) : QPushButton(parent) {
  label_ = new QLabel(this);
  label_->setWordWrap(true);
  label_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  // Mouse events fall through the label to the button beneath; without this, clicks on the path
  // would not open the chooser. The same holds for the browse mark.
  label_->setAttribute(Qt::WA_TransparentForMouseEvents);
  browse_ = new QLabel(QString::fromUtf8("\u2026"), this);  // "…": click to choose another
  browse_->setAlignment(Qt::AlignCenter);
  browse_->setAttribute(Qt::WA_TransparentForMouseEvents);
  QFont f = browse_->font();
  f.setBold(true);
  browse_->setFont(f);
}

// Changes only what the button shows and remembers. Storing the path is left to the caller, and no
// signal is emitted. The tooltip gives the full path when the label is too small for it.
void TChooserButton::SetPath(const QString& path) {
  path_ = path;
  label_->setText(path);
  setToolTip(path);
}

void TChooserButton::resizeEvent(QResizeEvent* event) {
  QPushButton::resizeEvent(event);
  // The path stops 30 pixels before the right edge to make room for the browse mark. On a button
  // 200 wide the path covers 10 to 170 and the mark 172 to 196.
  label_->setGeometry(rect().adjusted(10, 2, -30, -2));
  browse_->setGeometry(width() - 28, 0, 24, height());
}

TActivityIndicator::TActivityIndicator(QWidget* parent) : QWidget(parent) {
  // Twelve steps of 80 ms make one turn in just under a second.
  timer_.setInterval(80);
  connect(&timer_, &QTimer::timeout, this, [this] {
    step_ = (step_ + 1) % 12;
    update();
  });
}

// Starts or stops the movement only; callers show, hide and enable the widget themselves.
void TActivityIndicator::SetAnimate(bool on) {
  if (on)
    timer_.start();
  else
    timer_.stop();
}

void TActivityIndicator::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const int side = std::min(width(), height()) - 4;
  // With the origin at the centre, each rotate(30) swings the next spoke around it, and twelve of
  // them complete the circle.
  p.translate(width() / 2.0, height() / 2.0);
  for (int i = 0; i < 12; ++i) {
    QColor c(kCaptionGreen);
    // Opacity runs from 0.15 to 1. With step_ 3, spoke 3 gives (12 + 3 - 3) % 12 = 0 and is
    // faintest, while spoke 2 gives 11 and is fully opaque, so the bright head moves on by one
    // spoke per step. Adding 12 keeps the remainder from going negative.
    c.setAlphaF(0.15F + (0.85F * static_cast<float>((12 + i - step_) % 12) / 11.0F));
    p.setPen(QPen(c, std::max(2, side / 10), Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(0, side * 0.22), QPointF(0, side * 0.45));
    p.rotate(30);
  }
}

// ---------------------------------------------------------------------------------------------
// The background service action.

class TThreadGestioServei : public QThread {
 public:
  // The widgets are held as QPointer because they may be deleted while the action runs. The
  // service application is held by reference and must outlive the thread.
  TThreadGestioServei(const QString& t_accio, TActivityIndicator* t_ain, QPushButton* t_btn,
                      TServiceApplication& application)
      : accio(t_accio), ain(t_ain), btn(t_btn), application_(application) {}

  // Runs on the worker thread, so it opens a service manager of its own and touches no widget
  // directly.
  void Execute() {
    const auto& id = AppIdentity();
    try {
      TServiceManager sm;
      sm.SetActive(true);
      // Only "start", "stop" and "create" do anything; another word falls through to the widget
      // reset below.
      if (accio == "start") {
        sm.GetServiceByName(id.ServiceName).ServiceStart(true);
      } else if (accio == "stop") {
        sm.GetServiceByName(id.ServiceName).ServiceStop(true);
      } else if (accio == "create") {
        // The service image is the program's base name in the current working directory, which
        // need not be the directory holding this program.
        const std::string image = (QDir::currentPath() + "/").toStdString() + id.ProgramBaseName;
        sm.CreateService(application_, id.ServiceName, id.ServiceDisplayName, image);
      }
      // Widgets may only be changed on the GUI thread, so the reset is queued to qApp. The lambda
      // carries its own QPointer copies and tests them when it runs, by which time the thread
      // object or the widgets may be gone. When an action throws, this step is skipped and the
      // refresh after the thread's end resets the widgets instead.
      QMetaObject::invokeMethod(
          qApp,
          [ain = ain, btn = btn] {
            if (ain) {
              ain->SetAnimate(false);
              ain->hide();
              ain->setEnabled(false);
            }
            if (btn) btn->setEnabled(true);
          },
          Qt::QueuedConnection);
    } catch (...) {
      // No message: the refresh that follows shows the service's actual state.
    }
  }

  QString accio;
  QPointer<TActivityIndicator> ain;
  QPointer<QPushButton> btn;

 protected:
  void run() override { Execute(); }

 private:
  TServiceApplication& application_;
};

// ---------------------------------------------------------------------------------------------

TFAppConfig::TFAppConfig(QWidget* parent) : QFrame(parent) {
  setObjectName("FAppConfig");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  lb_components_ = new QScrollArea(this);
  lb_components_->setObjectName("LB_components");
  lb_components_->setWidgetResizable(true);
  lb_components_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  lb_components_->setFrameShape(QFrame::NoFrame);
  lb_content_ = new QWidget;
  lb_content_->setObjectName("LB_components_content");
  lb_content_->setAutoFillBackground(true);
  QPalette pal = lb_content_->palette();
  pal.setColor(QPalette::Window, Qt::white);
  lb_content_->setPalette(pal);
  lb_layout_ = new QVBoxLayout(lb_content_);
  lb_layout_->setContentsMargins(0, 0, 0, 0);
  lb_layout_->setSpacing(0);
  // This trailing stretch pushes the items to the top. It must stay last, as AddItem inserts in
  // front of it.
  lb_layout_->addStretch(1);
  lb_components_->setWidget(lb_content_);
  layout->addWidget(lb_components_, 1);

  p_service_ = new QFrame(this);
  p_service_->setObjectName("P_service");
  p_service_->setFrameShape(QFrame::StyledPanel);
  p_service_->setFixedHeight(44);
  auto* row = new QHBoxLayout(p_service_);
  row->setContentsMargins(8, 4, 8, 4);
  row->setSpacing(6);
  img_version_ = new QLabel(p_service_);
  img_version_->setObjectName("Img_version");
  img_version_->setPixmap(MakeIcon(IconKind::Version).pixmap(30, 30));
  img_version_->setToolTip("<dbl-click> to upgrade App");
  img_version_->setFixedSize(32, 32);
  // A label has no double-click signal, so eventFilter picks the event up.
  img_version_->installEventFilter(this);
  row->addWidget(img_version_);

  const QString readonly_style = "QLineEdit:disabled { color: #1d2b38; background: #f3f5f7; }";
  QFont service_font = font();
  service_font.setPixelSize(13);
  e_service_ = new QLineEdit("---", p_service_);
  e_service_->setObjectName("E_Service");
  e_service_->setReadOnly(true);
  e_service_->setEnabled(false);
  e_service_->setFont(service_font);
  e_service_->setStyleSheet(readonly_style);
  e_service_->setFixedHeight(28);
  row->addWidget(e_service_, 1);
  e_service_status_ = new QLineEdit("---", p_service_);
  e_service_status_->setObjectName("E_Service_Status");
  e_service_status_->setReadOnly(true);
  e_service_status_->setEnabled(false);
  e_service_status_->setAlignment(Qt::AlignCenter);
  QFont status_font = service_font;
  status_font.setBold(true);
  e_service_status_->setFont(status_font);
  e_service_status_->setStyleSheet(readonly_style);
  e_service_status_->setFixedSize(118, 28);
  row->addWidget(e_service_status_);
  btn_service_ = new QPushButton("---", p_service_);
  btn_service_->setObjectName("Btn_Service");
  btn_service_->setFixedSize(84, 30);
  // Lets eventFilter move the activity indicator along when the layout moves or resizes the
  // button.
  btn_service_->installEventFilter(this);
  connect(btn_service_, &QPushButton::clicked, this, [this] { Btn_ServiceClick(btn_service_); });
  row->addWidget(btn_service_);
  // Kept out of the row layout because it is laid over the button. Both have p_service_ as parent,
  // so the button's geometry can be used for it unchanged.
  aindicator_ = new TActivityIndicator(p_service_);
  aindicator_->setObjectName("AIndicator_ActualitzarServei");
  aindicator_->hide();
  aindicator_->setEnabled(false);
  layout->addWidget(p_service_);
  // VisualitzarSettings shows the bar when the program controls a service.
  p_service_->hide();
}

TFAppConfig::~TFAppConfig() {
  // The flag must be up before the waits: a worker may be inside RunToolAndWait, which then stops
  // within about 100 ms. Entries whose thread object was already deleted are null and skipped.
  // Lowering the flag afterwards lets a later panel run actions again.
  g_shutting_down = true;
  for (auto& t : actions_)
    if (t) t->wait();
  g_shutting_down = false;
}

void TFAppConfig::SetChooserDialog(ChooserDialog dialog) {
  // An empty function brings the Qt dialogs back.
  ChooserHook() = std::move(dialog);
}

bool TFAppConfig::eventFilter(QObject* watched, QEvent* event) {
  if (watched == img_version_ && event->type() == QEvent::MouseButtonDblClick) {
    bool end = false;
    // Passing the label as sender marks the request as the user's own, so the offer appears even
    // when the version is not newer. Errors are shown and leave end false, which keeps the program
    // running.
    Guarded(this, [&] { end = TryUpgradeVersion(img_version_); });
    if (end) QCoreApplication::quit();
    return true;
  }
  if (watched == geometry_window_ && pending_outer_.isValid() && geometry_window_->isVisible() &&
      (event->type() == QEvent::Move || event->type() == QEvent::Resize || event->type() == QEvent::Show)) {
    // Second half of RestoreGeometry, for desktops that report the frame only once the window is
    // shown. It waits for the first event at which the outer and client sizes differ.
    const QRect outer = geometry_window_->frameGeometry(), client = geometry_window_->geometry();
    const int dw = outer.width() - client.width(), dh = outer.height() - client.height();
    if (dw > 0 || dh > 0) {
      // A stored outer size of 800 by 600 with a frame 2 wide and 30 high gives a client size of
      // 798 by 570.
      const QSize wanted(pending_outer_.width() > 0 ? pending_outer_.width() - dw : client.width(),
                         pending_outer_.height() > 0 ? pending_outer_.height() - dh : client.height());
      // Cleared before the resize, because resizing sends another Resize event through this filter
      // and the correction must happen once.
      pending_outer_ = QSize();
      geometry_window_->resize(wanted);
    }
  }
  if (watched == btn_service_ && (event->type() == QEvent::Move || event->type() == QEvent::Resize))
    aindicator_->setGeometry(btn_service_->geometry());
  // Events other than the handled double click are only observed and still reach their widget.
  return QFrame::eventFilter(watched, event);
}

// ---------------------------------------------------------------------------------------------
// Life cycle.

bool TFAppConfig::Inicialitzar(QWidget* cform, bool /*activar_control_acces*/,
                               QPushButton* _btn_acces_aplicacio, int def_width, int def_height) {
  // Returns false when the program should not go on: the upgrade asked for an end, or opening the
  // store or restoring the window threw. The caller must check the result before building items.
  const auto& id = AppIdentity();
  cform->setWindowTitle(Q(id.AppDescription + " (" + id.AppVersion + ")"));
  btn_acces_ = _btn_acces_aplicacio;
  if (btn_acces_) btn_acces_->setText(Q(id.AccessCaption));
  // The list starts empty here, so an item built before this call would no longer be known to
  // SetServicePanel or Tancar.
  lbi_settings_.clear();
  try {
    auto reg = TAPIRegistry::Create(id.ConfigFolder, true);
    RestoreGeometry(*reg, cform, def_width, def_height);
    if (id.OfferUpgrade) {
      bool end = false;
      try {
        // Skipped when no version source is configured, since TryUpgradeVersion would throw. The
        // null sender means that only a newer version is offered. A failure shows its message and
        // the start continues.
        if (version_source_.configured && version_source_.configured()) end = TryUpgradeVersion(nullptr);
      } catch (...) {
        ShowMessage(cform, Q(CurrentExceptionMessage()));
      }
      if (end) return false;
    }
    // A null sender only reads the service state and fills the status bar; it starts no action.
    if (id.ServiceControl) Btn_ServiceClick(nullptr);
    return true;
  } catch (...) {
    ShowMessage(cform, Q("\"" + id.AppDescription + "\" must be executed as Administrator !"));
    return false;
  }
}

void TFAppConfig::RestoreGeometry(TAPIRegistry& reg, QWidget* cform, int def_width, int def_height) {
  // A value that is missing or unreadable becomes nullopt, so each one falls back to its default
  // separately instead of ending the whole restore.
  auto read = [&](const char* name) -> std::optional<int> {
    try {
      return reg.ReadInteger(name);
    } catch (...) {
      return std::nullopt;
    }
  };
  const auto left = read("Left"), top = read("Top"), width = read("Width"), height = read("Height"),
             state = read("WindowState");
  // Stored sizes are the outer size; the defaults are the client size. The frame's size is known
  // once the native window exists (on some desktops only after it is shown: then it counts as 0).
  cform->winId();
  const QMargins margins = cform->windowHandle() ? cform->windowHandle()->frameMargins() : QMargins();
  const int frame_w = margins.left() + margins.right(), frame_h = margins.top() + margins.bottom();
  // A stored outer width of 800 with 16 pixels of frame gives a client width of 784, never less
  // than 100. The default is already a client size and is used as it is.
  const int client_w = width ? std::max(100, *width - frame_w) : def_width;
  const int client_h = height ? std::max(100, *height - frame_h) : def_height;
  int x = left.value_or(0), y = top.value_or(0);

  const QRect desk = QGuiApplication::primaryScreen()->virtualGeometry();
  // A window that would reach past the desktop goes back to 0 on that axis and keeps its size. On
  // a desktop 1920 wide, x 1500 with an outer width of 800 ends at 2300, so x becomes 0. The
  // desktop here spans all screens, not just the primary one.
  if (x + client_w + frame_w > desk.width() || desk.left() > x) x = 0;
  if (y + client_h + frame_h > desk.height() || desk.top() > y) y = 0;
  cform->move(x, y);
  cform->resize(client_w, client_h);
  // Where the frame is only known once the window is shown, the stored outer size is corrected then.
  if ((width || height) && frame_w == 0 && frame_h == 0) {
    // Remembered for eventFilter, which takes the frame off as soon as it can measure it.
    pending_outer_ = QSize(width ? *width : -1, height ? *height : -1);
    geometry_window_ = cform;
    cform->installEventFilter(this);
  }
  // The codes are those GravarMidaFinestra writes: 2 maximised, 1 minimised, anything else or
  // nothing stored normal. The state is set after the move and resize so that those become the
  // bounds the window returns to.
  const int ws = state.value_or(0);
  cform->setWindowState(ws == 2 ? Qt::WindowMaximized : ws == 1 ? Qt::WindowMinimized : Qt::WindowNoState);
}

void TFAppConfig::GravarMidaFinestra(QWidget* cform) {
  auto reg = TAPIRegistry::Create(Folder(), true);
  const Qt::WindowStates st = cform->windowState();
  // Minimised is tested first because a window can carry both flags at once.
  const int ws = st.testFlag(Qt::WindowMinimized) ? 1 : st.testFlag(Qt::WindowMaximized) ? 2 : 0;
  // The frame is included because RestoreGeometry subtracts it again on the next start.
  QRect outer = cform->frameGeometry();
  if (ws != 0) {
    // Keep the normal bounds, so that the next start does not open a maximised-size normal window.
    const QRect client = cform->geometry(), normal = cform->normalGeometry();
    // The normal bounds come without a frame, so the frame measured now is added. If the outer
    // width exceeds the client width by 16, a normal width of 784 is stored as 800; if the client
    // starts 8 pixels right of the frame, a normal x of 100 is stored as 92.
    outer = QRect(normal.x() - (client.x() - outer.x()), normal.y() - (client.y() - outer.y()),
                  normal.width() + outer.width() - client.width(),
                  normal.height() + outer.height() - client.height());
  }
  reg->WriteInteger("WindowState", ws);
  reg->WriteInteger("Left", outer.x());
  reg->WriteInteger("Top", outer.y());
  reg->WriteInteger("Width", outer.width());
  reg->WriteInteger("Height", outer.height());
}

void TFAppConfig::VisualitzarSettings(bool activar_control_acces, bool show_components) {
  if (activar_control_acces) return;  // the access-control section is not part of this system
  const auto& id = AppIdentity();
  // Shows the bar that holds the access button, not just the button.
  if (btn_acces_ && btn_acces_->parentWidget()) btn_acces_->parentWidget()->setVisible(true);
  p_service_->setVisible(id.ServiceControl);
  // Walks the layout rather than lbi_settings_, so only items that went through AddItem are
  // reached. The trailing stretch has no widget and is skipped. With service control the items are
  // shown whatever show_components says.
  for (int i = 0; i < lb_layout_->count(); ++i)
    if (auto* w = lb_layout_->itemAt(i)->widget()) w->setVisible(id.ServiceControl || show_components);
}

void TFAppConfig::Tancar(QWidget* cform, bool _gravar_mida_finestra) {
  // Saved first, while the window still has its bounds.
  if (_gravar_mida_finestra) GravarMidaFinestra(cform);
  // deleteLater waits for the event loop, so an item may still be handling an event during this
  // call. The list is emptied at once so that a later service refresh does not touch items due for
  // deletion.
  for (auto* item : lbi_settings_) item->deleteLater();
  lbi_settings_.clear();
}

// ---------------------------------------------------------------------------------------------
// Items.

TSettingsItem* TFAppConfig::NewItem(const QString& caption, int height) {
  // Registers the item so that SetServicePanel can enable or disable it and Tancar can delete it.
  // It is not in the layout yet; the builder fills it first and then calls AddItem.
  auto* item = new TSettingsItem(caption, height, lb_content_);
  lbi_settings_.push_back(item);
  return item;
}

void TFAppConfig::AddItem(TSettingsItem* item) {
  // The last layout entry is the stretch, so count() - 1 places the item after the earlier ones
  // and before it.
  lb_layout_->insertWidget(lb_layout_->count() - 1, item);
}

QTabWidget* TFAppConfig::NewTabControl(TSettingsItem* item, const QString& nom, int bottom_reserve) {
  auto* tc = new QTabWidget(item);
  tc->setObjectName(nom);
  tc->setProperty(kTagProperty, nom);
  tc->setUsesScrollButtons(true);
  // The tab control fills the item below the header: in an item 146 high it gets 146 - 23 - 5 =
  // 118. A reserve of 40 in an item 238 high leaves 170 and frees a strip at the bottom.
  Place(tc, 16, 23, 448, item->height() - 23 - 5 - bottom_reserve);
  return tc;
}

// ---------------------------------------------------------------------------------------------
// Field kinds.

QLineEdit* TFAppConfig::TextField(TAPIRegistry& reg, QWidget* parent, const QString& nom,
                                  const QString& caption, const QString& def, int x, int y, int w,
                                  bool password, int font_size, bool numeric, int max_length) {
  int label_h = 17, edit_h = 22;
  QFont f = parent->font();
  if (font_size != 0) {
    // The heights grow by one and a half pixels for each point above 12: size 16 adds 6, making
    // the label 23 and the edit 28 high. A size below 12 shrinks them, and 0 keeps the standard
    // heights and font.
    const int extra = static_cast<int>((font_size - 12) * 1.5);
    label_h += extra;
    edit_h += extra;
    f.setPointSize(font_size);
  }
  if (!caption.isEmpty()) {
    QLabel* l = Caption(parent, caption, x, y, w, label_h);
    if (font_size != 0) l->setFont(f);
    // The edit goes just under the caption, 18 pixels lower at the standard size. Without a
    // caption it sits at y itself.
    y += label_h + 1;
  }
  QLineEdit* edit = numeric ? new TEditNumeric(parent) : new QLineEdit(parent);
  edit->setObjectName(nom);
  edit->setProperty(kTagProperty, nom);
  if (font_size != 0) edit->setFont(f);
  // The length limit applies to numeric fields only; zero or less leaves Qt's own limit.
  if (numeric && max_length > 0) edit->setMaxLength(max_length);
  Place(edit, x, y, w, edit_h);

  const std::string stored = reg.ReadString(S(nom));
  if (password) {
    edit->setEchoMode(QLineEdit::Password);
    // Passwords are stored scrambled: they are unscrambled here and scrambled again in the change
    // handler, so both places must change together.
    edit->setText(Q(TCrypt::Unscramble(stored)));
    QAction* show = edit->addAction(MakeIcon(IconKind::Eye), QLineEdit::TrailingPosition);
    show->setObjectName("Btn_password_show");
    show->setToolTip("Show / hide");
    connect(show, &QAction::triggered, this, [this, edit, show] { Btn_password_showClick(edit, show); });
  } else {
    edit->setText(Q(stored));
  }
  // Shows the beginning of a value too long for the field, where the cursor would otherwise stay
  // at the end.
  edit->setCursorPosition(0);
  // Connected after the stored value is loaded, so loading writes nothing, and before the default
  // is applied, so the default is saved. From then on each keystroke stores the whole text.
  connect(edit, &QLineEdit::textChanged, this, [this, nom, password](const QString& text) {
    Guarded(this, [&] { WriteString(nom, password ? Q(TCrypt::Scramble(S(text))) : text); });
  });
  // A non-empty default set here passes through the handler above and lands in the store. An empty
  // one changes nothing and emits no signal.
  if (edit->text().isEmpty()) edit->setText(def);
  return edit;
}

void TFAppConfig::Btn_password_showClick(QLineEdit* edit, QAction* action) {
  // Decided from the field's present echo mode, so no separate state has to be kept in step with
  // the icon.
  const bool masked = edit->echoMode() == QLineEdit::Password;
  edit->setEchoMode(masked ? QLineEdit::Normal : QLineEdit::Password);
  action->setIcon(MakeIcon(masked ? IconKind::EyeOff : IconKind::Eye));
}

QPlainTextEdit* TFAppConfig::MemoField(TAPIRegistry& reg, QWidget* parent, const QString& nom,
                                       const QString& caption, const QString& def, int x, int y, int w,
                                       int h) {
  if (!caption.isEmpty()) {
    Caption(parent, caption, x, y, w);
    y += 18;
  }
  auto* memo = new QPlainTextEdit(parent);
  memo->setObjectName(nom);
  memo->setProperty(kTagProperty, nom);
  memo->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  Place(memo, x, y, w, h);
  // Loaded before the handler is connected and defaulted after it, as in TextField: reading writes
  // nothing, while a default is stored at once.
  memo->setPlainText(Q(reg.ReadString(S(nom))));
  connect(memo, &QPlainTextEdit::textChanged, this,
          [this, memo, nom] { Guarded(this, [&] { WriteString(nom, memo->toPlainText()); }); });
  if (memo->toPlainText().isEmpty() && !def.isEmpty()) memo->setPlainText(def);
  return memo;
}

QCheckBox* TFAppConfig::CheckField(TAPIRegistry& reg, QWidget* parent, const QString& nom,
                                   const QString& caption, bool def, int x, int y, int w) {
  auto* cb = new QCheckBox(caption, parent);
  cb->setObjectName(nom);
  cb->setProperty(kTagProperty, nom);
  Place(cb, x, y, w, 22);
  bool missing = false;
  try {
    // A missing or unreadable value throws, which tells it apart from a stored false.
    cb->setChecked(reg.ReadBool(S(nom)));
  } catch (...) {
    missing = true;
    cb->setChecked(def);
  }
  // Written directly because the handler is not connected yet. Connecting earlier would not help
  // with a default of false, as the box would not change and toggled would not fire.
  if (missing) reg.WriteBool(S(nom), def);
  connect(cb, &QCheckBox::toggled, this,
          [this, nom](bool on) { Guarded(this, [&] { WriteBool(nom, on); }); });
  return cb;
}

QTimeEdit* TFAppConfig::TimeField(TAPIRegistry& reg, QWidget* parent, const QString& nom,
                                  const QString& caption, QTime def, QTime minimum, int x, int y, int label_w,
                                  int edit_w) {
  // The caption on the left of its time edit, both 22 high.
  QLabel* label = Caption(parent, caption, x, y, label_w, 22);
  label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  auto* te = new QTimeEdit(parent);
  te->setObjectName(nom);
  te->setProperty(kTagProperty, nom);
  te->setDisplayFormat("HH:mm");
  te->setAlignment(Qt::AlignCenter);
  Place(te, x + label_w + 4, y, edit_w, 22);
  std::optional<int> stored;
  try {
    // Times are stored as minutes after midnight, from 0 to 1439: 90 reads as 01:30 and 1439 as
    // 23:59. A missing or out-of-range number counts as not stored and gives way to the default.
    const int m = reg.ReadInteger(S(nom));
    if (m >= 0 && m <= 1439) stored = m;
  } catch (...) {
  }
  te->setTime(stored ? QTime(*stored / 60, *stored % 60) : def);
  connect(te, &QTimeEdit::timeChanged, this, [this, te, nom, minimum](QTime t) {
    // With a minimum of 00:01, choosing 00:00 puts the field back to 00:01, and that second signal
    // stores 1. The too small value itself is never written here.
    if (t < minimum) {
      te->setTime(minimum);  // comes back here and stores the minimum
      return;
    }
    Guarded(this, [&] { WriteInteger(nom, t.hour() * 60 + t.minute()); });
  });
  // The default was set before the handler was connected, so it has to be stored here.
  if (!stored) reg.WriteInteger(S(nom), def.hour() * 60 + def.minute());
  return te;
}

TChooserButton* TFAppConfig::ChooserField(TAPIRegistry& reg, QWidget* parent, const QString& nom,
                                          const QString& def, int x, int y, int w,
                                          TOpenDialog_File_or_Directory kind) {
  auto* btn = new TChooserButton(parent);
  btn->setObjectName(nom);
  btn->setProperty(kTagProperty, nom);
  Place(btn, x, y, w, 28);
  const QString stored = Q(reg.ReadString(S(nom)));
  // An empty value counts as never chosen. The default is shown and written straight away, because
  // SetPath triggers no change handler that would do it.
  if (stored.isEmpty()) {
    btn->SetPath(def);
    const QString folder = Q(NativePath(S(def)));
    if (!folder.isEmpty() && !QDir(folder).exists()) QDir().mkdir(folder);
    reg.WriteString(S(nom), S(def));
  } else {
    btn->SetPath(stored);
  }
  connect(btn, &QPushButton::clicked, this, [this, btn, nom, kind] {
    Guarded(this, [&] {
      ChooserRequest request{kind, {}, {}};
      // Read from the button at the moment of the click, so the chooser starts from the last
      // choice.
      const QString text = Q(NativePath(S(btn->Path())));  // a path stored the Windows way, too
      if (kind == TOpenDialog_File_or_Directory::OD_File) {
        const qsizetype cut = text.lastIndexOf('/');
        // "/data/a.txt" gives the folder "/data" and the name "a.txt". For "/a.txt" the slash is
        // at 0 and is kept, giving the root folder. Without a slash the folder is empty and the
        // whole text is the name.
        request.start_folder = cut < 0 ? QString() : text.left(cut == 0 ? 1 : cut);
        request.proposed_name = text.mid(cut + 1);
      } else {
        request.start_folder = text;
      }
      std::optional<QString> chosen;
      // An installed chooser replaces both Qt dialogs and gets the same request; a result of
      // nullopt means cancelled.
      if (ChooserHook()) {
        chosen = ChooserHook()(this, request);
      } else if (kind == TOpenDialog_File_or_Directory::OD_File) {
        const QString f = QFileDialog::getOpenFileName(
            this, QString(), QDir(request.start_folder).filePath(request.proposed_name), "All Files (*)");
        // The Qt dialogs return an empty string on cancel, which leaves chosen unset so that the
        // old path stays.
        if (!f.isEmpty()) chosen = f;
      } else {
        const QString d = QFileDialog::getExistingDirectory(this, "Select Directory", request.start_folder);
        if (!d.isEmpty()) chosen = d;
      }
      if (!chosen) return;
      btn->SetPath(*chosen);
      // SetPath announces nothing, so the new path is stored explicitly.
      WriteString(nom, *chosen);
    });
  });
  return btn;
}

QComboBox* TFAppConfig::ChoiceField(TAPIRegistry& reg, QWidget* parent, const QString& nom,
                                    const QString& caption, const QStringList& choices, int x, int y, int w,
                                    const QString& def) {
  if (!caption.isEmpty()) {
    Caption(parent, caption, x, y, w);
    y += 18;
  }
  auto* cb = new QComboBox(parent);
  cb->setObjectName(nom);
  cb->setProperty(kTagProperty, nom);
  Place(cb, x, y, w, 22);
  cb->addItems(choices);
  // A value not among the choices, compared with case, gives index -1 and leaves the box blank.
  cb->setCurrentIndex(cb->findText(Q(reg.ReadString(S(nom))), Qt::MatchFixedString | Qt::MatchCaseSensitive));
  connect(cb, &QComboBox::currentIndexChanged, this, [this, cb, nom](int index) {
    // Index -1 means no selection and is not stored, so a blank box does not overwrite the value.
    if (index >= 0) Guarded(this, [&] { WriteString(nom, cb->currentText()); });
  });
  // Runs with the handler connected, so the default is stored as well as shown. It also replaces a
  // stored value that is no longer among the choices.
  if (cb->currentIndex() < 0 && !def.isEmpty())
    cb->setCurrentIndex(cb->findText(def, Qt::MatchFixedString | Qt::MatchCaseSensitive));
  return cb;
}

// ---------------------------------------------------------------------------------------------
// Builders.

void TFAppConfig::API_Field(const QString& nom, const QString& descripcio, const QString& def,
                            bool password) {
  // The store opened here serves only the reading and defaults during the build; later edits
  // reopen it through WriteString. The other builders follow the same pattern.
  auto reg = TAPIRegistry::Create(Folder(), true);
  TSettingsItem* item = NewItem(descripcio, 52);
  // The caption is empty because the item's header already names the field, which can then sit
  // directly under it: 24 + 22 = 46 of the item's 52 pixels.
  TextField(*reg, item, nom, "", def, 16, 24, 289, password);
  AddItem(item);
}

void TFAppConfig::API_FieldNumeric(const QString& nom, const QString& descripcio, const QString& def,
                                   int max_length) {
  auto reg = TAPIRegistry::Create(Folder(), true);
  TSettingsItem* item = NewItem(descripcio, 52);
  // The 0 keeps the standard font, and true selects the digits-only field, limited to max_length
  // characters.
  TextField(*reg, item, nom, "", def, 16, 24, 289, false, 0, true, max_length);
  AddItem(item);
}

void TFAppConfig::API_FieldBool(const QString& nom, const QString& descripcio, const QString& text_checkbox,
                                bool def) {
  auto reg = TAPIRegistry::Create(Folder(), true);
  TSettingsItem* item = NewItem(descripcio, 52);
  CheckField(*reg, item, nom, text_checkbox, def, 16, 24, 289);
  AddItem(item);
}

void TFAppConfig::API_OpenDialogField(const QString& nom, const QString& descripcio, const QString& def,
                                      TOpenDialog_File_or_Directory open_dialog) {
  auto reg = TAPIRegistry::Create(Folder(), true);
  TSettingsItem* item = NewItem(descripcio, 56);
  // Ends at 16 + 444 = 460, so unlike the short text fields this button stretches with the item.
  ChooserField(*reg, item, nom, def, 16, 24, 444, open_dialog);
  AddItem(item);
}

void TFAppConfig::API_FieldCombobox(const QString& nom, const QString& descripcio, const QString& def,
                                    const QString& tipus_seleccionable) {
  auto reg = TAPIRegistry::Create(Folder(), true);
  TSettingsItem* item = NewItem(descripcio, 50);
  // The choices come as one string split at semicolons: "A;B" offers A and B.
  ChoiceField(*reg, item, nom, "", tipus_seleccionable.split(';'), 16, 24, 150, def);
  AddItem(item);
}

// Returns an item without putting it into the list. VisualitzarSettings goes through the layout,
// so it does not reach this item until AddItem has run.
TSettingsItem* TFAppConfig::API_Panel(const QString& descripcio, int h) {
  return NewItem(descripcio, h);
}

void TFAppConfig::API_BasicAuthenticator(const QString& nom, const QString& descripcio, const QString& tipus,
                                         int doc_height, const QString& doc_text, const QString& _url_key,
                                         const QString& _url_desc, const QString& _username_key,
                                         const QString& _username_desc, const QString& _password_key,
                                         const QString& _password_desc) {
  auto reg = TAPIRegistry::Create(Folder(), true);
  // The type row takes 43 pixels, the difference between the two heights and also the amount dy
  // moves the fields below it.
  const int base = tipus.isEmpty() ? 116 : 159;
  TSettingsItem* item = NewItem(descripcio, base + (doc_height > 0 ? doc_height : 0));
  int dy = 0;
  if (!tipus.isEmpty()) {
    ChoiceField(*reg, item, nom + "-api-type", "Type", tipus.split(';'), 16, 22, 150, "");
    dy = 43;
  }
  // The given keys are appended to nom, so the caller decides the full setting names, separators
  // included.
  TextField(*reg, item, nom + _url_key, _url_desc, "https://", 16, 22 + dy, 289, false);
  TextField(*reg, item, nom + _username_key, _username_desc, "", 16, 66 + dy, 105, false);
  TextField(*reg, item, nom + _password_key, _password_desc, "", 128, 66 + dy, 177, true);
  if (doc_height > 0) {
    auto* doc = new QLabel(doc_text, item);
    doc->setObjectName(nom + "-doc");
    doc->setWordWrap(true);
    doc->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    const int h = doc_height - 6;
    // Anchored to the item's bottom. With doc_height 60 and no type row the item is 176 high and
    // the text 54, so it starts at 176 - 7 - 54 = 115, below the last field's end at 106.
    doc->setGeometry(16, item->height() - 7 - h, 448, h);
    doc->setProperty(kAnchorProperty, true);
  }
  AddItem(item);
}

void TFAppConfig::API_OAuth2(const QString& nom, const QString& descripcio, const QString& _url,
                             const QString& _grant_type) {
  auto reg = TAPIRegistry::Create(Folder(), true);
  TSettingsItem* item = NewItem(descripcio, 159);
  TextField(*reg, item, nom + "-api-url", "URL", _url, 16, 22, 289, false);
  // Ends at 464 and stretches, while the URL beside it ends at 305 and keeps its width, so the two
  // do not overlap as the window grows.
  TextField(*reg, item, nom + "-api-oauth2-grant-type", "Grant Type", _grant_type, 315, 22, 149, false);
  TextField(*reg, item, nom + "-api-oauth2-client-id", "Client Id.", "", 16, 65, 448, false);
  TextField(*reg, item, nom + "-api-oauth2-client-secret", "Client Secret", "", 16, 108, 448, false);
  AddItem(item);
}

// The multi-account tab controls: accounts (or devices) first, then the extra tabs.
struct TFAppConfig::MultiKind {
  bool plus_before_minus;  // "+" then "-" (else "-" then "+")
  int min_accounts;        // "-" never removes below this many
  QString cleared_suffix;  // value cleared when the last account is removed ("-api-name-")
  std::function<void(TAPIRegistry&, QTabWidget*, int)> add;  // adds the tab of account i at the end
};

void TFAppConfig::MultiTabChange(QTabWidget* tc, int index, const MultiKind& kind) {
  // The "+" and "-" tabs act as buttons: selecting one triggers this method. It does nothing while
  // a rearrangement is under way, for a control not marked "multi", or when no tab is selected.
  if (tc->property("busy").toBool() || !tc->property("multi").toBool() || index < 0) return;
  const int count = tc->count();
  // The last two tabs are the buttons. With three accounts and "+" first, count is 5, "+" is at
  // index 3 and "-" at index 4. The tabs must have been added in the order the kind states.
  const int accounts = count - 2;
  const int plus = kind.plus_before_minus ? count - 2 : count - 1;
  const int minus = kind.plus_before_minus ? count - 1 : count - 2;
  if (index != plus && index != minus) return;  // an account tab: just shown
  TabGuard guard(tc);
  const QString nom = tc->property(kTagProperty).toString();
  if (index == minus) {
    if (accounts > kind.min_accounts) {
      // Only the last account can be removed, which keeps the numbering free of gaps. removeTab
      // does not delete the page, so that is done separately.
      QWidget* page = tc->widget(accounts - 1);
      tc->removeTab(accounts - 1);
      page->deleteLater();
      // Account numbers start at 1, so the removed account's number equals the old count. Emptying
      // this value makes the loading loop stop before it on the next start; the account's other
      // values stay stored.
      WriteString(nom + kind.cleared_suffix + Num(accounts), "");
    }
    // Leaves the "-" tab, as currentChanged would not fire for another click on a tab already
    // selected. This happens even when nothing was removed.
    tc->setCurrentIndex(0);
  } else {
    auto reg = TAPIRegistry::Create(Folder(), true);
    // The add function appends behind "+" and "-", so the new tab is taken out and put back in
    // front of them. With three accounts the tab numbered 4 moves to index 3 and the buttons shift
    // right.
    kind.add(*reg, tc, accounts + 1);  // appended at the end
    const int added = tc->count() - 1;
    QWidget* page = tc->widget(added);
    const QString title = tc->tabText(added);
    tc->removeTab(added);
    tc->insertTab(accounts, page, title);
    // Shows the new account and, as with removal, leaves the button tab ready for the next click.
    tc->setCurrentIndex(accounts);
  }
}

void TFAppConfig::API_Multi_APIKey_AddTTabItem(TAPIRegistry& reg, QTabWidget* tc, int i,
                                               const QString& url_default) {
  // The setting prefix comes from the tab control, so tabs made while loading and tabs made later
  // by "+" use the same names, such as nom followed by "-api-name-2".
  const QString nom = tc->property(kTagProperty).toString();
  auto* page = new TFixedPage;
  page->setObjectName(nom + "-tab-" + Num(i));
  TextField(reg, page, nom + "-api-name-" + Num(i), "Name", "", 16, 4, 100, false);
  TextField(reg, page, nom + "-api-url-" + Num(i), "URL", url_default, 126, 4, 319, false);
  TextField(reg, page, nom + "-api-key-" + Num(i), "API Key", "", 16, 46, 429, true);
  // The page was created without a parent; addTab hands it to the tab control, which owns it from
  // here on.
  tc->addTab(page, Num(i));
}

void TFAppConfig::API_Multi_APIKey_TabControlChange(QTabWidget* tc, int index) {
  MultiTabChange(tc, index, {true, 1, "-api-name-", [this](TAPIRegistry& reg, QTabWidget* t, int i) {
                               API_Multi_APIKey_AddTTabItem(reg, t, i, "https://");
                             }});
}

void TFAppConfig::API_Multi_APIKey(const QString& nom, const QString& descripcio, const QString& _url,
                                   bool isMulti) {
  auto reg = TAPIRegistry::Create(Folder(), true);
  TSettingsItem* item = NewItem(descripcio, 146);
  QTabWidget* tc = NewTabControl(item, nom);
  tc->setProperty("multi", isMulti);
  // Account 1 is shown even when nothing is stored, so there is a tab to fill in.
  API_Multi_APIKey_AddTTabItem(*reg, tc, 1, _url);
  // Accounts are read up to the first empty name: with names stored for 1, 2 and 4, only tabs 1
  // and 2 appear.
  for (int i = 2; !reg->ReadString(S(nom + "-api-name-" + Num(i))).empty(); ++i)
    API_Multi_APIKey_AddTTabItem(*reg, tc, i, _url);
  if (isMulti) {
    tc->addTab(new QWidget, "+");
    tc->addTab(new QWidget, "-");
  }
  AddItem(item);
  // Connected last, because adding the first tab already emits currentChanged.
  connect(tc, &QTabWidget::currentChanged, this,
          [this, tc](int index) { Guarded(this, [&] { API_Multi_APIKey_TabControlChange(tc, index); }); });
}

void TFAppConfig::API_Multi_BasicAuthenticator_AddTTabItem(TAPIRegistry& reg, QTabWidget* tc, int i,
                                                           const QString& url_default) {
  const QString nom = tc->property(kTagProperty).toString();
  auto* page = new TFixedPage;
  page->setObjectName(nom + "-tab-" + Num(i));
  TextField(reg, page, nom + "-api-name-" + Num(i), "Name", "", 16, 11, 90, false);
  TextField(reg, page, nom + "-api-url-" + Num(i), "URL", url_default, 111, 11, 300, false);
  TextField(reg, page, nom + "-api-basic-auth-username-" + Num(i), "Username", "", 16, 54, 105, false);
  TextField(reg, page, nom + "-api-basic-auth-password-" + Num(i), "Password", "", 128, 54, 188, true);
  tc->addTab(page, Num(i));
}

void TFAppConfig::API_Multi_BasicAutheticator_TabControlChange(QTabWidget* tc, int index) {
  // The same layout and limits as the API key accounts; only the page contents differ.
  MultiTabChange(tc, index, {true, 1, "-api-name-", [this](TAPIRegistry& reg, QTabWidget* t, int i) {
                               API_Multi_BasicAuthenticator_AddTTabItem(reg, t, i, "https://");
                             }});
}

void TFAppConfig::API_Multi_BasicAutheticator(const QString& nom, const QString& descripcio,
                                              const QString& _url, bool _multi_account) {
  auto reg = TAPIRegistry::Create(Folder(), true);
  // An old single-account setting becomes account 1 (the password as stored, still scrambled).
  if (reg->ReadString(S(nom + "-api-url-1")).empty() && !reg->ReadString(S(nom + "-api-url")).empty()) {
    // Must come before the first tab is built, since its fields read these names. Once account 1
    // has a URL the copy is not repeated, and the old values are left in place.
    reg->WriteString(S(nom + "-api-url-1"), reg->ReadString(S(nom + "-api-url")));
    reg->WriteString(S(nom + "-api-basic-auth-username-1"),
                     reg->ReadString(S(nom + "-api-basic-auth-username")));
    reg->WriteString(S(nom + "-api-basic-auth-password-1"),
                     reg->ReadString(S(nom + "-api-basic-auth-password")));
  }
  TSettingsItem* item = NewItem(descripcio, 158);
  QTabWidget* tc = NewTabControl(item, nom);
  tc->setProperty("multi", _multi_account);
  API_Multi_BasicAuthenticator_AddTTabItem(*reg, tc, 1, _url);
  for (int i = 2; !reg->ReadString(S(nom + "-api-name-" + Num(i))).empty(); ++i)
    API_Multi_BasicAuthenticator_AddTTabItem(*reg, tc, i, _url);
  if (_multi_account) {
    tc->addTab(new QWidget, "+");
    tc->addTab(new QWidget, "-");
  }
  AddItem(item);
  connect(tc, &QTabWidget::currentChanged, this, [this, tc](int index) {
    Guarded(this, [&] { API_Multi_BasicAutheticator_TabControlChange(tc, index); });
  });
}

void TFAppConfig::API_Multi_APIurl_AddTTabItem(TAPIRegistry& reg, QTabWidget* tc, int i) {
  const QString nom = tc->property(kTagProperty).toString();
  auto* page = new TFixedPage;
  page->setObjectName(nom + "-tab-" + Num(i));
  MemoField(reg, page, nom + "-api-url-" + Num(i), "", kPunchUrlTemplate, 16, 11, 266, 44);
  // The default "NoAuth" is stored as soon as the tab is built, so a new account has a valid
  // choice without user action.
  ChoiceField(reg, page, nom + "-api-auth-" + Num(i), "Auth", {"NoAuth", "BasicAuth"}, 16, 60, 80, "NoAuth");
  TextField(reg, page, nom + "-api-basic-auth-username-" + Num(i), "Username", "", 106, 60, 176, false);
  TextField(reg, page, nom + "-api-basic-auth-password-" + Num(i), "Password", "", 16, 103, 236, true);
  tc->addTab(page, Num(i));
}

void TFAppConfig::API_Multi_APIurl_TabControlChange(QTabWidget* tc, int index) {
  // Here "-" stands before "+", all accounts may be removed, and the URL rather than a name
  // decides whether an account exists.
  MultiTabChange(tc, index, {false, 0, "-api-url-", [this](TAPIRegistry& reg, QTabWidget* t, int i) {
                               API_Multi_APIurl_AddTTabItem(reg, t, i);
                             }});
}

void TFAppConfig::API_Multi_APIurl(const QString& nom, const QString& descripcio, const QString& info) {
  auto reg = TAPIRegistry::Create(Folder(), true);
  TSettingsItem* item = NewItem(descripcio, 238);
  constexpr int kInfoHeight = 40;
  QTabWidget* tc = NewTabControl(item, nom, kInfoHeight);
  tc->setProperty("multi", true);
  // Starts at 1, unlike the other kinds, so an empty store shows only the two button tabs.
  for (int i = 1; !reg->ReadString(S(nom + "-api-url-" + Num(i))).empty(); ++i)
    API_Multi_APIurl_AddTTabItem(*reg, tc, i);
  // The order has to match the false given as plus_before_minus in
  // API_Multi_APIurl_TabControlChange; swapping it here alone would exchange the two actions.
  tc->addTab(new QWidget, "-");
  tc->addTab(new QWidget, "+");
  auto* l = new QLabel(info, item);
  l->setObjectName(nom + "-info");
  l->setWordWrap(true);
  QFont f = l->font();
  f.setPointSize(9);
  l->setFont(f);
  // The tab control ends at 23 + 170 = 193, and the text starts at 238 - 40 - 4 = 194, just below
  // it.
  Place(l, 16, item->height() - kInfoHeight - 4, 448, kInfoHeight);
  AddItem(item);
  connect(tc, &QTabWidget::currentChanged, this,
          [this, tc](int index) { Guarded(this, [&] { API_Multi_APIurl_TabControlChange(tc, index); }); });
}

void TFAppConfig::API_Multi_IPPort_AddTTabItem(TAPIRegistry& reg, QTabWidget* tc, int i) {
  const QString nom = tc->property(kTagProperty).toString();
  // Read from the tab control because "+" calls this long after the builder has returned and its
  // arguments are gone.
  const QString tipus = tc->property("tipus").toString();
  auto* page = new TFixedPage;
  page->setObjectName(nom + "-tab-" + Num(i));
  // The default address is stored when the tab is created. That makes a new device count on the
  // next start even if the user changed nothing.
  TextField(reg, page, nom + "-api-ip-" + Num(i), "IP", "192.168.1.10", 16, 11, 100, false);
  TextField(reg, page, nom + "-api-port-" + Num(i), "Port", "9922", 126, 11, 60, false);
  if (!tipus.isEmpty())
    ChoiceField(reg, page, nom + "-api-type-" + Num(i), "Type", tipus.split(';'), 196, 11, 100, "");
  const bool main_device = i == 1 && tc->property("es_1_main").toBool();
  tc->addTab(page, Num(i) + (main_device ? " (Main Device)" : ""));
}

void TFAppConfig::API_Multi_IPPort_TabControlChange(QTabWidget* tc, int index) {
  // "+" before "-", at least one device, and the address decides whether a device exists.
  MultiTabChange(tc, index, {true, 1, "-api-ip-", [this](TAPIRegistry& reg, QTabWidget* t, int i) {
                               API_Multi_IPPort_AddTTabItem(reg, t, i);
                             }});
}

void TFAppConfig::API_Multi_IPPort(const QString& nom, const QString& descripcio, const QString& tipus,
                                   bool es_1_main) {
  auto reg = TAPIRegistry::Create(Folder(), true);
  TSettingsItem* item = NewItem(descripcio, 121);
  QTabWidget* tc = NewTabControl(item, nom);
  tc->setProperty("multi", true);
  // Both properties must be set before the first tab is added, since API_Multi_IPPort_AddTTabItem
  // reads them.
  tc->setProperty("tipus", tipus);
  tc->setProperty("es_1_main", es_1_main);
  API_Multi_IPPort_AddTTabItem(*reg, tc, 1);
  for (int i = 2; !reg->ReadString(S(nom + "-api-ip-" + Num(i))).empty(); ++i)
    API_Multi_IPPort_AddTTabItem(*reg, tc, i);
  tc->addTab(new QWidget, "+");
  tc->addTab(new QWidget, "-");
  AddItem(item);
  connect(tc, &QTabWidget::currentChanged, this,
          [this, tc](int index) { Guarded(this, [&] { API_Multi_IPPort_TabControlChange(tc, index); }); });
}

void TFAppConfig::TimerPeriodically_Afegir(const QString& nom, const QString& descripcio,
                                           int def_repeat_each_hour, int def_repeat_each_minute,
                                           bool enable_option, const QString& enable_name, bool def_check,
                                           int def_start_time_hour, int def_start_time_minute) {
  auto reg = TAPIRegistry::Create(Folder(), true);
  // The description is stored with the times under the same prefix and rewritten on each build, so
  // it follows the caller's text.
  reg->WriteString(S(nom + "-timer-periodically-descripcio"), S(descripcio));
  TSettingsItem* item = NewItem(descripcio, 54);
  // A start time may be any time of day, so the minimum is midnight.
  TimeField(*reg, item, nom + "-timer-periodically-start-time", "Start Time (hh:mm)",
            QTime(def_start_time_hour, def_start_time_minute), QTime(0, 0), 16, 25, 128, 70);
  // The minimum of one minute keeps the user from setting a repetition of zero.
  TimeField(*reg, item, nom + "-timer-periodically-repetitions", "Repeat each",
            QTime(def_repeat_each_hour, def_repeat_each_minute), QTime(0, 1), 240, 25, 82, 70);
  // enable_name is used as the full setting name, without the nom prefix, so the caller can choose
  // any setting.
  if (enable_option) CheckField(*reg, item, enable_name, "Enable", def_check, 412, 25, 80);
  AddItem(item);
}

void TFAppConfig::TimerRepeatedly_Afegir(const QString& nom, const QString& descripcio,
                                         int def_repeat_freq_hour, int def_repeat_freq_minute) {
  auto reg = TAPIRegistry::Create(Folder(), true);
  reg->WriteString(S(nom + "-timer-repeatedly-descripcio"), S(descripcio));
  TSettingsItem* item = NewItem(descripcio, 54);
  // As with the repetition above, the user cannot set a frequency below one minute.
  TimeField(*reg, item, nom + "-timer-repeatedly-frequency", "Frequency (hh:mm)",
            QTime(def_repeat_freq_hour, def_repeat_freq_minute), QTime(0, 1), 16, 25, 128, 70);
  AddItem(item);
}

void TFAppConfig::API_Multi_BasicAutheticator_GetList(const QString& _nom, QComboBox* cbx) {
  auto reg = TAPIRegistry::Create(Folder(), true);
  cbx->clear();
  const std::string first = reg->ReadString(S(_nom + "-api-name-1"));
  // The first account is listed even if its name is empty, so the box has at least one row and
  // index 0 is valid. Row 0 stands for account 1, row 1 for account 2.
  cbx->addItem(Q(first));
  for (int i = 2;; ++i) {
    const std::string name = reg->ReadString(S(_nom + "-api-name-" + Num(i)));
    if (name.empty()) break;
    cbx->addItem(Q(name));
  }
  cbx->setCurrentIndex(0);
}

void TFAppConfig::API_Multi_APIurl_GetList(const QString& _nom, QComboBox* cbx) {
  auto reg = TAPIRegistry::Create(Folder(), true);
  cbx->clear();
  // These accounts are listed by number, up to the first one without a URL.
  for (int i = 1; !reg->ReadString(S(_nom + "-api-url-" + Num(i))).empty(); ++i) cbx->addItem(Num(i));
  // With no account the list is empty and nothing is selected.
  cbx->setCurrentIndex(cbx->count() > 0 ? 0 : -1);
}

// ---------------------------------------------------------------------------------------------
// Version check.

bool TFAppConfig::TryUpgradeVersion(QObject* Sender) {
  const auto& id = AppIdentity();
  // Returns true only when the version window asks for the program to end. A missing version
  // source throws, so a caller either checks for it first or shows the error.
  if (!version_source_.ultima_versio) throw Error("ERROR: no vendor service client");
  std::string version, actualitzacio;
  // No answer from the source means there is nothing to offer.
  if (!version_source_.ultima_versio(id.AppName, version, actualitzacio)) return false;
  const long long own = VersionWeight(id.AppVersion), offered = VersionWeight(version);
  // Without a sender only a heavier version goes on, so an equal one ends here. With a sender the
  // window opens regardless of the comparison.
  if (!(own < offered || Sender)) return false;
  std::string language = TAPIRegistry::GetString(id.ConfigFolder, "language");
  if (language.empty()) language = "ENG";
  return TFNewVersion::Execute(this, Q(version), Q(actualitzacio), Q(language));
}

// ---------------------------------------------------------------------------------------------
// Service panel.

void TFAppConfig::SetServicePanel(const QString& status, const QString& sentence, const QString& caption,
                                  bool running) {
  e_service_status_->setText(status);
  // The cursor is then set to the start so that a long sentence shows its beginning.
  e_service_->setText(sentence);
  e_service_->setCursorPosition(0);
  btn_service_->setText(caption);
  // The settings are locked while the service runs and can be edited in the other states.
  for (auto* item : lbi_settings_) item->setEnabled(!running);
}

void TFAppConfig::StartServiceAction(const QString& accio) {
  // The indicator takes the button's place and the button is disabled, so a second action cannot
  // be started by clicking during this one.
  aindicator_->setGeometry(btn_service_->geometry());
  aindicator_->raise();
  aindicator_->show();
  aindicator_->setEnabled(true);
  aindicator_->SetAnimate(true);
  btn_service_->setEnabled(false);
  auto* action = new TThreadGestioServei(
      accio, aindicator_, btn_service_,
      service_application_ ? *service_application_
                           : static_cast<TServiceApplication&>(DefaultServiceApplication()));
  // The panel lives on the GUI thread, so this call is queued there. It refreshes the status bar
  // whether the action worked or failed, which is why the worker reports no error itself.
  connect(action, &QThread::finished, this, [this] { Btn_ServiceClick(nullptr); });
  connect(action, &QThread::finished, action, &QObject::deleteLater);
  // Recorded before the start, so the destructor can wait for it from the first moment. The entry
  // turns null when the thread object is deleted.
  actions_.emplace_back(action);
  action->start();
}

bool TFAppConfig::ServiceActionRunning() const {
  // Threads already deleted are null and count as finished.
  for (const auto& t : actions_)
    if (t && t->isRunning()) return true;
  return false;
}

void TFAppConfig::Btn_ServiceClick(QObject* Sender) {
  const auto& id = AppIdentity();
  const QString app = Q(id.AppName);
  // A sender means a click that may act; a null sender only refreshes. Both first clear the look
  // of a previous action, and StartServiceAction sets it again if a new one begins.
  aindicator_->SetAnimate(false);
  aindicator_->hide();
  aindicator_->setEnabled(false);
  btn_service_->setEnabled(true);
  // Drops the entries of threads deleted since the last refresh, which keeps the list from
  // growing.
  std::erase_if(actions_, [](const QPointer<QThread>& t) { return t.isNull(); });
  try {
    TServiceManager sm;
    sm.SetActive(true);
    const TServiceState state = sm.GetServiceByName(id.ServiceName).State();
    if (Sender) {
      // A click acts only on a stopped or running service; in a pending or paused state it just
      // refreshes the display.
      if (state == TServiceState::ssStopped)
        StartServiceAction("start");
      else if (state == TServiceState::ssRunning)
        StartServiceAction("stop");
    }
    // Both tables are indexed by the numeric value of the state, so their order must follow
    // TServiceState and a new state needs an entry in each.
    static const char* const kStatus[] = {"Stopped",          "Start Pending", "Stop Pending", "Running",
                                          "Continue Pending", "Pause Pending", "Paused"};
    static const char* const kSentence[] = {" service has been stopped.",   " service is pending to start.",
                                            " service is pending to stop.", " service has been started.",
                                            " service is still pending.",   " service is pending to pause.",
                                            " service is paused."};
    const int i = static_cast<int>(state);
    const bool running = state == TServiceState::ssRunning;
    // Only a running service gives "Stop" and locks the settings; the other states show "Start".
    SetServicePanel(kStatus[i], app + kSentence[i], running ? "Stop" : "Start", running);
  } catch (...) {
    // Any failure to reach the service counts as not existing. A click then creates it, while a
    // refresh offers "Create" and leaves the settings editable.
    if (Sender)
      StartServiceAction("create");
    else
      SetServicePanel("Not Exist", app + " service not created.", "Create", false);
  }
  // Emitted after each pass, including one that has only just started an action, so a listener
  // should ask ServiceActionRunning whether work is still going on.
  emit ServicePanelRefreshed();
}

}  // namespace kavro::settings
