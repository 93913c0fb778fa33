/*
 * Decides whether a manifest answer may be used and compares files with their signed size and
 * hash. Without a configured root the body is merely parsed; with one, the raw body and the
 * signatures from the headers go to trust::ReleaseTrust, which calls back into the fetcher here
 * for root rotations. A rotation that cannot be fetched only ends that walk, while a refused
 * document surfaces as trust::TrustError. An accepted release is returned together with its JSON.
 */
#include "provisioning/signed_manifest.h"

#include <iostream>
#include <system_error>

#include "core/crypto/sha256.h"
#include "core/text/base64.h"
#include "core/text/error_text.h"
#include "core/text/hex.h"
#include "provisioning/provisioning_common.h"
#include "provisioning/settings/server_url.h"
#include "provisioning/settings/timing.h"

namespace velmora::provisioning {
namespace {

// A signed root is small: its keys and threshold.
constexpr std::size_t kMaxRootAnswer = 64 * 1024;

// Asks for one rotation after another, all within one deadline. An answer that
// does not come is no refusal: the manifest is judged by the keys known so far.
class RootFetcher {
public:
    // The clock starts at construction, so one object serves one walk; the fetcher is built right
    // where accept() is called.
    explicit RootFetcher(std::chrono::milliseconds timeout)
        : timeout_(timeout), deadline_(std::chrono::steady_clock::now() + timing().rotation_deadline) {}

    std::optional<trust::SignedDocument> operator()(std::uint64_t version) const {
        // The cast cuts off fractions, so less than a millisecond left counts as none and no
        // request is sent with a limit of zero.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            std::cout << "[发布签名] 根密钥轮换未能在时限内取完，下次继续" << std::endl;
            return std::nullopt;
        }
        http::Response response;
        try {
            http::Request request;
            request.method = "GET";
            request.url = server_url() + "/api/version/root/" + std::to_string(version);
            request.connect_timeout = timeout_;
            request.read_timeout = timeout_;
            // Each request gets only what is left of the common deadline: of 30 s, after 12 s
            // spent on the first rotation, the second may take about 18 s.
            request.whole_answer_timeout = left;
            request.max_body = kMaxRootAnswer;
            request.same_origin_redirects = true;
            response = http::perform(request);
        } catch (const std::exception& e) {
            std::cout << "[发布签名] 无法获取根密钥轮换 " << version << ": " << log_text(e) << std::endl;
            return std::nullopt;
        }
        if (response.status == 404) return std::nullopt;  // the chain ends here
        if (response.status != 200) {
            std::cout << "[发布签名] 无法获取根密钥轮换 " << version << ": 服务器返回状态 " << response.status
                      << std::endl;
            return std::nullopt;
        }
        // A body that is no JSON becomes a discarded value, which parse_envelope refuses with
        // TrustError. That is the type the walk in accept() catches; a JSON exception would pass
        // through it.
        return trust::parse_envelope(nlohmann::json::parse(response.body, nullptr, false));
    }

private:
    std::chrono::milliseconds timeout_;
    std::chrono::steady_clock::time_point deadline_;
};

// The timestamp the service sent with the document, when it sent one; whether
// one is needed is the root's to say.
std::optional<trust::SignedDocument> timestamp_of(const http::Response& response) {
    // No header means no timestamp, and undecodable text is refused. A timestamp without
    // signatures is still handed on: it then has no signers and fails if the root asks for a
    // timestamp.
    const auto bytes = response.header("velmora-timestamp");
    if (!bytes) return std::nullopt;
    auto decoded = base64::decode(*bytes);
    if (!decoded) throw trust::TrustError("时间戳格式无效");
    const auto signatures = response.header("velmora-timestamp-signatures");
    return trust::SignedDocument{std::move(*decoded), signatures ? trust::parse_signatures_header(*signatures)
                                                                 : std::vector<trust::Signature>{}};
}

}  // namespace

CheckedManifest check_manifest(const http::Response& response, std::chrono::milliseconds timeout) {
    const auto& root = trust::configured_root();
    if (!root) return {parse_manifest(response.body), std::nullopt};

    const auto header = response.header("velmora-signatures");
    if (!header) throw trust::TrustError("版本信息没有签名");
    // The signatures cover the body byte for byte, so it is passed on as received; JSON parsed and
    // written again could differ in spacing or key order.
    trust::SignedDocument document{response.body, trust::parse_signatures_header(*header)};
    trust::ReleaseTrust trust(*root, trust::default_state_file());
    trust::Release release = trust.accept(document, timestamp_of(response), RootFetcher(timeout));
    // The copy must come before release is moved from in the next line.
    nlohmann::json manifest = release.manifest;
    return {std::move(manifest), std::move(release)};
}

CheckedManifest fetch_checked_manifest(std::chrono::milliseconds timeout) {
    return check_manifest(fetch_manifest_response(timeout), timeout);
}

void verify_signed_file(const std::filesystem::path& file, const trust::SignedFile& expected) {
    verify_signed_file(file, expected, std::string());
}

// An empty actual_sha256 is computed here, once the size is known to match.
void verify_signed_file(const std::filesystem::path& file, const trust::SignedFile& expected,
                        const std::string& actual_sha256) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(file, ec);
    if (ec) throw trust::TrustError("无法读取 " + file.u8string() + ": " + ec.message());
    if (size != expected.size)
        throw trust::TrustError("文件与签名不符: " + file.filename().u8string() + " 有 " + std::to_string(size) +
                                " 字节，签名为 " + std::to_string(expected.size) + " 字节");
    // Both hashes are 32 raw bytes, since signed_file() has already decoded the hex of the record;
    // a caller passing hex text would get a mismatch. Hex is used for the message alone.
    const std::string actual = actual_sha256.empty() ? sha256::of_file(file) : actual_sha256;
    if (actual != expected.sha256)
        throw trust::TrustError("文件与签名不符: " + file.filename().u8string() + " 的 SHA-256 为 " +
                                hex::encode(actual) + "，签名为 " + hex::encode(expected.sha256));
}

}  // namespace velmora::provisioning
