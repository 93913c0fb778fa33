/*
 * Asks the service for the version manifest, turns the answer into a JSON object, and holds the
 * small checks and parsers applied to version texts and digest headers. Each request goes through
 * the same single GET; the retrying variant wraps it and hands back the raw response, so status,
 * headers and body are still the caller's to judge. Two predicates decide whether a version text
 * fits in a file name, the stricter one building on the other. No state is kept here, and the
 * waiting times are read from timing() at each call.
 */
#include "provisioning/provisioning_common.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "core/fs/atomic_file.h"
#include "core/text/ascii_text.h"
#include "core/text/base64.h"
#include "core/text/utf8.h"
#include "provisioning/settings/server_url.h"
#include "provisioning/settings/timing.h"

namespace velmora::provisioning {

std::string manifest_url() { return server_url() + "/api/version/check"; }

http::Response fetch_manifest_response(std::chrono::milliseconds timeout) {
    http::Request request;
    request.method = "GET";
    request.url = manifest_url();
    request.connect_timeout = timeout;
    request.read_timeout = timeout;
    // The read time-out starts again with the bytes that arrive, so a slow trickle could outlast
    // it; this limit bounds the answer as a whole and does not depend on the caller's timeout.
    request.whole_answer_timeout = timing().answer_deadline;
    request.max_body = http::max_json_answer;
    return http::perform(request);
}

bool is_unreachable(const http::HttpError& error) {
    return error.kind() == http::ErrorKind::CannotConnect || error.kind() == http::ErrorKind::TimedOut;
}

http::Response fetch_manifest_with_retry(const std::function<void(int attempt)>& on_retry) {
    // With three attempts, failures 1 and 2 lead to on_retry(1) and on_retry(2), each followed by
    // a pause; failure 3 leaves at once, without callback or pause.
    for (int attempt = 1;; ++attempt) {
        try {
            return fetch_manifest_response(timing().version_timeout);
        } catch (const http::HttpError& e) {
            // The bare throw passes on the original HttpError, so its kind is still there for the
            // caller.
            if (!is_unreachable(e) || attempt >= kManifestAttempts) throw;
        }
        if (on_retry) on_retry(attempt);
        std::this_thread::sleep_for(timing().version_retry_pause);
    }
}

nlohmann::json parse_manifest(const std::string& body) {
    // With exceptions off, bad JSON comes back as a discarded value, which has to be tested before
    // the value is used.
    nlohmann::json manifest = nlohmann::json::parse(body, nullptr, false);
    if (manifest.is_discarded()) throw std::runtime_error("服务器返回的版本信息不是有效的 JSON");
    if (!manifest.is_object()) throw std::runtime_error("服务器返回的版本信息不是 JSON 对象");
    return manifest;
}

nlohmann::json fetch_manifest(std::chrono::milliseconds timeout) {
    return parse_manifest(fetch_manifest_response(timeout).body);
}

std::optional<std::string> text_field(const nlohmann::json& object, const std::string& name) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(name);
    // A number or null under this name counts as a missing field, so get() cannot throw a type
    // error.
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// The empty text and both slashes pass here; is_usable_version refuses them.
bool is_presentable_version(const std::string& version) {
    if (version.size() > kMaxVersionBytes || version == "." || version == ".." || !utf8::is_valid(version))
        return false;
    for (std::size_t i = 0; i < version.size(); ++i) {
        // Where char is signed, bytes from 0x80 up would be negative and fall under the 0x20 test,
        // which would refuse all non-ASCII text.
        const unsigned char c = static_cast<unsigned char>(version[i]);
        if (c < 0x20 || c == 0x7f) return false;
        // strchr also finds the terminating zero, but a zero byte has already been refused above.
        if (std::strchr("<>:\"|?*", c) != nullptr) return false;
        // U+0080 to U+009F, the second block of control characters, in UTF-8.
        if (c == 0xc2 && i + 1 < version.size() && static_cast<unsigned char>(version[i + 1]) <= 0x9f) return false;
        // Bidirectional controls (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069): they make a
        // version read as another in the window and in a file name.
        if (i + 1 < version.size()) {
            const unsigned char c1 = static_cast<unsigned char>(version[i + 1]);
            // The text is valid UTF-8 by now, so 0xd8 and 0xe2 can only be lead bytes and no match
            // starts inside a character. U+202E, for one, is e2 80 ae and is caught by the 0xaa to
            // 0xae range.
            if (c == 0xd8 && c1 == 0x9c) return false;
            if (c == 0xe2 && i + 2 < version.size()) {
                const unsigned char c2 = static_cast<unsigned char>(version[i + 2]);
                if (c1 == 0x80 && (c2 == 0x8e || c2 == 0x8f || (c2 >= 0xaa && c2 <= 0xae))) return false;
                if (c1 == 0x81 && c2 >= 0xa6 && c2 <= 0xa9) return false;
            }
        }
    }
    return true;
}

bool is_usable_version(const std::string& version) {
    return !version.empty() && version.find('/') == std::string::npos && version.find('\\') == std::string::npos &&
           is_presentable_version(version);
}

std::filesystem::path write_version_file(const std::filesystem::path& dir, const std::string& version) {
    std::filesystem::path file = dir / "version.txt";
    write_file_atomically(file, version);
    return file;
}

std::optional<std::string> repr_digest_sha256(const std::string& header_value) {
    // A structured-field dictionary; base64 holds no comma, so members split plainly.
    // Of duplicate keys the last one counts.
    std::optional<std::string> digest;
    std::size_t start = 0;
    // An empty header or one ending in a comma gives a last, empty member, which the search for
    // "=" skips; start then passes the size and ends the loop.
    while (start <= header_value.size()) {
        std::size_t end = header_value.find(',', start);
        if (end == std::string::npos) end = header_value.size();
        const std::string member = trim(header_value.substr(start, end - start), kSpaceAndTab);
        start = end + 1;

        const auto equals = member.find('=');
        // Members of other algorithms leave an earlier sha-256 value alone, whereas a malformed
        // sha-256 member below clears it.
        if (equals == std::string::npos || member.compare(0, equals, "sha-256") != 0) continue;
        const std::string value = member.substr(equals + 1);
        if (value.size() < 2 || value[0] != ':') {
            digest.reset();
            continue;
        }
        const auto close = value.find(':', 1);
        // Only parameters may follow the closing colon. For ":AAAA:;q=1" close is 5 and the next
        // character is ";", so the four characters between the colons are decoded; they give 3
        // bytes, not 32, and the digest is cleared.
        if (close == std::string::npos || (close + 1 < value.size() && value[close + 1] != ';')) {
            digest.reset();
            continue;
        }
        auto bytes = base64::decode(value.substr(1, close - 1));
        if (bytes && bytes->size() == 32) {
            digest = std::move(*bytes);
        } else {
            digest.reset();
        }
    }
    return digest;
}

}  // namespace velmora::provisioning
