#include "gui/widgets/theme.h"

#include <QApplication>
#include <QEvent>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetricsF>
#include <QLineEdit>
#include <QPalette>
#include <QPointer>
#include <QStyle>
#include <QVariant>
#include <QWidget>

#include "core/os/system_theme.h"
#include "gui/widgets/keyboard_focus.h"
#include "gui/widgets/theme_internal.h"

namespace fluent {
namespace {

struct State {
    bool dark = false;
    bool follow_system = false;
    QColor accent{0x1F, 0x6F, 0xEB};
};

State& state() {
    static State s;
    return s;
}

const char* const kKindProperty = "_fluent_kind";
const char* const kSheetProperty = "_fluent_sheet";

// The palette the platform offered this application before we replaced it
// with ours.
QPalette platformPalette() {
    static QPointer<QCoreApplication> owner;
    static QPalette palette;
    if (owner != QCoreApplication::instance()) {
        owner = QCoreApplication::instance();
        palette = QGuiApplication::palette();
    }
    return palette;
}

bool systemIsDark() {
    switch (velmora::theme::read_system_apps_theme()) {
        case velmora::theme::SystemTheme::Dark:
            return true;
        case velmora::theme::SystemTheme::Light:
            return false;
        case velmora::theme::SystemTheme::Unknown:
            break;
    }
    if (!QCoreApplication::instance()) return false;
    return platformPalette().color(QPalette::Window).lightness() < 128;
}

QString css(const QColor& c) {
    if (c.alpha() == 255) return c.name(QColor::HexRgb);
    return QStringLiteral("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alpha());
}

// `top` laid over `over` with the given opacity, as an opaque colour.
QColor mix(const QColor& top, const QColor& over, double share) {
    auto channel = [share](int a, int b) { return qRound(a * share + b * (1.0 - share)); };
    return QColor(channel(top.red(), over.red()), channel(top.green(), over.green()), channel(top.blue(), over.blue()));
}

void applyPalette() {
    if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return;
    const Colors c = colors();
    QPalette p;
    p.setColor(QPalette::Window, c.window);
    p.setColor(QPalette::WindowText, c.text);
    p.setColor(QPalette::Base, c.control);
    p.setColor(QPalette::AlternateBase, c.controlHover);
    p.setColor(QPalette::Text, c.text);
    p.setColor(QPalette::Button, c.control);
    p.setColor(QPalette::ButtonText, c.text);
    p.setColor(QPalette::BrightText, c.onAccent);
    p.setColor(QPalette::Highlight, c.accent);
    p.setColor(QPalette::HighlightedText, c.onAccent);
    p.setColor(QPalette::Link, c.accent);
    p.setColor(QPalette::PlaceholderText, c.textSecondary);
    p.setColor(QPalette::ToolTipBase, c.dialog);
    p.setColor(QPalette::ToolTipText, c.text);
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        p.setColor(QPalette::Disabled, role, c.textDisabled);
    QApplication::setPalette(p);
}

void restyleAll() {
    applyPalette();
    if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return;
    for (QWidget* w : QApplication::allWidgets()) {
        const QVariant kind = w->property(kKindProperty);
        if (kind.isValid()) detail::install(w, static_cast<detail::Kind>(kind.toInt()));
    }
}

// Re-reads the system's choice when the platform reports a theme change.
class SystemThemeWatcher : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::ThemeChange && watched->isWidgetType() &&
            static_cast<QWidget*>(watched)->isWindow() && state().follow_system) {
            const bool dark = systemIsDark();
            if (dark != state().dark) {
                state().dark = dark;
                restyleAll();
            }
        }
        return false;
    }
};

void watchSystemTheme() {
    static SystemThemeWatcher* watcher = nullptr;
    if (watcher || !QCoreApplication::instance()) return;
    watcher = new SystemThemeWatcher(QCoreApplication::instance());
    QCoreApplication::instance()->installEventFilter(watcher);
    QObject::connect(watcher, &QObject::destroyed, [] { watcher = nullptr; });
}

}  // namespace

