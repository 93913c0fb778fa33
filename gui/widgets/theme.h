#pragma once
#include <QColor>

namespace fluent {

enum class Theme { Light, Dark, Auto };

// Restyles the application and every widget of this layer already made; Auto
// follows the system (the apps theme on Windows, else the platform palette).
// Each widget carries its own style sheet, so an application style sheet set
// later refines the look without wiping it out; a widget given a style sheet
// of its own (a link button) keeps that one.
void setTheme(Theme theme);
void setThemeColor(const QColor& accent);
bool isDarkTheme();
QColor themeColor();

// The colours of the current theme, for widgets that paint themselves.
struct Colors {
    QColor window;  // page background
    QColor text;
    QColor textSecondary;
    QColor textDisabled;
    QColor control;  // button and field fill
    QColor controlHover;
    QColor controlPressed;
    QColor controlDisabled;
    QColor stroke;        // control border
    QColor strokeStrong;  // bottom edge of fields, box outlines
    QColor dialog;        // message box body
    QColor dialogFooter;
    QColor dialogStroke;  // its edge, which must read against the dimmed window
    QColor smoke;         // laid over the window behind an open box
    QColor shadow;        // the box's shadow at its darkest
    QColor accent;
    QColor accentHover;
    QColor accentPressed;
    QColor accentDisabled;
    QColor onAccent;          // text on the accent colour
    QColor onAccentDisabled;  // text on a disabled (or busy) accent button
    QColor focus;             // keyboard focus ring, outer stroke
    QColor focusInner;        // its inner stroke, against the control
    QColor progressTrack;
    QColor success;  // message box icons
    QColor error;
};
Colors colors();

}  // namespace fluent
