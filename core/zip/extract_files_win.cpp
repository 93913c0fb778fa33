/*
 * Does the file work of extraction on Win32 handles. A mapping here consists of two resources, a
 * section and a view of it; map_view makes both and the Mapping owns them until unmap. Reads and
 * writes go in pieces, because the system calls count bytes in a DWORD. Errors are thrown as
 * system_error with the code from GetLastError, while a refused mapping comes back empty. Mode
 * bits and writeback requests do nothing, and populate answers false, so callers need no platform
 * branch for them.
 */
#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>

#include "core/zip/extract_files.h"

namespace velmora::zip {

namespace {

[[noreturn]] void fail(const char* what) {
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), what);
}

// 1 GiB, which fits the 32-bit counts of ReadFile and WriteFile: a 2.5 GiB write takes at least
// three calls.
constexpr DWORD kMaxPiece = 1u << 30;

}  // namespace

Mapping::~Mapping() { unmap(); }

Mapping::Mapping(Mapping&& other) noexcept { *this = std::move(other); }

Mapping& Mapping::operator=(Mapping&& other) noexcept {
    if (this != &other) {
        unmap();
        base_ = std::exchange(other.base_, nullptr);
        length_ = std::exchange(other.length_, 0);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        // The section handle must move along with the view, or the source's destructor would close
        // it.
        section_ = std::exchange(other.section_, nullptr);
    }
    return *this;
}

Mapping Mapping::adopt(void* base, std::size_t length, unsigned char* data, std::size_t size, void* section) {
    Mapping mapping;
    mapping.base_ = base;
    mapping.length_ = length;
    mapping.data_ = data;
    mapping.size_ = size;
    mapping.section_ = section;
    return mapping;
}

void Mapping::unmap() {
    // The view and the section handle are released separately. Nulling both afterwards marks the
    // mapping as owning nothing.
    if (base_) UnmapViewOfFile(base_);
    if (section_) CloseHandle(section_);
    base_ = nullptr;
    section_ = nullptr;
    data_ = nullptr;
}

// VirtualUnlock on pages that are not locked takes them out of the working set
// (and answers ERROR_NOT_LOCKED); a mapped file's pages stay in the file cache.
void Mapping::release_pages() const {
    if (base_) VirtualUnlock(base_, length_);
}

void Mapping::release_pages(std::size_t offset, std::size_t length) const {
    if (!base_ || offset >= size_) return;
    // No rounding is needed, as the call covers every page that holds a byte of the range. A page
    // shared with neighbouring data may leave the working set too, and comes back when touched.
    VirtualUnlock(data_ + offset, std::min(length, size_ - offset));
}

// Windows has no call that makes a file view's pages present and writable ahead of use.
bool Mapping::populate(std::size_t, std::size_t) const { return false; }

// Nothing is looked up, so false here means "not known" rather than "not in memory".
bool Mapping::resident(std::size_t) const { return false; }

std::size_t memory_page_size() {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwPageSize;
}

namespace {

Mapping map_view(HANDLE file, std::uint64_t offset, std::size_t length, bool writable) {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    // A view must start on the allocation granularity, which is commonly larger than a page: at
    // 65536, offset 70000 gives start 65536 and lead 4464.
    const std::uint64_t start = offset - offset % info.dwAllocationGranularity;
    const std::size_t lead = static_cast<std::size_t>(offset - start);
    // The section is measured from the start of the file, so its size is the end of the stretch
    // and not its length. Both 64-bit values are passed as a high and a low half.
    const std::uint64_t end = offset + length;
    const HANDLE section =
        CreateFileMappingW(file, nullptr, writable ? PAGE_READWRITE : PAGE_READONLY, static_cast<DWORD>(end >> 32),
                           static_cast<DWORD>(end & 0xffffffffu), nullptr);
    // CreateFileMappingW reports failure as null, unlike CreateFileW.
    if (!section) return {};
    void* base = MapViewOfFile(section, writable ? FILE_MAP_WRITE : FILE_MAP_READ, static_cast<DWORD>(start >> 32),
                               static_cast<DWORD>(start & 0xffffffffu), length + lead);
    if (!base) {
        // No Mapping owns the section yet, so it has to be closed here.
        CloseHandle(section);
        return {};
    }
    return Mapping::adopt(base, length + lead, static_cast<unsigned char*>(base) + lead, length, section);
}

}  // namespace

InputFile::InputFile(const std::filesystem::path& file) {
    // Others may read, rename or delete the file while it is open, but cannot open it for writing,
    // so size_ stays true.
    const HANDLE h = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) fail("CreateFileW");
    LARGE_INTEGER size;
    if (!GetFileSizeEx(h, &size)) {
        // Saved before CloseHandle, which may change the last error. The destructor does not run
        // when the constructor throws, so the handle is closed here.
        const DWORD error = GetLastError();
        CloseHandle(h);
        throw std::system_error(static_cast<int>(error), std::system_category(), "GetFileSizeEx");
    }
    handle_ = h;
    size_ = static_cast<std::uint64_t>(size.QuadPart);
}

InputFile::~InputFile() {
    if (handle_) CloseHandle(handle_);
}

