#include "provisioning/delta/delta_package.h"

#include <zstd.h>

#include <cstring>
#include <fstream>
#include <set>

#include <nlohmann/json.hpp>

#include "core/zip/zip_member_name.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace velmora::delta {
namespace {

void put_u64(std::string& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

std::uint64_t get_u64(const unsigned char* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

bool is_hex_sha256(const std::string& s) {
    if (s.size() != 64) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// Strict where extraction is lenient: a name that would need cleaning is refused.
bool is_clean_path(const std::string& path) {
    if (path.empty() || path.size() > 4096 || path.front() == '/' || path.back() == '/') return false;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string part = path.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") return false;
        start = end + 1;
    }
    for (const char ch : path) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7f || c == '\\' || c == ':') return false;
    }
    return true;
}

const json& field(const json& object, const char* name) {
    auto it = object.find(name);
    if (it == object.end()) throw DeltaError(std::string("index: missing field ") + name);
    return *it;
}

std::uint64_t number_field(const json& object, const char* name) {
    const json& v = field(object, name);
    if (!v.is_number_unsigned()) throw DeltaError(std::string("index: ") + name + " is not a whole number");
    return v.get<std::uint64_t>();
}

std::string text_field(const json& object, const char* name) {
    const json& v = field(object, name);
    if (!v.is_string()) throw DeltaError(std::string("index: ") + name + " is not a text");
    return v.get<std::string>();
}

}  // namespace

std::string method_name(Method m) { return m == Method::Zstd ? "zstd" : "raw"; }

std::string index_json(const DeltaIndex& index) {
    json files = json::array();
    for (const auto& f : index.files) {
        json segments = json::array();
        for (const auto& s : f.segments) {
            json seg = {{"size", s.size}, {"method", method_name(s.method)}, {"data", s.data_size}};
            if (s.ref_size > 0) seg["ref"] = {s.ref_offset, s.ref_size};
            segments.push_back(seg);
        }
        json entry = {{"path", f.path},
                      {"size", f.size},
                      {"mode", f.executable ? "0755" : "0644"},
                      {"new_sha256", f.new_sha256},
                      {"segments", segments}};
        if (f.old_sha256) entry["old_sha256"] = *f.old_sha256;
        files.push_back(entry);
    }
    return json{{"from_version", index.from_version}, {"to_version", index.to_version}, {"files", files}}.dump();
}

DeltaIndex parse_index(const std::string& json_text) {
    json doc;
    try {
        doc = json::parse(json_text);
    } catch (const json::exception&) {
        throw DeltaError("index: not JSON");
    }
    if (!doc.is_object()) throw DeltaError("index: not a JSON object");
    DeltaIndex index;
    index.from_version = text_field(doc, "from_version");
    index.to_version = text_field(doc, "to_version");
    const json& files = field(doc, "files");
    if (!files.is_array()) throw DeltaError("index: files is not an array");
    std::set<std::string> seen;
    std::uint64_t data_offset = 0;
    for (const json& f : files) {
        if (!f.is_object()) throw DeltaError("index: a file record is not an object");
        FileEntry entry;
        entry.path = text_field(f, "path");
        if (!is_clean_path(entry.path) || zip::in_staging_folder(fs::u8path(entry.path)))
            throw DeltaError("index: unusable path '" + entry.path + "'");
        if (!seen.insert(entry.path).second) throw DeltaError("index: " + entry.path + " appears twice");
        entry.size = number_field(f, "size");
        const std::string mode = text_field(f, "mode");
        if (mode != "0755" && mode != "0644") throw DeltaError("index: " + entry.path + " has mode " + mode);
        entry.executable = mode == "0755";
        entry.new_sha256 = text_field(f, "new_sha256");
        if (!is_hex_sha256(entry.new_sha256)) throw DeltaError("index: " + entry.path + " has a bad new_sha256");
        if (f.contains("old_sha256")) {
            entry.old_sha256 = text_field(f, "old_sha256");
            if (!is_hex_sha256(*entry.old_sha256)) throw DeltaError("index: " + entry.path + " has a bad old_sha256");
        }
        const json& segments = field(f, "segments");
        if (!segments.is_array()) throw DeltaError("index: segments of " + entry.path + " is not an array");
        std::uint64_t total = 0;
        for (const json& s : segments) {
            if (!s.is_object()) throw DeltaError("index: a segment of " + entry.path + " is not an object");
            Segment seg;
            seg.size = number_field(s, "size");
            seg.data_size = number_field(s, "data");
            const std::string method = text_field(s, "method");
            if (method == "raw") {
                seg.method = Method::Raw;
            } else if (method == "zstd") {
                seg.method = Method::Zstd;
            } else {
                throw DeltaError("index: unknown method " + method);
            }
            if (s.contains("ref")) {
                const json& ref = s["ref"];
                if (!ref.is_array() || ref.size() != 2 || !ref[0].is_number_unsigned() || !ref[1].is_number_unsigned())
                    throw DeltaError("index: a reference of " + entry.path + " is not [offset, size]");
                seg.ref_offset = ref[0].get<std::uint64_t>();
                seg.ref_size = ref[1].get<std::uint64_t>();
                if (seg.ref_size == 0 || seg.method != Method::Zstd || !entry.old_sha256)
                    throw DeltaError("index: a segment of " + entry.path + " references nothing it can use");
                if (seg.ref_size > kMaxReferenceSize || seg.ref_offset > UINT64_MAX - seg.ref_size)
                    throw DeltaError("index: a reference of " + entry.path + " is too large");
            }
            if (seg.size == 0 || seg.size > kMaxSegmentSize)
                throw DeltaError("index: a segment of " + entry.path + " has size " + std::to_string(seg.size));
            if (seg.method == Method::Raw ? seg.data_size != seg.size
                                          : seg.data_size > ZSTD_compressBound(seg.size) || seg.data_size == 0)
                throw DeltaError("index: a segment of " + entry.path + " has an impossible data size");
            seg.data_offset = data_offset;
            data_offset += seg.data_size;
            total += seg.size;
            entry.segments.push_back(seg);
        }
        if (total != entry.size)
            throw DeltaError("index: the segments of " + entry.path + " do not add up to its size");
        index.files.push_back(std::move(entry));
    }
    index.data_size = data_offset;
    return index;
}

