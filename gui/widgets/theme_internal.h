#pragma once
// The theme's side of the widget layer, shared by its own files only.

#include <QFont>
#include <QString>

class QWidget;

namespace fluent::detail {

enum class Kind { Primary, Push, Line, Body, Title, Subtitle, Check, Progress, Dialog };

// Gives the widget the current theme's style sheet and font for its kind and
// keeps them current on theme changes; a style sheet someone else has set is
// left alone, the font is not.
void install(QWidget* widget, Kind kind);
QString styleSheetFor(Kind kind);
QFont fontFor(Kind kind);
// A masked field's font: the mask's bullet from a face that draws it at text
// size with normal spacing (placeholder text still from the body face), and
// the character the mask uses.
QFont passwordFont();
int passwordCharacter();
// The widest advance, in ems, that counts as normal spacing for the bullet.
inline constexpr double maskAdvanceLimit = 0.6;

// Whether someone else has given the widget a style sheet (a link button).
bool hasOwnStyleSheet(const QWidget* widget);

}  // namespace fluent::detail
