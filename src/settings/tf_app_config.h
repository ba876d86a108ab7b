// The settings frame: a list of settings items declared by the host window through builders,
// each control bound to one value of the configuration folder (shown when built, default stored
// when missing, every change written at once); the host window's geometry; the service panel;
// the version check.
#pragma once

#include <QFrame>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTime>
#include <QTimer>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class QLabel;
class QScrollArea;
class QVBoxLayout;
class QTabWidget;
class QComboBox;
class QCheckBox;
class QTimeEdit;
class QPlainTextEdit;
class QThread;

namespace kavro {
class TAPIRegistry;
class TServiceApplication;
}  // namespace kavro

namespace kavro::settings {

// A text edit that takes only the digits 0-9 and Backspace as typed characters; keys that type
// nothing (arrows, Delete) work as usual.
class TEditNumeric : public QLineEdit {
  Q_OBJECT
 public:
  using QLineEdit::QLineEdit;

 protected:
  void keyPressEvent(QKeyEvent* event) override;
};

enum class TOpenDialog_File_or_Directory { OD_File, OD_Directory };

// A settings item: a fixed-height block with an upper-cased bold green caption across its top
// and a separator along its bottom. Controls sit at fixed positions; those that reach the right
// part of the item stretch with it.
class TSettingsItem : public QFrame {
  Q_OBJECT
 public:
  TSettingsItem(const QString& caption, int height, QWidget* parent = nullptr);
  QLabel* Header() const { return header_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  QLabel* header_;
  QFrame* separator_;
};

// A word-wrapping button that shows a path and lets the user choose another.
class TChooserButton : public QPushButton {
  Q_OBJECT
 public:
  explicit TChooserButton(QWidget* parent = nullptr);
  void SetPath(const QString& path);
  QString Path() const { return path_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  QLabel* label_;
  QLabel* browse_;
  QString path_;
};

// The activity indicator drawn over the service button while an action runs.
class TActivityIndicator : public QWidget {
  Q_OBJECT
 public:
  explicit TActivityIndicator(QWidget* parent = nullptr);
  void SetAnimate(bool on);
  bool Animate() const { return timer_.isActive(); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QTimer timer_;
  int step_ = 0;
};

class TFAppConfig : public QFrame {
  Q_OBJECT
 public:
  explicit TFAppConfig(QWidget* parent = nullptr);
  ~TFAppConfig() override;

  // Where the frame gets the offered version and update text (the vendor client), and whether a
  // vendor service is configured at all; without one the start-up check is skipped silently.
  struct VersionSource {
    std::function<bool()> configured;
    std::function<bool(const std::string& aplicacio, std::string& version, std::string& actualitzacio)>
        ultima_versio;
  };
  void SetVersionSource(VersionSource source) { version_source_ = std::move(source); }

  // The file and folder choosers' dialog; tests replace it. nullopt: cancelled.
  struct ChooserRequest {
    TOpenDialog_File_or_Directory kind;
    QString start_folder, proposed_name;
  };
  using ChooserDialog = std::function<std::optional<QString>(QWidget* parent, const ChooserRequest&)>;
  static void SetChooserDialog(ChooserDialog dialog);

  // Runs the service-control tool for "create" (QProcess by default, the tool beside this program).
  void SetServiceApplication(TServiceApplication* application) { service_application_ = application; }

  // Life cycle. Inicialitzar returns false when the program must end: the configuration folder
  // could not be opened (the administrator message has been shown) or the upgrade was accepted.
  bool Inicialitzar(QWidget* cform, bool activar_control_acces, QPushButton* _btn_acces_aplicacio,
                    int def_width, int def_height);
  void VisualitzarSettings(bool activar_control_acces, bool show_components);
  void Tancar(QWidget* cform, bool _gravar_mida_finestra);
  void GravarMidaFinestra(QWidget* cform);

  // Builders.
  void API_Field(const QString& nom, const QString& descripcio, const QString& def, bool password);
  void API_FieldNumeric(const QString& nom, const QString& descripcio, const QString& def, int max_length);
  void API_FieldBool(const QString& nom, const QString& descripcio, const QString& text_checkbox, bool def);
  void API_OpenDialogField(const QString& nom, const QString& descripcio, const QString& def,
                           TOpenDialog_File_or_Directory open_dialog);
  void API_FieldCombobox(const QString& nom, const QString& descripcio, const QString& def,
                         const QString& tipus_seleccionable);
  TSettingsItem* API_Panel(const QString& descripcio, int h);
  void API_BasicAuthenticator(const QString& nom, const QString& descripcio, const QString& tipus,
                              int doc_height, const QString& doc_text, const QString& _url_key,
                              const QString& _url_desc, const QString& _username_key,
                              const QString& _username_desc, const QString& _password_key,
                              const QString& _password_desc);
  void API_OAuth2(const QString& nom, const QString& descripcio, const QString& _url,
                  const QString& _grant_type);
  void API_Multi_APIKey(const QString& nom, const QString& descripcio, const QString& _url, bool isMulti);
  void API_Multi_BasicAutheticator(const QString& nom, const QString& descripcio, const QString& _url,
                                   bool _multi_account);
  void API_Multi_APIurl(const QString& nom, const QString& descripcio, const QString& info);
  void API_Multi_IPPort(const QString& nom, const QString& descripcio, const QString& tipus, bool es_1_main);
  void TimerPeriodically_Afegir(const QString& nom, const QString& descripcio, int def_repeat_each_hour,
                                int def_repeat_each_minute, bool enable_option, const QString& enable_name,
                                bool def_check, int def_start_time_hour, int def_start_time_minute);
  void TimerRepeatedly_Afegir(const QString& nom, const QString& descripcio, int def_repeat_freq_hour,
                              int def_repeat_freq_minute);
  // Fill a choice list owned by the caller with the accounts of a multi-account setting.
  void API_Multi_BasicAutheticator_GetList(const QString& _nom, QComboBox* cbx);
  void API_Multi_APIurl_GetList(const QString& _nom, QComboBox* cbx);

