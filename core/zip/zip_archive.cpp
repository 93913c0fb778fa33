#include "core/zip/zip_archive.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

#include "core/text/error_text.h"
#include "core/zip/inflation_pager.h"
#include "core/zip/zip_error.h"
#include "core/zip/zip_extract.h"
#include "core/zip/zip_listing.h"
#include "core/zip/zip_member_name.h"

namespace velmora::zip {

// An archive of many members keeps one Member for each.
static_assert(sizeof(void*) != 8 || sizeof(Member) <= 56, "a Member grew");

namespace {

constexpr std::uint32_t kTypeMask = 0170000;
constexpr std::uint32_t kTypeDirectory = 0040000;
constexpr std::uint32_t kTypeSymlink = 0120000;
constexpr std::uint8_t kOpsysUnix = 3;

constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kEnd64Signature = 0x06064b50;
constexpr std::uint32_t kEnd64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kEnd64LocatorSize = 20;
constexpr std::size_t kEnd64Size = 56;
constexpr std::size_t kCentralSize = 46;
constexpr std::size_t kLocalSize = 30;
constexpr std::size_t kMaxComment = 0xffff;

constexpr std::uint16_t kFlagUtf8 = 0x0800;

const char kOverlapText[] = "压缩包中的文件数据相互重叠，可能是压缩炸弹";
constexpr std::uint16_t kMethodStored = 0;
constexpr std::uint16_t kMethodDeflated = 8;

// A directory this large would hold millions of members: refused rather than listed.
constexpr std::uint64_t kMaxDirectory = 256ull * 1024 * 1024;
// The directory is read through a window this large, and its names are kept in blocks of this size.
constexpr std::size_t kDirectoryWindow = 512 * 1024;
constexpr std::size_t kNameBlock = 256 * 1024;
static_assert(kDirectoryWindow >= kCentralSize + 3 * 0xffff, "a directory record fits the window");
// Reads of member data go through pieces this large; a small member is one read.
constexpr std::size_t kPiece = 256 * 1024;
// Room for a local header's name and extra field beyond the central directory's, read with the data.
constexpr std::size_t kLocalSlack = 256;
// A deflated member this large is inflated by libdeflate in one call from the
// mapped archive straight into its mapped file, about twice as fast as zlib
// streaming it; a smaller one gains too little for the mappings and the thread.
constexpr std::uint64_t kWholeMin = 16ull * 1024 * 1024;
// Both mappings take address space only (their pages are given back as the
// inflation goes), which a 64-bit process has plenty of; a 32-bit one has not.
constexpr std::uint64_t kWholeMax = sizeof(void*) >= 8 ? UINT64_MAX : 256ull * 1024 * 1024;
// The target of a whole-member inflation is made ready this much at a time ahead of the inflater.
constexpr std::size_t kAheadWindow = 4 * 1024 * 1024;
// The CRC of a mapped member is taken in pieces this large, the pages given back after each.
constexpr std::size_t kCrcPiece = 16 * 1024 * 1024;
// A large member that zlib streams is written by another thread while the next
// pieces inflate, through this many buffers of this size.
constexpr std::size_t kBehindBuffers = 4;
constexpr std::size_t kBehindPiece = 1024 * 1024;

std::uint16_t u16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t u32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t u64(const unsigned char* p) { return u32(p) | (static_cast<std::uint64_t>(u32(p + 4)) << 32); }

bool ends_with_separator(std::string_view name) { return !name.empty() && (name.back() == '/' || name.back() == '\\'); }

// Code page 437, the encoding of names that are flagged neither as UTF-8 nor valid as UTF-8.
const char16_t kCp437[256] = {
    0x0000, 0x263a, 0x263b, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022, 0x25d8, 0x25cb, 0x25d9, 0x2642, 0x2640, 0x266a,
    0x266b, 0x263c, 0x25ba, 0x25c4, 0x2195, 0x203c, 0x00b6, 0x00a7, 0x25ac, 0x21a8, 0x2191, 0x2193, 0x2192, 0x2190,
    0x221f, 0x2194, 0x25b2, 0x25bc, 0x0020, 0x0021, 0x0022, 0x0023, 0x0024, 0x0025, 0x0026, 0x0027, 0x0028, 0x0029,
    0x002a, 0x002b, 0x002c, 0x002d, 0x002e, 0x002f, 0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037,
    0x0038, 0x0039, 0x003a, 0x003b, 0x003c, 0x003d, 0x003e, 0x003f, 0x0040, 0x0041, 0x0042, 0x0043, 0x0044, 0x0045,
    0x0046, 0x0047, 0x0048, 0x0049, 0x004a, 0x004b, 0x004c, 0x004d, 0x004e, 0x004f, 0x0050, 0x0051, 0x0052, 0x0053,
    0x0054, 0x0055, 0x0056, 0x0057, 0x0058, 0x0059, 0x005a, 0x005b, 0x005c, 0x005d, 0x005e, 0x005f, 0x0060, 0x0061,
    0x0062, 0x0063, 0x0064, 0x0065, 0x0066, 0x0067, 0x0068, 0x0069, 0x006a, 0x006b, 0x006c, 0x006d, 0x006e, 0x006f,
    0x0070, 0x0071, 0x0072, 0x0073, 0x0074, 0x0075, 0x0076, 0x0077, 0x0078, 0x0079, 0x007a, 0x007b, 0x007c, 0x007d,
    0x007e, 0x2302, 0x00c7, 0x00fc, 0x00e9, 0x00e2, 0x00e4, 0x00e0, 0x00e5, 0x00e7, 0x00ea, 0x00eb, 0x00e8, 0x00ef,
    0x00ee, 0x00ec, 0x00c4, 0x00c5, 0x00c9, 0x00e6, 0x00c6, 0x00f4, 0x00f6, 0x00f2, 0x00fb, 0x00f9, 0x00ff, 0x00d6,
    0x00dc, 0x00a2, 0x00a3, 0x00a5, 0x20a7, 0x0192, 0x00e1, 0x00ed, 0x00f3, 0x00fa, 0x00f1, 0x00d1, 0x00aa, 0x00ba,
    0x00bf, 0x2310, 0x00ac, 0x00bd, 0x00bc, 0x00a1, 0x00ab, 0x00bb, 0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561,
    0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255d, 0x255c, 0x255b, 0x2510, 0x2514, 0x2534, 0x252c, 0x251c,
    0x2500, 0x253c, 0x255e, 0x255f, 0x255a, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256c, 0x2567, 0x2568, 0x2564,
    0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256b, 0x256a, 0x2518, 0x250c, 0x2588, 0x2584, 0x258c, 0x2590, 0x2580,
    0x03b1, 0x00df, 0x0393, 0x03c0, 0x03a3, 0x03c3, 0x00b5, 0x03c4, 0x03a6, 0x0398, 0x03a9, 0x03b4, 0x221e, 0x03c6,
    0x03b5, 0x2229, 0x2261, 0x00b1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00f7, 0x2248, 0x00b0, 0x2219, 0x00b7, 0x221a,
    0x207f, 0x00b2, 0x25a0, 0x00a0};

// Printable ASCII (tab and line breaks included) all through, or else the
// shape of UTF-8: the test that decides whether an unflagged name is taken as it is.
bool looks_like_utf8(std::string_view name) {
    for (std::size_t i = 0; i < name.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        if ((c > 31 && c < 128) || c == '\r' || c == '\n' || c == '\t') continue;
        std::size_t more;
        if ((c & 0xe0) == 0xc0)
            more = 1;
        else if ((c & 0xf0) == 0xe0)
            more = 2;
        else if ((c & 0xf8) == 0xf0)
            more = 3;
        else
            return false;
        if (i + more >= name.size()) return false;
        for (std::size_t j = 1; j <= more; ++j) {
            if ((static_cast<unsigned char>(name[i + j]) & 0xc0) != 0x80) return false;
        }
        i += more;
    }
    return true;
}

std::string cp437_to_utf8(std::string_view name) {
    std::string text;
    text.reserve(name.size() * 2);
    for (const char byte : name) {
        const char16_t c = kCp437[static_cast<unsigned char>(byte)];
        if (c < 0x80) {
            text += static_cast<char>(c);
        } else if (c < 0x800) {
            text += static_cast<char>(0xc0 | (c >> 6));
            text += static_cast<char>(0x80 | (c & 0x3f));
        } else {
            text += static_cast<char>(0xe0 | (c >> 12));
            text += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
            text += static_cast<char>(0x80 | (c & 0x3f));
        }
    }
    return text;
}

ZipError unreadable_archive(const std::filesystem::path& file, const std::system_error& e) {
    return ZipError(ZipError::Kind::Unreadable,
                    "无法读取压缩包 " + file.u8string() + ": " + system_error_text(e.code()), "", e.code().message());
}

ZipError damaged_archive(const std::filesystem::path& file, const std::string& detail) {
    return ZipError(ZipError::Kind::Damaged, "压缩包已损坏: " + file.u8string(), "", detail);
}

ZipError unsupported_archive(const std::string& lead, const std::filesystem::path& file, const std::string& detail) {
    return ZipError(ZipError::Kind::Unsupported, lead + ": " + file.u8string(), "", detail);
}

ZipError damaged_member(const Member& member, const std::string& detail) {
    return ZipError::of_member(ZipError::Kind::Damaged, "压缩包中的文件已损坏", member.stored_name(), detail);
}

ZipError unreadable_member(const Member& member, const std::system_error& e) {
    return ZipError::of_member(ZipError::Kind::Unreadable, "无法读取压缩包: " + system_error_text(e.code()),
                               member.stored_name(), e.code().message());
}

ZipError unsupported_member(const Member& member, const std::string& lead, const std::string& detail) {
    return ZipError::of_member(ZipError::Kind::Unsupported, lead, member.stored_name(), detail);
}

ZipError wrong_length(const Member& member, std::uint64_t written) {
    return damaged_member(
        member, "inflates to " + std::to_string(written) + " bytes, not the declared " + std::to_string(member.size));
}

// A member that inflates past its declared size is stopped before the excess reaches the disk.
ZipError past_declared_size(const Member& member) {
    return damaged_member(member, "inflates past its declared " + std::to_string(member.size) + " bytes");
}

ZipError unwritable(const Member& member, const std::filesystem::path& target, const std::error_code& code) {
    return ZipError(ZipError::Kind::Unwritable, "无法写入 " + target.u8string() + ": " + system_error_text(code),
                    std::string(member.stored_name()), code.message());
}

// The name's UTF-8 text the way the member is meant to be read: a name flagged
// as UTF-8 must be it; an Info-ZIP Unicode path field for this very name wins
// over an unflagged name; other names are UTF-8 when they look it, else code
// page 437, converted into `converted`. Empty when a name flagged as UTF-8 is
// not. The text returned lies in the record or in `converted`.
std::optional<std::string_view> decode_name(std::string_view name, std::uint16_t flags, const unsigned char* extra,
                                            std::size_t extra_length, std::string& converted) {
    name = name.substr(0, name.find('\0'));
    if (flags & kFlagUtf8) return looks_like_utf8(name) ? std::optional<std::string_view>(name) : std::nullopt;
    for (std::size_t at = 0; at + 4 <= extra_length;) {
        const std::uint16_t id = u16(extra + at);
        const std::size_t length = u16(extra + at + 2);
        if (at + 4 + length > extra_length) break;
        if (id == 0x7075 && length >= 5 && extra[at + 4] == 1) {
            const std::uint32_t name_crc = u32(extra + at + 5);
            if (libdeflate_crc32(0, name.data(), name.size()) == name_crc) {
                const std::string_view unicode(reinterpret_cast<const char*>(extra + at + 9), length - 5);
                if (looks_like_utf8(unicode)) return unicode;
            }
        }
        at += 4 + length;
    }
    if (looks_like_utf8(name)) return name;
    converted = cp437_to_utf8(name);
    return converted;
}

// Writes the pieces a member inflates to on a thread of its own, so that
// inflating the next piece and writing this one overlap. The first failure of
// a write is rethrown on the inflating thread; later pieces are then dropped.
class WriteBehind {
public:
    // Throws std::system_error when no thread can be started.
    explicit WriteBehind(Archive::Sink& sink) : sink_(sink) {
        for (auto& buffer : buffers_) buffer.reset(new unsigned char[kBehindPiece]);
        thread_ = std::thread([this] { run(); });
    }
    ~WriteBehind() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    WriteBehind(const WriteBehind&) = delete;
    WriteBehind& operator=(const WriteBehind&) = delete;

