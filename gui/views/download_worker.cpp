#include "gui/views/download_worker.h"

#include <QCoreApplication>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>

#include "core/text/error_text.h"
#include "provisioning/download_error.h"
#include "provisioning/downloader.h"

namespace velmora {

DownloadWorker::DownloadWorker(QObject* parent) : QThread(parent) {}

DownloadWorker::~DownloadWorker() {
    if (isRunning()) {
        cancel();
        wait();
    }
}

void DownloadWorker::cancel() { _cancelled = true; }

void DownloadWorker::_progress_callback(int current, int total, const std::string& status_text) {
    if (_cancelled) throw CancelledError();
    emit progressChanged(current, total, QString::fromStdString(status_text));
}

void DownloadWorker::run() {
    QString failure;
    try {
        const auto [ok, path] = check_and_download_main_program(
            [this](int current, int total, const std::string& status) { _progress_callback(current, total, status); });
        if (_cancelled) return;
        if (ok && path && !path->empty()) {
            emit completed(QString::fromStdString(path->u8string()));
            return;
        }
        failure = QStringLiteral("无法下载主程序，请检查网络连接或稍后重试");
    } catch (const DownloadError& e) {  // the cancellation included
        failure = QString::fromStdString(e.what());
    } catch (const std::exception& e) {
        std::cout << "[更新失败] " << log_text(e) << std::endl;
        failure = QString::fromStdString(user_text(e));
    } catch (...) {
        failure = QStringLiteral("未知错误");
    }
    if (!_cancelled) emit failed(failure);
}

void DownloadWorker::_release_from_window() {
    setParent(nullptr);
    connect(this, &QThread::finished, this, &QObject::deleteLater);
    if (isFinished()) deleteLater();
    // The thread may sit in a blocking request for many seconds before its next
    // report notices the cancellation. Tearing down Qt and the statics it uses
    // under a live thread is unsafe, and nothing is left to save: files are
    // written per operation and a broken-off package resumes. So the process
    // ends here, with the status of a normal close.
    if (auto* app = QCoreApplication::instance()) {
        connect(
            app, &QCoreApplication::aboutToQuit, this,
            [this] {
                if (!isRunning()) return;
                std::cout.flush();
                std::cerr.flush();
                std::fflush(nullptr);
                std::_Exit(0);
            },
            Qt::DirectConnection);
    }
}

}  // namespace velmora
