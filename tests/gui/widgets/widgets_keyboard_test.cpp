// The kit as a keyboard user meets it: Enter on a focused control, the one
// focus ring outside the control, Escape on a box, fonts that stay put.
#include <gtest/gtest.h>
#include <QApplication>
#include <QFontInfo>
#include <QHBoxLayout>
#include <QImage>
#include <QStyle>
#include <QTimer>
#include <QtMath>
#include <QtTest/QSignalSpy>
#include <QtTest/QTest>
#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>

#include "gui/widgets/fluent.h"

namespace {

// Takes fill and border off a push button. The Link case applies it, so the same keyboard, ring
// and font checks also run on a kit button whose look was set by its caller.
const char* const kLinkSheet =
    "QPushButton{color:#1f6feb; background:transparent; border:none;} "
    "QPushButton:hover{text-decoration:underline;}";

// A shown, active window with two controls in a row, so focus can move.
struct Host {
    // Owns the layout and both buttons through Qt's parent links, so the two raw pointers below
    // are valid only as long as the Host.
    QWidget window;
    QAbstractButton* first = nullptr;
    QAbstractButton* control = nullptr;

    // `first` has to be created before `control`: Qt's default tab order follows creation order,
    // and the tests press Tab on `first` to reach `control`.
    explicit Host(const std::function<QAbstractButton*(QWidget*)>& make) {
        auto* row = new QHBoxLayout(&window);
        // The ring is a child of the window and is drawn outside the control, so the margins leave
        // it room. Without them it could be clipped at the window's edge.
        row->setContentsMargins(40, 40, 40, 40);
        first = new fluent::PushButton(QStringLiteral("前"), &window);
        control = make(&window);
        row->addWidget(first);
        row->addWidget(control);
        window.show();
        window.activateWindow();
        // Keyboard focus is only real in the active window, so nothing may be typed before this
        // succeeds. EXPECT is used because ASSERT returns from its function, which a constructor
        // does not allow.
        EXPECT_TRUE(QTest::qWaitForWindowActive(&window));
    }

