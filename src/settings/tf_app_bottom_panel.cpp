/*
 * Builds the bottom bar and keeps its buttons in step with the host's tab control. The constructor
 * only creates the widgets; Inicialitzar then receives the tab control and pages, picks the
 * language, fills the help menu from the configuration store and lines the bar up with the page on
 * view. From then on the tab control's currentChanged signal drives TabChange, which relies on the
 * pointers kept by Inicialitzar. The page icons and the access button get no click handler here,
 * so the host connects them through the accessors.
 */
#include "settings/tf_app_bottom_panel.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMenu>
#include <QPushButton>
#include <QTabWidget>
#include <QToolButton>

#include "foundation/app_identity.h"
#include "foundation/tapi_registry.h"
#include "settings/settings_ui.h"

namespace kavro::settings {

namespace {

QToolButton* PageIcon(QWidget* parent, const char* name, IconKind kind, const QString& hint) {
  auto* b = new QToolButton(parent);
  b->setObjectName(name);
  b->setIcon(MakeIcon(kind));
  b->setIconSize(QSize(24, 24));
  b->setFixedSize(32, 32);
  b->setAutoRaise(true);
  b->setToolTip(hint);
  return b;
}

}  // namespace

TFAppBottomPanel::TFAppBottomPanel(QWidget* parent) : QFrame(parent) {
  setObjectName("FAppBottomPanel");
  setFrameShape(QFrame::NoFrame);
  setFixedHeight(40);
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, QColor("#e4e9ee"));
  setPalette(pal);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(8, 3, 8, 3);
  row->setSpacing(4);
  btn_acces_ = new QPushButton(this);
  btn_acces_->setObjectName("Btn_AccesAplicacio");
  btn_acces_->setFixedHeight(30);
  btn_acces_->setMinimumWidth(200);
  QFont f = btn_acces_->font();
  f.setBold(true);
  btn_acces_->setFont(f);
  row->addWidget(btn_acces_);
  img_config_ = PageIcon(this, "imgConfig", IconKind::Config, "Configuration");
  img_settings_ = PageIcon(this, "imgSettings", IconKind::Settings, "Application");
  img_test_ = PageIcon(this, "imgTest", IconKind::Test, "Test API");
  img_user_id_change_ = PageIcon(this, "imgUserIdChange", IconKind::UserId, "User Id.");
  img_aplicacio_ = PageIcon(this, "imgAplicacio", IconKind::Aplicacio, "Application");
  for (QToolButton* b : {img_config_, img_settings_, img_test_, img_user_id_change_, img_aplicacio_})
    row->addWidget(b);
  row->addStretch(1);
  cb_language_ = new QComboBox(this);
  cb_language_->setObjectName("CB_Language");
  cb_language_->addItems({"CAT", "ENG", "ESP"});
  // No language is selected until Inicialitzar chooses one. In helpSingle mode it stays so, and
  // the help entries are then looked up with an empty language suffix.
  cb_language_->setCurrentIndex(-1);
  cb_language_->setToolTip("Selected Language");
  cb_language_->setFixedSize(70, 26);
  row->addWidget(cb_language_);
  img_help_ =
      PageIcon(this, "imgHelp", IconKind::Help, "Press \"right mouse button\" to Display the Help List");
  pupmnu_help_ = new QMenu(img_help_);
  pupmnu_help_->setObjectName("PUpMnu_help");
  img_help_->setContextMenuPolicy(Qt::CustomContextMenu);
  // The signal gives the point in the icon's own coordinates, while popup needs screen
  // coordinates.
  connect(img_help_, &QWidget::customContextMenuRequested, this,
          [this](const QPoint& at) { pupmnu_help_->popup(img_help_->mapToGlobal(at)); });
  // A plain click opens the same menu at the icon's lower left corner, so that it drops below the
  // icon.
  connect(img_help_, &QToolButton::clicked, this,
          [this] { pupmnu_help_->popup(img_help_->mapToGlobal(QPoint(0, img_help_->height()))); });
  row->addWidget(img_help_);
}

