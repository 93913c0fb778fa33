// Shows the launcher on one page for a screenshot: velmora_page_shot <0|1|2> [seconds].
#include <QApplication>
#include <QStackedWidget>
#include <QTimer>
#include <cstdlib>

#include "views/app_context.h"
#include "views/launcher_window.h"
#include "views/startup.h"
#include "widgets/fluent.h"

int main(int argc, char* argv[]) {
    // atoi gives 0 for text that is not a number, so such an argument selects the first page.
    const int page = argc > 1 ? std::atoi(argv[1]) : 0;
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 8;
    // Filled in before run_launcher, so the context is in place when the window is built.
    velmora::app_context() = velmora::default_app_context();
    return velmora::run_launcher(argc, argv, [page, seconds](QApplication&, velmora::LauncherWindow& window) {
        window.stack->setCurrentIndex(page);
        if (page == 1) {
            window.reg_account->setText(QStringLiteral("velmora_user"));
            window.reg_password->setText(QStringLiteral("secret1"));
        } else if (page == 2) {
            window._on_download_progress(42, 100, QStringLiteral("正在下载 12.3 MB / 29.5 MB"));
        }
        // Counts from this callback, 8000 ms by default, and is dropped if the window goes first.
        QTimer::singleShot(seconds * 1000, &window, &QWidget::close);
    });
}
