/*
 * Builds and draws the kit's controls. Constructors pass each widget to detail::install for its
 * style sheet and font. Labels and the line edit then leave drawing to Qt, while buttons, check
 * boxes and progress bars replace paintEvent; the last two fetch the theme's colours at every
 * paint. Buttons and check boxes also report focus changes to the keyboard-focus helpers and offer
 * them key presses first.
 */
#include "gui/widgets/widgets.h"

#include <QEvent>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QStyleOptionButton>

#include "gui/widgets/keyboard_focus.h"
#include "gui/widgets/theme.h"
#include "gui/widgets/theme_internal.h"

namespace fluent {
using detail::Kind;

PrimaryPushButton::PrimaryPushButton(const QString& text, QWidget* parent) : Button(text, parent) {
    setCursor(Qt::PointingHandCursor);
    detail::install(this, Kind::Primary);
}

PushButton::PushButton(const QString& text, QWidget* parent) : Button(text, parent) {
    setCursor(Qt::PointingHandCursor);
    detail::install(this, Kind::Push);
}

// Qt updates its own focus state first; the event's reason lets the helper tell a Tab from a mouse
// click.
void detail::Button::focusInEvent(QFocusEvent* event) {
    QPushButton::focusInEvent(event);
    detail::focusGained(this, event->reason());
}

// The reverse order of focusInEvent: the helper runs before Qt's own handling.
void detail::Button::focusOutEvent(QFocusEvent* event) {
    detail::focusLost(this);
    QPushButton::focusOutEvent(event);
}

// A key the helper takes never reaches QPushButton, so one press is not handled twice.
void detail::Button::keyPressEvent(QKeyEvent* event) {
    if (!detail::activateOnEnter(this, event)) QPushButton::keyPressEvent(event);
}

// QPushButton's own painting is not called; initStyleOption gathers text, icon and state, and
// paintButton draws from that alone.
void detail::Button::paintEvent(QPaintEvent*) {
    QStyleOptionButton option;
    initStyleOption(&option);
    detail::paintButton(this, option);
}

LineEdit::LineEdit(QWidget* parent) : QLineEdit(parent) {
    setClearButtonEnabled(false);
    detail::install(this, Kind::Line);
}

bool LineEdit::event(QEvent* event) {
    // QLineEdit goes first, so the palette read below already reflects its handling of the event.
    const bool handled = QLineEdit::event(event);
    // The echo mode is set after construction: the mask's face follows it
    // when the field is polished or shown.
    if (event->type() == QEvent::Polish || event->type() == QEvent::Show) detail::install(this, Kind::Line);
    // A style sheet's text colour also colours the placeholder; give it back
    // the theme's quieter one.
    if (event->type() == QEvent::Polish || event->type() == QEvent::StyleChange) {
        QPalette p = palette();
        const QColor quiet = colors().textSecondary;
        // setPalette raises change events of its own, so it runs only while the colour still
        // differs.
        if (p.color(QPalette::PlaceholderText) != quiet) {
            p.setColor(QPalette::PlaceholderText, quiet);
            setPalette(p);
        }
    }
    return handled;
}

BodyLabel::BodyLabel(const QString& text, QWidget* parent) : QLabel(text, parent) { detail::install(this, Kind::Body); }

TitleLabel::TitleLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {
    detail::install(this, Kind::Title);
}

ProgressBar::ProgressBar(QWidget* parent) : QProgressBar(parent) {
    setRange(0, 100);
    setTextVisible(false);
    setFixedHeight(4);
    detail::install(this, Kind::Progress);
}

// A thin track across the whole width, visible in both themes, and the
// thicker accent bar over it.
void ProgressBar::paintEvent(QPaintEvent*) {
    const Colors c = colors();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    const QRectF all(rect());
    const qreal track = 2;
    p.setBrush(isEnabled() ? c.progressTrack : c.stroke);
    // Centred vertically: at the fixed height of 4, the 2-pixel track starts at y = 1.
    p.drawRoundedRect(QRectF(0, (all.height() - track) / 2, all.width(), track), track / 2, track / 2);
    const int span = maximum() - minimum();
    // Only the track shows for Qt's busy range (0 to 0), which would otherwise divide by zero, and
    // after reset(), which puts the value below the minimum.
    if (span <= 0 || value() <= minimum()) return;
    const qreal share = qBound(0.0, double(value() - minimum()) / span, 1.0);
    p.setBrush(isEnabled() ? c.accent : c.accentDisabled);
    const qreal r = all.height() / 2;
    // The bar is at least as wide as it is high, so its round ends stay whole: 200 pixels wide at
    // 1 of 100 would be 2 pixels and is drawn as 4.
    p.drawRoundedRect(QRectF(0, 0, qMax(all.height(), all.width() * share), all.height()), r, r);
}

namespace {
constexpr int kBox = 20;  // indicator edge
constexpr int kGap = 8;   // indicator to text
constexpr int kRing = 2;  // room for the focus ring
}  // namespace

CheckBox::CheckBox(const QString& text, QWidget* parent) : QCheckBox(text, parent) {
    // Makes Qt repaint when the pointer enters or leaves; paintEvent reads underMouse() for the
    // hover colours.
    setAttribute(Qt::WA_Hover);
    setCursor(Qt::PointingHandCursor);
    detail::install(this, Kind::Check);
}

QSize CheckBox::sizeHint() const {
    // The style sheet's font must be applied before the text is measured.
    ensurePolished();
    const QFontMetrics fm(font());
    const int textWidth = text().isEmpty() ? 0 : kGap + fm.horizontalAdvance(text());
    // Must match paintEvent's layout: text 50 pixels wide gives 4 + 20 + 58 + 2 = 84, no text
    // gives 26. The height is at least 24, so the ring fits around the box.
    return {kRing * 2 + kBox + textWidth + 2, qMax(kBox + kRing * 2, fm.height() + 4)};
}

// paintEvent does not shorten the text, so a layout may not squeeze the widget below its full
// size.
QSize CheckBox::minimumSizeHint() const { return sizeHint(); }

void CheckBox::focusInEvent(QFocusEvent* event) {
    QCheckBox::focusInEvent(event);
    detail::focusGained(this, event->reason());
}

void CheckBox::focusOutEvent(QFocusEvent* event) {
    detail::focusLost(this);
    QCheckBox::focusOutEvent(event);
}

void CheckBox::keyPressEvent(QKeyEvent* event) {
    if (!detail::activateOnEnter(this, event)) QCheckBox::keyPressEvent(event);
}

// The whole widget takes clicks, including the space beside the text.
bool CheckBox::hitButton(const QPoint& pos) const { return rect().contains(pos); }

void CheckBox::paintEvent(QPaintEvent*) {
    const Colors c = colors();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);

