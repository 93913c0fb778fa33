#pragma once

namespace velmora::theme {

enum class SystemTheme { Light, Dark, Unknown };

// The user's apps theme where the system records one (Windows); Unknown
// elsewhere, where the widget layer reads the platform palette instead.
SystemTheme read_system_apps_theme();

}  // namespace velmora::theme
