// The window on a 1024 x 768 screen with a task bar of 40 (the offscreen
// platform's screen made that size): the window opens at three quarters of
// its size, whole, and takes the mouse and the keyboard where it is drawn.
#include <gtest/gtest.h>
#include <qpa/qwindowsysteminterface.h>
#include <unistd.h>
#include <QApplication>
#include <QGraphicsView>
#include <QScreen>
#include <QStackedWidget>
#include <QTimer>
#include <QWindow>
#include <QtTest/QTest>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "gui/views/launcher_window.h"
#include "gui/views/scaled_content.h"
#include "gui/views/window_fit.h"
#include "gui/widgets/fluent.h"
#include "provisioning/account/auth_service.h"
#include "tree.h"

namespace {

namespace fs = std::filesystem;

class SmallScreenApp : public testing::Environment {
public:
    void SetUp() override {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        unsetenv("QT_SCALE_FACTOR");
        unsetenv("QT_SCREEN_SCALE_FACTORS");
        home_ = fs::temp_directory_path() / ("velmora-small-screen-home-" + std::to_string(::getpid()));
        fs::create_directories(home_);
        setenv("HOME", home_.c_str(), 1);
        static int argc = 1;
        static char name[] = "frame_small_screen_tests";
        static char* argv[] = {name, nullptr};
        app_ = new QApplication(argc, argv);
        QScreen* screen = QGuiApplication::primaryScreen();
        QWindowSystemInterface::handleScreenGeometryChange(screen, QRect(0, 0, 1024, 768), QRect(0, 0, 1024, 728));
        QCoreApplication::processEvents();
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

[[maybe_unused]] testing::Environment* const environment = testing::AddGlobalTestEnvironment(new SmallScreenApp);

// Opens the window as start-up does.
class SmallScreen : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(QGuiApplication::primaryScreen()->availableGeometry(), QRect(0, 0, 1024, 728));
        testtree::write_image(tree.g / "assets" / "logo.png", 600, 300);
        testtree::write_image(tree.g / "assets" / "login_side.png", 720, 680);
        open();
    }
    void TearDown() override { close(); }

    // With the account name and password that the account service holds as saved.
    void open(const std::optional<std::string>& name = {}, const std::optional<std::string>& password = {}) {
        velmora::AuthService& auth = velmora::get_auth_service();
        auth.token.reset();
        auth.username = name;
        auth.password = password;
        testing::internal::CaptureStdout();
        factor = velmora::fit_screen_for(velmora::LauncherWindow::kSize);
        window = std::make_unique<velmora::LauncherWindow>();
        velmora::scale_content(*window, factor);
        velmora::centre_on_screen(*window);
        window->show();
        window->activateWindow();
        const bool active = QTest::qWaitForWindowActive(window.get());
        testing::internal::GetCapturedStdout();
        ASSERT_TRUE(active);
    }
    void close() {
        if (window) window->close();
        window.reset();
    }

    // Where a point of a control lands in the window: its place in the
    // window's logical layout, scaled.
    QPoint in_window(const QWidget* control, QPoint at) const {
        const QPoint logical = control->mapTo(control->window(), at);
        return QPoint(qRound(logical.x() * factor), qRound(logical.y() * factor));
    }
    QPoint centre_of(const QWidget* control) const { return in_window(control, control->rect().center()); }

    void click(const QWidget* control) const {
        QTest::mouseClick(window->windowHandle(), Qt::LeftButton, Qt::NoModifier, centre_of(control));
    }
    void type(const QString& text) const {
        for (const QChar c : text) QTest::keyClick(window->windowHandle(), c.toLatin1());
    }

