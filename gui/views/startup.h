#pragma once
// Start-up: the body of main, runnable from tests.

#include <functional>
#include <string>
#include <vector>

class QApplication;

namespace velmora {

class LauncherWindow;

// Start-up's icon search: sets the application icon when it finds a file and
// returns the lines of its record. Needs the application object.
std::vector<std::string> run_startup_icon_search();

// Runs start-up with app_context() as it stands and returns the event loop's
// exit code. `shown`, when given, runs once the window is shown, before the
// event loop starts (tests use it to close the window).
int run_launcher(int& argc, char** argv, const std::function<void(QApplication&, LauncherWindow&)>& shown = {});

}  // namespace velmora
