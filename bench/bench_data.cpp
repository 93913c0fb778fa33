// velmora-bench-data: writes the installation trees the benchmarks use.
//
//   tree DIR FILES BYTES       an installation of FILES files holding BYTES in all:
//                              sizes spread from small to large, every other file
//                              random bytes (incompressible), the rest text-like
//   integrity DIR FILES        an installation whose "_internal" holds FILES small files
//
// and the files of the delta updates (the second form of each writes the next version):
//   random FILE BYTES SEED           random bytes, like a packed data file
//   text FILE BYTES SEED             text-like bytes (deflate to about a third), like a large resource
//   rewrite OLD NEW PERMILLE SEED    NEW is OLD with PERMILLE / 1000 of its 64 KiB blocks
//                                    rewritten at random; prints the bytes rewritten
//   insert OLD NEW BYTES SEED        NEW is OLD with BYTES random bytes inserted in the middle
//   code FILE BYTES SEED             executable-like bytes: instructions and operands
//   code-edit OLD NEW SEED           NEW is OLD with a small edit every 1 to 6 KiB
//   small DIR FILES SEED             FILES small files under DIR/_internal/small
//   small-edit DIR CHANGED SEED      CHANGED of them edited in place (half a line, half rewritten)
//
// and a delta package whose index is as large as its limit allows, to weigh reading it:
//   delta-index FILE BYTES files|segments   an index of about BYTES of text: one-byte files, or
//                                           one file of one-byte segments; prints the text's length
//
// The same arguments always give the same tree.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "provisioning/delta/delta_package.h"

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
    "Velmora.exe",           "_internal/python310.dll", "_internal/base_library.zip",     "_internal/_socket.pyd",
    "_internal/_ssl.pyd",    "_internal/_hashlib.pyd",  "_internal/_multiprocessing.pyd", "_internal/_queue.pyd",
    "_internal/_ctypes.pyd",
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
        "velmora",  "import",  "return", "module", "class",  "def",   "self",   "value",  "None",   "True",  "False",
        "widget",   "layout",  "signal", "thread", "buffer", "index", "offset", "length", "name",   "path",  "config",
        "resource", "texture", "shader", "vertex", "sprite", "audio", "stream", "frame",  "=",      "(",     ")",
        ":",        ",",       "[",      "]",      "{",      "}",     "+",      "-",      "*",      "/",     "#",
        "if",       "else",    "for",    "while",  "in",     "not",   "and",    "or",     "lambda", "yield", "async",
        "await",    "try",     "except", "raise",  "with",   "as",    "from",   "global", "pass"};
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
        if (n % 2 == 0)
            fill_random(data, rng);
        else
            fill_text(data, rng);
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

constexpr std::size_t kPiece = 1 << 20;

std::ifstream open_in(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        std::cerr << "velmora-bench-data: cannot read " << file.u8string() << "\n";
        std::exit(1);
    }
    return in;
}

std::ofstream open_out(const fs::path& file) {
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out) {
        std::cerr << "velmora-bench-data: cannot write " << file.u8string() << "\n";
        std::exit(1);
    }
    return out;
}

// Copies up to n bytes (all that is left when n is -1) from in to out in pieces.
void copy_bytes(std::ifstream& in, std::ofstream& out, std::uint64_t n) {
    std::string buffer(kPiece, '\0');
    while (n > 0 && in) {
        in.read(buffer.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(n, buffer.size())));
        out.write(buffer.data(), in.gcount());
        n -= static_cast<std::uint64_t>(in.gcount());
    }
}

void write_random(std::ofstream& out, std::uint64_t bytes, Xorshift& rng) {
    std::string piece;
    while (bytes > 0) {
        piece.assign(static_cast<std::size_t>(std::min<std::uint64_t>(bytes, kPiece)), '\0');
        fill_random(piece, rng);
        out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
        bytes -= piece.size();
    }
}

int make_random(const fs::path& file, std::uint64_t bytes, std::uint64_t seed) {
    Xorshift rng(seed);
    std::ofstream out = open_out(file);
    write_random(out, bytes, rng);
    return out ? 0 : 1;
}

// One large text-like file, written in pieces so that its size costs no memory.
int make_text(const fs::path& file, std::uint64_t bytes, std::uint64_t seed) {
    Xorshift rng(seed);
    std::ofstream out = open_out(file);
    std::string piece;
    for (std::uint64_t left = bytes; left > 0 && out;) {
        piece.assign(static_cast<std::size_t>(std::min<std::uint64_t>(left, 1 << 20)), '\0');
        fill_text(piece, rng);
        out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
        left -= piece.size();
    }
    return out ? 0 : 1;
}

