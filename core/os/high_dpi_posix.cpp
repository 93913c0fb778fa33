#include "core/os/high_dpi.h"

namespace velmora {
// Desktops here choose the scaling themselves (QT_SCALE_FACTOR and friends);
// guessing it from a screen's physical size would give odd factors.
bool scales_with_screen() { return false; }
}  // namespace velmora
