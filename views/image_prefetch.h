#pragma once
// Reading the promotional image is the longest single step of start-up. Start-up
// begins it, and the logo's, on helper threads before the application object is
// made, so that they overlap the rest of start-up and the building of the window;
// the window then takes the decoded images instead of reading the same files
// again. The calls belong to the GUI thread.

#include <QImage>
#include <filesystem>
#include <optional>

namespace velmora {

// Starts decoding file (a PNG or JPEG image) on a helper thread. A plain PNG file
// is decoded at once; any other waits until Qt's image plugins may be used (see
// below). An empty path does nothing.
void prefetch_image(const std::filesystem::path& file);

// Start-up calls this once the application object exists: Qt's image plugins are
// not to be loaded while it is being built. Prefetching after that point needs no call.
void allow_prefetch_plugins();

// The image decoded for file, after waiting for it; a null image when it did not
// load (the caller then reads the file itself). Nothing when file was not
// prefetched or was taken already; a file prefetched twice can be taken twice.
std::optional<QImage> take_prefetched_image(const std::filesystem::path& file);

// The file that the window's promotional-image search tries first; empty when
// no candidate exists or the first one is not a PNG or JPEG image.
std::filesystem::path first_promotional_image_file();

// The logo file that the window shows; empty when there is none.
std::filesystem::path logo_file();

}  // namespace velmora