    testtree::Tree tree;
    velmora::test::ScopedEnv temp{"TEMP", tree.temp.c_str()};
    qreal factor = 1;
    std::unique_ptr<velmora::LauncherWindow> window;
};

TEST_F(SmallScreen, TheWindowOpensAtThreeQuartersWithItsFrameOnTheScreen) {
    EXPECT_EQ(factor, 0.75);
    EXPECT_EQ(QGuiApplication::primaryScreen()->devicePixelRatio(), 1);
    EXPECT_EQ(velmora::content_scale(*window), 0.75);
    EXPECT_EQ(window->size(), QSize(900, 510));
    // The frame a window system draws around it: a caption of 31, borders of 8.
    const QRect framed(window->frameGeometry().topLeft(), window->size().grownBy(QMargins(8, 31, 8, 8)));
    EXPECT_TRUE(QRect(0, 0, 1024, 728).contains(framed)) << framed.x() << "," << framed.y();
    EXPECT_EQ(framed.left(), 1024 - 1 - framed.right());
    // The whole layout is drawn into the window: its far corner lands on the window's.
    const QWidget* content = window->stack->window();
    EXPECT_EQ(content->size(), QSize(1200, 680));
    EXPECT_EQ(in_window(content, QPoint(1200, 680)), QPoint(900, 510));
    EXPECT_TRUE(window->rect().contains(centre_of(window->rightHost)));
    EXPECT_TRUE(window->rect().contains(centre_of(window->btn_goto_register)));
}

// Where it starts at scale 1: the first field, or where the saved login puts it.
TEST_F(SmallScreen, TheKeyboardStartsWhereItWouldAtFullSize) {
    using velmora::LauncherWindow;
    struct Case {
        const char* name;
        std::optional<std::string> saved_name;
        std::optional<std::string> saved_password;
        std::function<QWidget*(LauncherWindow&)> expected;
    };
    const Case cases[] = {
        {"nothing saved", {}, {}, [](LauncherWindow& w) { return w.le_account; }},
        {"a name saved", "alice", {}, [](LauncherWindow& w) { return w.le_password; }},
        {"a password saved", "alice", "secret1", [](LauncherWindow& w) { return w.btn_login; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        close();
        open(c.saved_name, c.saved_password);
        EXPECT_TRUE(c.expected(*window)->hasFocus());
    }
    // Typing goes where the focus is.
    type(QStringLiteral("x"));
    EXPECT_EQ(window->le_password->text(), QStringLiteral("secret1"));
    EXPECT_EQ(window->le_account->text(), QStringLiteral("alice"));
    close();
    open();
    type(QStringLiteral("bob"));
    EXPECT_EQ(window->le_account->text(), QStringLiteral("bob"));
}

TEST_F(SmallScreen, ClicksAndKeysReachTheControlsWhereTheyAreDrawn) {
    click(window->le_account);
    EXPECT_TRUE(window->le_account->hasFocus());
    type(QStringLiteral("alice"));
    EXPECT_EQ(window->le_account->text(), QStringLiteral("alice"));

    QTest::keyClick(window->windowHandle(), Qt::Key_Tab);
    EXPECT_TRUE(window->le_password->hasFocus());
    type(QStringLiteral("secret"));
    EXPECT_EQ(window->le_password->text(), QStringLiteral("secret"));
    EXPECT_EQ(window->le_account->text(), QStringLiteral("alice"));

    click(window->cb_remember);
    EXPECT_TRUE(window->cb_remember->isChecked());
    click(window->btn_goto_register);
    EXPECT_EQ(window->stack->currentIndex(), 1);
    click(window->reg_account);
    type(QStringLiteral("bob"));
    EXPECT_EQ(window->reg_account->text(), QStringLiteral("bob"));
    click(window->btn_back_login_r);
    EXPECT_EQ(window->stack->currentIndex(), 0);
}

// A box over the scaled window: the window dimmed, the box in its middle at
// the screen's scale, and the keyboard back in the field once it closes.
TEST_F(SmallScreen, AMessageBoxDimsTheWindowAndGivesTheFocusBack) {
    click(window->le_password);
    ASSERT_TRUE(window->le_password->hasFocus());
    QRect box;
    bool dimmed = false;
    QTimer::singleShot(0, window.get(), [&] {
        QWidget* shown = QApplication::activeModalWidget();
        if (!shown) return;
        box = shown->geometry();
        const auto* smoke = window->findChild<QWidget*>(QStringLiteral("fluentMessageBoxSmoke"));
        dimmed = smoke && smoke->isVisible() && smoke->geometry() == window->rect();
        QTest::keyClick(shown->windowHandle(), Qt::Key_Return);
    });
    window->_show_error(QStringLiteral("用户名或密码错误"));
    ASSERT_TRUE(box.isValid());
    EXPECT_TRUE(dimmed);
    EXPECT_LE(std::abs(box.center().x() - window->geometry().center().x()), 1);
    EXPECT_LE(std::abs(box.center().y() - window->geometry().center().y()), 1);
    // The offscreen platform leaves activating the window to us, as a window system would.
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    EXPECT_TRUE(QTest::qWaitFor([&] { return window->le_password->hasFocus(); }, 2000));
    type(QStringLiteral("x"));
    EXPECT_EQ(window->le_password->text(), QStringLiteral("x"));
}

}  // namespace
