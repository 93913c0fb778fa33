#pragma once

namespace velmora {

// Sets how the application scales on high-density displays; call before the
// application object exists.
void prepare_high_dpi();

}  // namespace velmora
