// The bottom bar of the settings window: the access button, the page icons (shown and enabled
// by the page on view), the language selector and the help menu built from the "help" list.
#pragma once

#include <QFrame>

class QPushButton;
class QToolButton;
class QComboBox;
class QMenu;
class QTabWidget;

namespace kavro::settings {

enum class TFHelp { helpSingle, helpMultiLanguage };

class TFAppBottomPanel : public QFrame {
  Q_OBJECT
 public:
  explicit TFAppBottomPanel(QWidget* parent = nullptr);

  // Binds the bar to the host's tab control and pages (_ti_config and _ti_settings must be
  // given; the others may be null), sets up the language selector and builds the help menu.
  void Inicialitzar(QTabWidget* _tc, QWidget* _ti_config, QWidget* _ti_settings, QWidget* _ti_test,
                    QWidget* _ti_user_id_change, QWidget* _ti_aplicacio, TFHelp _help);

  QPushButton* Btn_AccesAplicacio() const { return btn_acces_; }
  QToolButton* imgConfig() const { return img_config_; }
  QToolButton* imgSettings() const { return img_settings_; }
  QToolButton* imgTest() const { return img_test_; }
  QToolButton* imgUserIdChange() const { return img_user_id_change_; }
  QToolButton* imgAplicacio() const { return img_aplicacio_; }
  QComboBox* CB_Language() const { return cb_language_; }
  QToolButton* imgHelp() const { return img_help_; }
  QMenu* PUpMnu_help() const { return pupmnu_help_; }

  // Opens the link carried by the help entry (its data, the "tag text").
  void MenuItemHelpClick(QAction* item);

 private:
  void TabChange(int i);
  void BuildHelpMenu();
  void LanguageChange(int index);

  QPushButton* btn_acces_;
  QToolButton *img_config_, *img_settings_, *img_test_, *img_user_id_change_, *img_aplicacio_, *img_help_;
  QComboBox* cb_language_;
  QMenu* pupmnu_help_;
  QTabWidget* TC = nullptr;
  QWidget* TI_config = nullptr;
  QWidget* TI_settings = nullptr;
  QWidget* TI_test = nullptr;
  QWidget* TI_user_id_change = nullptr;
  QWidget* TI_aplicacio = nullptr;
};

}  // namespace kavro::settings
