#pragma once
// Applying a delta package to an installation in two steps, so that an
// installation is never left half-changed by a delta that does not fit it:
// every file is first rebuilt beside its old one under a temporary name and
// checked against its sha-256; only then are the new files renamed into place.
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "provisioning/delta/delta_package.h"

namespace velmora::delta {

class StagedDelta {
public:
    // Rebuilds every file of the package whose current content is the old one
    // the index names; a file that already has its new content is left as it
    // is. Throws DeltaError when the package is unusable, an old file differs
    // from the one it was made against, or a rebuilt file does not check out;
    // nothing in the installation has changed then (folders aside).
    StagedDelta(const std::filesystem::path& package, const std::filesystem::path& install_path);
    ~StagedDelta();  // removes what was not committed
    StagedDelta(const StagedDelta&) = delete;
    StagedDelta& operator=(const StagedDelta&) = delete;

    // Renames the rebuilt files over the old ones. Throws std::runtime_error
    // when a rename fails; the files renamed before it stay new.
    void commit();

    const DeltaIndex& index() const { return index_; }
    std::size_t rebuilt() const { return staged_.size(); }

private:
    struct Staged {
        std::filesystem::path temp, target;
    };
    DeltaIndex index_;
    std::vector<Staged> staged_;
    bool committed_ = false;
};

// The name a file is rebuilt under, beside it in the same folder.
std::filesystem::path temporary_name(const std::filesystem::path& target);

}  // namespace velmora::delta