    // Gives null both when no ring exists and when one exists but is hidden, so tests can compare
    // with nullptr without caring which. The lookup is repeated on each call because the ring may
    // be created later.
    QWidget* ring() const {
        auto* ring = window.findChild<QWidget*>(QStringLiteral("fluentFocusRing"));
        return ring && ring->isVisible() ? ring : nullptr;
    }
};

// Holds a factory and not a widget, since parameters outlive a single test while each test needs a
// new control inside its own window.
struct ControlCase {
    const char* name;
    std::function<QAbstractButton*(QWidget*)> make;
};

// GoogleTest finds this by argument lookup and prints the case's name in failures, where it would
// otherwise dump the struct's bytes.
void PrintTo(const ControlCase& c, std::ostream* os) { *os << c.name; }

class KitControl : public testing::TestWithParam<ControlCase> {
protected:
    // The theme is shared by the whole process. TearDown also runs after a failed ASSERT, so a
    // test that stopped in Dark does not pass that on to the next one.
    void TearDown() override { fluent::setTheme(fluent::Theme::Light); }
};

TEST_P(KitControl, EnterActivatesItAsAClickDoes) {
    Host host(GetParam().make);
    host.control->setFocus(Qt::TabFocusReason);
    // The spy only counts signals emitted after it connects, so it has to exist before the first
    // key.
    QSignalSpy clicked(host.control, &QAbstractButton::clicked);
    QTest::keyClick(host.control, Qt::Key_Return);
    // Qt gives the keypad's Enter its own key code, so handling Key_Return alone would leave the
    // count at 1.
    QTest::keyClick(host.control, Qt::Key_Enter, Qt::KeypadModifier);
    EXPECT_EQ(clicked.count(), 2);
    // With a modifier it is some other shortcut, not a click.
    QTest::keyClick(host.control, Qt::Key_Return, Qt::ControlModifier);
    EXPECT_EQ(clicked.count(), 2);
    if (host.control->isCheckable()) {
        EXPECT_FALSE(host.control->isChecked());  // toggled twice
    }
}

TEST_P(KitControl, KeyboardFocusDrawsOneRingOutsideTheControlAndTheMouseNone) {
    for (fluent::Theme theme : {fluent::Theme::Light, fluent::Theme::Dark}) {
        // Set before the Host is built, so the controls are created under the theme being checked.
        fluent::setTheme(theme);
        Host host(GetParam().make);
        // Starts from focus that came by mouse on the other control. That gives the reference
        // state: no ring, and a picture of the control without focus.
        host.first->setFocus(Qt::MouseFocusReason);
        ASSERT_EQ(host.ring(), nullptr);
        const QImage plain = host.control->grab().toImage();

        QTest::keyClick(host.first, Qt::Key_Tab);
        ASSERT_TRUE(host.control->hasFocus());
        QWidget* ring = host.ring();
        ASSERT_NE(ring, nullptr);
        // Mapped to window coordinates so that it can be compared with the geometry of the ring.
        const QRect control(host.control->mapTo(&host.window, QPoint()), host.control->size());
        const QRect around = ring->geometry();
        EXPECT_TRUE(around.contains(control)) << "the ring lies outside the control";
        // contains() alone would accept a ring lying exactly on the control's edge, so each side
        // needs a gap of its own. QRect's right() and bottom() name the last pixel inside, so the
        // differences are exact: a ring starting at x = 97 around a control starting at x = 100
        // leaves 3.
        for (int gap : {control.left() - around.left(), around.right() - control.right(), control.top() - around.top(),
                        around.bottom() - control.bottom()})
            EXPECT_GE(gap, 1);
        // findChildren also returns hidden widgets, so a second ring left behind for another
        // control would be counted here.
        EXPECT_EQ(host.window.findChildren<QWidget*>(QStringLiteral("fluentFocusRing")).size(), 1);
        // The control itself looks as it does without focus: no dotted frame,
        // no changed border.
        EXPECT_EQ(host.control->grab().toImage(), plain);

        // The ring follows the keyboard back; a click brings focus without it.
        QTest::keyClick(host.control, Qt::Key_Backtab);
        ASSERT_NE(host.ring(), nullptr);
        // `first` is a direct child of the window, so its geometry is already in window
        // coordinates and needs no mapping.
        EXPECT_TRUE(host.ring()->geometry().contains(host.first->geometry()));
        host.control->setFocus(Qt::MouseFocusReason);
        EXPECT_EQ(host.ring(), nullptr);
    }
}

// A re-polish (theme change, focus) must not hand a kit widget the platform's
// font for its class.
TEST_P(KitControl, KeepsItsFontThroughFocusAndRestyling) {
    fluent::setTheme(fluent::Theme::Dark);
    Host host(GetParam().make);
    const QFont before = host.control->font();
    EXPECT_EQ(before.pixelSize(), 14);
    // The 30 is a point size. A control that took this font would report a pixelSize() of -1,
    // because QFont keeps only the unit it was set with, and the comparison with 14 below would
    // fail. Both class names are needed as the cases include push buttons and a check box.
    QApplication::setFont(QFont(QStringLiteral("Serif"), 30), "QPushButton");
    QApplication::setFont(QFont(QStringLiteral("Serif"), 30), "QCheckBox");
    QTest::keyClick(host.first, Qt::Key_Tab);
    // Unpolishing and polishing by hand repeats what a change of style does to a live widget, the
    // moment at which a class font could replace the kit's own.
    host.control->style()->unpolish(host.control);
    host.control->style()->polish(host.control);
    // Goes to Light and back so that two real theme changes happen and the control ends under the
    // theme in which `before` was read.
    fluent::setTheme(fluent::Theme::Light);
    fluent::setTheme(fluent::Theme::Dark);
    EXPECT_EQ(host.control->font().pixelSize(), before.pixelSize());
    EXPECT_EQ(host.control->font().family(), before.family());
    QApplication::setFont(QApplication::font());  // drops the class fonts again
}

// Four kinds of control run through the three tests above, twelve tests in all. The last argument
// turns each case's name into the test's suffix, so names must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(
    Kinds, KitControl,
    testing::Values(
        ControlCase{"Primary", [](QWidget* p) { return new fluent::PrimaryPushButton(QStringLiteral("登录"), p); }},
        ControlCase{"Plain", [](QWidget* p) { return new fluent::PushButton(QStringLiteral("取消"), p); }},
        ControlCase{"Link",
                    [](QWidget* p) {
                        auto* link = new fluent::PushButton(QStringLiteral("还没有账号？去注册"), p);
                        // Set after construction, so it replaces whatever sheet the button had by
                        // then.
                        link->setStyleSheet(QString::fromLatin1(kLinkSheet));
                        return link;
                    }},
        ControlCase{"CheckBox", [](QWidget* p) { return new fluent::CheckBox(QStringLiteral("记住密码"), p); }}),
    [](const auto& info) { return std::string(info.param.name); });

