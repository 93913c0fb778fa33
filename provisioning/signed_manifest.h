#pragma once
// The version manifest as far as the launcher trusts it. Without a trust root
// the body is taken as the service sent it. With one, the answer must carry a
// threshold of valid signatures over its exact bytes ("Velmora-Signatures"),
// must not have expired, and must not be older than one accepted before; when
// the root has a timestamp role, a fresh timestamp must vouch for it
// ("Velmora-Timestamp", "Velmora-Timestamp-Signatures"); and packages are
// checked against their signed size and sha-256. This is the one place where
// a release document is judged: every record of an accepted one (packages,
// patches, deltas, any later kind) is as trusted as the document.
#include <chrono>
#include <filesystem>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/net/http_client.h"
#include "provisioning/trust/release_trust.h"

namespace velmora::provisioning {

struct CheckedManifest {
    nlohmann::json manifest;
    std::optional<trust::Release> release;  // present exactly when the launcher has a trust root
};

// The manifest of an answer (its status is not looked at). Throws
// std::runtime_error: a body that is no JSON object, or a refusal
// (trust::TrustError). Rotations are asked for with the given time-out.
CheckedManifest check_manifest(const http::Response& response, std::chrono::milliseconds timeout);

// fetch_manifest_response + check_manifest. Throws http::HttpError too.
CheckedManifest fetch_checked_manifest(std::chrono::milliseconds timeout);

// Throws trust::TrustError when the file's size or sha-256 is not the signed one.
void verify_signed_file(const std::filesystem::path& file, const trust::SignedFile& expected);
// The same with the file's sha-256 already known (computed while it was written).
void verify_signed_file(const std::filesystem::path& file, const trust::SignedFile& expected,
                        const std::string& actual_sha256);

}  // namespace velmora::provisioning