Colors colors() {
    const State& s = state();
    Colors c;
    c.accent = s.accent;
    if (s.dark) {
        c.window = QColor(0x20, 0x20, 0x20);
        c.text = QColor(0xFF, 0xFF, 0xFF);
        c.textSecondary = QColor(0xC5, 0xC5, 0xC5);
        c.textDisabled = QColor(0x9E, 0x9E, 0x9E);
        c.control = QColor(0x2D, 0x2D, 0x2D);
        c.controlHover = QColor(0x32, 0x32, 0x32);
        c.controlPressed = QColor(0x27, 0x27, 0x27);
        c.controlDisabled = QColor(0x2A, 0x2A, 0x2A);
        c.stroke = QColor(0x3B, 0x3B, 0x3B);
        c.strokeStrong = QColor(0x9A, 0x9A, 0x9A);
        c.dialog = QColor(0x2B, 0x2B, 0x2B);
        c.dialogFooter = QColor(0x20, 0x20, 0x20);
        c.dialogStroke = QColor(0x6E, 0x6E, 0x6E);
        c.smoke = QColor(0, 0, 0, 0x66);
        c.shadow = QColor(0, 0, 0, 0xB3);
        c.accentDisabled = mix(s.accent, c.window, 0.3);
        c.onAccentDisabled = QColor(0xC5, 0xC5, 0xC5);
        c.focus = QColor(0xFF, 0xFF, 0xFF);
        c.focusInner = QColor(0x00, 0x00, 0x00, 0xB3);
        c.success = QColor(0x6C, 0xCB, 0x5F);
        c.error = QColor(0xFF, 0x99, 0xA4);
    } else {
        c.window = QColor(0xF3, 0xF3, 0xF3);
        c.text = QColor(0x1B, 0x1B, 0x1B);
        c.textSecondary = QColor(0x60, 0x60, 0x60);
        c.textDisabled = QColor(0x6E, 0x6E, 0x6E);
        c.control = QColor(0xFF, 0xFF, 0xFF);
        c.controlHover = QColor(0xF9, 0xF9, 0xF9);
        c.controlPressed = QColor(0xF0, 0xF0, 0xF0);
        c.controlDisabled = QColor(0xF5, 0xF5, 0xF5);
        c.stroke = QColor(0xE0, 0xE0, 0xE0);
        c.strokeStrong = QColor(0x86, 0x86, 0x86);
        c.dialog = QColor(0xFF, 0xFF, 0xFF);
        c.dialogFooter = QColor(0xF3, 0xF3, 0xF3);
        c.dialogStroke = QColor(0x66, 0x66, 0x66);
        c.smoke = QColor(0, 0, 0, 0x33);
        c.shadow = QColor(0, 0, 0, 0x66);
        c.accentDisabled = mix(s.accent, QColor(0xFF, 0xFF, 0xFF), 0.2);
        c.onAccentDisabled = s.accent.darker(150);
        c.focus = QColor(0x1B, 0x1B, 0x1B);
        c.focusInner = QColor(0xFF, 0xFF, 0xFF, 0xB3);
        c.success = QColor(0x0F, 0x7B, 0x0F);
        c.error = QColor(0xC4, 0x2B, 0x1C);
    }
    // Hover darkens a little and pressing more, so white text on the accent
    // only gains contrast.
    c.accentHover = s.accent.darker(110);
    c.accentPressed = s.accent.darker(122);
    c.onAccent = QColor(0xFF, 0xFF, 0xFF);
    c.progressTrack = c.strokeStrong;
    return c;
}

void setTheme(Theme theme) {
    if (QCoreApplication::instance()) platformPalette();  // capture before we replace it
    state().follow_system = theme == Theme::Auto;
    state().dark = theme == Theme::Dark || (theme == Theme::Auto && systemIsDark());
    if (state().follow_system) watchSystemTheme();
    restyleAll();
}

void setThemeColor(const QColor& accent) {
    if (!accent.isValid()) return;
    state().accent = accent;
    restyleAll();
}

bool isDarkTheme() { return state().dark; }
QColor themeColor() { return state().accent; }

