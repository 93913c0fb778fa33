// Crafted packages and patches, served by the local HTTPS service to a machine
// with 1.0.0 installed. Whatever the launcher refuses, it refuses before the
// installation is touched: 1.0.0 stays whole and is started, and the refusal
// names its reason. What it can read (an archive after a stub) installs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "install_layout.h"
#include "local_installation.h"
#include "provisioning/downloader.h"
#include "provisioning/install_marker.h"
#include "provisioning/settings/server_url.h"
#include "raw_zip.h"

namespace velmora::test {
namespace {

using nlohmann::json;
using ::testing::Contains;
using ::testing::HasSubstr;

// The members of a whole 1.1.0 package, stored, ready to be spoiled.
std::vector<RawMember> full_package() {
    std::vector<RawMember> members;
    for (const auto& [name, content] : full_package_members()) members.push_back({name, content});
    return members;
}

std::string with_last(std::vector<RawMember> members, RawMember last) {
    members.push_back(std::move(last));
    return raw_zip(members);
}

enum class Route { Full, Patch };

struct Crafted {
    const char* label;
    Route route;
    std::function<std::string()> bytes;
    std::string refusal;                                  // in the failure's diagnostic; empty: the package installs
    std::function<void(const fs::path&)> installed = {};  // more to check of an installed package
};

void PrintTo(const Crafted& c, std::ostream* os) { *os << c.label; }

std::map<std::string, std::string> tree_of(const fs::path& root) { return file_contents(root); }

class CraftedPackage : public ::testing::TestWithParam<Crafted>, protected LocalInstallation {
protected:
    std::string served;
    ProgressLog log;
    std::vector<std::string> out;

