/*
 * Formats a size through snprintf with two divisions: 1572864 bytes give "1.5".
 */
#include "core/text/size_text.h"

#include <cstdio>

namespace velmora {

std::string mb_text(double bytes) {
    char text[64];
    std::snprintf(text, sizeof text, "%.1f", bytes / 1024.0 / 1024.0);
    return text;
}

}  // namespace velmora