// Tab puts the ring up, activating another window hides it, and coming back must restore it. Qt
// hands the returning focus over with ActiveWindowFocusReason and not the Tab reason, so that
// reason alone cannot tell whether a ring belongs there.
TEST(KitFocus, TheRingComesBackWithTheWindowOnlyIfItWasThere) {
    Host host([](QWidget* p) { return new fluent::PrimaryPushButton(QStringLiteral("登录"), p); });
    QTest::keyClick(host.first, Qt::Key_Tab);
    ASSERT_NE(host.ring(), nullptr);
    // Another window takes the focus away, as a message box does.
    QWidget other;
    other.show();
    other.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
    EXPECT_EQ(host.ring(), nullptr);
    host.window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&host.window));
    EXPECT_NE(host.ring(), nullptr);
}

// The ring lies over the control: a main program's style sheet that fills
// every widget must not cover the control with it.
TEST(KitFocus, AnApplicationStyleSheetDoesNotFillTheRing) {
    Host host([](QWidget* p) { return new fluent::PrimaryPushButton(QStringLiteral("登录"), p); });
    qApp->setStyleSheet(QStringLiteral("QWidget{background:#ff0000;}"));
    QTest::keyClick(host.first, Qt::Key_Tab);
    ASSERT_NE(host.ring(), nullptr);
    // Grabbing the window, and not the control, paints the ring on top as the user sees it. A ring
    // filled by the sheet would turn the sampled pixel red.
    const QImage shot = host.window.grab().toImage();
    const QPoint centre = host.control->mapTo(&host.window, QPoint(8, host.control->height() / 2));  // beside the text
    EXPECT_EQ(QColor(shot.pixel(centre)), fluent::colors().accent);
    // The sheet belongs to the application and would otherwise colour the widgets of later tests.
    qApp->setStyleSheet(QString());
}

TEST(KitBusyButton, PaintsTheReadableDisabledColours) {
    fluent::setTheme(fluent::Theme::Light);
    fluent::PrimaryPushButton button(QStringLiteral("登录中..."));
    button.resize(300, 36);
    button.setEnabled(false);
    const QImage image = button.grab().toImage();
    // Samples 20 px in from the left at mid-height of the 36 px button, where the fill shows and
    // the short text does not reach.
    EXPECT_EQ(QColor(image.pixel(20, 18)), fluent::colors().accentDisabled);
}

TEST(KitProgressBar, DrawsAVisibleTrackWhenEmpty) {
    for (fluent::Theme theme : {fluent::Theme::Light, fluent::Theme::Dark}) {
        fluent::setTheme(theme);
        QWidget page;
        page.setAutoFillBackground(true);
        page.resize(400, 20);
        auto* bar = new fluent::ProgressBar(&page);
        // The bar covers rows 8 to 11 of the page, so row 10 is inside it. At 50 the fill ends at
        // x = 200, which is why x = 100 must show the accent and x = 300 the track.
        bar->setGeometry(0, 8, 400, 4);
        bar->setValue(0);
        const QImage empty = page.grab().toImage();
        EXPECT_EQ(QColor(empty.pixel(200, 10)), fluent::colors().progressTrack);
        bar->setValue(50);
        const QImage half = page.grab().toImage();
        EXPECT_EQ(QColor(half.pixel(100, 10)), fluent::colors().accent);
        EXPECT_EQ(QColor(half.pixel(300, 10)), fluent::colors().progressTrack);
    }
    // These tests have no fixture to restore the theme, so each one that changes it does so
    // itself.
    fluent::setTheme(fluent::Theme::Light);
}

