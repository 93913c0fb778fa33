#pragma once
#include <chrono>
#include <cstdint>

namespace velmora {

// Pauses and time-outs of the product. Tests shorten them; nothing else changes them.
struct Timing {
    using ms = std::chrono::milliseconds;
    ms auth_timeout{5000};
    ms change_password_timeout{10000};
    ms version_timeout{30000};  // version check and version lookup
    ms version_retry_pause{2000};
    ms probe_timeout{10000};     // HEAD size probe
    ms pass_timeout{30000};      // download passes
    ms pass_retry_pause{2000};   // before a retried pass
    ms failed_pass_pause{3000};  // after a failed pass
    ms report_interval{500};     // download progress reports
    ms patch_timeout{30000};
    ms close_wait{2000};          // closing the window while a worker runs
    ms answer_deadline{30000};    // the whole answer of an account call or the manifest
    ms rotation_deadline{30000};  // every rotation one manifest check asks for, together
    ms lock_wait{900000};         // for another launcher's provisioning of the same installation
    ms lock_poll{200};            // how often a held lock is tried again
    // A package, patch or delta download that receives less than
    // low_speed_rate bytes a second over low_speed_window fails (a trickle
    // would otherwise hold it for ever, each byte inside the time-out).
    std::uint64_t low_speed_rate = 1024;
    ms low_speed_window{30000};
    ms delta_deadline{600000};  // the whole delta download; then the plain patch
};

Timing& timing();

}  // namespace velmora