void TFAppBottomPanel::Inicialitzar(QTabWidget* _tc, QWidget* _ti_config, QWidget* _ti_settings,
                                    QWidget* _ti_test, QWidget* _ti_user_id_change, QWidget* _ti_aplicacio,
                                    TFHelp _help) {
  // The pointers are stored before anything else because TabChange reads them. Call this once: a
  // second call would connect the signals again and append the help entries twice.
  TC = _tc;
  TI_config = _ti_config;
  TI_settings = _ti_settings;
  TI_test = _ti_test;
  TI_user_id_change = _ti_user_id_change;
  TI_aplicacio = _ti_aplicacio;
  connect(TC, &QTabWidget::currentChanged, this, &TFAppBottomPanel::TabChange);

  // Hidden first because TabChange skips a null page, which leaves that page's icon out of sight
  // for good.
  for (QToolButton* b : {img_config_, img_settings_, img_test_, img_user_id_change_, img_aplicacio_})
    b->hide();

  if (_help == TFHelp::helpMultiLanguage) {
    cb_language_->show();
    img_help_->show();
    const QString stored = Q(TAPIRegistry::GetString(AppIdentity().ConfigFolder, "language"));
    // The match is exact, case included: a stored "eng" is not found and the selection falls back
    // to "ENG".
    int index = cb_language_->findText(stored, Qt::MatchFixedString | Qt::MatchCaseSensitive);
    if (index < 0) index = cb_language_->findText("ENG");
    cb_language_->setCurrentIndex(index);
    // Connected after the selection is made, so restoring the language does not write it back to
    // the store.
    connect(cb_language_, &QComboBox::currentIndexChanged, this, &TFAppBottomPanel::LanguageChange);
  } else {
    cb_language_->hide();
    cb_language_->setCurrentIndex(-1);
    img_help_->show();
  }
  // Needs the language already selected, since the entries are picked by the selector's text.
  BuildHelpMenu();
  // currentChanged fires only on a later change, so the first page is handled by a direct call.
  TabChange(TC->currentIndex());
}

void TFAppBottomPanel::LanguageChange(int) {
  Guarded(this, [&] {
    TAPIRegistry::SetString(AppIdentity().ConfigFolder, "language", S(cb_language_->currentText()));
  });
}

void TFAppBottomPanel::BuildHelpMenu() {
  // The "help" value is a JSON array of objects. With "ENG" selected, an entry supplies its text
  // in "name_ENG" and its link in "url_ENG".
  const QByteArray help =
      QByteArray::fromStdString(TAPIRegistry::GetString(AppIdentity().ConfigFolder, "help"));
  const QJsonDocument doc = QJsonDocument::fromJson(help);
  // Without a usable list both the help icon and the language selector disappear, even in
  // helpMultiLanguage mode where Inicialitzar has just shown them.
  if (help.isEmpty() || !doc.isArray()) {
    cb_language_->hide();
    img_help_->hide();
    return;
  }
  const QString lang = cb_language_->currentText();
  for (const QJsonValue& v : doc.array()) {
    const QJsonObject entry = v.toObject();
    const QJsonValue name = entry.value("name_" + lang), url = entry.value("url_" + lang);
    // An entry without both strings in this language is left out; so is an array element that is
    // not an object, as it reads as an empty one.
    if (!name.isString() || !url.isString()) continue;
    QAction* item = pupmnu_help_->addAction(name.toString());
    item->setData(url.toString());
    connect(item, &QAction::triggered, this, [this, item] { MenuItemHelpClick(item); });
  }
}

void TFAppBottomPanel::MenuItemHelpClick(QAction* item) {
  OpenLink(item->data().toString());
}

void TFAppBottomPanel::TabChange(int i) {
  const int config = TC->indexOf(TI_config);
  const bool on_config = i == config;
  btn_acces_->setVisible(on_config);
  img_config_->setVisible(!on_config);
  // The way back to the configuration page is enabled only from the settings page; on the other
  // pages the icon is visible but greyed.
  img_config_->setEnabled(TI_settings && i == TC->indexOf(TI_settings));
  const std::pair<QWidget*, QToolButton*> page_icons[] = {{TI_settings, img_settings_},
                                                          {TI_test, img_test_},
                                                          {TI_user_id_change, img_user_id_change_},
                                                          {TI_aplicacio, img_aplicacio_}};
  for (const auto& [page, icon] : page_icons) {
    if (!page) continue;
    icon->setVisible(!on_config);
    // A page's own icon is disabled while that page is on view.
    icon->setEnabled(i != TC->indexOf(page));
  }
}

}  // namespace kavro::settings
