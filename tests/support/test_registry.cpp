/*
 * Puts the main program's folder where it can be looked up during a test and clears it afterwards.
 * On Windows the constructor takes a named mutex, set writes the machine-wide value, and the
 * destructor removes that value before it lets the next holder in. Elsewhere the constructor only
 * points an environment variable at a JSON file, which set fills.
 */
#include "test_registry.h"

#ifdef _WIN32
#include <windows.h>
#endif

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>

#include "test_files.h"

namespace velmora::test {

#ifdef _WIN32
namespace {
const wchar_t kKey[] = L"Software\\Velmora";
const wchar_t kValue[] = L"MainProgramPath";
}  // namespace

ScopedInstallPath::ScopedInstallPath(const std::filesystem::path&) {
    // FALSE creates the mutex unowned, so ownership comes from the wait below, whether this
    // process made the mutex or opened an existing one.
    lock_ = ::CreateMutexW(nullptr, FALSE, L"Local\\velmora-tests-install-path");
    if (!lock_) throw std::runtime_error("cannot make the install path lock");
    // An abandoned lock (its holder died) is taken over as it is.
    ::WaitForSingleObject(lock_, INFINITE);
}

ScopedInstallPath::~ScopedInstallPath() {
    HKEY key = nullptr;
    // When set was never called the key may be missing; the open then fails and nothing needs
    // removing.
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, KEY_SET_VALUE | KEY_WOW64_64KEY, &key) == ERROR_SUCCESS) {
        ::RegDeleteValueW(key, kValue);
        ::RegCloseKey(key);
    }
    ::ReleaseMutex(lock_);
    ::CloseHandle(lock_);
}

void ScopedInstallPath::set(const std::filesystem::path& dir) const {
    HKEY key = nullptr;
    if (::RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, &key,
                          nullptr) != ERROR_SUCCESS)
        throw std::runtime_error("cannot open HKLM\\Software\\Velmora");
    const std::wstring text = dir.wstring();
    // The size is in bytes and includes the terminator: four characters give (4 + 1) * 2 = 10.
    const LONG status = ::RegSetValueExW(key, kValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                                         static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
    ::RegCloseKey(key);
    if (status != ERROR_SUCCESS) throw std::runtime_error("cannot write MainProgramPath");
}
#else
ScopedInstallPath::ScopedInstallPath(const std::filesystem::path& scratch) : file_(scratch / "registry.json") {
    env_.emplace("VELMORA_REGISTRY_FILE", file_.u8string());
}

ScopedInstallPath::~ScopedInstallPath() = default;

void ScopedInstallPath::set(const std::filesystem::path& dir) const {
    write_file(file_, nlohmann::json{{"Software\\Velmora", {{"MainProgramPath", dir.u8string()}}}}.dump());
}
#endif

}  // namespace velmora::test
