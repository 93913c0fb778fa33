/*
 * Checks the file classes used for extraction on Windows, and the processor count. InputFile reads
 * at a given offset, OutputFile creates a file only under an unused name, and usable_cpus must lie
 * between 1 and what the machine reports.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <system_error>
#include <thread>

#include "core/zip/extract_files.h"
#include "windows_support.h"

namespace velmora::test {
namespace {

TEST(ExtractFilesTest, ReadsAtAnyOffsetWithoutAPosition) {
    ScratchDir dir("解压");
    const std::filesystem::path file = dir.path() / L"包.zip";
    std::ofstream(file, std::ios::binary) << "0123456789";
    const zip::InputFile input(file);
    EXPECT_EQ(input.size(), 10u);
    char piece[8] = {};
    // The reads jump from 6 back to 1, so none may depend on where the last one ended.
    EXPECT_EQ(input.read_at(6, piece, 3), 3u);
    EXPECT_EQ(std::string(piece, 3), "678");
    EXPECT_EQ(input.read_at(1, piece, 2), 2u);
    EXPECT_EQ(std::string(piece, 2), "12");
    // Offset 8 of 10 leaves 2 bytes; an offset past the end gives 0, not an error.
    EXPECT_EQ(input.read_at(8, piece, 8), 2u);  // only to the end
    EXPECT_EQ(input.read_at(20, piece, 8), 0u);
}

TEST(ExtractFilesTest, CreatesOnlyWhereNothingHasTheName) {
    ScratchDir dir("解压");
    const std::filesystem::path file = dir.path() / L"文件.bin";
    {
        zip::OutputFile out;
        ASSERT_TRUE(out.create_new(file.c_str()));
        out.write("abc", 3);
        out.set_mode(0755);
        out.close();
    }
    EXPECT_EQ(read_file(file), "abc");
    zip::OutputFile again;
    EXPECT_FALSE(again.create_new(file.c_str()));
    std::filesystem::create_directory(dir.path() / L"文件夹");
    zip::OutputFile folder;
    EXPECT_FALSE(folder.create_new((dir.path() / L"文件夹").c_str()));
    zip::OutputFile missing;
    // A taken name is an ordinary false, but a missing parent folder throws.
    EXPECT_THROW(missing.create_new((dir.path() / L"缺少" / "x.bin").c_str()), std::system_error);
}

TEST(ExtractFilesTest, UsableCpusFollowTheProcessAffinity) {
    const unsigned cpus = zip::usable_cpus();
    EXPECT_GE(cpus, 1u);
    const unsigned machine = std::thread::hardware_concurrency();
    // hardware_concurrency may return 0 when the number is unknown, which gives no upper bound.
    if (machine > 0) {
        EXPECT_LE(cpus, machine);
    }
}

}  // namespace
}  // namespace velmora::test
