// The launcher with a worker that is busy when the window closes: it starts
// provisioning at once and closes the window when the file named by
// VELMORA_TEST_CLOSE_FLAG appears, with a short close wait.
#include <QApplication>
#include <QTimer>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "gui/views/app_context.h"
#include "gui/views/launcher_window.h"
#include "gui/views/startup.h"
#include "provisioning/settings/timing.h"

int main(int argc, char* argv[]) {
    velmora::app_context() = velmora::default_app_context();
    velmora::timing().close_wait = std::chrono::milliseconds(100);
    const char* flag = std::getenv("VELMORA_TEST_CLOSE_FLAG");
    const std::filesystem::path close_flag = std::filesystem::u8path(flag ? flag : "");
    return velmora::run_launcher(argc, argv, [close_flag](QApplication&, velmora::LauncherWindow& window) {
        window._start_download_and_launch();
        auto* timer = new QTimer(&window);
        QObject::connect(timer, &QTimer::timeout, &window, [timer, &window, close_flag] {
            if (!std::filesystem::exists(close_flag)) return;
            timer->stop();
            window.close();
        });
        timer->start(20);
    });
}
