// Delta packages from velmora-release, applied by the launcher's own engine.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <random>

#include "core/zip/zip_member_name.h"
#include "provisioning/delta/delta_apply.h"
#include "provisioning/delta/delta_package.h"
#include "test_files.h"
#include "test_https_server.h"
#include "tools/release/delta_builder.h"
#include "tools/release/release_tool.h"

namespace fs = std::filesystem;
using velmora::delta::DeltaError;
using velmora::delta::StagedDelta;
using velmora::test::read_file;
using velmora::test::TempDir;
using velmora::test::tree_digests;
using velmora::test::write_file;

namespace {

std::string random_bytes(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::string s(n, '\0');
    for (std::size_t i = 0; i + 8 <= n; i += 8) {
        const std::uint64_t v = rng();
        std::memcpy(&s[i], &v, 8);
    }
    return s;
}

class Delta : public ::testing::Test {
protected:
    Delta() {
        write_file(old_tree / "Velmora.exe", "MZ old program " + random_bytes(20000, 1));
        write_file(old_tree / "_internal" / "data.pak", random_bytes(300000, 2));
        write_file(old_tree / "_internal" / "same.txt", "unchanged\n");
        write_file(old_tree / "_internal" / "text.py", "print('hello')\n" + std::string(5000, 'a'));
        fs::permissions(old_tree / "Velmora.exe", fs::perms(0755));
        fs::copy(old_tree, new_tree, fs::copy_options::recursive);
    }
    velmora::release::PackageResult build() {
        return velmora::release::make_delta_package(old_tree, new_tree, "1.0.0", "1.1.0", dir / "releases");
    }
    // An installation of the old tree, with its own version record.
    fs::path install() {
        fs::path to = dir / "install";
        fs::remove_all(to);
        fs::copy(old_tree, to, fs::copy_options::recursive);
        write_file(to / "version.txt", "1.0.0");
        return to;
    }
    // How many files it rebuilt, as told after the move.
    std::size_t apply(const fs::path& package, const fs::path& to) {
        StagedDelta staged(package, to);
        staged.commit();
        return staged.rebuilt();
    }
    void expect_equals_new(const fs::path& installed) {
        auto got = tree_digests(installed);
        got.erase("version.txt");
        EXPECT_EQ(got, tree_digests(new_tree));
    }
    TempDir dir;
    fs::path old_tree = dir / "old", new_tree = dir / "new";
};

TEST_F(Delta, RebuildsTheNewTreeFromTheOld) {
    std::string pak = read_file(old_tree / "_internal" / "data.pak");
    pak.replace(100000, 4, "EDIT");
    pak.insert(200000, "inserted bytes");
    write_file(new_tree / "_internal" / "data.pak", pak);
    write_file(new_tree / "Velmora.exe", "MZ new program " + random_bytes(20000, 1));
    write_file(new_tree / "_internal" / "fresh" / "deep" / "new.bin", random_bytes(4000, 9));
    write_file(new_tree / "_internal" / "text.py", "");
    fs::permissions(new_tree / "_internal" / "same.txt", fs::perms(0755));  // the mode alone changes

    auto result = build();
    EXPECT_EQ(result.file, dir / "releases" / "delta-1.0.0-to-1.1.0.vdelta");
#ifdef _WIN32
    EXPECT_EQ(result.files, 4u);  // Windows files keep no mode bits: there same.txt is unchanged
#else
    EXPECT_EQ(result.files, 5u);
#endif
    // Against the old copies, the 320 KB of random content costs a few hundred bytes.
    EXPECT_LT(result.size, 4000u + 3000u);

    fs::path installed = install();
    EXPECT_EQ(apply(result.file, installed), 4u);  // same.txt only gets its mode, in place
    expect_equals_new(installed);
    EXPECT_EQ(read_file(installed / "version.txt"), "1.0.0");  // the engine writes files, not the version

    // Deterministic: built again from copies, the same bytes.
    const std::string first = read_file(result.file);
    fs::copy(old_tree, dir / "old2", fs::copy_options::recursive);
    fs::copy(new_tree, dir / "new2", fs::copy_options::recursive);
    auto again = velmora::release::make_delta_package(dir / "old2", dir / "new2", "1.0.0", "1.1.0", dir / "r2");
    EXPECT_TRUE(read_file(again.file) == first);
    EXPECT_FALSE(fs::exists(dir / "releases" / ".delta-1.0.0-to-1.1.0.vdelta.data"));
}

TEST_F(Delta, AnIncompressibleNewFileIsStoredWholeAndAppliedTwiceIsTheSame) {
    write_file(new_tree / "_internal" / "data.pak", random_bytes(300000, 3));
    auto result = build();
    std::uint64_t data_start = 0;
    auto index = velmora::delta::read_head(result.file, data_start);
    ASSERT_EQ(index.files.size(), 1u);
    ASSERT_EQ(index.files[0].segments.size(), 1u);
    EXPECT_EQ(index.files[0].segments[0].method, velmora::delta::Method::Raw);
    EXPECT_LT(result.size, 300000u + 1000u);

    fs::path installed = install();
    apply(result.file, installed);
    // A run that was stopped after the move finds the file new and leaves it.
    StagedDelta again(result.file, installed);
    EXPECT_EQ(again.rebuilt(), 0u);
    again.commit();
    expect_equals_new(installed);
}

TEST_F(Delta, ALargeFileIsCutIntoSegmentsThatFindShiftedContent) {
    const std::size_t mib = 1 << 20;
    std::string big = random_bytes(80 * mib, 4);
    write_file(old_tree / "_internal" / "big.pak", big);
    big.insert(45 * mib + 12345, random_bytes(3 * mib, 5));
    for (std::size_t block : {3u, 700u, 1200u}) big.replace(block * 65536, 65536, random_bytes(65536, block));
    write_file(new_tree / "_internal" / "big.pak", big);

    auto plan = velmora::release::plan_segments(old_tree / "_internal" / "big.pak", new_tree / "_internal" / "big.pak");
    ASSERT_EQ(plan.size(), 3u);  // 83 MiB in 32 MiB segments
    // Where a byte of the new file came from in the old one.
    const std::uint64_t at = 45 * mib + 12345, inserted = 3 * mib;
    auto old_of = [&](std::uint64_t x) { return x < at ? x : x < at + inserted ? at : x - inserted; };
    for (const auto& seg : plan) {
        EXPECT_LE(seg.ref_size, velmora::release::kReferenceSize);
        // Each segment's content lies in its window, also across and behind the insertion.
        EXPECT_LE(seg.ref_offset, old_of(seg.offset)) << seg.offset;
        EXPECT_GE(seg.ref_offset + seg.ref_size, old_of(seg.offset + seg.size)) << seg.offset;
    }

    auto result = build();
    EXPECT_LT(result.size, 3 * mib + 3 * 65536 + 64 * 1024);
    fs::path installed = install();
    apply(result.file, installed);
    expect_equals_new(installed);
}

// A large file's segments each carry the digest of what they produce, so that
// they are rebuilt and checked side by side; a package without them (from an
// older release tool) is checked file by file, as before.
TEST_F(Delta, EachSegmentIsCheckedByItsOwnDigestAndOlderPackagesByTheFiles) {
    const std::size_t mib = 1 << 20;
    std::string big = random_bytes(72 * mib, 21);
    write_file(old_tree / "_internal" / "big.pak", big);
    for (std::size_t block : {10u, 600u, 1100u}) big.replace(block * 65536, 65536, random_bytes(65536, block));
    write_file(new_tree / "_internal" / "big.pak", big);
    write_file(new_tree / "_internal" / "text.py", "print('bye')\n");
    const auto result = build();
    const std::string package = read_file(result.file);
    std::uint64_t data_start = 0;
    const auto built = velmora::delta::read_head(result.file, data_start);
    std::size_t big_at = 0;
    while (big_at < built.files.size() && built.files[big_at].path != "_internal/big.pak") ++big_at;
    ASSERT_LT(big_at, built.files.size());
    ASSERT_EQ(built.files[big_at].segments.size(), 3u);  // 72 MiB in 32 MiB segments
    for (const auto& file : built.files) EXPECT_TRUE(file.checked_by_segment()) << file.path;

    using velmora::delta::DeltaIndex;
    const auto spoil_digest = [](std::string& digest) { digest[7] = digest[7] == '0' ? '1' : '0'; };
    struct Case {
        const char* name;
        std::function<void(DeltaIndex&)> change;
        bool applies;
    };
    const Case cases[] = {
        {"as built", [](DeltaIndex&) {}, true},
        {"no segment digests, as an older release tool wrote",
         [](DeltaIndex& index) {
             for (auto& file : index.files) file.segment_sha256.clear();
         },
         true},
        {"digests on some segments only: the file is checked whole",
         [&](DeltaIndex& index) { index.files[big_at].segment_sha256[1].clear(); }, true},
        {"a wrong digest on the first segment",
         [&](DeltaIndex& index) { spoil_digest(index.files[big_at].segment_sha256[0]); }, false},
        {"a wrong digest on the last segment",
         [&](DeltaIndex& index) { spoil_digest(index.files[big_at].segment_sha256.back()); }, false},
        {"no segment digests and a wrong file digest",
         [&](DeltaIndex& index) {
             auto& file = index.files[big_at];
             file.segment_sha256.clear();
             file.new_sha256[3] = file.new_sha256[3] == '0' ? '1' : '0';
         },
         false},
    };
    for (const Case& c : cases) {
        DeltaIndex index = built;
        c.change(index);
        const fs::path package_file = dir / "changed.vdelta";
        write_file(package_file, velmora::delta::encode_head(index) + package.substr(data_start));
        const fs::path installed = install();
        if (c.applies) {
            EXPECT_EQ(apply(package_file, installed), 2u) << c.name;
            expect_equals_new(installed);
        } else {
            const auto before = tree_digests(installed);
            EXPECT_THROW(apply(package_file, installed), DeltaError) << c.name;
            EXPECT_EQ(tree_digests(installed), before) << c.name;  // text.py, which checks out, did not move either
        }
    }
}

TEST_F(Delta, AnInstallationItDoesNotFitIsLeftAsItWas) {
    write_file(new_tree / "_internal" / "data.pak", read_file(old_tree / "_internal" / "data.pak") + "more");
    write_file(new_tree / "_internal" / "text.py", "print('bye')\n");
    auto result = build();
    const std::string package = read_file(result.file);
    std::uint64_t data_start = 0;
    velmora::delta::read_head(result.file, data_start);

    struct Case {
        const char* name;
        std::function<void(const fs::path& installed, const fs::path& package_file)> spoil;
    };
    const Case cases[] = {
        {"old file edited", [](const fs::path& i, const fs::path&) { write_file(i / "_internal" / "data.pak", "x"); }},
        {"old file missing", [](const fs::path& i, const fs::path&) { fs::remove(i / "_internal" / "text.py"); }},
        {"a data byte flipped",
         [&](const fs::path&, const fs::path& p) {
             std::string bytes = package;
             bytes[data_start + 5] ^= 0x40;
             write_file(p, bytes);
         }},
        {"the last byte flipped",
         [&](const fs::path&, const fs::path& p) {
             std::string bytes = package;
             bytes.back() ^= 1;
             write_file(p, bytes);
         }},
        {"cut short",
         [&](const fs::path&, const fs::path& p) { write_file(p, package.substr(0, package.size() - 1)); }},
        {"one byte more", [&](const fs::path&, const fs::path& p) { write_file(p, package + "x"); }},
        {"an index byte flipped",
         [&](const fs::path&, const fs::path& p) {
             std::string bytes = package;
             bytes[velmora::delta::kHeaderSize + 3] ^= 0x10;
             write_file(p, bytes);
         }},
        {"not a package", [](const fs::path&, const fs::path& p) { write_file(p, "PK\3\4 a zip, not a delta"); }},
        {"a folder link on the way",
         [&](const fs::path& i, const fs::path&) {
             fs::rename(i / "_internal", dir / "elsewhere");
             fs::create_directory_symlink(dir / "elsewhere", i / "_internal");
         }},
    };
    for (const Case& c : cases) {
        fs::path installed = install();
        const fs::path package_file = dir / "spoiled.vdelta";
        write_file(package_file, package);
        c.spoil(installed, package_file);
        const auto before = tree_digests(installed);
        EXPECT_THROW(apply(package_file, installed), DeltaError) << c.name;
        EXPECT_EQ(tree_digests(installed), before) << c.name;  // no temporary file left behind either
        if (fs::is_symlink(installed / "_internal")) {
            fs::remove(installed / "_internal");
            fs::rename(dir / "elsewhere", installed / "_internal");
        }
    }
}

TEST_F(Delta, AFileNamedLikeAnotherFilesTemporaryIsRebuiltRightBesideIt) {
    // A legal member name that the engine once used for the temporary of "data.pak".
    write_file(old_tree / "_internal" / ".data.pak.delta-new", random_bytes(70000, 11));
    fs::copy_file(old_tree / "_internal" / ".data.pak.delta-new", new_tree / "_internal" / ".data.pak.delta-new");
    std::string pak = read_file(old_tree / "_internal" / "data.pak");
    pak.replace(1000, 4, "EDIT");
    write_file(new_tree / "_internal" / "data.pak", pak);
    std::string other = read_file(old_tree / "_internal" / ".data.pak.delta-new");
    other.replace(500, 5, "OTHER");
    write_file(new_tree / "_internal" / ".data.pak.delta-new", other);

    auto result = build();
    EXPECT_EQ(result.files, 2u);
    fs::path installed = install();
    apply(result.file, installed);
    expect_equals_new(installed);
}

TEST_F(Delta, NothingIsWrittenThroughALinkWhereATemporaryGoes) {
    write_file(new_tree / "_internal" / "data.pak", read_file(old_tree / "_internal" / "data.pak") + "more");
    auto result = build();
    const fs::path outside = dir / "outside";
    write_file(outside / "victim.txt", "keep");
    fs::create_directories(outside / "folder");
    fs::path installed = install();
    // Links where the engine puts its temporaries, now or before: beside the file, and as its staging folder.
    fs::create_symlink(outside / "victim.txt", installed / "_internal" / ".data.pak.delta-new");
    fs::create_directory_symlink(outside / "folder", installed / velmora::zip::kStagingFolderName);
    apply(result.file, installed);
    EXPECT_EQ(read_file(outside / "victim.txt"), "keep");
    EXPECT_TRUE(fs::is_empty(outside / "folder"));
    EXPECT_EQ(read_file(installed / "_internal" / "data.pak"), read_file(new_tree / "_internal" / "data.pak"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(installed / velmora::zip::kStagingFolderName)));
}

// A package of a few hundred kilobytes may rebuild a terabyte: what the index
// declares must fit the free space before the first byte is rebuilt.
TEST_F(Delta, RebuiltFilesThatDoNotFitTheDiskAreRefusedBeforeAnyIsWritten) {
    velmora::delta::DeltaIndex index;
    index.from_version = "1.0.0";
    index.to_version = "1.1.0";
    velmora::delta::FileEntry big;
    big.path = "_internal/huge.pak";
    big.new_sha256 = std::string(64, 'a');
    for (int i = 0; i < 16384; ++i) {
        velmora::delta::Segment segment;
        segment.size = velmora::delta::kMaxSegmentSize;
        segment.method = velmora::delta::Method::Zstd;
        segment.data_size = 1;
        big.segments.push_back(segment);
        big.size += segment.size;
    }
    index.files.push_back(big);
    const fs::path package = dir / "huge.vdelta";
    write_file(package, velmora::delta::encode_head(index) + std::string(16384, 'z'));

    const fs::path installed = install();
    const auto before = tree_digests(installed);
    try {
        StagedDelta staged(package, installed);
        ADD_FAILURE() << "rebuilt";
    } catch (const DeltaError& e) {
        EXPECT_NE(std::string(e.what()).find("not enough free space"), std::string::npos) << e.what();
    }
    EXPECT_EQ(tree_digests(installed), before);
}

TEST(DeltaIndex, AnIndexOutsideTheRulesIsRefused) {
    const std::string sha(64, 'a'), old = R"(,"old_sha256":")" + sha + "\"";
    auto record = [&](const std::string& path, const std::string& segments, const std::string& extra = "") {
        return R"({"path":")" + path + R"(","size":10,"mode":"0644","new_sha256":")" + sha + "\"" + extra +
               R"(,"segments":)" + segments + "}";
    };
    auto index = [](const std::string& records) {
        return R"({"from_version":"1","to_version":"2","files":[)" + records + "]}";
    };
    const std::string raw10 = R"([{"size":10,"method":"raw","data":10}])";
    EXPECT_NO_THROW(velmora::delta::parse_index(index(record("a/b.txt", raw10))));
    // Data offsets run across files in index order.
    const auto two = velmora::delta::parse_index(
        index(record("a", R"([{"size":4,"method":"raw","data":4},{"size":6,"method":"zstd","data":3}])") + "," +
              record("b", raw10)));
    ASSERT_EQ(two.files.size(), 2u);
    EXPECT_EQ(two.files[0].segments[1].data_offset, 4u);
    EXPECT_EQ(two.files[1].segments[0].data_offset, 7u);
    EXPECT_EQ(two.data_size, 17u);
    // A segment's digest is read where it is given, and is what makes the file checked by segment.
    const auto digested = velmora::delta::parse_index(
        index(record("a", R"([{"size":10,"method":"raw","data":10,"sha256":")" + sha + R"("}])")));
    EXPECT_EQ(digested.files[0].segment_sha256, std::vector<std::string>{sha});
    EXPECT_TRUE(digested.files[0].checked_by_segment());
    EXPECT_FALSE(two.files[0].checked_by_segment());
    const std::string bad[] = {
        index(record("../x", raw10)),
        index(record("/etc/passwd", raw10)),
        index(record("a/./b", raw10)),
        index(record("a//b", raw10)),
        index(record("a\\\\b", raw10)),
        index(record("C:x", raw10)),
        index(record("a\\u0001b", raw10)),
        index(record("a", raw10) + "," + record("a", raw10)),
        index(record("a", R"([{"size":9,"method":"raw","data":9}])")),
        index(record("a", R"([{"size":10,"method":"raw","data":11}])")),
        index(record("a", R"([{"size":10,"method":"lz4","data":5}])")),
        index(record("a", R"([{"size":10,"method":"zstd","data":5,"ref":[0,5]}])")),  // no old file to reference
        index(record("a", R"([{"size":10,"method":"zstd","data":5,"ref":[0,100663297]}])", old)),
        index(record("a", R"([{"size":10,"method":"zstd","data":5,"ref":[18446744073709551615,1]}])", old)),
        index(record("a", R"([{"size":10,"method":"zstd","data":0}])")),
        index(record("a", raw10, R"(,"old_sha256":"ABC")")),
        index(record("a", R"([{"size":10,"method":"raw","data":10,"sha256":"abc"}])")),
        index(record("a", R"([{"size":10,"method":"raw","data":10,"sha256":7}])")),
        index(R"({"path":"a","size":10,"mode":"0777","new_sha256":")" + sha + R"(","segments":)" + raw10 + "}"),
        "[1, 2]",
        "not json",
        // Records are taken out of the document as they are read; what is left must still be the plain form.
        index(record("a", raw10) + ",1"),
        index("[" + record("a", raw10) + "]"),
        index(record("a", "[1]")),
        index(record("a", "[[" + raw10.substr(1, raw10.size() - 2) + "]]")),
        index(record("a", R"({"x":{"size":10,"method":"raw","data":10}})")),
        R"({"from_version":"1","to_version":"2","files":{"x":)" + record("a", raw10) + "}}",
        index(record("a", raw10, R"(,"segments":)" + raw10)),
        R"({"from_version":"1","to_version":"2","files":[],"files":[)" + record("a", raw10) + "]}",
    };
    for (const auto& text : bad) EXPECT_THROW(velmora::delta::parse_index(text), DeltaError) << text;
}

}  // namespace
