/*
 * Theme and accent calls change nothing; the theme reads as light.
 */
#include "widgets/fluent.h"

namespace fluent {
void setTheme(Theme) {}
void setThemeColor(const QColor&) {}
bool isDarkTheme() { return false; }
}  // namespace fluent