    const bool enabled = isEnabled();
    const bool hover = enabled && underMouse();
    const bool pressed = enabled && isDown();
    // A partly checked box counts as on and gets the accent fill.
    const bool on = checkState() != Qt::Unchecked;

    // The half-pixel shift puts the 1-pixel outline on whole pixels: at height 24 the box runs
    // from 2.5 to 21.5 and its outline covers 2 to 22.
    const QRectF box(kRing + 0.5, (height() - kBox) / 2.0 + 0.5, kBox - 1, kBox - 1);

    QColor fill, border;
    if (on) {
        // Disabled wins over pressed, and pressed over hover.
        fill = !enabled ? c.accentDisabled : pressed ? c.accentPressed : hover ? c.accentHover : c.accent;
        border = fill;
    } else {
        fill = !enabled ? c.controlDisabled : pressed ? c.controlPressed : hover ? c.controlHover : c.control;
        border = enabled ? c.strokeStrong : c.stroke;
    }
    p.setPen(QPen(border, 1));
    p.setBrush(fill);
    p.drawRoundedRect(box, 4, 4);

    if (checkState() == Qt::Checked) {
        QPainterPath mark;
        // Points are fractions of the box, so the mark scales with kBox.
        mark.moveTo(box.left() + box.width() * 0.24, box.top() + box.height() * 0.52);
        mark.lineTo(box.left() + box.width() * 0.42, box.top() + box.height() * 0.70);
        mark.lineTo(box.left() + box.width() * 0.77, box.top() + box.height() * 0.32);
        p.setPen(QPen(enabled ? c.onAccent : c.onAccentDisabled, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.setBrush(Qt::NoBrush);
        p.drawPath(mark);
    } else if (checkState() == Qt::PartiallyChecked) {
        p.setPen(QPen(enabled ? c.onAccent : c.onAccentDisabled, 1.8, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(box.left() + 5, box.center().y()), QPointF(box.right() - 5, box.center().y()));
    }

    if (!text().isEmpty()) {
        p.setPen(enabled ? c.text : c.textDisabled);
        p.setFont(font());
        // Text starts at x = 2 + 20 + 8 = 30, the offset sizeHint counts on.
        const QRect textRect(kRing + kBox + kGap, 0, width() - (kRing + kBox + kGap), height());
        p.drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextShowMnemonic, text());
    }
}

}  // namespace fluent
