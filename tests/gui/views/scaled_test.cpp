// The window at scale 2 (QT_SCREEN_SCALE_FACTORS, on the offscreen platform's
// 800 x 600 screen): a sharp logo, and the fit rule for small screens.
#include <QtGui/private/qhighdpiscaling_p.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <QApplication>
#include <QLabel>
#include <QScreen>
#include <cstdlib>
#include <filesystem>

#include "gui/views/launcher_window.h"
#include "gui/views/window_fit.h"
#include "tree.h"

namespace {

namespace fs = std::filesystem;

class ScaledApp : public testing::Environment {
public:
    void SetUp() override {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        // The screen's own factor, as Windows gives each monitor one.
        setenv("QT_SCREEN_SCALE_FACTORS", "2", 1);
        home_ = fs::temp_directory_path() / ("velmora-scaled-home-" + std::to_string(::getpid()));
        fs::create_directories(home_);
        setenv("HOME", home_.c_str(), 1);
        static int argc = 1;
        static char name[] = "frame_scaled_tests";
        static char* argv[] = {name, nullptr};
        app_ = new QApplication(argc, argv);
    }
    void TearDown() override {
        delete app_;
        std::error_code ec;
        fs::remove_all(home_, ec);
    }

private:
    QApplication* app_ = nullptr;
    fs::path home_;
};

[[maybe_unused]] testing::Environment* const environment = testing::AddGlobalTestEnvironment(new ScaledApp);

TEST(Scaled, TheLogoIsDrawnFromDevicePixels) {
    ASSERT_EQ(QGuiApplication::primaryScreen()->devicePixelRatio(), 2);
    testtree::Tree tree;
    testtree::write_image(tree.g / "assets" / "logo.png", 600, 300);
    velmora::test::ScopedEnv temp("TEMP", tree.temp.c_str());
    testing::internal::CaptureStdout();
    velmora::LauncherWindow window;
    testing::internal::GetCapturedStdout();
    const QPixmap logo = window.findChild<QLabel*>(QStringLiteral("logoTop"))->pixmap(Qt::ReturnByValue);
    EXPECT_EQ(logo.devicePixelRatio(), 2);
    EXPECT_EQ(logo.size(), QSize(360, 180));  // 180 x 90 in the layout
}

// The offscreen screen is 800 x 600 device pixels: too small for the window
// even at 0.75, so the screen's scale goes down to 1, the content's to 0.75
// and no further, and the window keeps its size with its top left on the screen.
TEST(Scaled, AScreenTooSmallForTheWindowGetsALowerScaleAndTheWindowItsSize) {
    QScreen* screen = QGuiApplication::primaryScreen();
    EXPECT_EQ(velmora::fit_screen_for(QSize(1200, 680)), 0.75);
    EXPECT_EQ(screen->devicePixelRatio(), 1);
    QWidget window;
    window.setFixedSize(1200, 680);
    velmora::centre_on_screen(window);
    window.show();
    EXPECT_EQ(window.size(), QSize(1200, 680));
    EXPECT_EQ(window.devicePixelRatioF(), 1);
    EXPECT_EQ(window.frameGeometry().topLeft(), screen->availableGeometry().topLeft());
    window.close();
    QHighDpiScaling::setScreenFactor(screen, 2);  // back to 2 for any test after this one
    EXPECT_EQ(screen->devicePixelRatio(), 2);
}

// Sizes as on the screens people have: the frame is a caption of 31 and
// borders of 8 (logical pixels); available areas leave out a task bar.
struct FitCase {
    const char* name;
    qreal scale;
    QSize available;  // device pixels
    qreal fitted;
};

void PrintTo(const FitCase& c, std::ostream* os) { *os << c.name; }

class FitRule : public testing::TestWithParam<FitCase> {};

TEST_P(FitRule, LowersTheScaleInQuarterStepsUntilTheFrameFits) {
    const FitCase& c = GetParam();
    EXPECT_EQ(velmora::fitting_scale(c.scale, QSize(1200, 680), QMargins(8, 31, 8, 8), c.available), c.fitted);
}

INSTANTIATE_TEST_SUITE_P(Screens, FitRule,
                         testing::Values(FitCase{"Laptop1366At125", 1.25, QSize(1366, 728), 1.0},
                                         FitCase{"FullHdAt150", 1.5, QSize(1920, 1032), 1.25},
                                         FitCase{"FullHdAt125Fits", 1.25, QSize(1920, 1032), 1.25},
                                         FitCase{"FourKAt200Fits", 2.0, QSize(3840, 2080), 2.0},
                                         FitCase{"QhdAt200", 2.0, QSize(2560, 1400), 1.75},
                                         FitCase{"ExactlyFits", 1.0, QSize(1216, 719), 1.0},
                                         FitCase{"Laptop1280At125", 1.25, QSize(1280, 760), 1.0},
                                         FitCase{"Xga1024At100", 1.0, QSize(1024, 728), 0.75},
                                         FitCase{"Xga1024At125", 1.25, QSize(1024, 728), 0.75},
                                         FitCase{"TooSmallEvenAtOne", 2.0, QSize(1024, 560), 0.75},
                                         FitCase{"NeverBelowThreeQuarters", 1.0, QSize(800, 560), 0.75},
                                         FitCase{"AChosenScaleBelowOneStays", 0.75, QSize(800, 480), 0.75},
                                         FitCase{"NoScreenArea", 1.5, QSize(), 1.5}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FitPlacement, CentresTheFrameAndKeepsItsTopLeftOnTheArea) {
    EXPECT_EQ(velmora::centred_frame(QSize(1216, 719), QRect(0, 0, 1366, 728)), QPoint(75, 4));
    EXPECT_EQ(velmora::centred_frame(QSize(1216, 719), QRect(1920, 40, 1920, 1040)), QPoint(2272, 200));
    EXPECT_EQ(velmora::centred_frame(QSize(1216, 719), QRect(0, 0, 1024, 560)), QPoint(0, 0));
}

}  // namespace