// The columns of `image` that hold a pixel darker than the field's fill:
// where the mask's dots are inked.
std::pair<int, int> inkedColumns(const QImage& image) {
    // Stays at -1 for both when nothing is inked. Only the middle half of the rows is scanned, 9
    // to 26 for a 36 px field, which keeps the top and bottom borders out. Columns are visited
    // left to right, so the last hit is also the rightmost.
    int first = -1, last = -1;
    for (int x = 0; x < image.width(); ++x)
        for (int y = image.height() / 4; y < image.height() * 3 / 4; ++y)
            if (qGray(image.pixel(x, y)) < 160) {
                if (first < 0) first = x;
                last = x;
                break;
            }
    return {first, last};
}

// With the launcher's font, whose CJK face has a full-width U+2022, the mask
// still reads as one line of dots at text size: eight of them take no more
// than eight proportional advances, each dot is inked, and the placeholder
// keeps the body face.
TEST(KitLineEdit, MasksPasswordsWithOneLineOfTextSizeDots) {
    // Kept so the launcher's font, set for the whole application below, can be undone at the end.
    const QFont appFont = QApplication::font();
    // Qt consults substitutions only when the named family is missing, so on a machine without it
    // the CJK face named here is used instead.
    QFont::insertSubstitutions(QStringLiteral("Microsoft YaHei UI"), {QStringLiteral("Noto Sans CJK SC")});
    QFont launcherFont(QStringLiteral("Microsoft YaHei UI"));
    launcherFont.setPointSize(10);
    QApplication::setFont(launcherFont);
    fluent::setTheme(fluent::Theme::Light);

    fluent::LineEdit edit;
    edit.setEchoMode(QLineEdit::Password);
    edit.setPlaceholderText(QStringLiteral("密码"));
    edit.resize(300, 36);
    edit.show();
    // The widget is passed along because a style may answer this hint differently for a particular
    // widget.
    const int mask = edit.style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, nullptr, &edit);
    EXPECT_EQ(mask, 0x2022);
    const QFontMetricsF metrics(edit.font());
    const qreal em = edit.font().pixelSize();
    ASSERT_EQ(em, 14);
    const qreal advance = metrics.horizontalAdvance(QChar(mask));
    // At 14 px the limit is 8.4 px, while a full-width cell would take 14. The check after it sets
    // a lower bound, so the dot cannot pass by being too small to see.
    EXPECT_LE(advance, 0.6 * em) << "a full-width cell: " << advance << " px";
    EXPECT_GE(metrics.boundingRect(QChar(mask)).width(), 4);
    QFont body(QStringLiteral("Microsoft YaHei UI"));
    body.setPixelSize(14);
    // Equal widths show that the CJK text is still measured with the body face, although the dot
    // has to come out narrower than that face's full-width one.
    EXPECT_EQ(metrics.horizontalAdvance(QStringLiteral("密码")),
              QFontMetricsF(body).horizontalAdvance(QStringLiteral("密码")));

    edit.setText(QStringLiteral("secret12"));
    const auto [first, last] = inkedColumns(edit.grab().toImage());
    // Has to stop the test: with nothing inked both ends are -1, which makes a width of 1 and
    // would pass the next check.
    ASSERT_GE(first, 0);
    // Eight characters at 8.4 px make 67.2, rounded up to 68 px. Eight full-width cells would span
    // about 112.
    EXPECT_LE(last - first + 1, qCeil(8 * 0.6 * em)) << "the mask is " << last - first + 1 << " px wide";

    // A plain field keeps the body face for its Latin text too.
    fluent::LineEdit plain;
    // This field is never shown, so it is polished by hand before its font is read.
    plain.ensurePolished();
    EXPECT_EQ(plain.font().family(), QStringLiteral("Microsoft YaHei UI"));
    // families() can be empty when only a single family was set, so family() stands in as the
    // default.
    EXPECT_EQ(plain.font().families().value(0, plain.font().family()), QStringLiteral("Microsoft YaHei UI"));
    QApplication::setFont(appFont);
}

// --- Message box ----------------------------------------------------------

struct BoxHost {
    QWidget window;
    BoxHost() {
        window.setFixedSize(1200, 680);
        // Away from the screen's origin, so window and screen coordinates differ and mixing them
        // up shows in the position checks.
        window.move(37, 51);
        window.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
    }
};