  // The new-account URL of API_Multi_APIurl: a punch address of the vendor's service.
  static constexpr const char* kPunchUrlTemplate =
      "https://punch.kavro.example/api/punch?user_id=[user_id]&datetime=[datetime;yyyy-mm-ddThh:nn:ss]";

  // The version check. Sender: the double-clicked control, or null at initialisation (the
  // dialog only for a newer version). Returns true when the upgrade was accepted and the
  // program is to end. Failures pass on.
  bool TryUpgradeVersion(QObject* Sender);

  // The service panel: with no sender only a refresh; with a sender (a click) also the action.
  void Btn_ServiceClick(QObject* Sender);
  // The action thread running, if any.
  bool ServiceActionRunning() const;

  const std::vector<TSettingsItem*>& lbiSettings() const { return lbi_settings_; }
  QPushButton* AccessButton() const { return btn_acces_; }

  // The version image of the service panel (double-click: version check).
  QLabel* VersionImage() const { return img_version_; }

 signals:
  // Emitted after every refresh of the service panel (also the one that ends an action).
  void ServicePanelRefreshed();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  friend class TThreadGestioServei;
  // Field kinds; `reg` is the builder's open accessor.
  QLineEdit* TextField(TAPIRegistry& reg, QWidget* parent, const QString& nom, const QString& caption,
                       const QString& def, int x, int y, int w, bool password, int font_size = 0,
                       bool numeric = false, int max_length = 0);
  QPlainTextEdit* MemoField(TAPIRegistry& reg, QWidget* parent, const QString& nom, const QString& caption,
                            const QString& def, int x, int y, int w, int h);
  QCheckBox* CheckField(TAPIRegistry& reg, QWidget* parent, const QString& nom, const QString& caption,
                        bool def, int x, int y, int w);
  QTimeEdit* TimeField(TAPIRegistry& reg, QWidget* parent, const QString& nom, const QString& caption,
                       QTime def, QTime minimum, int x, int y, int label_w, int edit_w);
  TChooserButton* ChooserField(TAPIRegistry& reg, QWidget* parent, const QString& nom, const QString& def,
                               int x, int y, int w, TOpenDialog_File_or_Directory kind);
  QComboBox* ChoiceField(TAPIRegistry& reg, QWidget* parent, const QString& nom, const QString& caption,
                         const QStringList& choices, int x, int y, int w, const QString& def);

  TSettingsItem* NewItem(const QString& caption, int height);
  void AddItem(TSettingsItem* item);
  QTabWidget* NewTabControl(TSettingsItem* item, const QString& nom, int bottom_reserve = 0);

  void API_Multi_APIKey_AddTTabItem(TAPIRegistry& reg, QTabWidget* tc, int i, const QString& url_default);
  void API_Multi_APIKey_TabControlChange(QTabWidget* tc, int index);
  void API_Multi_BasicAuthenticator_AddTTabItem(TAPIRegistry& reg, QTabWidget* tc, int i,
                                                const QString& url_default);
  void API_Multi_BasicAutheticator_TabControlChange(QTabWidget* tc, int index);
  void API_Multi_APIurl_AddTTabItem(TAPIRegistry& reg, QTabWidget* tc, int i);
  void API_Multi_APIurl_TabControlChange(QTabWidget* tc, int index);
  void API_Multi_IPPort_AddTTabItem(TAPIRegistry& reg, QTabWidget* tc, int i);
  void API_Multi_IPPort_TabControlChange(QTabWidget* tc, int index);
  // The shared "+"/"-" logic: the tabs of accounts are those before the extra tabs.
  struct MultiKind;
  void MultiTabChange(QTabWidget* tc, int index, const MultiKind& kind);

  void Btn_password_showClick(QLineEdit* edit, QAction* action);
  void RestoreGeometry(TAPIRegistry& reg, QWidget* cform, int def_width, int def_height);
  void SetServicePanel(const QString& status, const QString& sentence, const QString& caption, bool running);
  void StartServiceAction(const QString& accio);

  QScrollArea* lb_components_;
  QWidget* lb_content_;
  QVBoxLayout* lb_layout_;
  QFrame* p_service_;
  QLabel* img_version_;
  QLineEdit* e_service_;
  QLineEdit* e_service_status_;
  QPushButton* btn_service_;
  TActivityIndicator* aindicator_;
  QPointer<QPushButton> btn_acces_;
  std::vector<TSettingsItem*> lbi_settings_;
  std::vector<QPointer<QThread>> actions_;
  QPointer<QWidget> geometry_window_;
  QSize pending_outer_;  // the stored outer size, while the window's frame is not known yet
  VersionSource version_source_;
  TServiceApplication* service_application_ = nullptr;
};

}  // namespace kavro::settings