    void SetUp() override {
        make_installation(install, 200, "1.0.0");
        served = GetParam().bytes();
        json manifest = {{"latest_version", "1.1.0"}};
        if (GetParam().route == Route::Patch) {
            manifest["patches"] = json::array({{{"from_version", "1.0.0"},
                                                {"to_version", "1.1.0"},
                                                {"url", "/patches/p.zip"},
                                                {"size", served.size()}}});
            server.on("GET", "/patches/p.zip", [this](const TestRequest&, TestResponse& w) { w.body = served; });
        } else {
            server.on("HEAD", "/api/version/download/1.1.0",
                      [this](const TestRequest&, TestResponse& w) { w.body = served; });
            server.on("GET", "/api/version/download/1.1.0",
                      [this](const TestRequest& r, TestResponse& w) { w.bytes(r, served); });
        }
        server.on("GET", "/api/version/check",
                  [manifest](const TestRequest&, TestResponse& w) { w.json(manifest.dump()); });
        server.start();
        set_server_url(server.origin());
    }
};

TEST_P(CraftedPackage, IsRefusedBeforeTheInstallationIsTouchedOrInstalls) {
    const auto before = tree_of(install);
    std::pair<bool, std::optional<fs::path>> result;
    {
        CaptureStdout capture;
        result = check_and_download_main_program(log.callback());
        out = capture.lines();
    }
    ASSERT_TRUE(result.first);
    EXPECT_EQ(result.second, install / "Velmora.exe");
    EXPECT_FALSE(is_unfinished(install));
    // Neither the package nor the patch is kept for a later attempt.
    EXPECT_FALSE(fs::exists(install / "Velmora-1.1.0.zip"));
    EXPECT_FALSE(fs::exists(install.parent_path() / "patch-1.0.0-to-1.1.0.zip"));
    if (GetParam().refusal.empty()) {
        EXPECT_EQ(read_file(install / "version.txt"), "1.1.0");
        EXPECT_EQ(read_file(install / "Velmora.exe"), "new exe");
        if (GetParam().installed) GetParam().installed(install);
        return;
    }
    EXPECT_TRUE(tree_of(install) == before) << "1.0.0 was changed";
    EXPECT_EQ(log.reports.back().status, "更新失败，启动当前版本 1.0.0");
    EXPECT_THAT(out, Contains(HasSubstr(GetParam().refusal))) << ::testing::PrintToString(out);
}

std::string crc_error_in_last_member() {
    RawMember last{"_internal/zz/last.bin", std::string(5000, 'l')};
    last.crc = 0x12345678;
    return with_last(full_package(), last);
}

std::string file_folder_clash() {
    return with_last(full_package(), RawMember{"_internal/pkg/f20.bin/inside.txt", "in a file's place"});
}

std::string larger_than_the_space_left() {
    // More than any disk of the test machine holds; Zip64 carries the size.
    RawMember huge{"_internal/zz/huge.bin", std::string(1000, 'h'), 8};
    huge.declared_size = std::uint64_t{1} << 50;
    std::vector<RawMember> members = full_package();
    members.push_back(huge);
    return raw_zip(members, RawOptions{true});
}

std::string mixed_methods() { return with_last(full_package(), RawMember{"_internal/zz/old.bin", "BZh91AY", 12}); }

std::string shared_stream_bomb() {
    std::vector<RawMember> members = full_package();
    const std::string zeros(4 << 20, '\0');
    // Eight more members that all point at one deflated stream of zeros.
    RawMember kernel{"_internal/zz/bomb0.bin", zeros, 8};
    members.push_back(kernel);
    std::uint64_t at = 0;
    for (const RawMember& m : members) {
        if (&m == &members.back()) break;
        at += raw_local_record(m).size();
    }
    for (int i = 1; i < 8; ++i) {
        RawMember alias{"_internal/zz/bomb" + std::to_string(i) + ".bin", zeros, 8};
        alias.local_header = at;
        alias.directory_only = true;
        members.push_back(alias);
    }
    return raw_zip(members);
}

std::string link_member() {
    RawMember link{"_internal/current", "pkg"};
    link.unix_mode = 0120777;
    return with_last(full_package(), link);
}

#ifndef _WIN32
std::string program_in_another_case() {
    std::vector<RawMember> members = full_package();
    members.front().name = "VELMORA.EXE";
    return raw_zip(members);
}
#endif

std::string after_a_stub() {
    RawOptions options;
    options.prefix = "MZ self-extractor " + std::string(4000, 's');
    return raw_zip(full_package(), options);
}

std::string zip64_after_a_stub() {
    RawOptions options;
    options.zip64 = true;
    options.prefix = "MZ self-extractor " + std::string(4000, 's');
    return raw_zip(full_package(), options);
}

#ifndef _WIN32
RawMember folder(const std::string& name, std::uint32_t mode) {
    RawMember m{name, ""};
    m.unix_mode = 040000 | mode;
    return m;
}

std::string folder_modes() {
    std::vector<RawMember> members = full_package();
    for (const RawMember& f : {folder("_internal/private/", 0750), folder("_internal/shared/", 0777),
                               folder("_internal/sticky/", 03777), folder("_internal/sealed/", 0555)})
        members.push_back(f);
    members.push_back({"_internal/sealed/inside.txt", "in"});
    return raw_zip(members);
}

void has_folder_modes(const fs::path& install) {
    auto mode_of = [&](const char* name) {
        return static_cast<unsigned>(fs::status(install / "_internal" / name).permissions() & fs::perms::mask);
    };
    EXPECT_EQ(mode_of("private"), 0750u);
    EXPECT_EQ(mode_of("shared"), 0777u);
    EXPECT_EQ(mode_of("sticky"), 0777u);  // setgid and sticky stripped
    EXPECT_EQ(mode_of("sealed"), 0755u);  // the owner keeps rwx, so that an update can replace what it holds
    EXPECT_EQ(read_file(install / "_internal" / "sealed" / "inside.txt"), "in");
}
#endif

std::string patch_crc_error_in_last_member() {
    RawMember last{"_internal/zz/last.bin", std::string(5000, 'l')};
    last.crc = 0x12345678;
    return raw_zip({{"Velmora.exe", "patched exe"}, {"_internal/new.txt", "new"}, last});
}

// The installation has a folder where the patch puts a file.
std::string patch_file_over_a_folder() {
    return raw_zip({{"Velmora.exe", "patched exe"}, {"_internal/lib0", "a file where a folder is"}});
}

std::vector<Crafted> cases() {
    std::vector<Crafted> all = {
        {"crc_error_in_the_last_member", Route::Full, crc_error_in_last_member,
         "压缩包中的文件已损坏 (_internal/zz/last.bin)"},
        {"file_folder_clash", Route::Full, file_folder_clash,
         "压缩包中的文件与文件夹同名 (_internal/pkg/f20.bin/inside.txt)"},
        {"larger_than_the_space_left", Route::Full, larger_than_the_space_left, "磁盘空间不足: 解压需要 "},
        {"mixed_methods", Route::Full, mixed_methods, "不支持的压缩方式 bzip2 (_internal/zz/old.bin)"},
        {"overlapping_members", Route::Full, shared_stream_bomb,
         "压缩包中的文件数据相互重叠，可能是压缩炸弹 (_internal/zz/bomb1.bin)"},
        {"symbolic_link", Route::Full, link_member, "不支持符号链接 (_internal/current)"},
        {"after_a_stub", Route::Full, after_a_stub, ""},
        {"zip64_after_a_stub", Route::Full, zip64_after_a_stub, ""},
        {"patch_crc_error_in_the_last_member", Route::Patch, patch_crc_error_in_last_member,
         "压缩包中的文件已损坏 (_internal/zz/last.bin)"},
        {"patch_file_over_a_folder", Route::Patch, patch_file_over_a_folder, "已有同名的文件夹"},
    };
#ifndef _WIN32
    // Windows finds "VELMORA.EXE" as the program; elsewhere it is another file.
    all.push_back({"program_in_another_case", Route::Full, program_in_another_case, "安装包中缺少主程序 Velmora.exe"});
    all.push_back({"folder_modes", Route::Full, folder_modes, "", has_folder_modes});
#endif
    return all;
}

INSTANTIATE_TEST_SUITE_P(Packages, CraftedPackage, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Crafted>& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace velmora::test
