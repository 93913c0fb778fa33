#pragma once
// Our own image files, read in the format their names give. Qt 5 loads every
// image plugin it has to guess a format, which costs the start several
// milliseconds; a file whose bytes are of another format than its name says
// is read the way Qt reads any file.

#include <QIcon>
#include <QImage>
#include <filesystem>

namespace velmora {

// The image as QPixmap(path) would read it; null when it does not decode.
QImage read_image_file(const std::filesystem::path& file);

// The icon as QIcon(path) would make it.
QIcon read_icon_file(const std::filesystem::path& file);

}  // namespace velmora
