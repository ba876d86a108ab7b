// The settings window: the configuration page (the settings frame with its service panel), the
// application page with the alert options, and the test page, in a tab control whose tabs are
// hidden; the bottom bar moves between them.
#pragma once

#include <QWidget>
#include <string>

#include "settings/tf_app_bottom_panel.h"
#include "settings/tf_app_config.h"

class QTabWidget;
class QLabel;
class QCheckBox;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace kavro {
class TDM_Comuns;
class TDM_apiFACTORIAL;
class TDM_apiCorvaneKeepAlive;
class TDM_Fitxers;
}  // namespace kavro

namespace kavro::settings {

// The program's modules, created by main() in this order before the window.
struct TSettingsModules {
  TDM_Comuns* comuns = nullptr;
  TDM_apiFACTORIAL* factorial = nullptr;
  TDM_apiCorvaneKeepAlive* vendor = nullptr;
  TDM_Fitxers* fitxers = nullptr;
};

// The default address of Factorial account 1.
extern const char* const kFactorialPublicUrl;
// The default of the punch paths: the Windows product's "c:\", which is the root folder here.
std::string PunchPathDefault();

class TFMain : public QWidget {
  Q_OBJECT
 public:
  explicit TFMain(TSettingsModules modules, QWidget* parent = nullptr);

  // The start-up sequence. False when the program must end at once (the administrator message
  // has been shown, or an upgrade was accepted); the window is then not to be shown.
  bool FormCreate();

  TFAppConfig* FAppConfig() const { return fapp_config_; }
  TFAppBottomPanel* FAppBottomPanel() const { return bottom_; }
  QTabWidget* TC() const { return tc_; }
  QWidget* TI_config() const { return ti_config_; }
  QWidget* TI_aplicacio() const { return ti_aplicacio_; }
  QWidget* TI_test() const { return ti_test_; }

  // Event handlers.
  void FormClose();
  void FAppConfigBtn_AccesAplicacioClick();
  void imgConfigClick();
  void imgAplicacioClick();
  void imgTestClick();
  void Btn_test_clearClick();
  void Btn_read_filesClick();
  void Btn_test_get_employeesClick();
  void Btn_test_post_clock_inoutClick(QPushButton* button);

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void BuildApplicationPage();
  void BuildTestPage();
  void DeclareSettings();
  void AppendToMemo(const QString& text);

  TSettingsModules modules_;
  QTabWidget* tc_;
  QWidget* ti_config_;
  QWidget* ti_aplicacio_;
  QWidget* ti_test_;
  TFAppConfig* fapp_config_;
  TFAppBottomPanel* bottom_;
  QLabel* l_aplicacio_header_;
  QCheckBox* cb_use_debug_info_;
  QCheckBox* cb_service_not_working_;
  QLineEdit* e_service_not_working_;
  QCheckBox* cb_forced_attendance_;
  QLineEdit* e_forced_attendance_;
  QLineEdit* e_test_employee_id_;
  QLineEdit* e_test_observations_;
  QPlainTextEdit* m_test_;
  bool closed_ = false;
};

}  // namespace kavro::settings
