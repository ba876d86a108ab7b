// KAVRO_VELTRANO_Settings: the desktop program that edits the service's settings, installs,
// starts and stops the service, and tries the Factorial connection and the punch reading.
#include <QApplication>
#include <QTabWidget>
#include <cstdio>
#include <cstring>
#include <string>

#include "factorial/tdm_api_factorial.h"
#include "foundation/tdm_comuns.h"
#include "platform/datetime.h"
#include "punch/tdm_fitxers.h"
#include "settings/settings_ui.h"
#include "settings/tf_main.h"
#include "vendor/tdm_api_corvane_keep_alive.h"

namespace {

constexpr const char* kUsage =
    "Usage: KAVRO_VELTRANO_Settings [--screenshot FILE [--page config|aplicacio|test]]\n"
    "\n"
    "The settings program of KAVRO VELTRANO: edits the settings that the service KAVRO_VELTRANO\n"
    "reads, creates, starts and stops the service, and tries the Factorial connection and the\n"
    "reading of punch files by hand. It needs write access to the settings hive.\n"
    "\n"
    "Options:\n"
    "  --screenshot FILE   start as usual, render the window into the PNG file FILE and exit;\n"
    "                      messages go to standard error instead of message boxes\n"
    "  --page PAGE         the page shown in the screenshot: config (default), aplicacio, test\n"
    "  --help              show this text\n"
    "\n"
    "Environment:\n"
    "  KAVRO_REGISTRY        the settings hive (default /var/lib/kavro/registry.db)\n"
    "  KAVRO_SCRAMBLER_KEY   the key of scrambled secrets (else /etc/kavro/scrambler.key)\n"
    "  QT_QPA_PLATFORM       e.g. offscreen, for a run without a display\n"
    "\n"
    "\"Create\" runs kavro-sc (beside this program) for the service program KAVRO_VELTRANO in\n"
    "the current working directory.\n";

}  // namespace

// A console write that fails has nowhere to be reported: the writes below ignore their results.
int main(int argc, char** argv) {
  std::string screenshot, page = "config";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      (void)std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--screenshot" && i + 1 < argc) {
      screenshot = argv[++i];
    } else if (a == "--page" && i + 1 < argc) {
      page = argv[++i];
    } else {
      (void)std::fprintf(stderr, "KAVRO_VELTRANO_Settings: unknown or incomplete option '%s'\n\n%s",
                         a.c_str(), kUsage);
      return 2;
    }
  }
  // Checked before Qt starts, so a wrong page name is reported even where no display is available.
  if (page != "config" && page != "aplicacio" && page != "test") {
    (void)std::fprintf(stderr, "KAVRO_VELTRANO_Settings: unknown page '%s' (config, aplicacio or test)\n",
                       page.c_str());
    return 2;
  }

  kavro::InitProcessLocale();
  QApplication app(argc, argv);
  // Needs the QApplication above, since it sets the style, font and palette of the application.
  kavro::settings::ApplyLook();
  if (!screenshot.empty()) {
    // Installed before FormCreate, so messages raised while the window is being built are caught
    // too. A modal box would wait for a click that does not come in an unattended run.
    kavro::settings::SetMessageSink([](QWidget*, const QString& text) {
      (void)std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
    });
    // Links are printed for the same reason, instead of starting another program.
    kavro::settings::SetLinkOpener([](const QString& target) {
      (void)std::fprintf(stderr, "open: %s\n", target.toLocal8Bit().constData());
    });
  }

  // The modules, once each and in this order, then the window.
  kavro::TDM_Comuns comuns;
  kavro::TDM_apiFACTORIAL factorial;
  kavro::TDM_apiCorvaneKeepAlive vendor;
  // Holds the address of `factorial`, so it is declared after it. Locals are destroyed in reverse
  // order: the window goes first, then this module, then the ones it was given.
  kavro::TDM_Fitxers fitxers(&factorial, nullptr);  // listing mode only; no employee map module
  kavro::settings::TSettingsModules modules{&comuns, &factorial, &vendor, &fitxers};
  kavro::settings::TFMain window(modules);
  // A false result ends the program with status 1 before a window is shown.
  if (!window.FormCreate()) return 1;
  window.show();

  if (!screenshot.empty()) {
    // The test page is reached in two steps, as by hand: the first click handler runs for both
    // pages, the second for "test" alone.
    if (page == "aplicacio" || page == "test") window.FAppConfigBtn_AccesAplicacioClick();
    if (page == "test") window.imgTestClick();
    // app.exec() is not reached in this mode, so layout and paint events are handled here by hand.
    // Several passes are made because handling one batch of events can post more.
    for (int i = 0; i < 5; ++i) QApplication::processEvents();
    // save() returns false when the file cannot be written, and a script sees that as exit status
    // 1.
    if (!window.grab().save(QString::fromStdString(screenshot), "PNG")) {
      (void)std::fprintf(stderr, "KAVRO_VELTRANO_Settings: cannot write %s\n", screenshot.c_str());
      return 1;
    }
    return 0;
  }
  // Returns when the application quits. FormClose then runs while the window and its modules still
  // exist.
  const int rc = app.exec();
  window.FormClose();
  return rc;
}
