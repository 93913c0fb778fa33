// The fit rule where the scale comes from the platform's DPI, as on Windows:
// high-DPI scaling on, factors passed through. The offscreen screen reports
// 100 DPI, a scale of 1.04, and is too small for the window at that scale.
#include <gtest/gtest.h>
#include <QApplication>
#include <QScreen>
#include <QWidget>
#include <cstdlib>

#include "gui/views/window_fit.h"

namespace {

class PlatformDpiApp : public testing::Environment {
public:
    void SetUp() override {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        unsetenv("QT_SCALE_FACTOR");
        unsetenv("QT_SCREEN_SCALE_FACTORS");
        QApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
        QGuiApplication::setHighDpiScaleFactorRoundingPolicy(Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
        static int argc = 1;
        static char name[] = "frame_platform_dpi_tests";
        static char* argv[] = {name, nullptr};
        app_ = new QApplication(argc, argv);
    }
    void TearDown() override { delete app_; }

private:
    QApplication* app_ = nullptr;
};

[[maybe_unused]] testing::Environment* const environment = testing::AddGlobalTestEnvironment(new PlatformDpiApp);

// The screen comes down to 1; the window's content takes the rest.
TEST(PlatformDpi, AScreenTooSmallForTheWindowComesDownToScaleOne) {
    QScreen* screen = QGuiApplication::primaryScreen();
    ASSERT_GT(screen->devicePixelRatio(), 1.0);
    EXPECT_EQ(velmora::fit_screen_for(QSize(1200, 680)), 0.75);
    EXPECT_EQ(screen->devicePixelRatio(), 1.0);
    QWidget window;
    window.setFixedSize(1200, 680);
    window.show();
    EXPECT_EQ(window.devicePixelRatioF(), 1.0);
    EXPECT_EQ(window.size(), QSize(1200, 680));
}

}  // namespace