int make_rewrite(const fs::path& old_file, const fs::path& new_file, std::uint64_t permille, std::uint64_t seed) {
    constexpr std::uint64_t block = 64 * 1024;
    const std::uint64_t blocks = (fs::file_size(old_file) + block - 1) / block;
    const std::uint64_t count = (blocks * permille + 500) / 1000;
    std::vector<std::uint64_t> order(blocks);
    for (std::uint64_t i = 0; i < blocks; ++i) order[i] = i;
    Xorshift rng(seed);
    for (std::uint64_t i = 0; i < count; ++i) std::swap(order[i], order[i + rng.next() % (blocks - i)]);
    std::vector<std::uint64_t> chosen(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(count));
    std::sort(chosen.begin(), chosen.end());
    std::ifstream in = open_in(old_file);
    std::ofstream out = open_out(new_file);
    std::uint64_t at = 0, rewritten = 0;
    for (std::uint64_t b : chosen) {
        copy_bytes(in, out, b * block - at);
        std::string piece(block, '\0');
        in.read(piece.data(), static_cast<std::streamsize>(block));
        piece.resize(static_cast<std::size_t>(in.gcount()));
        fill_random(piece, rng);
        out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
        rewritten += piece.size();
        at = b * block + piece.size();
    }
    copy_bytes(in, out, UINT64_MAX);
    std::cout << rewritten << "\n";
    return out ? 0 : 1;
}

int make_insert(const fs::path& old_file, const fs::path& new_file, std::uint64_t bytes, std::uint64_t seed) {
    Xorshift rng(seed);
    std::ifstream in = open_in(old_file);
    std::ofstream out = open_out(new_file);
    copy_bytes(in, out, fs::file_size(old_file) / 2);
    write_random(out, bytes, rng);
    copy_bytes(in, out, UINT64_MAX);
    return out ? 0 : 1;
}

// Instructions of one to three bytes from a skewed set, some with a 4-byte operand.
int make_code(const fs::path& file, std::uint64_t bytes, std::uint64_t seed) {
    Xorshift rng(seed);
    std::vector<std::string> ops(300);
    for (auto& op : ops) {
        op.assign(1 + rng.next() % 3, '\0');
        for (char& c : op) c = static_cast<char>(rng.next());
    }
    std::string data;
    data.reserve(static_cast<std::size_t>(bytes) + 16);
    while (data.size() < bytes) {
        const std::uint64_t v = rng.next();
        // Rank r taken with weight about 1/r: the exponent of a uniform number.
        const auto rank = static_cast<std::size_t>(std::pow(300.0, static_cast<double>(v % 100000) / 100000.0)) - 1;
        data += ops[std::min<std::size_t>(rank, ops.size() - 1)];
        if ((v >> 20) % 10 < 4) {
            const std::uint32_t operand = static_cast<std::uint32_t>((v >> 32) % 65536);
            data.append(reinterpret_cast<const char*>(&operand), 4);
        }
    }
    data.resize(static_cast<std::size_t>(bytes));
    write_file(file, data);
    return 0;
}

