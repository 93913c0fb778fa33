// Every text and every state of the kit against WCAG AA, in both themes and
// with the launcher's accent: 4.5:1 for text, 3:1 for the parts of a control
// that show its state (focus ring, progress, box icons, check box outline)
// and for a message box's edge against the window it dims.
#include <gtest/gtest.h>
#include <QApplication>
#include <QColor>
#include <cmath>

#include "gui/widgets/fluent.h"

namespace {

double luminance(const QColor& c) {
    auto linear = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * linear(c.redF()) + 0.7152 * linear(c.greenF()) + 0.0722 * linear(c.blueF());
}

// A translucent colour counts as it looks over the background.
QColor over(const QColor& top, const QColor& below) {
    const double a = top.alphaF();
    return QColor::fromRgbF(top.redF() * a + below.redF() * (1 - a), top.greenF() * a + below.greenF() * (1 - a),
                            top.blueF() * a + below.blueF() * (1 - a));
}

double contrast(const QColor& fg, const QColor& bg) {
    const double a = luminance(over(fg, bg)) + 0.05;
    const double b = luminance(bg) + 0.05;
    return a > b ? a / b : b / a;
}

struct Pair {
    const char* what;
    QColor fluent::Colors::*fg;
    QColor fluent::Colors::*bg;
    double least;
};

using C = fluent::Colors;
constexpr double kText = 4.5;
constexpr double kPart = 3.0;

const Pair kPairs[] = {
    {"text on the page", &C::text, &C::window, kText},
    {"text in a field or button", &C::text, &C::control, kText},
    {"text on a hovered control", &C::text, &C::controlHover, kText},
    {"text of a pressed button", &C::textSecondary, &C::controlPressed, kText},
    {"placeholder in a field", &C::textSecondary, &C::control, kText},
    {"quiet text on the page", &C::textSecondary, &C::window, kText},
    {"disabled text on a disabled control", &C::textDisabled, &C::controlDisabled, kText},
    {"disabled label on the page", &C::textDisabled, &C::window, kText},
    {"primary button", &C::onAccent, &C::accent, kText},
    {"hovered primary button", &C::onAccent, &C::accentHover, kText},
    {"pressed primary button", &C::onAccent, &C::accentPressed, kText},
    {"busy or disabled primary button", &C::onAccentDisabled, &C::accentDisabled, kText},
    {"selected text", &C::onAccent, &C::accent, kText},
    {"message box text", &C::text, &C::dialog, kText},
    {"focus ring on the page", &C::focus, &C::window, kPart},
    {"focus ring in a message box", &C::focus, &C::dialog, kPart},
    {"progress track", &C::progressTrack, &C::window, kPart},
    {"progress bar", &C::accent, &C::window, kPart},
    {"check box outline", &C::strokeStrong, &C::control, kPart},
    {"field's bottom edge", &C::strokeStrong, &C::control, kPart},
    {"success icon", &C::success, &C::dialog, kPart},
    {"error icon", &C::error, &C::dialog, kPart},
};

class ThemeContrast : public testing::TestWithParam<fluent::Theme> {
protected:
    void SetUp() override {
        fluent::setThemeColor(QColor(QStringLiteral("#1F6FEB")));
        fluent::setTheme(GetParam());
    }
    void TearDown() override { fluent::setTheme(fluent::Theme::Light); }
};

TEST_P(ThemeContrast, EveryTextAndStateMeetsAA) {
    const fluent::Colors colors = fluent::colors();
    for (const Pair& p : kPairs) {
        const double ratio = contrast(colors.*p.fg, colors.*p.bg);
        EXPECT_GE(ratio, p.least) << p.what << ": " << (colors.*p.fg).name(QColor::HexArgb).toStdString() << " on "
                                  << (colors.*p.bg).name().toStdString() << " gives " << ratio << ":1";
    }
}

// A message box's edge against the window as the box dims it.
TEST_P(ThemeContrast, TheBoxEdgeReadsAgainstTheDimmedWindow) {
    const fluent::Colors c = fluent::colors();
    const QColor dimmed = over(c.smoke, c.window);
    EXPECT_GE(contrast(c.dialogStroke, dimmed), kPart)
        << "edge " << c.dialogStroke.name().toStdString() << " on " << dimmed.name().toStdString();
    // The text and the focus ring still read in the box over it.
    EXPECT_GE(contrast(c.text, c.dialogFooter), kText);
    EXPECT_GE(contrast(c.focus, c.dialogFooter), kPart);
}

INSTANTIATE_TEST_SUITE_P(Themes, ThemeContrast, testing::Values(fluent::Theme::Light, fluent::Theme::Dark),
                         [](const auto& info) { return info.param == fluent::Theme::Dark ? "Dark" : "Light"; });

}  // namespace
