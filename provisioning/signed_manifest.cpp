#include "provisioning/signed_manifest.h"

#include <iostream>
#include <system_error>

#include "core/crypto/sha256.h"
#include "core/text/error_text.h"
#include "core/text/hex.h"
#include "provisioning/provisioning_common.h"
#include "provisioning/settings/server_url.h"
#include "provisioning/settings/timing.h"

namespace velmora::provisioning {
namespace {

// Rotations are only a way to learn new keys: when they cannot be had, the
// manifest is judged by the keys already known.
std::vector<trust::SignedDocument> fetch_rotations(std::chrono::milliseconds timeout) {
    try {
        http::Request request;
        request.method = "GET";
        request.url = server_url() + "/api/version/root";
        request.connect_timeout = timeout;
        request.read_timeout = timeout;
        // Bounded like every answer the launcher holds whole.
        request.whole_answer_timeout = timing().answer_deadline;
        request.max_body = http::max_json_answer;
        request.same_origin_redirects = true;
        const http::Response response = http::perform(request);
        if (response.status != 200) throw std::runtime_error("服务器返回状态 " + std::to_string(response.status));
        const nlohmann::json body = nlohmann::json::parse(response.body, nullptr, false);
        if (!body.is_object() || !body.contains("roots") || !body["roots"].is_array())
            throw std::runtime_error("根密钥轮换不是有效的 JSON");
        std::vector<trust::SignedDocument> rotations;
        for (const auto& entry : body["roots"]) rotations.push_back(trust::parse_envelope(entry));
        return rotations;
    } catch (const std::exception& e) {
        std::cout << "[发布签名] 无法获取根密钥轮换: " << log_text(e) << std::endl;
        return {};
    }
}

}  // namespace

CheckedManifest check_manifest(const http::Response& response, std::chrono::milliseconds timeout) {
    const auto& root = trust::configured_root();
    if (!root) return {parse_manifest(response.body), std::nullopt};

    const auto header = response.header("velmora-signatures");
    if (!header) throw trust::TrustError("版本信息没有签名");
    trust::SignedDocument document{response.body, trust::parse_signatures_header(*header)};
    trust::ReleaseTrust trust(*root, trust::default_state_file());
    trust::Release release = trust.accept(document, [timeout] { return fetch_rotations(timeout); });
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
    const std::string actual = actual_sha256.empty() ? sha256::of_file(file) : actual_sha256;
    if (actual != expected.sha256)
        throw trust::TrustError("文件与签名不符: " + file.filename().u8string() + " 的 SHA-256 为 " +
                                hex::encode(actual) + "，签名为 " + hex::encode(expected.sha256));
}

}  // namespace velmora::provisioning