// Code rebuilt after a change: addresses move, a few instructions come and go.
int make_code_edit(const fs::path& old_file, const fs::path& new_file, std::uint64_t seed) {
    std::ifstream in = open_in(old_file);
    const std::string old((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Xorshift rng(seed);
    std::string data;
    data.reserve(old.size() + old.size() / 100);
    std::size_t at = 0;
    while (at < old.size()) {
        const std::size_t step = std::min<std::size_t>(1024 + rng.next() % 5120, old.size() - at);
        data.append(old, at, step);
        at += step;
        const std::uint64_t kind = rng.next() % 10;
        std::string bytes(kind < 6 ? 4 : 1 + rng.next() % 16, '\0');
        fill_random(bytes, rng);
        if (kind < 6) {
            data += bytes;  // an operand rewritten
            at += 4;
        } else if (kind < 8) {
            data += bytes;  // an instruction inserted
        } else {
            at += bytes.size();  // one removed
        }
    }
    write_file(new_file, data);
    return 0;
}

fs::path small_file(const fs::path& dir, std::size_t n) {
    return dir / "_internal" / "small" / ("d" + std::to_string(n / 100)) /
           ("f" + std::to_string(n) + (n % 2 ? ".py" : ".bin"));
}

int make_small(const fs::path& dir, std::size_t files, std::uint64_t seed) {
    Xorshift rng(seed);
    std::string data;
    for (std::size_t n = 0; n < files; ++n) {
        data.assign(512 + rng.next() % 8192, '\0');
        if (n % 2)
            fill_text(data, rng);
        else
            fill_random(data, rng);
        write_file(small_file(dir, n), data);
    }
    return 0;
}

int make_small_edit(const fs::path& dir, std::size_t changed, std::uint64_t seed) {
    Xorshift rng(seed);
    std::size_t files = 0;
    while (fs::exists(small_file(dir, files))) ++files;
    for (std::size_t k = 0; k < changed && files > 0; ++k) {
        const std::size_t n = (k * 97 + rng.next() % 7) % files;
        std::ifstream in = open_in(small_file(dir, n));
        std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        in.close();
        if (k % 2) {
            data.insert(data.size() / 2, "changed = " + std::to_string(rng.next() % 1000) + "\n");
        } else {
            fill_random(data, rng);
        }
        write_file(small_file(dir, n), data);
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

int make_delta_index(const fs::path& file, std::uint64_t bytes, const std::string& kind) {
    using namespace velmora::delta;
    DeltaIndex index;
    index.from_version = "1.0.0";
    index.to_version = "1.1.0";
    const std::string sha(64, 'a');
    Segment one;
    one.size = one.data_size = 1;
    // About 190 bytes of text a file record, 35 a segment.
    if (kind == "files") {
        for (std::uint64_t i = 0; i < bytes / 190; ++i) {
            FileEntry f;
            f.path = "_internal/d/" + std::to_string(i);
            f.size = 1;
            f.new_sha256 = sha;
            f.segments = {one};
            index.files.push_back(f);
        }
    } else if (kind == "segments") {
        FileEntry f;
        f.path = "_internal/big.pak";
        f.new_sha256 = sha;
        f.size = bytes / 35;
        f.segments.assign(static_cast<std::size_t>(f.size), one);
        index.files.push_back(f);
    } else {
        std::cerr << "velmora-bench-data: delta-index takes files or segments\n";
        return 2;
    }
    std::uint64_t data = 0;
    for (const auto& f : index.files) data += f.segments.size();
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << encode_head(index) << std::string(static_cast<std::size_t>(data), 'x');
    if (!out.flush()) return 1;
    std::cout << index_json(index).size() << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "tree" && argc == 5) return make_tree(fs::u8path(argv[2]), number(argv[3]), number(argv[4]));
    if (command == "integrity" && argc == 4) return make_integrity(fs::u8path(argv[2]), number(argv[3]));
    if (argc == 5) {
        const fs::path a = fs::u8path(argv[2]);
        if (command == "random") return make_random(a, number(argv[3]), number(argv[4]));
        if (command == "text") return make_text(a, number(argv[3]), number(argv[4]));
        if (command == "code") return make_code(a, number(argv[3]), number(argv[4]));
        if (command == "small") return make_small(a, number(argv[3]), number(argv[4]));
        if (command == "small-edit") return make_small_edit(a, number(argv[3]), number(argv[4]));
        if (command == "code-edit") return make_code_edit(a, fs::u8path(argv[3]), number(argv[4]));
    }
    if (argc == 5 && command == "delta-index") return make_delta_index(fs::u8path(argv[2]), number(argv[3]), argv[4]);
    if (argc == 6 && command == "rewrite")
        return make_rewrite(fs::u8path(argv[2]), fs::u8path(argv[3]), number(argv[4]), number(argv[5]));
    if (argc == 6 && command == "insert")
        return make_insert(fs::u8path(argv[2]), fs::u8path(argv[3]), number(argv[4]), number(argv[5]));
    std::cerr << "usage: velmora-bench-data tree DIR FILES BYTES | integrity DIR FILES | random FILE BYTES SEED |\n"
                 "  text FILE BYTES SEED |\n"
                 "  rewrite OLD NEW PERMILLE SEED | insert OLD NEW BYTES SEED | code FILE BYTES SEED |\n"
                 "  code-edit OLD NEW SEED | small DIR FILES SEED | small-edit DIR CHANGED SEED |\n"
                 "  delta-index FILE BYTES files|segments\n";
    return 2;
}
