/*
 * Draws a focus ring around a control when focus belongs to keyboard use. An application-wide
 * event filter records whether the last input was a key or a pointer press, and focusGained
 * combines that with the focus reason. Each window has at most one ring, made on first need and
 * moved from control to control; focusLost hides it. The ring filters its target's events to keep
 * its place, and the remaining helpers handle Enter and paint buttons without the style's own
 * focus mark.
 */
#include "gui/widgets/keyboard_focus.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QPointer>
#include <QStyleOptionButton>
#include <QStylePainter>
#include <QWidget>

#include "gui/widgets/fluent.h"
#include "gui/widgets/theme_internal.h"

namespace fluent::detail {
namespace {

const char* const kRingName = "fluentFocusRing";
const char* const kKeyboardFocus = "_fluent_keyboard_focus";

constexpr int kStroke = 2;  // the ring
constexpr int kGap = 1;     // the inner stroke between ring and control

// The ring's outer edge, in the control's coordinates.
QRect outline(const QWidget* control) {
    // The check box keeps a margin of its own around its box.
    if (qobject_cast<const CheckBox*>(control)) return control->rect().adjusted(-1, -1, 1, 1);
    const int out = kStroke + kGap;
    // A link has neither border nor padding: give its text some air.
    if (hasOwnStyleSheet(control)) return control->rect().adjusted(-out - 4, -out - 1, out + 4, out + 1);
    // With 2 for the ring and 1 for the gap, a control of 100 by 32 gets a ring of 106 by 38.
    return control->rect().adjusted(-out, -out, out, out);
}

// Lies over the window, above every other child, and lets the mouse through.
class FocusRing : public QWidget {
public:
    explicit FocusRing(QWidget* window) : QWidget(window) {
        setObjectName(QLatin1String(kRingName));
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setFocusPolicy(Qt::NoFocus);
        // An application style sheet for every QWidget must not fill it.
        setStyleSheet(QStringLiteral("background:transparent;border:none;"));
        hide();
    }

    // Drops the filter on the previous target first, so that one control at a time drives the
    // ring. Following the same control again just places the ring anew.
    void follow(QWidget* control) {
        if (target_ && target_ != control) target_->removeEventFilter(this);
        target_ = control;
        control->installEventFilter(this);
        place();
    }

    // A control that is no longer the target is ignored, so a late release cannot hide the ring
    // around its successor.
    void release(QWidget* control) {
        if (target_ != control) return;
        control->removeEventFilter(this);
        target_ = nullptr;
        hide();
    }

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == target_) {
            switch (event->type()) {
                case QEvent::Move:
                case QEvent::Resize:
                case QEvent::Show:
                case QEvent::Hide:
                case QEvent::EnabledChange:
                    place();
                    break;
                default:
                    break;
            }
        }
        // The ring only observes: false lets the event go on to the control.
        return false;
    }

protected:
    void paintEvent(QPaintEvent*) override {
        const Colors c = colors();
        const bool box = qobject_cast<CheckBox*>(target_.data()) != nullptr;
        const qreal radius = box ? 6 : 8;
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setBrush(Qt::NoBrush);
        // A pen is centred on its path, so the path sits half a stroke inside. The outer stroke
        // covers pixels 0 to 2 from the edge; the inner one, at 2.5, covers 2 to 3.
        const QRectF outer = QRectF(rect()).adjusted(kStroke / 2.0, kStroke / 2.0, -kStroke / 2.0, -kStroke / 2.0);
        p.setPen(QPen(c.focus, kStroke));
        p.drawRoundedRect(outer, radius - 1, radius - 1);
        const qreal in = kStroke + kGap / 2.0;
        p.setPen(QPen(c.focusInner, kGap));
        p.drawRoundedRect(QRectF(rect()).adjusted(in, in, -in, -in), radius - kStroke, radius - kStroke);
    }

private:
    void place() {
        if (!target_ || !parentWidget()) return;
        const QRect ring = outline(target_);
        // mapTo needs the ring's parent to be an ancestor of the target, which holds because the
        // ring is looked up through the control's own window.
        setGeometry(QRect(target_->mapTo(parentWidget(), ring.topLeft()), ring.size()));
        const bool shown = target_->isVisible() && target_->isEnabled() && target_->hasFocus();
        // Siblings created or raised since the last placement would otherwise cover the ring.
        if (shown) raise();
        setVisible(shown);
        update();
    }

