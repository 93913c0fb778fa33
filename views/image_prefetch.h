#pragma once
// Reading the promotional image is the longest single step of start-up. Start-up
// begins it on a helper thread, so that it overlaps the rest of start-up and the
// building of the window; the window then takes the decoded image instead of
// reading the same file again. Both calls belong to the GUI thread.

#include <QImage>
#include <filesystem>
#include <optional>

namespace velmora {

// Starts decoding file (a PNG or JPEG image) on a helper thread. An empty path does nothing.
void prefetch_image(const std::filesystem::path& file);

// The image decoded for file, after waiting for it; a null image when it did not
// load (the caller then reads the file itself). Nothing when file is not the one
// prefetched or was taken already.
std::optional<QImage> take_prefetched_image(const std::filesystem::path& file);

// The file that the window's promotional-image search tries first; empty when
// no candidate exists or the first one is not a PNG or JPEG image.
std::filesystem::path first_promotional_image_file();

}  // namespace velmora
