#include "views/image_prefetch.h"

#include <QImageReader>
#include <QString>
#include <future>
#include <utility>

namespace velmora {
namespace {

struct Prefetch {
    std::filesystem::path file;
    std::future<QImage> image;
};

Prefetch& pending() {
    static Prefetch prefetch;
    return prefetch;
}

}  // namespace

void prefetch_image(const std::filesystem::path& file) {
    if (file.empty()) return;
    Prefetch& p = pending();
    p.file = file;
    const QString name = QString::fromStdString(file.u8string());
    // Read as QPixmap's own loading reads it, so the result is the same image.
    p.image = std::async(std::launch::async, [name] { return QImageReader(name).read(); });
}

std::optional<QImage> take_prefetched_image(const std::filesystem::path& file) {
    Prefetch& p = pending();
    if (!p.image.valid() || p.file != file) return std::nullopt;
    p.file.clear();
    try {
        return p.image.get();
    } catch (...) {
        return QImage();
    }
}

}  // namespace velmora
