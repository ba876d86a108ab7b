// GoogleTest main for the settings program's tests: one QApplication, offscreen, with the
// program's look.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>

#include "settings/settings_ui.h"

int main(int argc, char** argv) {
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  kavro::settings::ApplyLook();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