    // The buffer to fill next, once the writer has given one back.
    unsigned char* buffer() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return filled_ - written_ < kBehindBuffers; });
        if (failure_) std::rethrow_exception(failure_);
        return buffers_[filled_ % kBehindBuffers].get();
    }
    // Hands the buffer from buffer() over with `length` bytes in it.
    void submit(std::size_t length) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            lengths_[filled_ % kBehindBuffers] = length;
            ++filled_;
        }
        changed_.notify_all();
    }
    // Waits until everything handed over is written.
    void finish() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return written_ == filled_; });
        if (failure_) std::rethrow_exception(failure_);
    }

private:
    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            changed_.wait(lock, [this] { return stopping_ || written_ < filled_; });
            if (stopping_) return;
            const std::size_t at = written_ % kBehindBuffers;
            const bool failed = failure_ != nullptr;
            lock.unlock();
            std::exception_ptr failure;
            if (!failed) {
                try {
                    sink_.put(buffers_[at].get(), lengths_[at]);
                } catch (...) {
                    failure = std::current_exception();
                }
            }
            lock.lock();
            if (failure) failure_ = failure;
            ++written_;
            changed_.notify_all();
        }
    }

    Archive::Sink& sink_;
    std::unique_ptr<unsigned char[]> buffers_[kBehindBuffers];
    std::size_t lengths_[kBehindBuffers] = {};
    std::size_t filled_ = 0;   // buffers handed over
    std::size_t written_ = 0;  // buffers written (or dropped after a failure)
    bool stopping_ = false;
    std::exception_ptr failure_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::thread thread_;
};

}  // namespace

