/*
 * Appends blank login and register pages to the window's stack, which must already exist; the
 * credential handlers have empty bodies.
 */
#include <QStackedWidget>
#include <QWidget>

#include "views/launcher_window.h"

namespace velmora {
void LauncherWindow::_create_login_page() { stack->addWidget(new QWidget); }
void LauncherWindow::_create_register_page() { stack->addWidget(new QWidget); }
void LauncherWindow::_load_saved_credentials() {}
void LauncherWindow::_handle_login() {}
void LauncherWindow::_handle_register() {}
}  // namespace velmora
