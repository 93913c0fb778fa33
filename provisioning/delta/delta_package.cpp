/*
 * Turns a delta index into the head of a package and back. Writing goes from the index to JSON
 * text, then to one zstd frame, then behind the magic and two lengths. Reading bounds both lengths
 * before it allocates anything, decompresses the frame, parses the text and compares the remaining
 * file length with what the index adds up to. The parser callback hands over each segment and then
 * its file record; the two steps share the pending segments, their digests, the paths seen and a
 * running data offset. What does not fit the format ends in DeltaError.
 */
#include "provisioning/delta/delta_package.h"

#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <set>

#include <nlohmann/json.hpp>

#include "core/zip/zip_member_name.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace velmora::delta {
namespace {

// Shifting puts the lowest byte first whatever the machine's own byte order: 258 (0x0102) becomes
// 02 01 and six zero bytes.
void put_u64(std::string& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// Starts at the highest byte, p[7], so that each shift makes room for the next lower one. The
// caller must provide eight readable bytes.
std::uint64_t get_u64(const unsigned char* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// Upper-case digits are refused, so that a digest has only one spelling.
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
    // Walks the parts between slashes. For "a/b" the parts start at 0 and 2; the last one ends at
    // size 3, which sets start to 4 and ends the loop. "a//b" fails on the empty part at 2.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string part = path.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") return false;
        start = end + 1;
    }
    for (const char ch : path) {
        // Where char is signed, the bytes of a non-ASCII UTF-8 name are negative and would count
        // as control characters without this cast.
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7f || c == '\\' || c == ':') return false;
    }
    return true;
}

// The result refers into the object, so it must not outlive it.
const json& field(const json& object, const char* name) {
    auto it = object.find(name);
    if (it == object.end()) throw DeltaError(std::string("index: missing field ") + name);
    return *it;
}

std::uint64_t number_field(const json& object, const char* name) {
    const json& v = field(object, name);
    // The parser stores only non-negative integers as unsigned, so -1, 5.0 and a number above the
    // 64-bit range are all refused here.
    if (!v.is_number_unsigned()) throw DeltaError(std::string("index: ") + name + " is not a whole number");
    return v.get<std::uint64_t>();
}

std::string text_field(const json& object, const char* name) {
    const json& v = field(object, name);
    if (!v.is_string()) throw DeltaError(std::string("index: ") + name + " is not a text");
    return v.get<std::string>();
}

// A segment's own fields; what depends on its file is checked with the file.
// Its digest goes to `digests` at `at`, the segment's place in its file.
Segment read_segment(const json& s, std::size_t at, std::vector<std::string>& digests) {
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
            throw DeltaError("index: a reference is not [offset, size]");
        seg.ref_offset = ref[0].get<std::uint64_t>();
        seg.ref_size = ref[1].get<std::uint64_t>();
        // A ref_size of 0 stands for no reference everywhere else, so an explicit empty range is
        // refused. Raw bytes are stored as they are and have no use for one.
        if (seg.ref_size == 0 || seg.method != Method::Zstd)
            throw DeltaError("index: a segment references nothing it can use");
        // The second test keeps ref_offset + ref_size from wrapping. Whether the range lies inside
        // the old file cannot be told here, since the index does not give that file's size.
        if (seg.ref_size > kMaxReferenceSize || seg.ref_offset > UINT64_MAX - seg.ref_size)
            throw DeltaError("index: a reference is too large");
    }
    if (s.contains("sha256")) {
        std::string digest = text_field(s, "sha256");
        if (!is_hex_sha256(digest)) throw DeltaError("index: a segment has a bad sha256");
        // Pads with empty entries for earlier segments without a digest, so that positions keep
        // matching: if the third segment is the first to have one, the list becomes two empty
        // strings and the digest.
        digests.resize(at);
        digests.push_back(std::move(digest));
    }
    if (seg.size == 0 || seg.size > kMaxSegmentSize)
        throw DeltaError("index: a segment has size " + std::to_string(seg.size));
    // Raw data must be exactly as long as its output. A zstd frame must not be empty nor exceed
    // the worst case for that size, which bounds the buffer a reader needs. The size limit above
    // has to come first, as the bound is computed from it.
    if (seg.method == Method::Raw ? seg.data_size != seg.size
                                  : seg.data_size > ZSTD_compressBound(seg.size) || seg.data_size == 0)
        throw DeltaError("index: a segment has an impossible data size");
    return seg;
}