// ReadFile with an offset in OVERLAPPED reads at that offset on a synchronous
// handle; the handle's own position is not relied on by anyone.
std::size_t InputFile::read_at(std::uint64_t offset, void* into, std::size_t length) const {
    std::size_t done = 0;
    while (done < length) {
        // Built anew each round because the offset moves on: 5 GiB, or 0x140000000, splits into
        // OffsetHigh 1 and Offset 0x40000000.
        OVERLAPPED at = {};
        const std::uint64_t where = offset + done;
        at.Offset = static_cast<DWORD>(where & 0xffffffffu);
        at.OffsetHigh = static_cast<DWORD>(where >> 32);
        const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(length - done, kMaxPiece));
        DWORD got = 0;
        if (!ReadFile(handle_, static_cast<char*>(into) + done, piece, &got, &at)) {
            // With an OVERLAPPED, a read that starts at the end of the file fails with this code
            // instead of returning 0 bytes; it is the normal end here.
            if (GetLastError() == ERROR_HANDLE_EOF) break;
            fail("ReadFile");
        }
        if (got == 0) break;
        done += got;
    }
    return done;
}

Mapping InputFile::map(std::uint64_t offset, std::size_t length) const {
    // The order matters: once offset is known not to exceed size_, the subtraction cannot wrap.
    if (length == 0 || offset > size_ || length > size_ - offset) return {};
    return map_view(handle_, offset, length, false);
}

OutputFile::~OutputFile() {
    if (handle_) CloseHandle(handle_);
}

bool OutputFile::create_new(const std::filesystem::path::value_type* file) {
    // CREATE_NEW fails on any existing name, a link included; the reparse flag
    // keeps a link from being followed.
    // Read access too: a writable mapping of the file needs it.
    const HANDLE h = CreateFileW(file, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        handle_ = h;
        return true;
    }
    // Kept now, because GetFileAttributesW below may overwrite the last error.
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) return false;
    // A folder of that name answers "access denied"; the caller looks at what is there.
    if (error == ERROR_ACCESS_DENIED && GetFileAttributesW(file) != INVALID_FILE_ATTRIBUTES) return false;
    throw std::system_error(static_cast<int>(error), std::system_category(), "CreateFileW");
}

void OutputFile::write(const void* data, std::size_t length) {
    const char* at = static_cast<const char*>(data);
    while (length > 0) {
        const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(length, kMaxPiece));
        DWORD put = 0;
        if (!WriteFile(handle_, at, piece, &put, nullptr)) fail("WriteFile");
        at += put;
        length -= put;
    }
}

// Setting the end of the file allocates its clusters on NTFS.
Mapping OutputFile::map_new(std::uint64_t size) {
    if (size == 0 || size > SIZE_MAX) return {};
    LARGE_INTEGER end;
    end.QuadPart = static_cast<LONGLONG>(size);
    // SetEndOfFile puts the end at the current file position, so the position has to move there
    // first.
    if (!SetFilePointerEx(handle_, end, nullptr, FILE_BEGIN) || !SetEndOfFile(handle_)) fail("SetEndOfFile");
    LARGE_INTEGER start = {};
    // Back to the start, so that if the mapping comes back empty, write() begins at byte 0 and not
    // after the reserved space.
    if (!SetFilePointerEx(handle_, start, nullptr, FILE_BEGIN)) fail("SetFilePointerEx");
    return map_view(handle_, 0, static_cast<std::size_t>(size), true);
}

void OutputFile::set_mode(std::uint32_t) {}

// Windows has no request that starts a writeback without waiting for it.
void OutputFile::start_writeback() {}

void OutputFile::close() {
    const HANDLE h = handle_;
    // Cleared before closing, so that the destructor does not close the handle again if this
    // throws.
    handle_ = nullptr;
    if (h && !CloseHandle(h)) fail("CloseHandle");
}

std::string comparable_name(const std::filesystem::path& part) {
    const std::wstring& wide = part.native();
    // The first call only asks for the length. The source length is explicit, so no terminator is
    // counted.
    const int length = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, wide.c_str(),
                                     static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr, 0);
    // An empty part ends up here as well, since the call does not accept a zero length; it is
    // returned unchanged.
    if (length <= 0) return part.u8string();
    std::wstring upper(static_cast<std::size_t>(length), L'\0');
    if (LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, wide.c_str(), static_cast<int>(wide.size()), upper.data(),
                      length, nullptr, nullptr, 0) != length) {
        return part.u8string();
    }
    return std::filesystem::path(upper).u8string();
}

void set_folder_mode(const std::filesystem::path::value_type*, std::uint32_t) {}

unsigned usable_cpus() {
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
        unsigned count = 0;
        // Each round clears the lowest set bit, so the rounds count the CPUs: mask 1011 becomes
        // 1010, 1000 and 0, giving 3.
        for (DWORD_PTR bits = process; bits != 0; bits &= bits - 1) ++count;
        return count;
    }
    const unsigned cores = std::thread::hardware_concurrency();
    return cores == 0 ? 1 : cores;
}

}  // namespace velmora::zip
#endif
