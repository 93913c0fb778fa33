#pragma once

namespace velmora {

// Whether the application scales its window by the screen's scale factor,
// fractions included, rather than leaving the scaling to the desktop.
bool scales_with_screen();

}  // namespace velmora
