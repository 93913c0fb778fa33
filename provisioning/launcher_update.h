#pragma once
// The launcher's update of itself: only with a trust root, and only to a
// version that an accepted release document names for this platform in its
// "launcher" list. The package is downloaded beside the versions (resumable,
// never past its signed size), checked against its signed sha-256, unpacked
// into a staging folder and renamed into a version folder of its own, which
// then goes on trial (launcher_versions.h). Nothing that runs is touched.
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "provisioning/launcher_versions.h"
#include "provisioning/trust/release_trust.h"

namespace velmora::launcher {

struct LauncherRecord {
    std::string version;
    std::string url;  // a path on the service's origin
    trust::SignedFile package;
};

// The record for `platform` in a release document's "launcher" list; absent
// when the document has none. Throws trust::TrustError for a record of that
// platform that cannot be used (no version, no path on the origin, no size or sha-256).
std::optional<LauncherRecord> launcher_record(const nlohmann::json& document, const std::string& platform);

// Runs before each step of the update with the step's name, so that tests can
// stop the process there.
using StepHook = std::function<void(const std::string& step)>;

// Looks for a launcher newer than running_version and, when there is one that
// has not failed before, makes it the version on trial. Returns that version;
// absent when there is none, without a trust root and on any failure, each of
// which is told in one diagnostic line. Never throws.
std::optional<std::string> update_launcher(const Placement& here, const std::string& running_version,
                                           const StepHook& hook = {});

}  // namespace velmora::launcher
