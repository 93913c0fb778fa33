/*
 * Seals and opens secrets with libsodium's secret box under a random key kept in a file. protect
 * makes that key when there is none and returns nonce, MAC and ciphertext as one string; unprotect
 * splits the string again and never makes a key, since a new one could not open an old blob. Both
 * run ensure_sodium first and hold the key in a Key, which the functions below fill by reference.
 */
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "core/fs/home_dir.h"
#include "core/os/data_protection.h"

namespace velmora::protection {
namespace {
namespace fs = std::filesystem;

// Wiped when it goes out of scope.
struct Key {
    unsigned char bytes[crypto_secretbox_KEYBYTES];
    Key() = default;
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    // sodium_memzero is not optimised away, as a plain memset before the end of a lifetime may be.
    ~Key() { sodium_memzero(bytes, sizeof bytes); }
};

void ensure_sodium() {
    static std::once_flag once;
    static bool ready = false;
    // sodium_init returns 1 when the library is already set up, so only a negative result is a
    // failure.
    std::call_once(once, [] { ready = sodium_init() >= 0; });
    if (!ready) throw std::runtime_error("无法初始化加密库");
}

// Kept outside ".velmora" so that the token file alone does not open.
fs::path key_file() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    // An empty or relative XDG_DATA_HOME counts as unset; a relative one would move the key with
    // the current directory.
    const fs::path base =
        xdg && *xdg && fs::u8path(xdg).is_absolute() ? fs::u8path(xdg) : home_directory() / ".local" / "share";
    return base / "velmora" / "protection.key";
}

std::runtime_error failure(const std::string& what, const fs::path& path, int error) {
    return std::runtime_error(what + " " + path.u8string() + ": " + std::strerror(error));
}

// False when the file does not exist.
bool read_key(const fs::path& path, Key& key) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // Only a missing file gives false and so lets a key be made. An unreadable one throws,
        // because a new key would not open what the old one sealed.
        if (errno == ENOENT) return false;
        throw failure("无法读取密钥文件", path, errno);
    }
    std::size_t got = 0;
    unsigned char extra;
    bool ok = true;
    while (got < sizeof key.bytes) {
        const ssize_t n = ::read(fd, key.bytes + got, sizeof key.bytes - got);
        if (n < 0 && errno == EINTR) continue;
        // Zero means the file ended before the key was complete.
        if (n <= 0) {
            ok = false;
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    ssize_t more;
    // The file must end right after the key: with 32 key bytes, a file of 33 gives more == 1 and
    // is refused.
    do more = ::read(fd, &extra, 1);
    while (more < 0 && errno == EINTR);
    ::close(fd);
    if (!ok || more != 0) throw std::runtime_error("密钥文件已损坏: " + path.u8string());
    return true;
}

void make_key_folder(const fs::path& dir) {
    if (fs::is_directory(dir)) return;
    fs::create_directories(dir.parent_path());
    // EEXIST means that another process made the folder after the check above, which is fine.
    if (::mkdir(dir.c_str(), S_IRWXU) != 0 && errno != EEXIST) throw failure("无法创建文件夹", dir, errno);
    ::chmod(dir.c_str(), S_IRWXU);
}

// Written to a temporary file first and linked into place, so that a second
// launcher making its key at the same moment never sees a partial key and the
// first key made wins.
void create_key(const fs::path& path, Key& key) {
    make_key_folder(path.parent_path());
    randombytes_buf(key.bytes, sizeof key.bytes);
    // In the key's own folder, because link cannot cross file systems.
    std::string pattern = path.native() + ".tmp-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) throw failure("无法创建密钥文件", path, errno);
    bool ok = ::fchmod(fd, S_IRUSR | S_IWUSR) == 0;
    std::size_t written = 0;
    while (ok && written < sizeof key.bytes) {
        const ssize_t n = ::write(fd, key.bytes + written, sizeof key.bytes - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            ok = false;
        else
            written += static_cast<std::size_t>(n);
    }
    // The bytes go to disk before the file gets its final name, so a crash does not leave that
    // name on an incomplete key.
    ok = ok && ::fsync(fd) == 0;
    // Kept now, as close and unlink may overwrite errno.
    const int error = errno;
    // close stands first so that it runs even when ok is already false.
    ok = ::close(fd) == 0 && ok;
    if (!ok) {
        ::unlink(name.data());
        throw failure("无法写入密钥文件", path, error ? error : EIO);
    }
    // link fails when the name is taken, whereas rename would replace a key that another process
    // may already be using.
    const int linked = ::link(name.data(), path.c_str());
    const int link_error = errno;
    ::unlink(name.data());
    if (linked != 0) {
        // The other process won: its key replaces the random bytes in key, so both go on with the
        // same one.
        if (link_error == EEXIST && read_key(path, key)) return;
        throw failure("无法创建密钥文件", path, link_error);
    }
}

void load_or_create_key(Key& key) {
    const fs::path path = key_file();
    if (!read_key(path, key)) create_key(path, key);
}
}  // namespace

std::string protect(const std::string& plain) {
    ensure_sodium();
    Key key;
    load_or_create_key(key);
    // Nonce (24 bytes), MAC (16) and ciphertext as long as the text: 5 bytes of text make a blob
    // of 45.
    std::string blob(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size(), '\0');
    auto* out = reinterpret_cast<unsigned char*>(blob.data());
    // A nonce must not repeat under one key, so each call draws a new one. It is not secret and
    // travels at the front of the blob.
    randombytes_buf(out, crypto_secretbox_NONCEBYTES);
    if (crypto_secretbox_easy(out + crypto_secretbox_NONCEBYTES, reinterpret_cast<const unsigned char*>(plain.data()),
                              plain.size(), out, key.bytes) != 0)
        throw std::runtime_error("加密失败");
    return blob;
}

std::string unprotect(const std::string& blob) {
    ensure_sodium();
    // Also keeps the subtraction for the length of plain from wrapping below zero. A blob of
    // exactly 40 bytes is allowed and holds an empty text.
    if (blob.size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES)
        throw std::runtime_error("数据太短，无法解密");
    Key key;
    if (!read_key(key_file(), key)) throw std::runtime_error("没有密钥文件，无法解密");
    const auto* in = reinterpret_cast<const unsigned char*>(blob.data());
    std::string plain(blob.size() - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES, '\0');
    // The MAC is checked before anything is decrypted, so a changed blob or another key ends in
    // the error, not in garbage.
    if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()), in + crypto_secretbox_NONCEBYTES,
                                   blob.size() - crypto_secretbox_NONCEBYTES, in, key.bytes) != 0)
        throw std::runtime_error("数据无法解密");
    return plain;
}

}  // namespace velmora::protection
