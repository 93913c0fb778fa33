// The signed release document as the launcher judges it: the
// "Velmora-Signatures" header value, the document against the root (after the
// walk over the rotations the service offers), the kept state, and the package
// records the install then reads from it.
//
// The input's parts ("--" lines between them): the header value, the document,
// the state file kept from earlier runs (none when empty), the timestamp, then
// up to four rotations the service offers. In the header, "@n" stands for
// key n's valid signature of the document ("KEYID=BASE64"); a rotation's first
// line names the keys that sign the rest (digits), as key n's signature. The
// timestamp is signed alike, "@D" in it standing for the document's sha-256
// in hex; when it is empty, the root has no timestamp role, and when its
// first line is "none", the root has one but the service sends no timestamp.
#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/crypto/sha256.h"
#include "core/text/base64.h"
#include "core/text/hex.h"
#include "fuzz_keys.h"
#include "fuzz_support.h"
#include "provisioning/delta_update.h"
#include "provisioning/provisioning_common.h"
#include "provisioning/trust/release_trust.h"

namespace {
namespace fs = std::filesystem;
namespace trust = velmora::trust;
using velmora::fuzz::kKeys;

constexpr std::size_t kMaxRotations = 4;
constexpr std::size_t kTimestampKey = 3;

std::string with_signatures(const std::string& header, const std::string& document) {
    std::string value;
    for (std::size_t i = 0; i < header.size(); ++i) {
        const char next = i + 1 < header.size() ? header[i + 1] : '\0';
        if (header[i] == '@' && next >= '0' && next < static_cast<char>('0' + kKeys)) {
            const trust::Signature s = velmora::fuzz::signature(static_cast<std::size_t>(next - '0'), document);
            value += s.key_id + "=" + velmora::base64::encode(s.value);
            ++i;
        } else {
            value += header[i];
        }
    }
    return value;
}

trust::SignedDocument signed_rotation(const std::string& part) {
    const std::size_t line_end = part.find('\n');
    trust::SignedDocument rotation;
    rotation.bytes = line_end == std::string::npos ? std::string() : part.substr(line_end + 1);
    for (const std::size_t n : velmora::fuzz::keys_named(part.substr(0, line_end)))
        rotation.signatures.push_back(velmora::fuzz::signature(n, rotation.bytes));
    return rotation;
}

// What the install reads from an accepted document: the full package and the patch records.
void read_records(const trust::Release& release) {
    if (release.full) VELMORA_FUZZ_EXPECT(release.full->sha256.size() == 32 && release.full_version);
    const auto patches = release.manifest.find("patches");
    if (patches == release.manifest.end() || !patches->is_array()) return;
    for (const auto& record : *patches) {
        if (!record.is_object()) continue;
        try {
            VELMORA_FUZZ_EXPECT(trust::signed_file(record).sha256.size() == 32);
        } catch (const trust::TrustError&) {
        }
        if (const auto delta = velmora::provisioning::delta_record(record))
            VELMORA_FUZZ_EXPECT(delta->sha256.size() == 32 && delta->size > 0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    velmora::fuzz::prepare();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::string> parts = velmora::fuzz::split(data, size, 4 + kMaxRotations);
    const std::string& document = parts[1];

    // Without a trust root the document is taken as it is, if it is a JSON object.
    try {
        velmora::provisioning::parse_manifest(document);
    } catch (const std::runtime_error&) {
    }

    std::vector<trust::Signature> signatures;
    try {
        signatures = trust::parse_signatures_header(with_signatures(parts[0], document));
    } catch (const trust::TrustError&) {
        return 0;
    }
    std::vector<trust::SignedDocument> rotations;
    for (std::size_t i = 4; i < parts.size(); ++i)
        if (!parts[i].empty()) rotations.push_back(signed_rotation(parts[i]));
    trust::Root root = velmora::fuzz::root_of({0, 1, 2}, 2);
    std::optional<trust::SignedDocument> timestamp;
    if (!parts[3].empty()) {
        root.timestamp_keys = {velmora::fuzz::public_key(kTimestampKey)};
        root.timestamp_threshold = 1;
        std::string text = parts[3];
        const std::string digest = velmora::hex::encode(velmora::sha256::of(document));
        for (auto at = text.find("@D"); at != std::string::npos; at = text.find("@D", at + digest.size()))
            text.replace(at, 2, digest);
        if (text.rfind("none", 0) != 0) timestamp = signed_rotation(text);
    }

    const fs::path state_file = velmora::fuzz::scratch() / "home" / ".velmora" / "release_trust.json";
    fs::create_directories(state_file.parent_path());
    if (parts[2].empty())
        fs::remove(state_file);
    else
        velmora::fuzz::write_file(state_file, parts[2]);
    trust::ReleaseTrust release_trust(root, state_file);
    // A fixed moment: the corpus replays alike whenever it runs.
    const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1893456000));  // 2030-01-01
    // The service's answers to the walk, in the order asked, whatever version each names.
    std::size_t asked = 0;
    auto fetch_root = [&](std::uint64_t) -> std::optional<trust::SignedDocument> {
        if (asked == rotations.size()) return std::nullopt;
        return rotations[asked++];
    };
    try {
        const trust::Release release = release_trust.accept({document, signatures}, timestamp, fetch_root, now);
        VELMORA_FUZZ_EXPECT(release_trust.highest_serial() == release.serial);
        read_records(release);
    } catch (const trust::TrustError&) {
    }
    return 0;
}
