#pragma once
// Keyboard focus and keys of the widget layer, shared by its own files only.

#include <Qt>

class QAbstractButton;
class QKeyEvent;
class QStyleOptionButton;
class QWidget;

namespace fluent::detail {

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

}  // namespace fluent::detail
