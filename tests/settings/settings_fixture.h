// The settings window on a temporary hive, with message boxes and shell "open" recorded
// instead of shown, and the working folder moved to a temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QString>
#include <QStringList>
#include <memory>
#include <string>

#include "factorial/tdm_api_factorial.h"
#include "foundation/app_identity.h"
#include "foundation/tapi_registry.h"
#include "foundation/tdm_comuns.h"
#include "punch/tdm_fitxers.h"
#include "settings/settings_ui.h"
#include "settings/tf_main.h"
#include "test_support.h"
#include "vendor/tdm_api_corvane_keep_alive.h"

namespace kavro::test {

// findChild searches all levels below root. ASSERT cannot be used in a function that returns a
// value, so a missing control is recorded as a failure and null is returned; callers that go on to
// use the result need the control to exist.
template <class T>
T* Find(QWidget* root, const QString& name) {
  T* w = root->findChild<T*>(name);
  EXPECT_NE(w, nullptr) << "no control named " << name.toStdString();
  return w;
}

// A missing value reads as an empty text; use Exists where the two must be told apart.
inline std::string Get(const std::string& name) {
  return TAPIRegistry::GetString(AppIdentity().ConfigFolder, name);
}
inline void Set(const std::string& name, const std::string& value) {
  TAPIRegistry::SetString(AppIdentity().ConfigFolder, name, value);
}
inline void SetInt(const std::string& name, int value) {
  TAPIRegistry::Create(AppIdentity().ConfigFolder, true)->WriteInteger(name, value);
}
// Every exception of the read becomes nullopt, so a value that cannot be read as an integer makes
// the comparison with a number fail instead of ending the test.
inline std::optional<int> GetInt(const std::string& name) {
  try {
    return TAPIRegistry::Create(AppIdentity().ConfigFolder, true)->ReadInteger(name);
  } catch (...) {
    return std::nullopt;
  }
}
inline bool Exists(const std::string& name) {
  return TAPIRegistry::Create(AppIdentity().ConfigFolder, true)->ValueExists(name);
}

class SettingsTest : public ::testing::Test {
 protected:
  SettingsTest() {
    old_cwd_ = QDir::currentPath();
    QDir::setCurrent(QString::fromStdString(work.path().string()));
    settings::SetMessageSink([this](QWidget*, const QString& text) { messages << text; });
    settings::SetLinkOpener([this](const QString& target) { opened << target; });
  }
  ~SettingsTest() override {
    // The window goes first, while the sinks and their lists are still alive: messages and opened
    // are declared after window and would otherwise be destroyed before it. The sinks capture
    // this, so they are cleared before the fixture ends.
    window.reset();
    settings::SetMessageSink({});
    settings::SetLinkOpener({});
    settings::TFAppConfig::SetChooserDialog({});
    QDir::setCurrent(old_cwd_);
  }

  // A new window (the previous one closed first, as at a program's end) after FormCreate.
  settings::TFMain& Open(bool expect_started = true) {
    Close();
    // The window gets plain pointers to modules that the fixture owns, and each later window in a
    // test gets the same ones.
    window = std::make_unique<settings::TFMain>(
        settings::TSettingsModules{&comuns, factorial.get(), vendor.get(), fitxers.get()});
    const bool started = window->FormCreate();
    EXPECT_EQ(started, expect_started);
    if (started) window->show();
    QApplication::processEvents();
    return *window;
  }
  void Close() {
    // close() comes before the delete so that the close handling, which stores the geometry, runs
    // as at a program's end.
    if (window) window->close();
    window.reset();
  }
  template <class T>
  T* W(const QString& name) {
    return Find<T>(window.get(), name);
  }

  TempHive hive;
  TempDir work;
  TDM_Comuns comuns;
  std::unique_ptr<TDM_apiFACTORIAL> factorial = std::make_unique<TDM_apiFACTORIAL>(RealClock(), 5000, 5000);
  std::unique_ptr<TDM_apiCorvaneKeepAlive> vendor = std::make_unique<TDM_apiCorvaneKeepAlive>(
      RealClock(), std::chrono::seconds(5), std::chrono::seconds(5));
  std::unique_ptr<TDM_Fitxers> fitxers = std::make_unique<TDM_Fitxers>(factorial.get(), nullptr);
  std::unique_ptr<settings::TFMain> window;
  QStringList messages, opened;

 private:
  QString old_cwd_;
};

}  // namespace kavro::test