struct ExtractBuffers::State {
    // A member that fits the buffers whole is inflated in one call, which is
    // about twice as fast; a larger one is streamed through zlib.
    std::unique_ptr<libdeflate_decompressor, decltype(&libdeflate_free_decompressor)> whole{
        libdeflate_alloc_decompressor(), &libdeflate_free_decompressor};
    z_stream stream = {};
    bool stream_ready = false;
    std::unique_ptr<unsigned char[]> in{new unsigned char[kPiece + kLocalSize + 2 * 0xffff + kLocalSlack]};
    std::unique_ptr<unsigned char[]> out{new unsigned char[kPiece]};
    Writeback writeback = Writeback::Lazy;
    std::uint64_t whole_max = kWholeMax;
    std::size_t ahead_window = kAheadWindow;
    ~State() {
        if (stream_ready) inflateEnd(&stream);
    }
};

ExtractBuffers::ExtractBuffers(Writeback writeback) : state_(std::make_unique<State>()) {
    state_->writeback = writeback;
}
ExtractBuffers::~ExtractBuffers() = default;

void ExtractBuffers::set_whole_limit(std::uint64_t bytes) { state_->whole_max = bytes; }

void ExtractBuffers::set_ahead_window(std::size_t bytes) { state_->ahead_window = bytes; }

