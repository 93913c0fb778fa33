/*
 * Builds the fixed-size main window around a stack of pages, then calls the start-up check; the
 * display helpers have empty bodies.
 */
#include "views/launcher_window.h"

#include <QStackedWidget>

#include "views/download_worker.h"

namespace velmora {
LauncherWindow::LauncherWindow(QWidget* parent) : QMainWindow(parent) {
    setWindowTitle(QStringLiteral("Velmora 登录器"));
    setFixedSize(1200, 680);
    stack = new QStackedWidget(this);
    setCentralWidget(stack);
    // The stack must exist before these calls, since each appends a page to it. Their order fixes
    // the indexes: login 0, register 1, download 2.
    _create_login_page();
    _create_register_page();
    _create_download_page();
    download_thread = nullptr;
    _check_and_proceed();
}
LauncherWindow::~LauncherWindow() = default;
void LauncherWindow::_show_success(const QString&) {}
void LauncherWindow::_show_error(const QString&) {}
void LauncherWindow::_render_right_pix() {}
void LauncherWindow::resizeEvent(QResizeEvent* event) { QMainWindow::resizeEvent(event); }
void LauncherWindow::_apply_title() {}
void LauncherWindow::_search_window_icon() {}
void LauncherWindow::_set_logo(QLabel*) {}
void LauncherWindow::_set_promotional_image() {}
}  // namespace velmora
