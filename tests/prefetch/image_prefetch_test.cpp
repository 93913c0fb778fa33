// A prefetched image is the image a plain load gives, handed out once and only for its own file.
#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <QLabel>
#include <fstream>

#include "test_https_server.h"
#include "tree.h"
#include "views/image_prefetch.h"
#include "views/launcher_window.h"

namespace fs = std::filesystem;
using velmora::test::TempDir;

namespace {

fs::path write_image(const fs::path& file, const char* format) {
    // At 64 by 48 the red reaches 252 and the green 235, so neither wraps round and no two pixels
    // are alike before encoding.
    QImage image(64, 48, QImage::Format_RGB32);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) image.setPixel(x, y, qRgb(x * 4, y * 5, (x ^ y) & 0xff));
    EXPECT_TRUE(image.save(QString::fromStdString(file.u8string()), format));
    return file;
}

// The reference for comparisons. JPEG is lossy, so a prefetched image can only be expected to
// equal another load of the same file, not the pixels that were written.
QImage plain_load(const fs::path& file) { return QImage(QString::fromStdString(file.u8string())); }

TEST(ImagePrefetch, GivesThePlainLoadOnceAndOnlyForItsFile) {
    TempDir temp;
    for (const char* format : {"png", "jpg"}) {
        const fs::path file = write_image(temp / (std::string("side.") + format), format);
        const fs::path other = write_image(temp / (std::string("other.") + format), format);
        velmora::prefetch_image(file);
        // `other` holds the same pixels, so the refusal must come from the path. It must also
        // leave the entry for `file` in place, as the next call still takes it.
        EXPECT_FALSE(velmora::take_prefetched_image(other)) << format;
        const auto image = velmora::take_prefetched_image(file);
        ASSERT_TRUE(image) << format;
        EXPECT_FALSE(image->isNull());
        EXPECT_TRUE(*image == plain_load(file)) << format;
        EXPECT_FALSE(velmora::take_prefetched_image(file)) << format;  // taken already
    }
}

TEST(ImagePrefetch, ADamagedFileGivesANullImage) {
    TempDir temp;
    const fs::path file = temp / "login_side.png";
    // The stream is a temporary that closes at the end of this statement, so the bytes are on disk
    // before the prefetch reads them.
    std::ofstream(file, std::ios::binary) << "\x89PNG\r\n\x1a\n not really";
    velmora::prefetch_image(file);
    const auto image = velmora::take_prefetched_image(file);
    // A failed decode is still an answer: the optional is set and holds a null image, which
    // differs from the empty optional for a file that was never prefetched.
    ASSERT_TRUE(image);
    EXPECT_TRUE(image->isNull());
}

TEST(ImagePrefetch, NothingPrefetchedNothingTaken) {
    // An empty path is what the search gives when it finds nothing, so it has to be accepted and
    // leave nothing to take.
    velmora::prefetch_image({});
    EXPECT_FALSE(velmora::take_prefetched_image({}));
    EXPECT_FALSE(velmora::take_prefetched_image("/nowhere/login_side.png"));
}

// Start-up prefetches what the window's search tries first; the window then shows
// what the search would show without it.
struct WindowCase {
    const char* name;
    std::function<void(testtree::Tree&)> arrange;
    const char* prefetched;  // relative to the tree's base; empty: nothing prefetched
    QSize promo;
    QSize logo = QSize();  // as shown: 90 high
};
void PrintTo(const WindowCase& c, std::ostream* os) { *os << c.name; }

class PrefetchedWindow : public ::testing::TestWithParam<WindowCase> {};

TEST_P(PrefetchedWindow, ShowsWhatTheSearchFinds) {
    const WindowCase& c = GetParam();
    testtree::Tree tree;
    tree.use(false, false);
    c.arrange(tree);
    const fs::path first = velmora::first_promotional_image_file();
    // An empty `prefetched` expects an empty path, not the tree's base folder.
    EXPECT_EQ(first, *c.prefetched ? tree.base / c.prefetched : fs::path());
    const fs::path logo = velmora::logo_file();
    // Both are prefetched before the window exists. In the last case they are the same file,
    // requested twice, and the window must still show it in both places.
    velmora::prefetch_image(logo);
    velmora::prefetch_image(first);
    velmora::test::ScopedEnv temp("TEMP", tree.temp.c_str());
    // Keeps what the window prints while it is built out of the test's output; the captured text
    // is dropped.
    testing::internal::CaptureStdout();
    velmora::LauncherWindow window;
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(window._rightPix.size(), c.promo);
    const QLabel* logo_label = window.findChild<QLabel*>(QStringLiteral("logoTop"));
    ASSERT_TRUE(logo_label);
    const QPixmap shown_logo = logo_label->pixmap(Qt::ReturnByValue);
    // A null pixmap reports 0 by 0 while a default QSize is -1 by -1, so null is mapped to the
    // default that cases without a logo carry.
    EXPECT_EQ(shown_logo.isNull() ? QSize() : shown_logo.size(), c.logo);
    // Empty now, although both were prefetched above, so the window used these images and left
    // none behind.
    EXPECT_FALSE(velmora::take_prefetched_image(first));  // the window took them
    EXPECT_FALSE(velmora::take_prefetched_image(logo));
}

// The first file found need not be the one shown: a damaged PNG is prefetched, yet the window ends
// up with the 40 by 30 JPEG beside it. In the last case the 60 by 45 logo is doubled to 120 by 90
// for its label, while the promotional image keeps its own size.
INSTANTIATE_TEST_SUITE_P(
    Cases, PrefetchedWindow,
    ::testing::Values(
        WindowCase{"ValidPng", [](testtree::Tree& t) { testtree::write_image(t.g / "assets" / "login_side.png", 60, 40); },
                   "g/assets/login_side.png", QSize(60, 40)},
        WindowCase{"DamagedPngBesideValidJpeg",
                   [](testtree::Tree& t) {
                       testtree::write_damaged(t.g / "assets" / "login_side.png");
                       testtree::write_image(t.g / "assets" / "login_side.jpg", 40, 30);
                   },
                   "g/assets/login_side.png", QSize(40, 30)},
        WindowCase{"SecondRootOnly", [](testtree::Tree& t) { testtree::write_image(t.p / "assets" / "ad.jpg", 30, 20); },
                   "g/p/assets/ad.jpg", QSize(30, 20)},
        WindowCase{"SvgIsLoadedAsBefore", [](testtree::Tree& t) { testtree::write_image(t.g / "assets" / "logo.svg", 64, 48); },
                   "", QSize(64, 48)},
        WindowCase{"LogoIsAlsoThePromotionalImage",
                   [](testtree::Tree& t) { testtree::write_image(t.g / "assets" / "logo.png", 60, 45); },
                   "g/assets/logo.png", QSize(60, 45), QSize(120, 90)}),
    [](const ::testing::TestParamInfo<WindowCase>& info) { return std::string(info.param.name); });

}  // namespace
