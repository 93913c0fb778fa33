#pragma once
#include <QString>
#include <QThread>
#include <atomic>
#include <string>

namespace velmora {

// Runs provisioning once on its own thread; reports through queued signals.
class DownloadWorker : public QThread {
    Q_OBJECT
public:
    explicit DownloadWorker(QObject* parent = nullptr);
    // Only reached while running if the owner skipped closing; never abort on it.
    ~DownloadWorker() override;

    void cancel();
    bool is_cancelled() const { return _cancelled.load(); }
    void _progress_callback(int current, int total, const std::string& status_text);

    // For a thread that did not end within the window's close wait: it leaves
    // its parent, deletes itself once it ends, and does not hold up the
    // process when the application quits before that.
    void _release_from_window();

signals:
    void progressChanged(int current, int total, const QString& status);
    void completed(const QString& main_exe_path);
    void failed(const QString& message);

protected:
    void run() override;

private:
    std::atomic<bool> _cancelled{false};
};

}  // namespace velmora