Archive::Archive(const std::filesystem::path& file) : file_(file) {
    try {
        input_ = std::make_unique<InputFile>(file);
    } catch (const std::system_error& e) {
        throw unreadable_archive(file, e);
    }
    const std::uint64_t size = input_->size();
    if (size < kEndSize) throw damaged_archive(file, "Not a zip archive");

    // The end record lies within the last 64 KiB and 22 bytes: only a comment may follow it.
    const std::size_t tail_length = static_cast<std::size_t>(std::min<std::uint64_t>(size, kEndSize + kMaxComment));
    std::string tail(tail_length, '\0');
    const std::uint64_t tail_start = size - tail_length;
    try {
        if (input_->read_at(tail_start, tail.data(), tail_length) != tail_length) {
            throw damaged_archive(file, "Premature end of file");
        }
    } catch (const std::system_error& e) {
        throw unreadable_archive(file, e);
    }
    const auto* t = reinterpret_cast<const unsigned char*>(tail.data());
    std::size_t end = std::string::npos;
    for (std::size_t at = tail_length - kEndSize + 1; at-- > 0;) {
        if (u32(t + at) == kEndSignature && at + kEndSize + u16(t + at + 20) <= tail_length) {
            end = at;
            break;
        }
    }
    if (end == std::string::npos) throw damaged_archive(file, "Not a zip archive");
    const unsigned char* e = t + end;
    std::uint64_t disk = u16(e + 4), directory_disk = u16(e + 6);
    std::uint64_t entries_here = u16(e + 8), entries = u16(e + 10);
    std::uint64_t directory_size = u32(e + 12), directory_offset = u32(e + 16);
    std::uint64_t directory_end = tail_start + end;  // the directory ends where the records after it begin

    const bool wide =
        entries == 0xffff || entries_here == 0xffff || directory_size == 0xffffffff || directory_offset == 0xffffffff;
    if (wide && end >= kEnd64LocatorSize && u32(e - kEnd64LocatorSize) == kEnd64LocatorSignature) {
        std::uint64_t record = u64(e - kEnd64LocatorSize + 8);
        unsigned char r[kEnd64Size];
        auto record_at = [&](std::uint64_t at) {
            return at <= size - kEnd64Size && input_->read_at(at, r, kEnd64Size) == kEnd64Size &&
                   u32(r) == kEnd64Signature;
        };
        // After a stub the locator's offset misses the record, which lies just before the locator.
        const std::uint64_t locator = tail_start + end - kEnd64LocatorSize;
        if (!record_at(record) &&
            !(locator >= kEnd64Size && locator - kEnd64Size > record && record_at(record = locator - kEnd64Size))) {
            throw damaged_archive(file, "Zip archive inconsistent");
        }
        disk = u32(r + 16);
        directory_disk = u32(r + 20);
        entries_here = u64(r + 24);
        entries = u64(r + 32);
        directory_size = u64(r + 40);
        directory_offset = u64(r + 48);
        directory_end = record;
    }
    if (disk != 0 || directory_disk != 0 || entries_here != entries) {
        throw unsupported_archive("不支持分卷压缩包", file, "Multi-disk zip archives not supported");
    }
    if (directory_offset > directory_end || directory_size > directory_end - directory_offset ||
        entries > directory_size / kCentralSize) {
        throw damaged_archive(file, "Zip archive inconsistent");
    }
    if (directory_size > kMaxDirectory) {
        throw unsupported_archive("压缩包的目录过大", file,
                                  "central directory of " + std::to_string(directory_size) + " bytes");
    }
    // Data put before an archive without adjusting its offsets (a stub, a
    // self-extractor): the directory is not where the end record says but right
    // before that record, and every offset is short by the same amount.
    const std::uint64_t expected = directory_end - directory_size;
    if (entries > 0 && expected > directory_offset) {
        unsigned char signature[4];
        auto central_at = [&](std::uint64_t at) {
            try {
                return input_->read_at(at, signature, 4) == 4 && u32(signature) == kCentralSignature;
            } catch (const std::system_error& error) {
                throw unreadable_archive(file, error);
            }
        };
        if (!central_at(directory_offset) && central_at(expected)) {
            shift_ = expected - directory_offset;
            directory_offset = expected;
        }
    }
    directory_offset_ = directory_offset;
    directory_size_ = directory_size;
    entries_ = entries;
}

