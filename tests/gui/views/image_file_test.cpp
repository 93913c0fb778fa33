/*
 * Checks the icon and image readers against Qt itself: each case writes made-up bytes to a
 * temporary folder, reads them with our reader and with Qt's, and compares the result with Qt's
 * and with a fixed expectation. The bytes come from Qt's encoders or, for icons that hold PNG
 * images, are put together field by field, which lets single cases spoil the header, the count or
 * an offset.
 */
#include "gui/views/image_file.h"

#include <gtest/gtest.h>
#include <QApplication>
#include <QBuffer>
#include <QByteArray>
#include <QIcon>
#include <QImage>
#include <QImageReader>
#include <QPixmap>
#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "test_env.h"
#include "test_files.h"

using velmora::test::TempDir;
using velmora::test::write_file;
namespace fs = std::filesystem;

namespace {

QImage filled(int size, QRgb colour) {
    QImage image(size, size, QImage::Format_ARGB32);
    image.fill(colour);
    return image;
}

QByteArray encoded(const QImage& image, const char* format) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes;
}

// Appends the lowest width bytes, least significant first, as the icon format wants: 1 in two
// bytes becomes 01 00.
void put(QByteArray& bytes, std::uint32_t value, int width) {
    for (int i = 0; i < width; ++i) bytes.append(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// An icon file of the given PNG images; shift moves every image's offset.
QByteArray icon_of_pngs(const std::vector<QImage>& images, std::uint32_t shift = 0) {
    QByteArray head;
    put(head, 0, 2);
    put(head, 1, 2);
    put(head, static_cast<std::uint32_t>(images.size()), 2);
    QByteArray body;
    // The images start after the 6-byte header and one 16-byte entry for each: with three images
    // the first lies at 54.
    const auto first = static_cast<std::uint32_t>(6 + 16 * images.size());
    for (const QImage& image : images) {
        const QByteArray png = encoded(image, "PNG");
        // Each side has one byte, so 256 would be stored as 0, which is how the format writes it.
        head.append(static_cast<char>(image.width() & 0xFF));
        head.append(static_cast<char>(image.height() & 0xFF));
        put(head, 0, 2);
        put(head, 1, 2);
        put(head, 32, 2);
        put(head, static_cast<std::uint32_t>(png.size()), 4);
        // Must be written before this image joins the body, whose size so far is the distance from
        // the first image.
        put(head, first + static_cast<std::uint32_t>(body.size()) + shift, 4);
        body.append(png);
    }
    return head + body;
}

// Sorted, so no test depends on the order in which an icon lists its sizes.
std::vector<int> widths(const QIcon& icon) {
    std::vector<int> out;
    for (const QSize& size : icon.availableSizes()) out.push_back(size.width());
    std::sort(out.begin(), out.end());
    return out;
}

class ImageFile : public testing::Test {
protected:
    void SetUp() override {
        // Must come before the application is made, which picks its platform then. A platform
        // already chosen in the environment is kept.
        if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
        // Static, because QApplication keeps references to argc and argv for as long as it lives,
        // and the one made here serves all later tests too.
        static char name[] = "image_file_tests";
        static char* argv[] = {name, nullptr};
        static int argc = 1;
        if (!QApplication::instance()) new QApplication(argc, argv);
    }
    TempDir dir;

    fs::path file(const std::string& name, const QByteArray& bytes) {
        const fs::path path = dir / name;
        write_file(path, bytes.toStdString());
        return path;
    }
};

struct IconCase {
    const char* name;
    const char* file;
    // A function, so the encoding runs inside the test, once SetUp has made the application, and
    // not while the cases are listed.
    std::function<QByteArray()> bytes;
    std::vector<int> widths;  // empty: an icon with no image
};
void PrintTo(const IconCase& c, std::ostream* os) { *os << c.name; }

class IconFile : public ImageFile, public testing::WithParamInterface<IconCase> {};

// Whatever the file holds, the icon has the sizes QIcon gives the same file.
TEST_P(IconFile, HasTheSizesQtGivesTheFile) {
    const IconCase& c = GetParam();
    const fs::path path = file(c.file, c.bytes());
    const QIcon ours = velmora::read_icon_file(path);
    // Comparing only with Qt would also pass if both readers found nothing, hence the fixed list.
    EXPECT_EQ(widths(ours), c.widths);
    EXPECT_EQ(widths(ours), widths(QIcon(QString::fromStdString(path.u8string()))));
}

// ImagePastTheEnd moves the only offset by 4, so the announced length runs 4 bytes past the end of
// the file. HeaderOnly keeps 5 of the 6 header bytes.
INSTANTIATE_TEST_SUITE_P(
    Cases, IconFile,
    testing::Values(
        IconCase{"PngImages",
                 "icio.ico",
                 [] {
                     return icon_of_pngs({filled(16, 0xFF1F6FEB), filled(48, 0xFF00FF00), filled(32, 0x80FF0000)});
                 },
                 {16, 32, 48}},
        IconCase{"BitmapImages", "icio.ico", [] { return encoded(filled(32, 0xFF1F6FEB), "ICO"); }, {32}},
        IconCase{"PngBytesUnderAnIconName", "icio.ico", [] { return encoded(filled(24, 0xFF1F6FEB), "PNG"); }, {24}},
        IconCase{"ImagePastTheEnd", "icio.ico", [] { return icon_of_pngs({filled(16, 0xFF1F6FEB)}, 4); }, {}},
        IconCase{"CountBeyondTheDirectory",
                 "icio.ico",
                 [] {
                     QByteArray bytes = icon_of_pngs({filled(16, 0xFF1F6FEB)});
                     // Byte 4 is the low byte of the image count: the header now claims nine
                     // images while only one entry exists, and that one must still be read.
                     bytes[4] = 9;
                     return bytes;
                 },
                 {16}},
        IconCase{"HeaderOnly", "icio.ico", [] { return icon_of_pngs({filled(16, 0xFF1F6FEB)}).left(5); }, {}},
        IconCase{"Png", "icio.png", [] { return encoded(filled(32, 0xFF1F6FEB), "PNG"); }, {32}}),
    [](const testing::TestParamInfo<IconCase>& info) { return std::string(info.param.name); });

TEST_F(ImageFile, IconImagesKeepTheirPixels) {
    const QImage translucent = filled(32, 0x80FF0000);
    const fs::path path = file("icio.ico", icon_of_pngs({filled(16, 0xFF1F6FEB), translucent}));
    const QImage drawn = velmora::read_icon_file(path).pixmap(QSize(32, 32)).toImage();
    // Converted first, since the pixmap may hand back another pixel format and images of different
    // formats do not compare equal.
    EXPECT_EQ(drawn.convertToFormat(QImage::Format_ARGB32), translucent);
}

struct ImageCase {
    const char* name;
    const char* file;
    std::function<QByteArray()> bytes;
    int width;  // 0: no image
};
void PrintTo(const ImageCase& c, std::ostream* os) { *os << c.name; }

class ImageFileRead : public ImageFile, public testing::WithParamInterface<ImageCase> {};

// The same picture a reader that guesses the format gets.
TEST_P(ImageFileRead, IsThePictureQtReads) {
    const ImageCase& c = GetParam();
    const fs::path path = file(c.file, c.bytes());
    const QImage ours = velmora::read_image_file(path);
    const QImage qt = QImageReader(QString::fromStdString(path.u8string())).read();
    EXPECT_EQ(ours.width(), c.width);
    // Two null images compare equal, so for the damaged file it is the width of 0 above that
    // proves nothing was read.
    EXPECT_EQ(ours, qt);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ImageFileRead,
    testing::Values(ImageCase{"Png", "logo.png", [] { return encoded(filled(40, 0x801F6FEB), "PNG"); }, 40},
                    ImageCase{"Jpeg", "login_side.jpg", [] { return encoded(filled(24, 0xFF1F6FEB), "JPG"); }, 24},
                    ImageCase{"JpegUnderAPngName", "logo.png", [] { return encoded(filled(24, 0xFF1F6FEB), "JPG"); },
                              24},
                    ImageCase{"UpperCaseSuffix", "logo.PNG", [] { return encoded(filled(8, 0xFF1F6FEB), "PNG"); }, 8},
                    ImageCase{"NoSuffix", "logo", [] { return encoded(filled(8, 0xFF1F6FEB), "PNG"); }, 8},
                    ImageCase{"Damaged", "logo.png", [] { return QByteArray("\x89PNG this is not an image"); }, 0}),
    [](const testing::TestParamInfo<ImageCase>& info) { return std::string(info.param.name); });

}  // namespace
