/*
 * The thread's run does nothing and ends at once; cancel sets an atomic flag.
 */
#include "views/download_worker.h"

namespace velmora {
DownloadWorker::DownloadWorker(QObject* parent) : QThread(parent) {}
void DownloadWorker::cancel() { _cancelled = true; }
void DownloadWorker::_progress_callback(int, int, const std::string&) {}
void DownloadWorker::run() {}
}  // namespace velmora