Archive::~Archive() = default;

std::string_view Archive::Names::keep(std::string_view name) {
    if (name.size() > left) {
        const std::size_t size = std::max(kNameBlock, name.size());
        blocks.emplace_back(new char[size]);
        free = blocks.back().get();
        left = size;
    }
    const std::string_view kept(free, name.size());
    std::copy(name.begin(), name.end(), free);
    free += name.size();
    left -= name.size();
    return kept;
}

std::vector<Member> Archive::members(const std::filesystem::path& dest) const {
    const std::lock_guard<std::mutex> lock(names_mutex_);
    std::vector<Member> result;
    result.reserve(static_cast<std::size_t>(entries_));
    // The directory passes through a window of a few hundred kilobytes, which
    // holds any one record whole; only the names are kept.
    const std::unique_ptr<unsigned char[]> window(new unsigned char[kDirectoryWindow]);
    std::size_t at = 0;            // where the next record starts in the window
    std::size_t have = 0;          // bytes in the window
    std::uint64_t read_up_to = 0;  // in the directory
    // Whether the window holds `want` bytes from `at` on (reading on when it
    // does not yet); false where the directory ends first.
    auto hold = [&](std::size_t want) {
        if (have - at >= want) return true;
        std::memmove(window.get(), window.get() + at, have - at);
        have -= at;
        at = 0;
        const std::size_t length =
            static_cast<std::size_t>(std::min<std::uint64_t>(kDirectoryWindow - have, directory_size_ - read_up_to));
        try {
            if (input_->read_at(directory_offset_ + read_up_to, window.get() + have, length) != length) {
                throw damaged_archive(file_, "Premature end of file");
            }
        } catch (const std::system_error& error) {
            throw unreadable_archive(file_, error);
        }
        have += length;
        read_up_to += length;
        return have >= want;
    };
    std::string converted;
    for (std::uint64_t index = 0; index < entries_; ++index) {
        if (!hold(kCentralSize) || u32(window.get() + at) != kCentralSignature) {
            throw damaged_archive(file_, "Zip archive inconsistent");
        }
        const std::size_t name_length = u16(window.get() + at + 28), extra_length = u16(window.get() + at + 30),
                          comment_length = u16(window.get() + at + 32);
        if (!hold(kCentralSize + name_length + extra_length + comment_length)) {
            throw damaged_archive(file_, "Zip archive inconsistent");
        }
        const unsigned char* c = window.get() + at;
        Member member;
        member.index = static_cast<std::uint32_t>(index);  // below entries_ <= kMaxDirectory / kCentralSize
        member.flags = u16(c + 8);
        member.method = u16(c + 10);
        member.crc = u32(c + 16);
        member.compressed_size = u32(c + 20);
        member.size = u32(c + 24);
        member.local_header = u32(c + 42);
        const unsigned char* extra = c + kCentralSize + name_length;
        // Values too large for their field are in the Zip64 extra field, in this order.
        const bool wide_size = member.size == 0xffffffff, wide_compressed = member.compressed_size == 0xffffffff,
                   wide_offset = member.local_header == 0xffffffff;
        if (wide_size || wide_compressed || wide_offset) {
            bool found = false;
            for (std::size_t x = 0; x + 4 <= extra_length;) {
                const std::size_t field = u16(extra + x + 2);
                if (x + 4 + field > extra_length) break;
                if (u16(extra + x) == 0x0001) {
                    std::size_t v = x + 4;
                    const std::size_t v_end = x + 4 + field;
                    auto take = [&](std::uint64_t& value) {
                        if (v + 8 > v_end) return false;
                        value = u64(extra + v);
                        v += 8;
                        return true;
                    };
                    found = (!wide_size || take(member.size)) && (!wide_compressed || take(member.compressed_size)) &&
                            (!wide_offset || take(member.local_header));
                    break;
                }
                x += 4 + field;
            }
            if (!found) throw damaged_archive(file_, "Zip archive inconsistent");
        }
        if (member.local_header > UINT64_MAX - shift_) throw damaged_archive(file_, "Zip archive inconsistent");
        member.local_header += shift_;
        const auto name = decode_name(std::string_view(reinterpret_cast<const char*>(c + kCentralSize), name_length),
                                      member.flags, extra, extra_length, converted);
        if (!name) throw damaged_archive(file_, "Zip archive inconsistent");
        member.set_stored_name(names_.keep(*name));

        std::uint32_t file_type = 0;
        if ((u16(c + 4) >> 8) == kOpsysUnix) {
            const std::uint32_t mode = u32(c + 38) >> 16;
            file_type = mode & kTypeMask;
            member.unix_mode = static_cast<std::uint16_t>(mode & 0777);
        }
        const std::filesystem::path relative = safe_member_path(member.stored_name());
        if (in_staging_folder(relative))
            throw unsupported_member(member, "压缩包中的文件名是启动器保留的",
                                     std::string("the launcher keeps its temporaries in ") + kStagingFolderName);
        if (relative.empty()) {
            member.kind = Member::Kind::Skipped;
        } else {
            const std::size_t target_length = (dest / relative).native().size();
            if (target_length > UINT32_MAX) throw damaged_archive(file_, "Zip archive inconsistent");
            member.target_length = static_cast<std::uint32_t>(target_length);
            if (file_type == kTypeSymlink) {
                member.kind = Member::Kind::Link;
            } else {
                member.kind = (ends_with_separator(member.stored_name()) || file_type == kTypeDirectory)
                                  ? Member::Kind::Directory
                                  : Member::Kind::File;
            }
        }
        result.push_back(member);
        at += kCentralSize + name_length + extra_length + comment_length;
    }
    return result;
}