namespace detail {

// The sheets set no sizes: Qt would apply a sheet's min-height again on every
// polish, over a minimum size that the caller has set.
QString styleSheetFor(Kind kind) {
    const Colors c = colors();
    QString s;
    switch (kind) {
        case Kind::Primary:
            s = QStringLiteral(
                    "QPushButton{background:%1;color:%2;border:1px solid %1;border-radius:5px;"
                    "padding:6px 20px;font-size:14px;}"
                    "QPushButton:hover{background:%3;border-color:%3;}"
                    "QPushButton:pressed{background:%4;border-color:%4;}"
                    "QPushButton:disabled{background:%5;border-color:%5;color:%6;}")
                    .arg(css(c.accent), css(c.onAccent), css(c.accentHover), css(c.accentPressed),
                         css(c.accentDisabled), css(c.onAccentDisabled));
            break;
        case Kind::Push:
            s = QStringLiteral(
                    "QPushButton{background:%1;color:%2;border:1px solid %3;border-bottom-color:%4;"
                    "border-radius:5px;padding:6px 20px;font-size:14px;}"
                    "QPushButton:hover{background:%5;}"
                    "QPushButton:pressed{background:%6;color:%7;border-bottom-color:%3;}"
                    "QPushButton:disabled{background:%8;color:%9;border-color:%3;}")
                    .arg(css(c.control), css(c.text), css(c.stroke), css(c.stroke.darker(112)), css(c.controlHover),
                         css(c.controlPressed), css(c.textSecondary), css(c.controlDisabled), css(c.textDisabled));
            break;
        case Kind::Line:
            // The bottom edge turns into a two-pixel accent line on focus; the
            // bottom padding shrinks by the same pixel.
            s = QStringLiteral(
                    "QLineEdit{background:%1;color:%2;border:1px solid %3;border-bottom:1px solid %4;"
                    "border-radius:5px;padding:5px 10px 6px 10px;font-size:14px;"
                    "selection-background-color:%5;selection-color:%6;lineedit-password-character:%10;}"
                    "QLineEdit:hover{background:%7;}"
                    "QLineEdit:focus{background:%1;border-bottom:2px solid %5;padding-bottom:5px;}"
                    "QLineEdit:disabled{background:%8;color:%9;border-bottom-color:%3;}")
                    .arg(css(c.control), css(c.text), css(c.stroke), css(c.strokeStrong), css(c.accent),
                         css(c.onAccent), css(c.controlHover), css(c.controlDisabled), css(c.textDisabled))
                    .arg(passwordCharacter());
            break;
        case Kind::Body:
            s = QStringLiteral(
                    "QLabel{color:%1;font-size:14px;background:transparent;}"
                    "QLabel:disabled{color:%2;}")
                    .arg(css(c.text), css(c.textDisabled));
            break;
        case Kind::Title:
            s = QStringLiteral("QLabel{color:%1;font-size:26px;font-weight:600;background:transparent;}")
                    .arg(css(c.text));
            break;
        case Kind::Subtitle:
            s = QStringLiteral("QLabel{color:%1;font-size:20px;font-weight:600;background:transparent;}")
                    .arg(css(c.text));
            break;
        case Kind::Check:
            // Painted by the widget itself; the sheet only keeps the text colour.
            s = QStringLiteral("QCheckBox{color:%1;font-size:14px;background:transparent;}").arg(css(c.text));
            break;
        case Kind::Progress:
            // Painted by the widget itself.
            s = QStringLiteral("QProgressBar{background:transparent;border:none;color:transparent;}");
            break;
        case Kind::Dialog:
            // Id selectors keep the sheet off the children, which carry their
            // own. The box paints its footer and its rounded edge itself.
            s = QStringLiteral(
                    "QDialog#fluentMessageBox{background:%1;border:none;}"
                    "QWidget#fluentMessageBoxFooter{background:transparent;border:none;}")
                    .arg(css(c.dialog));
            break;
    }
    return s;
}

QFont fontFor(Kind kind) {
    QFont font = QApplication::font();
    switch (kind) {
        case Kind::Title:
            font.setPixelSize(26);
            break;
        case Kind::Subtitle:
            font.setPixelSize(20);
            break;
        default:
            font.setPixelSize(14);
            break;
    }
    if (kind == Kind::Title || kind == Kind::Subtitle) font.setWeight(QFont::DemiBold);
    return font;
}

namespace {
constexpr char16_t kBullet = 0x2022;

// The families of the font database without the "[foundry]" that it adds
// where two foundries share a name.
QStringList installedFamilies() {
    QStringList names;
    for (QString family : QFontDatabase().families()) {
        const int foundry = family.indexOf(QLatin1String(" ["));
        if (foundry > 0) family.truncate(foundry);
        names.append(family);
    }
    return names;
}

// A face whose own bullet is a dot of text size on a proportional advance.
// The CJK faces draw U+2022 as a small dot in a full-width cell, so a mask
// taken from them reads "• • • •" instead of one line of dots.
QString maskFace() {
    static QPointer<QCoreApplication> owner;
    static QString face;
    if (owner == QCoreApplication::instance()) return face;
    owner = QCoreApplication::instance();
    face.clear();
    const QStringList candidates = {
        QStringLiteral("Segoe UI"),        QFontDatabase::systemFont(QFontDatabase::GeneralFont).family(),
        QStringLiteral("Noto Sans"),       QStringLiteral("DejaVu Sans"),
        QStringLiteral("Liberation Sans"), QStringLiteral("Arial")};
    const QStringList installed = installedFamilies();
    for (const QString& name : candidates) {
        // A family the database lacks would only be matched to a substitute,
        // at the cost of a full font match each.
        if (!installed.contains(name, Qt::CaseInsensitive)) continue;
        QFont font(name);
        font.setPixelSize(14);
        font.setStyleStrategy(QFont::NoFontMerging);
        if (QFontInfo(font).family().compare(name, Qt::CaseInsensitive) != 0) continue;  // substituted
        const QFontMetricsF metrics(font);
        if (!metrics.inFont(QChar(kBullet))) continue;
        const qreal advance = metrics.horizontalAdvance(QChar(kBullet));
        if (advance > 0 && advance <= maskAdvanceLimit * font.pixelSize()) {
            face = name;
            break;
        }
    }
    return face;
}
}  // namespace

QFont passwordFont() {
    QFont font = fontFor(Kind::Line);
    const QString face = maskFace();
    if (!face.isEmpty()) font.setFamilies({face, font.family()});
    return font;
}

int passwordCharacter() {
    // U+25CF is a heavy full-width disc in most faces that have it; the
    // bullet is the lighter mark whenever some face has one.
    if (!maskFace().isEmpty() || QFontMetrics(fontFor(Kind::Line)).inFont(QChar(kBullet))) return kBullet;
    return 0x25CF;
}

bool hasOwnStyleSheet(const QWidget* widget) {
    return !widget->styleSheet().isEmpty() && widget->styleSheet() != widget->property(kSheetProperty).toString();
}

void install(QWidget* widget, Kind kind) {
    watchInput();
    // A font of our own: a later polish (a theme change, a focus change)
    // must not hand the widget the platform's font for its class.
    const auto* edit = qobject_cast<const QLineEdit*>(widget);
    const QFont font =
        kind == Kind::Line && edit && edit->echoMode() != QLineEdit::Normal ? passwordFont() : fontFor(kind);
    if (widget->font() != font || !widget->testAttribute(Qt::WA_SetFont)) widget->setFont(font);
    const QString mine = widget->property(kSheetProperty).toString();
    const bool untouched = widget->styleSheet().isEmpty() || widget->styleSheet() == mine;
    widget->setProperty(kKindProperty, static_cast<int>(kind));
    if (!untouched) return;
    const QString sheet = styleSheetFor(kind);
    widget->setProperty(kSheetProperty, sheet);
    if (widget->styleSheet() != sheet) widget->setStyleSheet(sheet);
}

}  // namespace detail
}  // namespace fluent
