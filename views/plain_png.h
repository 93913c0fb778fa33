#pragma once
// Decodes the commonest kind of PNG file without Qt's image plugins, so that it
// can run before the application object exists. Only files that Qt would
// decode with no colour or text handling are taken: 8-bit RGB or RGBA, not
// interlaced, with no chunks but IHDR, pHYs, IDAT and IEND. For those the
// result equals what QImage's own loading gives (format, pixels, resolution).

#include <QImage>
#include <filesystem>
#include <optional>
#include <string_view>

namespace velmora {

// Nothing when the data is not such a file or does not decode; the caller then
// lets Qt read it.
std::optional<QImage> decode_plain_png(std::string_view data);

std::optional<QImage> read_plain_png(const std::filesystem::path& file);

}  // namespace velmora
