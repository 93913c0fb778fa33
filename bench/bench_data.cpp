// velmora-bench-data: writes the installation trees the benchmarks use.
//
//   tree DIR FILES BYTES       an installation of FILES files holding BYTES in all:
//                              sizes spread from small to large, every other file
//                              random bytes (incompressible), the rest text-like
//   integrity DIR FILES        an installation whose "_internal" holds FILES small files
//
// The same arguments always give the same tree.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Xorshift {
    std::uint64_t s;
    explicit Xorshift(std::uint64_t seed) : s(seed * 0x9E3779B97F4A7C15ull + 1) {}
    std::uint64_t next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return s;
    }
};

const char* const kCriticalFiles[] = {
    "Velmora.exe",           "_internal/python310.dll",       "_internal/base_library.zip",
    "_internal/_socket.pyd", "_internal/_ssl.pyd",            "_internal/_hashlib.pyd",
    "_internal/_multiprocessing.pyd", "_internal/_queue.pyd", "_internal/_ctypes.pyd",
};

void fill_random(std::string& data, Xorshift& rng) {
    std::size_t i = 0;
    for (; i + 8 <= data.size(); i += 8) {
        const std::uint64_t v = rng.next();
        for (int b = 0; b < 8; ++b) data[i + b] = static_cast<char>(v >> (8 * b));
    }
    for (; i < data.size(); ++i) data[i] = static_cast<char>(rng.next());
}

// Words, numbers and line breaks: deflates to roughly a third, like code and resources.
void fill_text(std::string& data, Xorshift& rng) {
    static const char* const words[] = {
        "velmora", "import", "return", "module", "class", "def", "self", "value", "None", "True",
        "False", "widget", "layout", "signal", "thread", "buffer", "index", "offset", "length", "name",
        "path", "config", "resource", "texture", "shader", "vertex", "sprite", "audio", "stream", "frame",
        "=", "(", ")", ":", ",", "[", "]", "{", "}", "+", "-", "*", "/", "#", "if", "else",
        "for", "while", "in", "not", "and", "or", "lambda", "yield", "async", "await", "try", "except",
        "raise", "with", "as", "from", "global", "pass"};
    std::size_t i = 0;
    while (i < data.size()) {
        const std::uint64_t v = rng.next();
        std::string piece = words[v % (sizeof(words) / sizeof(words[0]))];
        if ((v >> 8) % 5 == 0) piece += std::to_string((v >> 16) % 100000);
        piece += ((v >> 40) % 9 == 0) ? '\n' : ' ';
        const std::size_t n = std::min(piece.size(), data.size() - i);
        data.replace(i, n, piece, 0, n);
        i += n;
    }
}

void write_file(const fs::path& file, const std::string& data) {
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    out.close();
    if (!out) {
        std::cerr << "velmora-bench-data: cannot write " << file.u8string() << "\n";
        std::exit(1);
    }
}

// Folder of the n-th generated file: two levels, about fifty files a folder.
fs::path folder_of(std::size_t n) {
    const std::size_t folder = n / 50;
    return fs::path("_internal") / ("pkg" + std::to_string(folder / 20)) / ("mod" + std::to_string(folder % 20));
}

int make_tree(const fs::path& dir, std::size_t files, std::uint64_t bytes) {
    const std::size_t fixed = sizeof(kCriticalFiles) / sizeof(kCriticalFiles[0]);
    if (files < fixed + 1) {
        std::cerr << "velmora-bench-data: at least " << fixed + 1 << " files\n";
        return 2;
    }
    // Log-uniform sizes over three decades, scaled to the total.
    Xorshift rng(files * 31 + bytes);
    std::vector<double> weights(files);
    double sum = 0;
    for (double& w : weights) {
        w = std::pow(10.0, 3.0 * static_cast<double>(rng.next() % 1000000) / 1000000.0);
        sum += w;
    }
    std::string data;
    std::uint64_t written = 0;
    for (std::size_t n = 0; n < files; ++n) {
        std::uint64_t size = static_cast<std::uint64_t>(weights[n] / sum * static_cast<double>(bytes));
        if (n + 1 == files) size = bytes > written ? bytes - written : 0;
        data.assign(size, '\0');
        if (n % 2 == 0) fill_random(data, rng); else fill_text(data, rng);
        const fs::path relative = n < fixed ? fs::path(kCriticalFiles[n])
                                            : folder_of(n) / ("file" + std::to_string(n) + (n % 2 ? ".py" : ".bin"));
        write_file(dir / relative, data);
        written += size;
    }
    return 0;
}

int make_integrity(const fs::path& dir, std::size_t files) {
    const std::size_t fixed = sizeof(kCriticalFiles) / sizeof(kCriticalFiles[0]);
    for (const char* file : kCriticalFiles) write_file(dir / file, "critical");
    // The critical files under "_internal" count towards the total.
    for (std::size_t n = fixed - 1; n < files; ++n) {
        write_file(dir / folder_of(n) / ("file" + std::to_string(n) + ".pyc"), "x" + std::to_string(n));
    }
    return 0;
}

std::uint64_t number(const char* text) {
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (!end || *end) {
        std::cerr << "velmora-bench-data: not a number: " << text << "\n";
        std::exit(2);
    }
    return value;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "tree" && argc == 5) return make_tree(fs::u8path(argv[2]), number(argv[3]), number(argv[4]));
    if (command == "integrity" && argc == 4) return make_integrity(fs::u8path(argv[2]), number(argv[3]));
    std::cerr << "usage: velmora-bench-data tree DIR FILES BYTES | integrity DIR FILES\n";
    return 2;
}
