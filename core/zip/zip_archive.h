#pragma once
// A ZIP archive read from its central directory alone: members are found
// without a pass over the data, and any number of threads extract from one
// instance at once.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/zip/extract_files.h"
#include "core/zip/zip_error.h"

namespace velmora::zip {

// One member and where it goes. Archives of many members keep one of these
// for each, so it holds no copy of its name.
struct Member {
    // Link: a symbolic link, which extraction never creates (the listing refuses it).
    // Skipped: nothing is left of the name once it is made relative.
    enum class Kind : std::uint8_t { File, Directory, Link, Skipped };
    std::uint64_t size = 0;  // uncompressed, as the directory declares it
    // Where the data lies and how it is stored; offsets in the file, data before the archive included.
    std::uint64_t local_header = 0;
    std::uint64_t compressed_size = 0;

private:
    // Beside the other fields of their size, so that a Member takes 56 bytes.
    const char* name_ = "";
    std::uint32_t name_length_ = 0;

public:
    // Position in archive order; a directory small enough to be read holds fewer than 2^32 members.
    std::uint32_t index = 0;
    // The length of target_of() in native characters. The path itself is made
    // when it is needed: kept for every member, it would be most of the memory
    // a large archive's listing takes.
    std::uint32_t target_length = 0;
    std::uint32_t crc = 0;
    std::uint16_t method = 0;
    std::uint16_t flags = 0;
    std::uint16_t unix_mode = 0;  // permission bits when the archive records them, else 0
    Kind kind = Kind::Skipped;

    // The name as UTF-8. Its bytes belong to the Archive that listed the
    // member: a Member is used only while that Archive lives.
    std::string_view stored_name() const { return {name_, name_length_}; }
    // For a member made by hand: `name` must outlive it.
    void set_stored_name(std::string_view name) {
        name_ = name.data();
        name_length_ = static_cast<std::uint32_t>(name.size());
    }
};

// Where a member goes under dest: its stored name made relative (member-name
// rule), joined to dest. Empty for a Skipped member.
std::filesystem::path target_of(const Member& member, const std::filesystem::path& dest);

// When the files written go to the disk. Early begins each file's writeback as
// it is finished, for callers that flush the volume afterwards: the disk then
// works while later members inflate, and the flush finds little left to do.
enum class Writeback { Lazy, Early };

// The buffers and inflate state one thread extracts with.
class ExtractBuffers {
public:
    explicit ExtractBuffers(Writeback writeback = Writeback::Lazy);
    ~ExtractBuffers();
    // Deflated members larger than this are streamed through zlib, their pieces
    // written by a second thread, instead of inflated whole into their mapped
    // file (no limit on 64-bit systems); a test reaches that path with less.
    void set_whole_limit(std::uint64_t bytes);
    // How much of a whole-member inflation's target is made ready at a time
    // ahead of the inflater (4 MiB); 0 leaves every page to the inflater's
    // own faults, as where the system cannot populate a mapping.
    void set_ahead_window(std::size_t bytes);
    ExtractBuffers(const ExtractBuffers&) = delete;
    ExtractBuffers& operator=(const ExtractBuffers&) = delete;

private:
    friend class Archive;
    struct State;
    std::unique_ptr<State> state_;
};

class Archive {
public:
    // Opens the file and finds its central directory; throws ZipError when the
    // file is missing, unreadable or no ZIP archive. An archive after other data
    // (a stub) whose offsets leave that data out is read as unzip reads it: the
    // shift is found from where the end records say the directory ends.
    explicit Archive(const std::filesystem::path& file);
    ~Archive();
    Archive(const Archive&) = delete;
    Archive& operator=(const Archive&) = delete;

    // Every member in archive order with its target under dest; their names
    // lie in this Archive, which must outlive them. Throws ZipError on a
    // damaged or unreadable directory.
    std::vector<Member> members(const std::filesystem::path& dest) const;

    // Reads every member's local header and throws ZipError unless each header
    // and the data after it lie within the archive, before its central
    // directory, and apart from every other member's: members that share their
    // bytes are how an archive of kilobytes writes gigabytes.
    void check_layout(const std::vector<Member>& members) const;

    // Where a member's bytes go as they are inflated: begin() once the local
    // header has been found good, then put() for each piece.
    class Sink {
    public:
        virtual ~Sink() = default;
        virtual void begin() {}
        virtual void put(const unsigned char* data, std::size_t length) = 0;
        // The member's whole extent mapped for writing, instead of put(); an
        // empty mapping where the sink cannot give one.
        virtual Mapping map(std::uint64_t /*size*/) { return {}; }
        // Whether put() costs enough (a write to a file) to be worth a thread of its own.
        virtual bool writes_to_disk() const { return false; }
    };

    // Bytes before the archive that its offsets leave out (0 for most archives).
    std::uint64_t offset_shift() const { return shift_; }

    // Streams one file member into target_of(member, dest), replacing a file or
    // link in its place (never writing through a link); its parent folder must
    // exist. The CRC and the length are checked, and no more than the declared
    // size is written. Throws ZipError.
    void extract_member(const Member& member, const std::filesystem::path& dest) const;
    // The same with the calling thread's own buffers.
    void extract_member(const Member& member, const std::filesystem::path& dest, ExtractBuffers& buffers) const;
    // The same into `target`, which the caller has from target_of().
    void extract_to(const Member& member, const std::filesystem::path& target, ExtractBuffers& buffers) const;

    // Inflates one file member and checks its CRC and length as extraction
    // does, writing nothing. Throws ZipError.
    void prove_member(const Member& member, ExtractBuffers& buffers) const;

private:
    std::filesystem::path file_;
    std::unique_ptr<InputFile> input_;
    // The members' names, copied out of the central directory as it is read a
    // piece at a time (the rest of it is not kept), into blocks that never
    // move: a name given out stays where it is.
    struct Names {
        std::vector<std::unique_ptr<char[]>> blocks;
        char* free = nullptr;  // in the last block
        std::size_t left = 0;
        std::string_view keep(std::string_view name);
    };
    mutable Names names_;
    mutable std::mutex names_mutex_;
    std::uint64_t directory_offset_ = 0;  // in the file
    std::uint64_t directory_size_ = 0;
    std::uint64_t entries_ = 0;
    std::uint64_t shift_ = 0;

    void inflate(const Member& member, ExtractBuffers& buffers, Sink& sink) const;
    // Inflates a member in one call from the mapped archive into sink.map();
    // false where either cannot be mapped, and the member is streamed instead.
    bool inflate_mapped(const Member& member, std::uint64_t data_start, ExtractBuffers::State& state, Sink& sink) const;
};

}  // namespace velmora::zip
