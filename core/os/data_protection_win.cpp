/*
 * Passes secrets through the Data Protection API and copies the answer into a string. input_blob
 * lends the caller's bytes to the call, while OutputBlob owns the buffer that the system allocates
 * and releases it on return and on throw alike.
 */
#ifdef _WIN32
#include "core/os/data_protection.h"

#include <stdexcept>

#include "core/text/wide_text_win.h"

#include <dpapi.h>

namespace velmora::protection {
namespace {

// Frees what CryptProtectData / CryptUnprotectData handed out; wipes it first
// when it held plain text.
class OutputBlob {
public:
    explicit OutputBlob(bool secret) : secret_(secret) {}
    ~OutputBlob() {
        // Still null when the call handed out no buffer.
        if (!blob.pbData) return;
        if (secret_) SecureZeroMemory(blob.pbData, blob.cbData);
        LocalFree(blob.pbData);
    }
    // A copy would free the same buffer twice.
    OutputBlob(const OutputBlob&) = delete;
    OutputBlob& operator=(const OutputBlob&) = delete;

    DATA_BLOB blob{};
    std::string bytes() const { return std::string(reinterpret_cast<const char*>(blob.pbData), blob.cbData); }

private:
    bool secret_;
};

DATA_BLOB input_blob(const std::string& bytes) {
    // cbData is a 32-bit DWORD; a larger size would be cut off by the cast.
    if (bytes.size() > MAXDWORD) throw std::runtime_error("data too large to protect");
    DATA_BLOB in;
    in.cbData = static_cast<DWORD>(bytes.size());
    // Points into bytes without copying, so the string must outlive the blob. The cast only
    // satisfies the field's type; the input is not written to.
    in.pbData = reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()));
    return in;
}

}  // namespace

std::string protect(const std::string& plain) {
    DATA_BLOB in = input_blob(plain);
    OutputBlob out(false);
    if (!CryptProtectData(&in, L"Velmora Launcher", nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out.blob))
        throw std::runtime_error(win::system_message(GetLastError()));
    return out.bytes();
}

std::string unprotect(const std::string& blob) {
    DATA_BLOB in = input_blob(blob);
    // true, because this buffer receives the plain text.
    OutputBlob out(true);
    if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out.blob))
        throw std::runtime_error(win::system_message(GetLastError()));
    return out.bytes();
}

}  // namespace velmora::protection
#endif  // _WIN32
