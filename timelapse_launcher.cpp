// SPDX-License-Identifier: GPL-3.0-or-later
// The packaged program's entry: the command line with arguments, the desktop window without.
#include "timelapse_app/app.h"
#include "timelapse_app/gui/main_window.h"

int main(int argc, char** argv) { return timelapse::app_main(argc, argv, timelapse::gui::run_qt_gui); }