// A file record whose segments were read already (and taken out of it).
FileEntry read_file_record(const json& f, std::vector<Segment>& segments, std::vector<std::string>& digests,
                           std::set<std::string>& seen, std::uint64_t& data_offset) {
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
    const json& left = field(f, "segments");
    if (!left.is_array()) throw DeltaError("index: segments of " + entry.path + " is not an array");
    // The callback has removed each segment object from this array, so whatever remains is some
    // other kind of value.
    if (!left.empty()) throw DeltaError("index: a segment of " + entry.path + " is not an object");
    std::uint64_t total = 0;
    for (Segment& seg : segments) {
        if (seg.ref_size > 0 && !entry.old_sha256)
            throw DeltaError("index: a segment of " + entry.path + " references nothing it can use");
        // Offsets run on from file to file: segments of 100 and 50 bytes in one file and 30 in the
        // next start at 0, 100 and 150. The records must therefore be read in index order.
        seg.data_offset = data_offset;
        data_offset += seg.data_size;
        total += seg.size;
    }
    // An empty file has no segments and a total of 0, since a segment of size 0 is refused.
    if (total != entry.size) throw DeltaError("index: the segments of " + entry.path + " do not add up to its size");
    entry.segments = std::move(segments);
    // A moved-from vector has unspecified contents, and the caller uses this one again for the
    // next record.
    segments = {};
    if (!digests.empty()) {
        // Pads the other end: with four segments and a digest on the second only, the list grows
        // from two entries to four.
        digests.resize(entry.segments.size());
        entry.segment_sha256 = std::move(digests);
    }
    digests = {};
    return entry;
}

}  // namespace

bool FileEntry::checked_by_segment() const {
    // none_of holds for an empty list, so the size comparison is what turns away a file without
    // digests.
    return !segments.empty() && segment_sha256.size() == segments.size() &&
           std::none_of(segment_sha256.begin(), segment_sha256.end(), [](const std::string& s) { return s.empty(); });
}

// These are the spellings read_segment accepts; a new method needs both places changed.
std::string method_name(Method m) { return m == Method::Zstd ? "zstd" : "raw"; }

