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

    void cancel();
    void _progress_callback(int current, int total, const std::string& status_text);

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
