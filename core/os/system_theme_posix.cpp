/*
 * Reads no setting and answers Unknown on each call.
 */
#include "core/os/system_theme.h"

namespace velmora::theme {
SystemTheme read_system_apps_theme() { return SystemTheme::Unknown; }
}  // namespace velmora::theme