// Offsets and the data length are not written, because parse_index derives them from the order of
// files and segments. The JSON library keeps object keys sorted, so the same index gives the same
// text.
std::string index_json(const DeltaIndex& index) {
    json files = json::array();
    for (const auto& f : index.files) {
        json segments = json::array();
        for (std::size_t i = 0; i < f.segments.size(); ++i) {
            const Segment& s = f.segments[i];
            json seg = {{"size", s.size}, {"method", method_name(s.method)}, {"data", s.data_size}};
            // Two numbers in braces become a JSON array, such as [4096,1000], the form
            // read_segment expects.
            if (s.ref_size > 0) seg["ref"] = {s.ref_offset, s.ref_size};
            if (i < f.segment_sha256.size() && !f.segment_sha256[i].empty()) seg["sha256"] = f.segment_sha256[i];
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
    // Each segment and file record is taken out of the document as soon as it
    // is read, so that memory follows the index's own size: the whole tree of
    // JSON values would cost many times the text.
    DeltaIndex index;
    std::set<std::string> seen;
    std::uint64_t data_offset = 0;
    std::vector<std::string> keys;     // the key at each depth on the way to the value being read
    std::vector<Segment> segments;     // of the file record being read
    std::vector<std::string> digests;  // of its segments
    int segment_lists = 0;             // "segments" keys in that record
    int file_lists = 0;                // "files" keys at the top
    // Depth 1 is a key of the top object, 3 a key of a file record, 5 a key of a segment; the even
    // depths between belong to arrays and hold an empty string.
    const auto key_at = [&](int depth) {
        const auto d = static_cast<std::size_t>(depth);
        return d < keys.size() ? keys[d] : std::string();
    };
    const auto in_files = [&] { return key_at(1) == "files"; };
    const json::parser_callback_t take = [&](int depth, json::parse_event_t event, json& parsed) {
        const auto d = static_cast<std::size_t>(depth);
        switch (event) {
            case json::parse_event_t::key:
                keys.resize(d + 1);
                keys[d] = parsed.get<std::string>();
                // A repeated key would otherwise go unnoticed: the records of both lists would run
                // together, as they are taken while the text is still being read. The same holds
                // for "segments" below.
                if (depth == 1 && keys[d] == "files" && ++file_lists > 1)
                    throw DeltaError("index: files appears twice");
                if (depth == 3 && in_files() && keys[d] == "segments" && ++segment_lists > 1)
                    throw DeltaError("index: a file record has segments twice");
                return true;
            case json::parse_event_t::object_start:
            case json::parse_event_t::array_start:
                // Forgets keys left by an earlier, deeper value. Otherwise an object nested in
                // arrays directly under "files" could still find "segments" at depth 3 and be
                // taken for a segment.
                if (keys.size() > d + 1) keys.resize(d + 1);
                if (depth == 2 && event == json::parse_event_t::object_start && in_files()) {
                    segments.clear();
                    digests.clear();
                    segment_lists = 0;
                }
                return true;
            case json::parse_event_t::object_end:
                if (depth == 4 && in_files() && key_at(3) == "segments") {
                    // The path and old_sha256 may come later in the text, so only the segment's
                    // own fields can be checked at this point.
                    segments.push_back(read_segment(parsed, segments.size(), digests));
                    // Returning false makes the parser drop the object from its parent.
                    return false;
                }
                if (depth == 2 && in_files()) {
                    index.files.push_back(read_file_record(parsed, segments, digests, seen, data_offset));
                    segments.clear();
                    digests.clear();
                    return false;
                }
                return true;
            default:
                return true;
        }
    };
    json doc;
    try {
        doc = json::parse(json_text, take);
    } catch (const json::exception&) {
        throw DeltaError("index: not JSON");
    }
    if (!doc.is_object()) throw DeltaError("index: not a JSON object");
    index.from_version = text_field(doc, "from_version");
    index.to_version = text_field(doc, "to_version");
    const json& files = field(doc, "files");
    if (!files.is_array()) throw DeltaError("index: files is not an array");
    // Every record that is an object was taken; anything left is not one.
    if (!files.empty()) throw DeltaError("index: a file record is not an object");
    index.data_size = data_offset;
    return index;
}

std::string encode_head(const DeltaIndex& index) {
    const std::string text = index_json(index);
    // read_head refuses a longer text, so such a package must not be written.
    if (text.size() > kMaxIndexSize) throw DeltaError("index: too large");
    std::string frame(ZSTD_compressBound(text.size()), '\0');
    const std::size_t n = ZSTD_compress(frame.data(), frame.size(), text.data(), text.size(), 19);
    if (ZSTD_isError(n)) throw DeltaError(std::string("index: ") + ZSTD_getErrorName(n));
    frame.resize(n);
    // The length is given because kMagic has no terminating zero. With the two lengths this makes
    // the 24 bytes of kHeaderSize.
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
    // Both lengths come from the file and size the buffers below, so they are checked first. The
    // text limit precedes the bound computed from it, and file_size is already known to be at
    // least kHeaderSize, so the subtraction cannot wrap.
    if (text_size > kMaxIndexSize || frame_size > ZSTD_compressBound(text_size) || frame_size > file_size - kHeaderSize)
        throw DeltaError("the index is damaged");
    std::string frame(static_cast<std::size_t>(frame_size), '\0');
    if (!in.read(frame.data(), static_cast<std::streamsize>(frame.size()))) throw DeltaError("the index is cut short");
    std::string text(static_cast<std::size_t>(text_size), '\0');
    const std::size_t n = ZSTD_decompress(text.data(), text.size(), frame.data(), frame.size());
    if (ZSTD_isError(n) || n != text.size()) throw DeltaError("the index is damaged");
    DeltaIndex index = parse_index(text);
    data_start = kHeaderSize + frame_size;
    // In a file of 1000 bytes with a frame of 176, the data starts at 200 and the segments must
    // add up to exactly 800; a truncated package and one with extra bytes both fail.
    if (file_size - data_start != index.data_size)
        throw DeltaError("the package holds " + std::to_string(file_size - data_start) + " data bytes, the index " +
                         std::to_string(index.data_size));
    return index;
}

}  // namespace velmora::delta
