#include "gui/views/image_file.h"

#include <QBuffer>
#include <QByteArray>
#include <QFile>
#include <QImageReader>
#include <QPixmap>
#include <QString>
#include <cstdint>
#include <vector>

namespace fs = std::filesystem;

namespace velmora {
namespace {

QString qpath(const fs::path& path) { return QString::fromStdString(path.u8string()); }

// The format a name gives, as Qt's readers name them ("png", "jpg", "svg", ...).
QByteArray format_of(const fs::path& file) {
    QByteArray suffix = QByteArray::fromStdString(file.extension().u8string());
    if (suffix.startsWith('.')) suffix.remove(0, 1);
    return suffix.toLower();
}

QImage read_as(QIODevice* device, const QByteArray& format) {
    QImageReader reader(device, format);
    reader.setAutoDetectImageFormat(false);
    return reader.read();
}

std::uint32_t little_endian(const QByteArray& bytes, int at, int width) {
    std::uint32_t value = 0;
    for (int i = width - 1; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

// The images of an icon file whose every image is a PNG, read as PNG (Qt's
// icon reader hands them to a reader that guesses). Empty for anything else.
std::vector<QImage> png_images_of_icon(const QByteArray& bytes) {
    const int header = 6;
    const int entry = 16;
    if (bytes.size() < header || little_endian(bytes, 0, 2) != 0 || little_endian(bytes, 2, 2) != 1) return {};
    const std::uint32_t count = little_endian(bytes, 4, 2);
    if (count == 0 || header + entry * static_cast<qint64>(count) > bytes.size()) return {};
    static const QByteArray png_signature("\x89PNG\r\n\x1a\n", 8);
    std::vector<QImage> images;
    for (int i = 0; i < static_cast<int>(count); ++i) {
        const int at = header + entry * i;
        const std::uint32_t size = little_endian(bytes, at + 8, 4);
        const std::uint32_t offset = little_endian(bytes, at + 12, 4);
        if (std::uint64_t{offset} + size > static_cast<std::uint64_t>(bytes.size())) return {};
        QByteArray data = bytes.mid(static_cast<int>(offset), static_cast<int>(size));
        if (!data.startsWith(png_signature)) return {};
        QBuffer buffer(&data);
        if (!buffer.open(QIODevice::ReadOnly)) return {};
        QImage image = read_as(&buffer, "png");
        if (image.isNull()) return {};
        images.push_back(std::move(image));
    }
    return images;
}

}  // namespace

QImage read_image_file(const fs::path& file) {
    const QString path = qpath(file);
    const QByteArray format = format_of(file);
    if (!format.isEmpty()) {
        QFile device(path);
        if (device.open(QIODevice::ReadOnly)) {
            QImage image = read_as(&device, format);
            if (!image.isNull()) return image;
        }
    }
    return QImageReader(path).read();
}

QIcon read_icon_file(const fs::path& file) {
    const QString path = qpath(file);
    // An icon file holds several sizes, all of which QIcon takes; other files
    // it reads when drawn, and may pair with a high-resolution sibling, so
    // those stay with QIcon.
    if (format_of(file) == "ico") {
        QFile device(path);
        if (device.open(QIODevice::ReadOnly)) {
            QIcon icon;
            for (const QImage& image : png_images_of_icon(device.readAll())) icon.addPixmap(QPixmap::fromImage(image));
            if (!icon.availableSizes().isEmpty()) return icon;
        }
    }
    return QIcon(path);
}

}  // namespace velmora
