// The decoder that runs before the application object: it takes only the plain
// PNG files, and for those gives exactly the image Qt's own loading gives.
#include "views/plain_png.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QColorSpace>
#include <QImage>
#include <QImageWriter>
#include <cstdint>
#include <functional>
#include <random>
#include <string>

#include "test_files.h"

namespace {

QImage pattern(QImage::Format format, int width = 97, int height = 61) {
    QImage image(width, height, format);
    // The fixed seed makes every run encode the same pixels, so a failure can be repeated.
    std::mt19937 random(7);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const unsigned v = random();
            // One random number supplies all four channels, its top byte the alpha. setPixel
            // converts to the image's format, so formats without alpha drop that byte.
            image.setPixel(x, y, qRgba(v & 0xff, (v >> 8) & 0xff, (v >> 16) & 0xff, (v >> 24) & 0xff));
        }
    return image;
}

std::string png(const QImage& image, const std::function<void(QImageWriter&)>& tune = {}) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "png");
    if (tune) tune(writer);
    EXPECT_TRUE(writer.write(image)) << writer.errorString().toStdString();
    // The length is carried over, so zero bytes inside the PNG survive.
    return bytes.toStdString();
}

// data with one more chunk right after IHDR.
std::string with_chunk(std::string data, const std::string& type, const std::string& body) {
    // The checksum covers the type and the body but not the length, so these two are joined first
    // and the length is added at the end.
    std::string chunk = type + body;
    std::uint32_t crc = 0xffffffffu;
    for (unsigned char c : chunk) {
        crc ^= c;
        // Subtracting the low bit from zero gives all ones or all zeros, so the polynomial is
        // applied exactly when the bit shifted out was 1.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    crc = ~crc;
    auto be = [](std::uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; };
    // 8 bytes of signature and 25 of IHDR (length 4, type 4, data 13, checksum 4) put the new
    // chunk at offset 33, ahead of the pixel data.
    data.insert(8 + 25, be(std::uint32_t(body.size())) + chunk + be(crc));
    return data;
}

struct Case {
    const char* name;
    std::function<std::string()> data;
    // Whether the decoder is expected to take the file. False means it must return nothing.
    bool plain;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class PlainPng : public ::testing::TestWithParam<Case> {};

TEST_P(PlainPng, TakesOnlyPlainFilesAndDecodesThemAsQtDoes) {
    const std::string data = GetParam().data();
    const std::optional<QImage> ours = velmora::decode_plain_png(data);
    ASSERT_EQ(ours.has_value(), GetParam().plain);
    // Refused files end here; only accepted ones are compared with Qt's result.
    if (!ours) return;
    const QImage qt = QImage::fromData(reinterpret_cast<const uchar*>(data.data()), int(data.size()));
    ASSERT_FALSE(qt.isNull());
    EXPECT_EQ(ours->format(), qt.format());
    EXPECT_TRUE(*ours == qt);
    // QImage's == compares size, format and pixels but not resolution, colour space or text, so
    // these are checked one by one.
    EXPECT_EQ(ours->dotsPerMeterX(), qt.dotsPerMeterX());
    EXPECT_EQ(ours->dotsPerMeterY(), qt.dotsPerMeterY());
    EXPECT_EQ(ours->colorSpace(), qt.colorSpace());
    EXPECT_EQ(ours->textKeys(), qt.textKeys());
}

// The refused cases fall into two groups: valid PNGs with extra chunks or other pixel layouts, and
// broken or missing data. The hand-made chunk bodies pass their length, 4 or 9, because a plain C
// string would end at its first zero byte.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlainPng,
    ::testing::Values(
        Case{"Rgb", [] { return png(pattern(QImage::Format_RGB32)); }, true},
        Case{"RgbaWithEveryAlpha", [] { return png(pattern(QImage::Format_ARGB32)); }, true},
        Case{"OwnResolution",
             [] {
                 QImage image = pattern(QImage::Format_RGB32);
                 // Different values for the two axes, so a decoder that swapped them would fail.
                 image.setDotsPerMeterX(5000);
                 image.setDotsPerMeterY(2500);
                 return png(image);
             },
             true},
        Case{"ShippedArt", [] { return velmora::test::read_file(VELMORA_ASSETS_DIR "/login_side.png"); }, true},
        Case{"WithText",
             [] {
                 QImage image = pattern(QImage::Format_RGB32);
                 image.setText("Author", "someone");
                 return png(image);
             },
             false},
        Case{"WithGamma",
             [] { return with_chunk(png(pattern(QImage::Format_RGB32)), "gAMA", std::string("\0\0\xaf\xc8", 4)); },
             false},
        Case{"TwoResolutions",
             [] {
                 return with_chunk(png(pattern(QImage::Format_RGB32)), "pHYs",
                                   std::string("\0\0\0\x10\0\0\0\x20\0", 9));
             },
             false},
        Case{"WithColourSpace",
             [] {
                 QImage image = pattern(QImage::Format_ARGB32);
                 image.setColorSpace(QColorSpace::DisplayP3);
                 return png(image);
             },
             false},
        Case{"Palette", [] { return png(pattern(QImage::Format_RGB32).convertToFormat(QImage::Format_Indexed8)); },
             false},
        Case{"Grey", [] { return png(pattern(QImage::Format_Grayscale8)); }, false},
        Case{"SixteenBit", [] { return png(pattern(QImage::Format_RGBA64)); }, false},
        Case{"Truncated",
             [] {
                 const std::string whole = png(pattern(QImage::Format_RGB32));
                 return whole.substr(0, whole.size() / 2);
             },
             false},
        Case{"DamagedPixels",
             [] {
                 std::string data = png(pattern(QImage::Format_RGB32));
                 // XOR with a non-zero value is sure to change the byte. The middle of this file
                 // lies in the compressed pixels, so the stored checksum no longer matches.
                 data[data.size() / 2] ^= 0x5a;
                 return data;
             },
             false},
        Case{"NotAPng", [] { return std::string("\x89PNG\r\n\x1a\n not really"); }, false},
        Case{"Empty", [] { return std::string(); }, false}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
