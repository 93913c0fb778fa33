/*
 * Adds a blank widget to the window's stack as the download page; the check, start and progress
 * handlers have empty bodies, and closing is left to QMainWindow.
 */
#include <QCloseEvent>
#include <QStackedWidget>
#include <QWidget>

#include "views/launcher_window.h"

namespace velmora {
void LauncherWindow::_create_download_page() { stack->addWidget(new QWidget); }
void LauncherWindow::_check_and_proceed() {}
void LauncherWindow::_start_download_and_launch() {}
void LauncherWindow::_on_download_progress(int, int, const QString&) {}
void LauncherWindow::_on_download_completed(const QString&) {}
void LauncherWindow::_on_download_failed(const QString&) {}
void LauncherWindow::closeEvent(QCloseEvent* event) { QMainWindow::closeEvent(event); }
}  // namespace velmora
