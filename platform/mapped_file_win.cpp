#include "platform/mapped_file.h"

#include <stdexcept>
#include <string>

#include "platform/wide_text_win.h"

namespace velmora {

MappedFile::MappedFile(const std::filesystem::path& file) {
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
    size_ = static_cast<std::uint64_t>(size.QuadPart);
    if (size_ > 0) {
        HANDLE mapping = CreateFileMappingW(handle, nullptr, PAGE_READONLY, 0, 0, nullptr);
        const DWORD error = GetLastError();
        CloseHandle(handle);
        if (!mapping) throw std::runtime_error("cannot map " + file.u8string() + ": " + win::system_message(error));
        // The view keeps the mapping alive; the mapping handle is not needed past here.
        void* at = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
        const DWORD view_error = GetLastError();
        CloseHandle(mapping);
        if (!at) throw std::runtime_error("cannot map " + file.u8string() + ": " + win::system_message(view_error));
        data_ = static_cast<const char*>(at);
    } else {
        CloseHandle(handle);
    }
}

MappedFile::~MappedFile() {
    if (data_) UnmapViewOfFile(data_);
}

}  // namespace velmora
