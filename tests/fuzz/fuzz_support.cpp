/*
 * Gives a fuzz target its own folder, file writing, input cutting and a way to stop on a failed
 * expectation. prepare() has to run before scratch() is used, since the path is empty until then.
 * The path lives in scratch_slot(), where the exit handler finds it too.
 */
#include "fuzz_support.h"

#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <system_error>

namespace velmora::fuzz {
namespace fs = std::filesystem;

namespace {

fs::path& scratch_slot() {
    static fs::path path;
    return path;
}

void remove_scratch() {
    std::error_code ignored;
    fs::remove_all(scratch_slot(), ignored);
}

}  // namespace

void prepare() {
    if (!scratch_slot().empty()) return;
    std::string pattern = (fs::temp_directory_path() / "velmora-fuzz-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp");
    scratch_slot() = pattern;
    // Registered after the first scratch_slot() call has built the path, so at exit the handler
    // runs before the path is destroyed.
    std::atexit(remove_scratch);
    const fs::path home = scratch_slot() / "home";
    fs::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    // The product logs refusals on standard output; a fuzzer makes millions of them.
    std::cout.rdbuf(nullptr);
}

const fs::path& scratch() { return scratch_slot(); }

void write_file(const fs::path& file, std::string_view bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out.flush()) throw std::runtime_error("cannot write " + file.string());
}

std::vector<std::string> split(const std::uint8_t* data, std::size_t size, std::size_t parts) {
    static constexpr std::string_view separator = "\n--\n";
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> result;
    std::size_t at = 0;
    // With parts at 2, the five lines a, --, b, --, c give "a" and then the last three lines
    // uncut.
    while (result.size() + 1 < parts) {
        const std::size_t next = input.find(separator, at);
        if (next == std::string_view::npos) break;
        result.emplace_back(input.substr(at, next - at));
        at = next + separator.size();
    }
    result.emplace_back(input.substr(at));
    result.resize(parts);
    return result;
}

void fail(const char* expectation, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: expectation failed: %s\n", file, line, expectation);
    // abort() skips the exit handlers, so the scratch folder stays behind with the files of the
    // failing input.
    std::abort();
}

}  // namespace velmora::fuzz