std::string encode_head(const DeltaIndex& index) {
    const std::string text = index_json(index);
    if (text.size() > kMaxIndexSize) throw DeltaError("index: too large");
    std::string frame(ZSTD_compressBound(text.size()), '\0');
    const std::size_t n = ZSTD_compress(frame.data(), frame.size(), text.data(), text.size(), 19);
    if (ZSTD_isError(n)) throw DeltaError(std::string("index: ") + ZSTD_getErrorName(n));
    frame.resize(n);
    std::string head(kMagic, sizeof kMagic);
    put_u64(head, frame.size());
    put_u64(head, text.size());
    return head + frame;
}

DeltaIndex read_head(const fs::path& package, std::uint64_t& data_start) {
    std::ifstream in(package, std::ios::binary);
    if (!in) throw DeltaError("cannot open " + package.u8string());
    in.seekg(0, std::ios::end);
    const auto end = in.tellg();
    if (end < 0) throw DeltaError("cannot read " + package.u8string());
    const std::uint64_t file_size = static_cast<std::uint64_t>(end);
    in.seekg(0);
    unsigned char head[kHeaderSize];
    if (file_size < kHeaderSize || !in.read(reinterpret_cast<char*>(head), kHeaderSize) ||
        std::memcmp(head, kMagic, sizeof kMagic) != 0)
        throw DeltaError("not a delta package");
    const std::uint64_t frame_size = get_u64(head + 8), text_size = get_u64(head + 16);
    if (text_size > kMaxIndexSize || frame_size > ZSTD_compressBound(text_size) || frame_size > file_size - kHeaderSize)
        throw DeltaError("the index is damaged");
    std::string frame(static_cast<std::size_t>(frame_size), '\0');
    if (!in.read(frame.data(), static_cast<std::streamsize>(frame.size()))) throw DeltaError("the index is cut short");
    std::string text(static_cast<std::size_t>(text_size), '\0');
    const std::size_t n = ZSTD_decompress(text.data(), text.size(), frame.data(), frame.size());
    if (ZSTD_isError(n) || n != text.size()) throw DeltaError("the index is damaged");
    DeltaIndex index = parse_index(text);
    data_start = kHeaderSize + frame_size;
    if (file_size - data_start != index.data_size)
        throw DeltaError("the package holds " + std::to_string(file_size - data_start) + " data bytes, the index " +
                         std::to_string(index.data_size));
    return index;
}

}  // namespace velmora::delta
