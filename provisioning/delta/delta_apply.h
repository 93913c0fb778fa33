#pragma once
// Applying a delta package to an installation in two steps, so that an
// installation is never left half-changed by a delta that does not fit it:
// every file is first rebuilt in the installation's staging folder (a folder
// no member may name, on the same volume) and checked against its sha-256,
// or segment by segment against theirs where the package gives them; only
// then are the new files moved into place.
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
    // is. Throws DeltaError when the package is unusable, the rebuilt files (with
    // the margin every write keeps) would not fit the free space, an old file differs
    // from the one it was made against, or a rebuilt file does not check out;
    // nothing in the installation has changed then (folders aside). A large
    // file rebuilt wholly from ranges of its old copy fits when the rebuilt
    // bytes check out: its old copy is read only as the reference then.
    StagedDelta(const std::filesystem::path& package, const std::filesystem::path& install_path);
    ~StagedDelta();  // removes the staging folder when nothing was committed
    StagedDelta(const StagedDelta&) = delete;
    StagedDelta& operator=(const StagedDelta&) = delete;

    // Renames the rebuilt files over the old ones, then removes the staging
    // folder. Throws std::runtime_error when a rename fails; the files renamed
    // before it stay new.
    void commit();

    const DeltaIndex& index() const { return index_; }
    // The files rebuilt, before commit() and after it.
    std::size_t rebuilt() const { return staged_.size(); }

private:
    struct Staged {
        std::filesystem::path temp, target;
    };
    void discard() noexcept;

    std::filesystem::path staging_;
    DeltaIndex index_;
    std::vector<Staged> staged_;
    bool committed_ = false;
};

// The folder of the installation where files are rebuilt: one temporary per
// file of the package, created anew (O_EXCL, no link followed) in a folder made
// anew for each apply.
std::filesystem::path staging_folder(const std::filesystem::path& install_path);

// Removes what an apply that was stopped left in the staging folder. Throws
// std::filesystem::filesystem_error.
void remove_staging(const std::filesystem::path& install_path);

}  // namespace velmora::delta