void Archive::check_layout(const std::vector<Member>& members) const {
    // 16 bytes a member: the start is the member's local header.
    struct Extent {
        std::uint64_t end;
        const Member* member;
        std::uint64_t start() const { return member->local_header; }
    };
    std::vector<Extent> extents;
    extents.reserve(members.size());
    for (const Member& member : members) {
        unsigned char local[kLocalSize];
        std::size_t got = 0;
        if (member.local_header <= directory_offset_) {
            try {
                got = input_->read_at(member.local_header, local, kLocalSize);
            } catch (const std::system_error& e) {
                throw unreadable_member(member, e);
            }
        }
        if (got < kLocalSize || u32(local) != kLocalSignature) throw damaged_member(member, "Not a zip archive");
        const std::uint64_t header = kLocalSize + u16(local + 26) + u16(local + 28);
        const std::uint64_t start = member.local_header;
        const std::uint64_t end =
            member.compressed_size > UINT64_MAX - start - header ? UINT64_MAX : start + header + member.compressed_size;
        if (end > directory_offset_) {
            if (end > input_->size()) throw damaged_member(member, "Premature end of file");
            throw ZipError::of_member(ZipError::Kind::Damaged, kOverlapText, member.stored_name(),
                                      "invalid zip file with overlapped components (possible zip bomb): data runs "
                                      "into the central directory");
        }
        extents.push_back({end, &member});
    }
    std::sort(extents.begin(), extents.end(), [](const Extent& a, const Extent& b) {
        return a.start() != b.start() ? a.start() < b.start() : a.member->index < b.member->index;
    });
    for (std::size_t i = 1; i < extents.size(); ++i) {
        if (extents[i].start() < extents[i - 1].end) {
            // The later of the two in archive order is the one named.
            const Member* a = extents[i - 1].member;
            const Member* b = extents[i].member;
            if (a->index > b->index) std::swap(a, b);
            throw ZipError::of_member(ZipError::Kind::Damaged, kOverlapText, b->stored_name(),
                                      "invalid zip file with overlapped components (possible zip bomb): " +
                                          std::string(b->stored_name()) + " overlaps " + std::string(a->stored_name()));
        }
    }
}

namespace {

// The file a member is extracted into: created in its place once the local
// header has been found good, so that a damaged member leaves no empty file.
class FileSink : public Archive::Sink {
public:
    FileSink(const Member& member, const std::filesystem::path& target) : member_(member), target_(target) {}
    void begin() override {
        // Something in the member's place: a link or a file (even read-only) is
        // replaced, never written through; a folder stays and fails the member.
        try {
            if (!out.create_new(target_.c_str())) {
                std::error_code ignored;
                const auto existing = std::filesystem::symlink_status(target_, ignored);
                if (!std::filesystem::is_symlink(existing) && !std::filesystem::is_regular_file(existing)) {
                    throw unwritable(member_, target_, std::make_error_code(std::errc::is_a_directory));
                }
                std::filesystem::remove(target_, ignored);
                if (!out.create_new(target_.c_str())) {
                    throw unwritable(member_, target_, std::make_error_code(std::errc::file_exists));
                }
            }
        } catch (const std::system_error& e) {
            throw unwritable(member_, target_, e.code());
        }
    }
    void put(const unsigned char* data, std::size_t length) override {
        try {
            out.write(data, length);
        } catch (const std::system_error& e) {
            throw unwritable(member_, target_, e.code());
        }
    }
    bool writes_to_disk() const override { return true; }
    Mapping map(std::uint64_t size) override {
        try {
            return out.map_new(size);
        } catch (const std::system_error& e) {
            throw unwritable(member_, target_, e.code());
        }
    }
    OutputFile out;

private:
    const Member& member_;
    const std::filesystem::path& target_;
};

class NoSink : public Archive::Sink {
public:
    void put(const unsigned char*, std::size_t) override {}
};

}  // namespace

