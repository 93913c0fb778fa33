// The delta's staging folder on POSIX: made anew whatever had its name, 0700,
// and a link at its name is removed, not entered.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <stdexcept>

#include "core/fs/fresh_folder.h"
#include "test_env.h"
#include "test_files.h"

namespace fs = std::filesystem;
using velmora::test::read_file;
using velmora::test::write_file;

namespace {

TEST(FreshFolder, IsMadeAnewForTheUserAloneWhateverHadItsName) {
    velmora::test::TempDir dir;
    const fs::path staging = dir / ".velmora-staging", outside = dir / "outside";
    // This file is the witness: if a link at the staging name were followed while clearing, it
    // would be lost.
    write_file(outside / "0", "keep");
    struct Case {
        const char* name;
        std::function<void()> arrange;
    } const cases[] = {
        {"nothing", [] {}},
        {"a file", [&] { write_file(staging, "left over"); }},
        {"a folder of a stopped run", [&] { write_file(staging / "deep" / "0", "half a file"); }},
        {"a link to a folder outside", [&] { fs::create_directory_symlink(outside, staging); }},
        {"a dangling link", [&] { fs::create_symlink(dir / "nowhere", staging); }},
    };
    // The rounds share one staging path, so each ends by removing it and the next starts from
    // nothing.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        velmora::make_fresh_folder(staging);
        // symlink_status does not follow links, so a link left in place fails here even if it
        // points to a folder.
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(staging)));
        EXPECT_TRUE(fs::is_empty(staging));
        struct stat st {};
        ASSERT_EQ(::stat(staging.c_str(), &st), 0);
        // Looks at the permission bits alone; 0700 leaves nothing to group or others.
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        fs::remove_all(staging);
    }
    EXPECT_EQ(read_file(outside / "0"), "keep");
    // The parent folder must exist already; a missing one is an error and is not made along the
    // way.
    EXPECT_THROW(velmora::make_fresh_folder(dir / "missing" / ".velmora-staging"), std::runtime_error);
}

}  // namespace
