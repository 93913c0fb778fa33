#include "views/plain_png.h"

#include <png.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace velmora {
namespace {

constexpr std::string_view signature("\x89PNG\r\n\x1a\n", 8);
// Larger images go to Qt, which decides what it can hold.
constexpr std::uint64_t max_pixels = std::uint64_t(1) << 26;

std::uint32_t be32(const char* p) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return std::uint32_t(u[0]) << 24 | std::uint32_t(u[1]) << 16 | std::uint32_t(u[2]) << 8 | std::uint32_t(u[3]);
}

struct Layout {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool alpha = false;
    std::uint32_t dpm_x = 0;  // from pHYs in dots per metre; 0: none given
    std::uint32_t dpm_y = 0;
};

// The chunk walk that decides whether the file is one of ours to decode.
std::optional<Layout> plain_layout(std::string_view data) {
    if (data.substr(0, signature.size()) != signature) return std::nullopt;
    Layout layout;
    bool header = false, pixels = false, resolution = false;
    std::size_t at = signature.size();
    while (true) {
        if (data.size() - at < 12) return std::nullopt;
        const std::uint32_t length = be32(data.data() + at);
        const std::string_view type = data.substr(at + 4, 4);
        if (length > data.size() - at - 12) return std::nullopt;
        const char* body = data.data() + at + 8;
        if (!header) {
            if (type != "IHDR" || length != 13) return std::nullopt;
            layout.width = be32(body);
            layout.height = be32(body + 4);
            const int depth = static_cast<unsigned char>(body[8]);
            const int colour = static_cast<unsigned char>(body[9]);
            if (depth != 8 || (colour != 2 && colour != 6) || body[10] != 0 || body[11] != 0 || body[12] != 0)
                return std::nullopt;
            if (layout.width == 0 || layout.height == 0 || std::uint64_t(layout.width) * layout.height > max_pixels)
                return std::nullopt;
            layout.alpha = colour == 6;
            header = true;
        } else if (type == "IDAT") {
            pixels = true;
        } else if (type == "pHYs") {
            // libpng itself ignores a second one or one after the pixels; leave such files to Qt.
            if (length != 9 || resolution || pixels) return std::nullopt;
            resolution = true;
            if (body[8] == 1) {  // the unit is the metre
                layout.dpm_x = be32(body);
                layout.dpm_y = be32(body + 4);
                if (layout.dpm_x > INT32_MAX || layout.dpm_y > INT32_MAX) return std::nullopt;
            }
        } else if (type == "IEND") {
            return pixels ? std::optional<Layout>(layout) : std::nullopt;
        } else {
            return std::nullopt;
        }
        at += 12 + std::size_t(length);
    }
}

}  // namespace

std::optional<QImage> decode_plain_png(std::string_view data) {
    const std::optional<Layout> layout = plain_layout(data);
    if (!layout) return std::nullopt;

    QImage image(int(layout->width), int(layout->height), layout->alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    if (image.isNull()) return std::nullopt;

    png_image png;
    std::memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&png, data.data(), data.size())) return std::nullopt;
    // QImage's 32-bit formats hold one native-endian 0xAARRGGBB word per pixel;
    // without alpha in the file, libpng fills 0xff as Format_RGB32 wants.
    png.format = Q_BYTE_ORDER == Q_LITTLE_ENDIAN ? PNG_FORMAT_BGRA : PNG_FORMAT_ARGB;
    const bool done =
        png_image_finish_read(&png, nullptr, image.bits(), png_int_32(image.bytesPerLine()), nullptr) != 0;
    png_image_free(&png);
    if (!done) return std::nullopt;

    if (layout->dpm_x > 0) image.setDotsPerMeterX(int(layout->dpm_x));
    if (layout->dpm_y > 0) image.setDotsPerMeterY(int(layout->dpm_y));
    return image;
}

std::optional<QImage> read_plain_png(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return decode_plain_png(data);
}

}  // namespace velmora