std::filesystem::path target_of(const Member& member, const std::filesystem::path& dest) {
    if (member.kind == Member::Kind::Skipped) return {};
    return dest / safe_member_path(member.stored_name());
}

void Archive::extract_member(const Member& member, const std::filesystem::path& dest) const {
    ExtractBuffers buffers;
    extract_member(member, dest, buffers);
}

void Archive::extract_member(const Member& member, const std::filesystem::path& dest, ExtractBuffers& buffers) const {
    extract_to(member, target_of(member, dest), buffers);
}

void Archive::extract_to(const Member& member, const std::filesystem::path& target, ExtractBuffers& buffers) const {
    FileSink sink(member, target);
    inflate(member, buffers, sink);
    OutputFile& out = sink.out;
#ifndef _WIN32
    if (member.unix_mode != 0) {
        try {
            out.set_mode(member.unix_mode);
        } catch (const std::system_error& e) {
            throw ZipError(ZipError::Kind::Unwritable,
                           "无法设置权限 " + target.u8string() + ": " + system_error_text(e.code()),
                           std::string(member.stored_name()), e.code().message());
        }
    }
#endif
    if (buffers.state_->writeback == Writeback::Early) out.start_writeback();
    try {
        out.close();
    } catch (const std::system_error& e) {
        throw unwritable(member, target, e.code());
    }
}

void Archive::prove_member(const Member& member, ExtractBuffers& buffers) const {
    NoSink sink;
    inflate(member, buffers, sink);
}

bool Archive::inflate_mapped(const Member& member, std::uint64_t data_start, ExtractBuffers::State& state,
                             Sink& sink) const {
    Mapping source;
    try {
        source = input_->map(data_start, static_cast<std::size_t>(member.compressed_size));
    } catch (const std::system_error& e) {
        throw unreadable_member(member, e);
    }
    if (!source) return false;
    const Mapping target = sink.map(member.size);
    if (!target) return false;
    std::size_t produced = 0;
    libdeflate_result result;
    {
        const InflationPager pager(source, target, state.ahead_window);
        result = libdeflate_deflate_decompress(state.whole.get(), source.data(), source.size(), target.data(),
                                               target.size(), &produced);
    }
    if (result == LIBDEFLATE_INSUFFICIENT_SPACE) throw past_declared_size(member);
    if (result != LIBDEFLATE_SUCCESS) throw damaged_member(member, "Zlib error: damaged data");
    if (produced != member.size) throw wrong_length(member, produced);
    std::uint32_t crc = 0;
    for (std::size_t at = 0; at < produced; at += kCrcPiece) {
        crc = libdeflate_crc32(crc, target.data() + at, std::min(kCrcPiece, produced - at));
        target.release_pages();
    }
    if (crc != member.crc) throw damaged_member(member, "CRC error");
    return true;
}

