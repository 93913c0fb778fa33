#ifdef _WIN32
#include "core/os/high_dpi.h"

namespace velmora {
// The window's fixed size is in logical pixels, so at 125 % or 150 % it keeps
// its proportions and its text fits. Qt's scaling needs a per-monitor DPI aware
// process: the application manifest (assets/velmora-launcher.manifest) makes it
// one, before Qt's own attempt, which then fails quietly.
bool scales_with_screen() { return true; }
}  // namespace velmora
#endif
