/*
 * Builds the window's download page and takes the user from a valid login to the started main
 * program. _start_download_and_launch creates a DownloadWorker, whose signals drive the status
 * text, the bar and the outcome. Success starts the program and closes the window; failure shows
 * an error and returns to page 0. download_thread is the shared state: it guards against a second
 * worker and tells closeEvent whether there is one to cancel and wait for.
 */
#include <QCloseEvent>
#include <QDeadlineTimer>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <QWidget>
#include <algorithm>
#include <cmath>
#include <exception>
#include <filesystem>
#include <iostream>

#include "core/os/process_start.h"
#include "core/text/error_text.h"
#include "gui/views/download_worker.h"
#include "gui/views/launcher_window.h"
#include "gui/widgets/fluent.h"
#include "provisioning/account/auth_service.h"
#include "provisioning/settings/timing.h"

namespace velmora {
namespace {

int clamp_percent(int value) { return std::clamp(value, 0, 100); }

// trunc(current / total * 100) in double precision, so 29 of 100 gives 28.
// Clamped while still a double: a wild report must not overflow the int.
int percent_of(int current, int total) {
    // Without a total, current is itself taken as the percentage: 45 of 0 gives 45, and 130 of 0
    // gives 100.
    if (total <= 0) return clamp_percent(current);
    const double percent = std::trunc(static_cast<double>(current) / static_cast<double>(total) * 100.0);
    return static_cast<int>(std::clamp(percent, 0.0, 100.0));
}

// A report or outcome that was queued before the window cancelled its worker
// still arrives afterwards; the user has closed the window by then.
bool from_cancelled_worker(QObject* sender) {
    // A null sender, or one of another type, counts as not cancelled, so a direct call of a slot
    // is handled normally.
    auto* worker = qobject_cast<DownloadWorker*>(sender);
    return worker && worker->is_cancelled();
}

}  // namespace

void LauncherWindow::_create_download_page() {
    auto* page = new QWidget(this);
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(40, 80, 40, 80);
    layout->setSpacing(30);

    auto* centre = new QWidget(page);
    centre->setFixedWidth(400);
    auto* centre_layout = new QVBoxLayout(centre);
    centre_layout->setContentsMargins(0, 0, 0, 0);
    centre_layout->setSpacing(30);

    centre_layout->addWidget(new fluent::TitleLabel(QStringLiteral("准备就绪"), centre), 0, Qt::AlignHCenter);
    lbl_status = new fluent::BodyLabel(QStringLiteral("正在检查主程序..."), centre);
    lbl_status->setAlignment(Qt::AlignCenter);
    // Room for two lines from the start, so that a status that wraps does
    // not push the bar down.
    lbl_status->setWordWrap(true);
    // Applies the style's font now; otherwise the height below could be measured with a font the
    // label will not have.
    lbl_status->ensurePolished();
    // Measured on Han text: its face may set taller lines than the body font.
    const QRect two_lines = lbl_status->fontMetrics().boundingRect(
        QRect(0, 0, 400, 1000), Qt::AlignCenter | Qt::TextWordWrap, QStringLiteral("正在检查 Mg\n正在检查 Mg"));
    lbl_status->setMinimumHeight(two_lines.height());
    centre_layout->addWidget(lbl_status);
    progress_bar = new fluent::ProgressBar(centre);
    progress_bar->setRange(0, 100);
    progress_bar->setValue(0);
    centre_layout->addWidget(progress_bar);

    layout->addStretch(1);
    layout->addWidget(centre, 0, Qt::AlignHCenter);
    layout->addStretch(1);
    // The other methods show this page as index 2, so it must be the third one added to the stack.
    stack->addWidget(page);
}

void LauncherWindow::_check_and_proceed() {
    try {
        // When nobody is logged in, the page on show stays as it is.
        if (get_auth_service().is_logged_in()) {
            stack->setCurrentIndex(2);
            _start_download_and_launch();
        }
    } catch (const std::exception& e) {
        std::cout << "检查登录状态失败: " << log_text(e) << std::endl;
    } catch (...) {
        std::cout << "检查登录状态失败: 未知错误" << std::endl;
    }
}

void LauncherWindow::_start_download_and_launch() {
    stack->setCurrentIndex(2);
    lbl_status->setText(QStringLiteral("正在准备..."));
    progress_bar->setValue(0);
    // A second call while a worker runs only resets the page; the running worker's next report
    // fills it again.
    if (download_thread && download_thread->isRunning()) return;

    // The window is the worker's parent and would delete it on destruction, which is why
    // closeEvent deals with a worker that is still running.
    auto* worker = new DownloadWorker(this);
    download_thread = worker;
    connect(worker, &DownloadWorker::progressChanged, this, &LauncherWindow::_on_download_progress);
    connect(worker, &DownloadWorker::completed, this, &LauncherWindow::_on_download_completed);
    connect(worker, &DownloadWorker::failed, this, &LauncherWindow::_on_download_failed);
    // Started only after the connections are made, so that no report is lost.
    worker->start();
}

void LauncherWindow::_on_download_progress(int current, int total, const QString& status_text) {
    if (from_cancelled_worker(sender())) return;
    lbl_status->setText(status_text.isEmpty() ? QStringLiteral("正在处理...") : status_text);
    progress_bar->setValue(percent_of(current, total));
}

void LauncherWindow::_on_download_completed(const QString& main_exe_path) {
    if (from_cancelled_worker(sender())) return;
    // Cleared before close(), so that closeEvent finds no worker to cancel or wait for, and so
    // that a later attempt is not held up by a thread that is just finishing.
    download_thread = nullptr;
    lbl_status->setText(QStringLiteral("正在启动主程序..."));
    progress_bar->setValue(100);
    QString failure;
    try {
        // Started before the window closes: if this throws, the window is still there to show the
        // error and return to page 0.
        process::start_detached(std::filesystem::u8path(main_exe_path.toStdString()));
        close();
        return;
    } catch (const std::exception& e) {
        std::cout << "启动主程序失败: " << log_text(e) << std::endl;
        failure = QString::fromStdString(user_text(e));
    } catch (...) {
        failure = QStringLiteral("未知错误");
    }
    _show_error(QStringLiteral("启动主程序失败: ") + failure);
    stack->setCurrentIndex(0);
}

void LauncherWindow::_on_download_failed(const QString& message) {
    if (from_cancelled_worker(sender())) return;
    download_thread = nullptr;
    progress_bar->setValue(0);
    _show_error(QStringLiteral("更新失败: ") + message);
    stack->setCurrentIndex(0);
}

void LauncherWindow::closeEvent(QCloseEvent* event) {
    if (download_thread && download_thread->isRunning()) {
        DownloadWorker* worker = download_thread;
        // Cancelling first also makes the slots above drop whatever this worker has queued.
        worker->cancel();
        // Blocks the window's thread for at most close_wait. A worker that ends in time stays the
        // window's child and goes with it.
        if (!worker->wait(QDeadlineTimer(static_cast<qint64>(timing().close_wait.count())))) {
            // Still running: the window must not take it along when it goes.
            download_thread = nullptr;
            worker->_release_from_window();
        }
    }
    QMainWindow::closeEvent(event);
}

}  // namespace velmora
