#pragma once
// What provisioning against a real service starts from: a folder of the test's
// own, the registry naming an installation folder in it, a home folder of its own
// (tests run side by side, and the user's state folder is locked while one
// provisions), and sample trees of 1.0.0 and 1.1.0 to publish. The launcher's
// service origin is put back at the end.
#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>

#include "provisioning/settings/server_url.h"
#include "test_env.h"
#include "test_registry.h"
#include "tools/release/release_tool.h"

namespace velmora::test {

class SampleInstallation : public ::testing::Test {
protected:
    // blob_bytes: the size of each sample tree's large file.
    explicit SampleInstallation(std::size_t blob_bytes) {
        registry_.set(install);
        std::ofstream(work / "main") << "#!/bin/sh\necho sample\n";
        release::SampleOptions options;
        options.main_exe = work / "main";
        options.blob_bytes = blob_bytes;
        for (const char* v : {"1.0.0", "1.1.0"}) release::write_sample_tree(work / v, v, options);
    }
    ~SampleInstallation() override { set_server_url(previous_origin_); }

    TempDir work;
    std::filesystem::path install = work / "install" / "Velmora";

private:
    ScopedInstallPath registry_{work.path()};
    ScopedEnv home_{home_variable(), (work.path() / "home").u8string()};
    std::string previous_origin_ = server_url();
};

}  // namespace velmora::test