void Archive::inflate(const Member& member, ExtractBuffers& buffers, Sink& sink) const {
    ExtractBuffers::State& state = *buffers.state_;
    if (is_encrypted(member)) throw unsupported_member(member, "不支持加密的文件", "Encryption method not supported");
    if (member.method != kMethodStored && member.method != kMethodDeflated) {
        throw unsupported_member(member, "不支持的压缩方式 " + method_name(member.method),
                                 "Compression method not supported: " + std::to_string(member.method));
    }
    if (member.local_header > directory_offset_) throw damaged_member(member, "Zip archive inconsistent");

    // The local header and, for a small member, all its data in one read.
    unsigned char* in = state.in.get();
    const std::uint64_t available = input_->size() - member.local_header;
    const std::size_t first_want = static_cast<std::size_t>(std::min<std::uint64_t>(
        {available, kLocalSize + member.stored_name().size() + kLocalSlack + member.compressed_size,
         kLocalSize + 2 * 0xffff + kPiece}));
    std::size_t have = 0;
    try {
        have = input_->read_at(member.local_header, in, first_want);
    } catch (const std::system_error& e) {
        throw unreadable_member(member, e);
    }
    if (have < kLocalSize || u32(in) != kLocalSignature) throw damaged_member(member, "Not a zip archive");
    const std::size_t header = kLocalSize + u16(in + 26) + u16(in + 28);
    const std::uint64_t data_start = member.local_header + header;
    if (data_start > input_->size() || member.compressed_size > input_->size() - data_start) {
        throw damaged_member(member, "Premature end of file");
    }
    sink.begin();

    // Data already read past the header, then further pieces as needed.
    const std::uint64_t held = header <= have ? std::min<std::uint64_t>(have - header, member.compressed_size) : 0;
    std::size_t in_at = header <= have ? header : 0;
    std::size_t in_end = in_at + static_cast<std::size_t>(held);
    std::uint64_t next_read = data_start + held;
    std::uint64_t left_to_read = member.compressed_size - held;
    auto refill = [&] {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left_to_read, kPiece));
        std::size_t got = 0;
        try {
            got = input_->read_at(next_read, in, want);
        } catch (const std::system_error& e) {
            throw unreadable_member(member, e);
        }
        if (got != want) throw damaged_member(member, "Premature end of file");
        next_read += got;
        left_to_read -= got;
        in_at = 0;
        in_end = got;
    };

    std::uint64_t written = 0;
    std::uint32_t crc = 0;
    // Counts and checks bytes before they are written: never past the declared size.
    auto account = [&](const unsigned char* data, std::size_t length) {
        if (length > member.size - written) throw past_declared_size(member);
        crc = libdeflate_crc32(crc, data, length);
        written += length;
    };
    auto put = [&](const unsigned char* data, std::size_t length) {
        account(data, length);
        sink.put(data, length);
    };

    if (member.method == kMethodDeflated && member.size >= kWholeMin && member.size <= state.whole_max &&
        member.compressed_size <= SIZE_MAX && state.whole && sink.writes_to_disk() &&
        inflate_mapped(member, data_start, state, sink)) {
        return;
    }
    if (member.method == kMethodDeflated && left_to_read == 0 && member.size <= kPiece && state.whole) {
        unsigned char* piece = state.out.get();
        std::size_t produced = 0;
        const auto result = libdeflate_deflate_decompress(state.whole.get(), in + in_at, in_end - in_at, piece,
                                                          static_cast<std::size_t>(member.size), &produced);
        if (result == LIBDEFLATE_INSUFFICIENT_SPACE) throw past_declared_size(member);
        if (result != LIBDEFLATE_SUCCESS) throw damaged_member(member, "Zlib error: damaged data");
        put(piece, produced);
    } else if (member.method == kMethodStored) {
        for (;;) {
            if (in_end > in_at) put(in + in_at, in_end - in_at);
            if (left_to_read == 0) break;
            refill();
        }
    } else {
        z_stream& z = state.stream;
        if (!state.stream_ready) {
            if (inflateInit2(&z, -MAX_WBITS) != Z_OK) throw damaged_member(member, "Zlib error");
            state.stream_ready = true;
        } else if (inflateReset(&z) != Z_OK) {
            throw damaged_member(member, "Zlib error");
        }
        std::unique_ptr<WriteBehind> behind;
        if (member.size >= kWholeMin && sink.writes_to_disk()) {
            try {
                behind = std::make_unique<WriteBehind>(sink);
            } catch (const std::system_error&) {
                // written on this thread then
            }
        }
        unsigned char* piece = behind ? behind->buffer() : state.out.get();
        const std::size_t capacity = behind ? kBehindPiece : kPiece;
        std::size_t filled = 0;
        auto hand_on = [&] {
            if (behind) {
                account(piece, filled);
                behind->submit(filled);
                piece = behind->buffer();
            } else {
                put(piece, filled);
            }
            filled = 0;
        };
        for (;;) {
            if (in_at == in_end && left_to_read > 0) refill();
            z.next_in = in + in_at;
            z.avail_in = static_cast<uInt>(in_end - in_at);
            z.next_out = piece + filled;
            z.avail_out = static_cast<uInt>(capacity - filled);
            const int status = ::inflate(&z, Z_NO_FLUSH);
            in_at = in_end - z.avail_in;
            const std::size_t produced = capacity - filled - z.avail_out;
            if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) {
                throw damaged_member(member, std::string("Zlib error: ") + (z.msg ? z.msg : "damaged data"));
            }
            filled += produced;
            if (filled > 0 && (filled == capacity || status == Z_STREAM_END)) hand_on();
            if (status == Z_STREAM_END) break;
            if (produced == 0 && in_at == in_end && left_to_read == 0) {
                throw damaged_member(member, "Premature end of file");
            }
        }
        if (behind) behind->finish();
    }
    if (written != member.size) throw wrong_length(member, written);
    if (crc != member.crc) throw damaged_member(member, "CRC error");
}

}  // namespace velmora::zip
