/*
 * Holds the program's one Timing object, built on first use and handed out by mutable reference,
 * so a change shows in later calls.
 */
#include "provisioning/settings/timing.h"

namespace velmora {
Timing& timing() {
    static Timing values;
    return values;
}
}  // namespace velmora
