#pragma once
// What the fuzz targets share: the entry points libFuzzer calls, a scratch
// folder for the files a target reads and writes, and cutting one input into
// the parts a target needs.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace velmora::fuzz {

// Makes the process's scratch folder (under TMPDIR, removed at exit) and points
// HOME and XDG_DATA_HOME into it, so that nothing a target does reaches the
// user's files. The product's log lines on standard output are dropped.
void prepare();
const std::filesystem::path& scratch();

// Replaces the file's content; its folder must exist.
void write_file(const std::filesystem::path& file, std::string_view bytes);

// The input cut at each line that holds "--" alone: at most `parts` parts, the
// last one keeping the rest (separators included). Missing parts are empty.
std::vector<std::string> split(const std::uint8_t* data, std::size_t size, std::size_t parts);

// An input that shows a fault without crashing: reported and aborted, so that
// libFuzzer keeps it and the corpus replay fails.
[[noreturn]] void fail(const char* expectation, const char* file, int line);

}  // namespace velmora::fuzz

#define VELMORA_FUZZ_EXPECT(condition) \
    ((condition) ? static_cast<void>(0) : ::velmora::fuzz::fail(#condition, __FILE__, __LINE__))