    // Becomes null when the control is destroyed, which place() checks for.
    QPointer<QWidget> target_;
};

// Whether the user's last input came from the keyboard: focus that code
// moves (a box opening on its button, a page switch) shows the ring only then,
// as Fluent does.
bool& lastInputWasKeyboard() {
    // Starts as false, so focus set by code before any key press shows no ring.
    static bool keyboard = false;
    return keyboard;
}

class InputWatcher : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject*, QEvent* event) override {
        switch (event->type()) {
            case QEvent::KeyPress:
                lastInputWasKeyboard() = true;
                break;
            case QEvent::MouseButtonPress:
            case QEvent::MouseButtonDblClick:
            case QEvent::TouchBegin:
                lastInputWasKeyboard() = false;
                break;
            default:
                break;
        }
        return false;
    }
};

FocusRing* ringOf(QWidget* window, bool make) {
    // FocusRing has no Q_OBJECT, so the object name is what tells it from other child widgets.
    auto* ring = window->findChild<FocusRing*>(QLatin1String(kRingName), Qt::FindDirectChildrenOnly);
    if (!ring && make) ring = new FocusRing(window);
    return ring;
}

}  // namespace

// Repeated calls add no second filter. The watcher is a child of the application and dies with it;
// the QPointer then clears, and a later application can get its own.
void watchInput() {
    static QPointer<InputWatcher> watcher;
    if (watcher || !QCoreApplication::instance()) return;
    watcher = new InputWatcher(QCoreApplication::instance());
    QCoreApplication::instance()->installEventFilter(watcher);
}

// Call this once the control has the focus, since place() hides the ring otherwise.
void focusGained(QWidget* control, Qt::FocusReason reason) {
    bool keyboard = lastInputWasKeyboard();
    switch (reason) {
        case Qt::MouseFocusReason:
        case Qt::PopupFocusReason:
        case Qt::MenuBarFocusReason:
            keyboard = false;
            break;
        case Qt::ActiveWindowFocusReason:
            // Returning to a window restores what the control had before: one reached with Tab
            // gets its ring back even if a click activated the window.
            keyboard = control->property(kKeyboardFocus).toBool();
            break;
        default:
            break;
    }
    control->setProperty(kKeyboardFocus, keyboard);
    if (keyboard)
        ringOf(control->window(), true)->follow(control);
    else if (FocusRing* ring = ringOf(control->window(), false))
        ring->release(control);
}

void focusLost(QWidget* control) {
    if (FocusRing* ring = ringOf(control->window(), false)) ring->release(control);
}

// Enter on the number pad carries KeypadModifier, so that one is masked out; Ctrl+Enter, for
// example, returns false. Holding the key clicks once, yet its repeats are still accepted and
// reported as handled.
bool activateOnEnter(QAbstractButton* button, QKeyEvent* event) {
    const bool enter = (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
                       (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
    if (!enter) return false;
    if (!event->isAutoRepeat()) button->click();
    event->accept();
    return true;
}

void paintButton(QWidget* button, QStyleOptionButton& option) {
    // Keeps the style from drawing a focus mark of its own besides the ring. The flag is cleared
    // in the caller's option too.
    option.state &= ~QStyle::State_HasFocus;
    QStylePainter p(button);
    p.drawControl(QStyle::CE_PushButton, option);
}

}  // namespace fluent::detail
