#include "views/image_prefetch.h"

#include <QCoreApplication>
#include <QImageReader>
#include <QString>
#include <algorithm>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "views/plain_png.h"

namespace velmora {
namespace {

struct Prefetch {
    std::filesystem::path file;
    std::future<QImage> image;
};

std::vector<Prefetch>& pending() {
    static std::vector<Prefetch> prefetches;
    return prefetches;
}

struct PluginGate {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
};

// Never destroyed: a helper may still wait on it while the program ends.
PluginGate& plugin_gate() {
    static PluginGate* gate = new PluginGate;
    return *gate;
}

QImage decode(const std::filesystem::path& file) {
    if (std::optional<QImage> plain = read_plain_png(file)) return std::move(*plain);
    PluginGate& gate = plugin_gate();
    {
        std::unique_lock<std::mutex> lock(gate.mutex);
        gate.opened.wait(lock, [&gate] { return gate.open; });
    }
    // Read as QPixmap's own loading reads it, so the result is the same image.
    return QImageReader(QString::fromStdString(file.u8string())).read();
}

}  // namespace

void allow_prefetch_plugins() {
    PluginGate& gate = plugin_gate();
    {
        std::lock_guard<std::mutex> lock(gate.mutex);
        gate.open = true;
    }
    gate.opened.notify_all();
}

void prefetch_image(const std::filesystem::path& file) {
    if (file.empty()) return;
    if (QCoreApplication::instance()) allow_prefetch_plugins();
    // A promise rather than std::async: a prefetch nobody takes must not hold up the end of the program.
    auto result = std::make_shared<std::promise<QImage>>();
    std::future<QImage> image = result->get_future();
    std::thread([file, result] {
        try {
            result->set_value(decode(file));
        } catch (...) {
            result->set_exception(std::current_exception());
        }
    }).detach();
    pending().push_back(Prefetch{file, std::move(image)});
}

std::optional<QImage> take_prefetched_image(const std::filesystem::path& file) {
    std::vector<Prefetch>& all = pending();
    const auto p = std::find_if(all.begin(), all.end(), [&file](const Prefetch& p) { return p.file == file; });
    if (p == all.end()) return std::nullopt;
    std::future<QImage> image = std::move(p->image);
    all.erase(p);
    // The window asks from the GUI thread, so the application object exists by now.
    allow_prefetch_plugins();
    try {
        return image.get();
    } catch (...) {
        return QImage();
    }
}

}  // namespace velmora
