#pragma once
// Shared by the widget layer's own files only.

#include <QString>
#include <Qt>

class QWidget;

namespace fluent::detail {

enum class Kind { Primary, Push, Line, Body, Title, Subtitle, Check, Progress, Dialog };

// Gives the widget the current theme's style sheet for its kind and keeps it
// current on theme changes, unless someone has set a style sheet of their own.
void install(QWidget* widget, Kind kind);
QString styleSheetFor(Kind kind);

// Buttons show their focus ring only when the focus did not come from the
// mouse or from the window becoming active, as Fluent controls do.
void noteFocusReason(QWidget* widget, Qt::FocusReason reason);
bool showsFocusRing(const QWidget* widget);

}  // namespace fluent::detail