TEST(KitMessageBox, EscapeClosesItAndEnterAccepts) {
    BoxHost host;
    for (auto [key, answer] :
         {std::pair{Qt::Key_Escape, int(QDialog::Rejected)}, std::pair{Qt::Key_Return, int(QDialog::Accepted)}}) {
        fluent::MessageBox box(QStringLiteral("错误"), QStringLiteral("无法连接到服务器"), &host.window,
                               fluent::MessageKind::Error);
        // exec() blocks in its own event loop, so the key is queued first and delivered once that
        // loop runs. The key goes to the focused widget, as real typing would, or to the box if
        // nothing has focus. `key = key` is needed because C++17 lambdas cannot capture a
        // structured binding directly.
        QTimer::singleShot(0, &box, [&box, key = key] {
            QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : &box, key);
        });
        EXPECT_EQ(box.exec(), answer);
    }
}

TEST(KitMessageBox, IsAFixedFramelessBoxCentredOnItsWindowWithItsTitleOnce) {
    BoxHost host;
    struct Kind {
        fluent::MessageKind kind;
        const char* title;
        bool icon;
    };
    for (const Kind& k :
         {Kind{fluent::MessageKind::Success, "成功", true}, Kind{fluent::MessageKind::Error, "错误", true},
          Kind{fluent::MessageKind::Plain, "提示", false}}) {
        SCOPED_TRACE(k.title);
        fluent::MessageBox box(QString::fromUtf8(k.title), QStringLiteral("注册成功，请登录"), &host.window, k.kind);
        box.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&box));
        const Qt::WindowFlags flags = box.windowFlags();
        EXPECT_TRUE(flags & Qt::FramelessWindowHint);
        EXPECT_FALSE(flags & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint));
        EXPECT_EQ(box.minimumSize(), box.maximumSize());
        // Centring in whole pixels can be off by one on each axis, hence a total of 2.
        EXPECT_LE((box.geometry().center() - host.window.geometry().center()).manhattanLength(), 2);
        int titles = 0;
        // Adds 1 for each label whose text is the title. A box that drew its title both as a
        // caption and as a heading would count 2.
        for (auto* label : box.findChildren<QLabel*>()) titles += label->text() == QString::fromUtf8(k.title);
        EXPECT_EQ(titles, 1);
        EXPECT_EQ(box.findChild<QWidget*>(QStringLiteral("fluentMessageBoxIcon")) != nullptr, k.icon);
        box.close();
    }
}

// Compares channel by channel and ignores alpha. The tolerance absorbs rounding from blending.
bool near(QColor a, QColor b, int tolerance = 3) {
    return qAbs(a.red() - b.red()) <= tolerance && qAbs(a.green() - b.green()) <= tolerance &&
           qAbs(a.blue() - b.blue()) <= tolerance;
}

// Relative luminance from 0 for black to 1 for white. The channels are made linear first, because
// sRGB values are not proportional to light.
double luminance(QColor c) {
    auto linear = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * linear(c.redF()) + 0.7152 * linear(c.greenF()) + 0.0722 * linear(c.blueF());
}

