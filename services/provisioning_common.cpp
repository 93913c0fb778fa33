/*
 * Holds the stateless helpers of provisioning: fetching and reading the version manifest, writing
 * the version file, and getting SHA-256 digests. The manifest goes from an HTTP GET through the
 * JSON parser to an object whose text fields are looked up by name. A digest from a header and one
 * computed from a file both come as 32 raw bytes, so they can be compared directly; hex is a
 * separate step.
 */
#include "services/provisioning_common.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <vector>

#include <openssl/evp.h>

#include "services/server_url.h"

namespace velmora::provisioning {

// Counts 1024 * 1024 bytes to the megabyte, with one decimal: 1572864 gives "1.5".
std::string mb_text(double bytes) {
    char text[64];
    std::snprintf(text, sizeof text, "%.1f", bytes / 1024.0 / 1024.0);
    return text;
}

std::string manifest_url() { return server_url() + "/api/version/check"; }

http::Response fetch_manifest_response(std::chrono::milliseconds timeout) {
    http::Request request;
    request.method = "GET";
    request.url = manifest_url();
    request.connect_timeout = timeout;
    request.read_timeout = timeout;
    return http::perform(request);
}

nlohmann::json parse_manifest(const std::string& body) {
    // With exceptions turned off, bad JSON comes back as a discarded value, which the next line
    // turns into this code's own error.
    nlohmann::json manifest = nlohmann::json::parse(body, nullptr, false);
    if (manifest.is_discarded()) throw std::runtime_error("服务器返回的版本信息不是有效的 JSON");
    if (!manifest.is_object()) throw std::runtime_error("服务器返回的版本信息不是 JSON 对象");
    return manifest;
}

nlohmann::json fetch_manifest(std::chrono::milliseconds timeout) {
    return parse_manifest(fetch_manifest_response(timeout).body);
}

// A missing field, a null and a value of another type all give nullopt, so a caller cannot tell
// them apart.
std::optional<std::string> text_field(const nlohmann::json& object, const std::string& name) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(name);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Refuses an empty text and both kinds of path separator: "1.2.3" passes, "1/2" does not. Other
// characters are not checked.
bool is_usable_version(const std::string& version) {
    return !version.empty() && version.find('/') == std::string::npos && version.find('\\') == std::string::npos;
}

std::filesystem::path write_version_file(const std::filesystem::path& dir, const std::string& version) {
    const std::filesystem::path file = dir / "version.txt";
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out) {
        // Saved at once, because building the message may change errno.
        const int error = errno;
        throw std::runtime_error("cannot open " + file.u8string() + ": " + std::strerror(error));
    }
    out.write(version.data(), static_cast<std::streamsize>(version.size()));
    // Buffered bytes are written at the close, so the test for a failed write comes after it.
    out.close();
    if (!out) throw std::runtime_error("cannot write " + file.u8string());
    return file;
}

namespace {

bool is_base64_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Strict standard base64 with padding, as structured-field byte sequences carry it.
std::optional<std::string> decode_base64(const std::string& text) {
    // The length test also makes the look at the last two characters below valid.
    if (text.empty() || text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    if (text[text.size() - 1] == '=') ++padding;
    if (text[text.size() - 2] == '=') ++padding;
    // An equals sign before the counted padding is refused here: "AA=A" counts one and then fails
    // at its third character.
    for (std::size_t i = 0; i < text.size() - padding; ++i) {
        if (!is_base64_char(text[i])) return std::nullopt;
    }
    std::vector<unsigned char> out(text.size() / 4 * 3);
    const int length = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                       static_cast<int>(text.size()));
    if (length < 0 || static_cast<std::size_t>(length) < padding) return std::nullopt;
    // The decoder counts padding as zero bytes: "TQ==" gives a length of 3, and taking off 2
    // leaves the single byte "M".
    return std::string(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(length) - padding);
}

std::string trim_ows(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

}  // namespace

std::optional<std::string> repr_digest_sha256(const std::string& header_value) {
    // A structured-field dictionary; base64 holds no comma, so members split plainly.
    // Of duplicate keys the last one counts.
    std::optional<std::string> digest;
    std::size_t start = 0;
    // Start passes the size once the last member is taken, which ends the loop. An empty member,
    // as after a trailing comma, has no equals sign and is skipped.
    while (start <= header_value.size()) {
        std::size_t end = header_value.find(',', start);
        if (end == std::string::npos) end = header_value.size();
        const std::string member = trim_ows(header_value.substr(start, end - start));
        start = end + 1;

        const auto equals = member.find('=');
        // Other algorithms are passed over and leave a digest found earlier as it is. The key must
        // match exactly, in lower case.
        if (equals == std::string::npos || member.compare(0, equals, "sha-256") != 0) continue;
        const std::string value = member.substr(equals + 1);
        if (value.size() < 2 || value[0] != ':') {
            // A malformed later member clears an earlier good one, since the last sha-256 key
            // decides even when it is unusable.
            digest.reset();
            continue;
        }
        const auto close = value.find(':', 1);
        // After the closing colon only the end or a parameter, begun by a semicolon, may follow.
        if (close == std::string::npos || (close + 1 < value.size() && value[close + 1] != ';')) {
            digest.reset();
            continue;
        }
        // Takes what lies between the colons: in ":abcd:" the second is at 5, so 4 characters from
        // position 1.
        auto bytes = decode_base64(value.substr(1, close - 1));
        if (bytes && bytes->size() == 32) {
            digest = std::move(*bytes);
        } else {
            digest.reset();
        }
    }
    return digest;
}

std::string file_sha256(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        const int error = errno;
        throw std::runtime_error("cannot open " + file.u8string() + ": " + std::strerror(error));
    }
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 is not available");
    }
    std::vector<char> buffer(64 * 1024);
    // The last read usually comes up short and ends the loop, but its bytes are hashed first: 150
    // KiB go in as 64, 64 and 22.
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const std::streamsize got = in.gcount();
        if (got > 0 && EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(got)) != 1) {
            throw std::runtime_error("SHA-256 of " + file.u8string() + " failed");
        }
    }
    // The fail state is normal at the end of a file, so only the bad state counts as a read error.
    if (in.bad()) throw std::runtime_error("cannot read " + file.u8string());
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) {
        throw std::runtime_error("SHA-256 of " + file.u8string() + " failed");
    }
    return std::string(reinterpret_cast<const char*>(digest), length);
}

std::string to_hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    // Unsigned, so that bytes from 0x80 up do not give a negative index: 0xAF becomes "af".
    for (unsigned char c : bytes) {
        hex += digits[c >> 4];
        hex += digits[c & 0x0f];
    }
    return hex;
}

}  // namespace velmora::provisioning
