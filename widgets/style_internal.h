#pragma once
// Shared by the widget layer's own files only.

#include <QFont>
#include <QRect>
#include <QString>
#include <Qt>

class QAbstractButton;
class QKeyEvent;
class QPainter;
class QStyleOptionButton;
class QWidget;

namespace fluent::detail {

enum class Kind { Primary, Push, Line, Body, Title, Subtitle, Check, Progress, Dialog };

// Gives the widget the current theme's style sheet and font for its kind and
// keeps them current on theme changes; a style sheet someone else has set is
// left alone, the font is not.
void install(QWidget* widget, Kind kind);
QString styleSheetFor(Kind kind);
QFont fontFor(Kind kind);
int passwordCharacter();

// The keyboard focus ring: drawn outside the control, over its window, only
// while the user works with the keyboard: never for focus from a click, for
// other focus when the last input was a key. A control that gets the focus
// back when its window is activated again keeps the ring it had.
void focusGained(QWidget* control, Qt::FocusReason reason);
// Starts noting the last input; the kit's widgets call it when made.
void watchInput();
void focusLost(QWidget* control);

// Enter or Return without modifiers (the keypad's Enter included) clicks the
// button, as Space does; true when the key was taken.
bool activateOnEnter(QAbstractButton* button, QKeyEvent* event);

// A push button as the style draws it, without the style's own focus frame.
void paintButton(QWidget* button, QStyleOptionButton& option);

// Whether someone else has given the widget a style sheet (a link button).
bool hasOwnStyleSheet(const QWidget* widget);

}  // namespace fluent::detail
