// The root and rotation documents: a root file as the launcher loads it, a
// rotation envelope as the service serves it and the state file keeps it, and
// the rotation judged against the root.
//
// The input's parts ("--" lines between them): the root text; the envelope
// (JSON); the keys (digits) whose signatures of the envelope's document are
// added to its own; the state file, whose kept rotations follow the root ("@R"
// in it stands for the envelope with those signatures).
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz_keys.h"
#include "fuzz_support.h"
#include "provisioning/trust/release_trust.h"

namespace {
namespace fs = std::filesystem;
namespace trust = velmora::trust;

bool same(const trust::Root& a, const trust::Root& b) {
    return a.version == b.version && a.keys == b.keys && a.threshold == b.threshold &&
           a.timestamp_keys == b.timestamp_keys && a.timestamp_threshold == b.timestamp_threshold;
}

bool same(const trust::SignedDocument& a, const trust::SignedDocument& b) {
    if (a.bytes != b.bytes || a.signatures.size() != b.signatures.size()) return false;
    for (std::size_t i = 0; i < a.signatures.size(); ++i)
        if (a.signatures[i].key_id != b.signatures[i].key_id || a.signatures[i].value != b.signatures[i].value)
            return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    velmora::fuzz::prepare();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto parts = velmora::fuzz::split(data, size, 4);

    trust::Root root = velmora::fuzz::root_of({0, 1}, 1);
    try {
        root = trust::parse_root(parts[0]);
        // The release tool writes roots with root_text; the launcher must read them back alike.
        VELMORA_FUZZ_EXPECT(same(root, trust::parse_root(trust::root_text(root))));
    } catch (const trust::TrustError&) {
    }

    trust::SignedDocument rotation;
    try {
        rotation = trust::parse_envelope(nlohmann::json::parse(parts[1], nullptr, false));
        VELMORA_FUZZ_EXPECT(same(rotation, trust::parse_envelope(trust::envelope(rotation))));
        for (const std::size_t n : velmora::fuzz::keys_named(parts[2]))
            rotation.signatures.push_back(velmora::fuzz::signature(n, rotation.bytes));
        const trust::Root next = trust::verify_rotation(root, rotation);
        VELMORA_FUZZ_EXPECT(next.version == root.version + 1 && next.threshold >= 1 &&
                            trust::valid_signers(root, rotation) >= root.threshold &&
                            trust::valid_signers(next, rotation) >= next.threshold);
    } catch (const trust::TrustError&) {
    }

    if (parts[3].empty()) return 0;
    const fs::path state_file = velmora::fuzz::scratch() / "home" / ".velmora" / "release_trust.json";
    fs::create_directories(state_file.parent_path());
    std::string state = parts[3];
    const std::string signed_envelope = trust::envelope(rotation).dump();
    for (auto at = state.find("@R"); at != std::string::npos; at = state.find("@R", at + signed_envelope.size()))
        state.replace(at, 2, signed_envelope);
    velmora::fuzz::write_file(state_file, state);
    const trust::ReleaseTrust kept(root, state_file);
    VELMORA_FUZZ_EXPECT(kept.current_root().version >= root.version);
    kept.highest_serial();
    return 0;
}