// Elevation as the window shows it: the box's window leaves its corners out,
// the dimmed window beneath draws the rounded edge and a shadow that falls
// below the box, and the edge reads against the dimmed window.
TEST(KitMessageBox, HasRoundedCornersAShadowAndAnEdgeThatReadsOnTheDimmedWindow) {
    for (fluent::Theme theme : {fluent::Theme::Light, fluent::Theme::Dark}) {
        SCOPED_TRACE(theme == fluent::Theme::Dark ? "dark" : "light");
        fluent::setTheme(theme);
        const fluent::Colors c = fluent::colors();
        BoxHost host;
        fluent::MessageBox box(QStringLiteral("错误"), QStringLiteral("用户名或密码错误"), &host.window,
                               fluent::MessageKind::Error);
        box.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&box));
        const int w = box.width();
        const int h = box.height();

        // The points pin down the rounding as well as its presence. With an 8 px radius, the
        // centre of pixel (1, 2) is about 8.5 px from the arc's centre and is cut off, while that
        // of (2, 3) is about 7.1 px away and stays.
        const QRegion shown = box.mask();
        for (QPoint corner : {QPoint(0, 0), QPoint(w - 1, 0), QPoint(0, h - 1), QPoint(w - 1, h - 1), QPoint(1, 2)})
            EXPECT_FALSE(shown.contains(corner)) << corner.x() << "," << corner.y();
        for (QPoint inside : {QPoint(w / 2, 0), QPoint(0, h / 2), QPoint(8, 0), QPoint(2, 3), QPoint(w / 2, h / 2)})
            EXPECT_TRUE(shown.contains(inside)) << inside.x() << "," << inside.y();
        const QImage own = box.grab().toImage();
        EXPECT_TRUE(near(own.pixelColor(w / 2, 0), c.dialogStroke));
        EXPECT_TRUE(near(own.pixelColor(w / 2, h - 1), c.dialogStroke));
        EXPECT_TRUE(near(own.pixelColor(w / 2, 12), c.dialog));

        // The box is a top-level window of its own, so this grab leaves it out and shows only what
        // the host paints beneath it.
        const QImage page = host.window.grab().toImage();
        const QRect at(host.window.mapFromGlobal(box.geometry().topLeft()), box.size());
        const QColor far = page.pixelColor(4, 4);
        // The expected colour of black laid over the window at the smoke's alpha: at 0.4, a
        // channel of 200 becomes 120.
        const QColor dimmed =
            QColor::fromRgbF(c.window.redF() * (1 - c.smoke.alphaF()), c.window.greenF() * (1 - c.smoke.alphaF()),
                             c.window.blueF() * (1 - c.smoke.alphaF()));
        EXPECT_TRUE(near(far, dimmed)) << far.name().toStdString();
        // The edge is drawn beneath the box too, where the box leaves its corners out.
        EXPECT_TRUE(near(page.pixelColor(at.center().x(), at.top()), c.dialogStroke));
        // Lies outside the arc, so it may be the dimmed colour or slightly darker from the shadow.
        // A square edge would put the stroke's colour here.
        const QColor corner = page.pixelColor(at.topLeft());
        EXPECT_LE(corner.lightness(), far.lightness());
        EXPECT_LE(far.lightness() - corner.lightness(), 12) << "the corner is drawn square";
        // The shadow darkens the dimmed window below the box, and fades out.
        const QColor below = page.pixelColor(at.center().x(), at.bottom() + 6);
        const QColor beyond = page.pixelColor(at.center().x(), at.bottom() + 40);
        EXPECT_LE(below.lightness(), far.lightness() - 3) << below.name().toStdString();
        EXPECT_TRUE(near(beyond, far, 1)) << beyond.name().toStdString();
        // Contrast ratio with the lighter colour on top, whichever it is, so one formula serves
        // both themes. Equal colours give 1, black against white 21.
        const double ratio = (std::max(luminance(c.dialogStroke), luminance(far)) + 0.05) /
                             (std::min(luminance(c.dialogStroke), luminance(far)) + 0.05);
        EXPECT_GE(ratio, 3.0);
        box.close();
        // Lets events posted by close() run before the lookup. findChild also finds hidden
        // widgets, so hiding the smoke layer would not be enough to pass.
        QApplication::processEvents();
        EXPECT_EQ(host.window.findChild<QWidget*>(QStringLiteral("fluentMessageBoxSmoke")), nullptr);
    }
    fluent::setTheme(fluent::Theme::Light);
}

// A box opens with the focus on its button; the ring shows there only when
// the user was at the keyboard.
TEST(KitMessageBox, ItsButtonShowsTheRingOnlyAfterAKey) {
    BoxHost host;
    // The third pass repeats the click after a key, which shows that the keyboard state is dropped
    // again and does not stick once set.
    for (bool keyboard : {false, true, false}) {
        SCOPED_TRACE(keyboard ? "after a key" : "after a click");
        if (keyboard)
            QTest::keyClick(&host.window, Qt::Key_Shift);
        else
            QTest::mouseClick(&host.window, Qt::LeftButton);
        fluent::MessageBox box(QStringLiteral("错误"), QStringLiteral("请输入账号和密码"), &host.window);
        box.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&box));
        auto* ring = box.findChild<QWidget*>(QStringLiteral("fluentFocusRing"));
        EXPECT_EQ(ring && ring->isVisible(), keyboard);
        box.close();
    }
}

}  // namespace
