#include "core/fs/mapped_file.h"

#include <stdexcept>
#include <string>

#include "core/text/wide_text_win.h"

namespace velmora {

MappedFile::MappedFile(const std::filesystem::path& file, std::uint64_t offset, std::uint64_t length) {
    // Others may read, rename and delete it meanwhile, as with any file opened for reading here.
    HANDLE handle = CreateFileW(file.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        throw std::runtime_error("cannot open " + file.u8string() + ": " + win::system_message(GetLastError()));
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(handle, &size)) {
        const DWORD error = GetLastError();
        CloseHandle(handle);
        throw std::runtime_error("cannot map " + file.u8string() + ": " + win::system_message(error));
    }
    const auto file_size = static_cast<std::uint64_t>(size.QuadPart);
    if (offset >= file_size) {
        CloseHandle(handle);
        return;
    }
    size_ = length < file_size - offset ? length : file_size - offset;
    HANDLE mapping = CreateFileMappingW(handle, nullptr, PAGE_READONLY, 0, 0, nullptr);
    const DWORD error = GetLastError();
    CloseHandle(handle);
    if (!mapping) throw std::runtime_error("cannot map " + file.u8string() + ": " + win::system_message(error));
    // The allocation granularity of Windows is 64 KiB: views start on such a boundary.
    const std::uint64_t start = offset - offset % kGranularity;
    view_size_ = offset - start + size_;
    void* at = MapViewOfFile(mapping, FILE_MAP_READ, static_cast<DWORD>(start >> 32),
                             static_cast<DWORD>(start & 0xffffffffu), static_cast<SIZE_T>(view_size_));
    const DWORD view_error = GetLastError();
    // The view keeps the mapping alive; the mapping handle is not needed past here.
    CloseHandle(mapping);
    if (!at) throw std::runtime_error("cannot map " + file.u8string() + ": " + win::system_message(view_error));
    view_ = static_cast<const char*>(at);
    data_ = view_ + (offset - start);
}

MappedFile::~MappedFile() {
    if (view_) UnmapViewOfFile(view_);
}

}  // namespace velmora
