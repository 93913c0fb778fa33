// Provisioning with a trust root, over the local HTTPS test service: a manifest
// that is not signed well enough, has expired or is older than one accepted
// before is never acted on; a package that is not the signed one is never
// extracted.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <mutex>

#include "core/text/base64.h"
#include "provisioning/downloader.h"
#include "provisioning/settings/server_url.h"
#include "provisioning/settings/timing.h"
#include "provisioning/trust/release_trust.h"
#include "provisioning/version_check.h"
#include "sample_installation.h"
#include "test_files.h"
#include "test_https_server.h"
#include "tools/release/release_tool.h"
#include "tools/release/signing.h"
#include "trust_keys.h"

namespace fs = std::filesystem;
using nlohmann::json;
using velmora::test::file_contents;
using velmora::test::read_file;
using velmora::test::root_of;
using velmora::test::rotation_to;
using velmora::test::signed_by;
using velmora::test::TestRequest;
using velmora::test::TestResponse;
using velmora::test::write_file;

namespace {

// Default expiry of the documents made here, far enough away that the clock only matters in cases
// that name a date of their own.
const char* const kFuture = "2099-01-01T00:00:00Z";

// Each test gets its own home directory, packages and HTTPS service. A test publishes a document,
// runs the launcher's check against the service, then looks at the installation, the kept state
// and the requests the service received.
class SignedProvisioning : public velmora::test::SampleInstallation {
public:
    // Both packages are built before the service starts, and their bytes are copied into `full`
    // and `patch`. The copies are what the service sends, so a test can spoil a download while the
    // packages on disk, which the manifest describes, stay intact.
    SignedProvisioning() : SampleInstallation(20 * 1000) {
        velmora::release::make_full_package(work / "1.1.0", "1.1.0", releases);
        velmora::release::make_patch_package(work / "1.0.0", work / "1.1.0", "1.0.0", "1.1.0", releases);
        full = read_file(releases / "Velmora-1.1.0.zip");
        patch = read_file(releases / "patch-1.0.0-to-1.1.0.zip");

        // The handler reads the fields at request time, so publish() takes effect on a running
        // server. With an empty signature list the header is left out altogether, which is what
        // the "no signatures" case sends.
        server.on("GET", "/api/version/check", [this](const TestRequest&, TestResponse& w) {
            std::lock_guard<std::mutex> lock(mutex);
            w.json(document.bytes);
            if (!document.signatures.empty())
                w.set_header("Velmora-Signatures", velmora::trust::signatures_header(document.signatures));
            // The timestamp travels in headers beside the manifest, so the body stays exactly the
            // signed bytes. It is base64 encoded because a header value cannot carry arbitrary
            // bytes.
            if (timestamp) {
                w.set_header("Velmora-Timestamp", velmora::base64::encode(timestamp->bytes));
                w.set_header("Velmora-Timestamp-Signatures", velmora::trust::signatures_header(timestamp->signatures));
            }
        });
        // "/api/version/root/N": the rotation to root version N, as the service serves each one.
        server.on_any([this](const TestRequest& r, TestResponse& w) {
            const std::string prefix = "/api/version/root/";
            std::lock_guard<std::mutex> lock(mutex);
            // A rotation is found by the version inside its own bytes: a root with "version": 2
            // answers "/api/version/root/2". Parsing is told not to throw, so bytes that are no
            // JSON object are skipped, and a version nobody published falls through to the 404.
            for (const auto& rotation : rotations) {
                const json root = json::parse(rotation.bytes, nullptr, false);
                if (r.method == "GET" && root.is_object() && root.contains("version") &&
                    r.path == prefix + root["version"].dump()) {
                    w.json(velmora::trust::envelope(rotation).dump());
                    if (rotation_drip.count() > 0) w.drip(rotation_drip);
                    return;
                }
            }
            w.json(R"({"error": "not found"})", 404);
        });
        // The handler holds a pointer to the member string, not a copy of it, so changing `full`
        // or `patch` later in a test changes what the next download receives.
        auto serve = [this](const std::string* bytes) {
            return [this, bytes](const TestRequest& r, TestResponse& w) {
                std::lock_guard<std::mutex> lock(mutex);
                if (r.method == "HEAD")
                    w.body = *bytes;
                else
                    w.bytes(r, *bytes);
            };
        };
        // The full package is registered for "*", which is how a HEAD request reaches the branch
        // above; the patch answers GET only.
        server.on("*", "/api/version/download/1.1.0", serve(&full));
        server.on("GET", "/api/version/patch/patch-1.0.0-to-1.1.0.zip", serve(&patch));
        server.start();
        // The origin is asked for after start(), once the server is listening. The root set next
        // has keys 0, 1 and 2 with a threshold of 2 and version 1, the starting point of every
        // test that does not set another.
        velmora::set_server_url(server.origin());
        velmora::trust::set_configured_root(root_of({0, 1, 2}, 2));
    }
    // The configured root outlives the fixture object, so it is cleared here; otherwise the next
    // test in the process would begin with this one's keys.
    ~SignedProvisioning() override { velmora::trust::set_configured_root(std::nullopt); }

    // The result is unsigned: callers pass it to signed_by() with the keys the case needs. The
    // document is made from the packages in `releases`, not from the served copies.
    std::string release_bytes(std::uint64_t serial, const std::string& expires = kFuture,
                              std::uint64_t root_version = 1) {
        return velmora::release::release_document(releases, serial, expires, root_version);
    }
    // The root version the launcher keeps in its state file, 0 when it keeps none.
    std::uint64_t kept_root_version() {
        // The file is read back through ReleaseTrust, so the test does not depend on its layout. 0
        // cannot be confused with a kept root, since the roots made in these tests start at
        // version 1.
        const fs::path state = home / ".velmora" / "release_trust.json";
        if (!fs::exists(state)) return 0;
        return velmora::trust::ReleaseTrust(*velmora::trust::configured_root(), state).current_root().version;
    }
    // All three parts are replaced under one lock, so a request sees either the old set or the new
    // one. Leaving out the last two arguments clears them, and no rotation or timestamp of an
    // earlier call lingers.
    void publish(velmora::trust::SignedDocument d, std::vector<velmora::trust::SignedDocument> r = {},
                 std::optional<velmora::trust::SignedDocument> t = std::nullopt) {
        std::lock_guard<std::mutex> lock(mutex);
        document = std::move(d);
        rotations = std::move(r);
        timestamp = std::move(t);
    }
    // The target must not exist yet: without an overwrite option, fs::copy fails on files already
    // there. Callers that loop therefore remove the parent directory first. version.txt is written
    // last and marks the copy as 1.0.0.
    void install_1_0_0() {
        fs::create_directories(install.parent_path());
        fs::copy(work / "1.0.0", install, fs::copy_options::recursive);
        write_file(install / "version.txt", "1.0.0");
    }
    // Writes the state that a run which accepted this serial under root 1 would have left behind,
    // replacing whatever state was there. It needs the configured root to be set.
    void keep_serial(std::uint64_t serial) {
        write_file(home / ".velmora" / "release_trust.json",
                   json{{"root", velmora::trust::root_text(*velmora::trust::configured_root())},
                        {"floor", {{"root_version", 1}, {"serial", serial}}}}
                       .dump());
    }
    // Counts both kinds of package, so zero means that neither the patch nor the full download was
    // even asked for.
    std::size_t package_requests() {
        return server.requests_for("/api/version/download/1.1.0").size() +
               server.requests_for("/api/version/patch/patch-1.0.0-to-1.1.0.zip").size();
    }

    // Members are initialised in the order they are declared, and `home_env` reads `home`, so this
    // one has to stay above it.
    fs::path home = work / "home";
    fs::path releases = work / "releases";
    velmora::test::TrustTestCa trust;
    velmora::test::ScopedEnv home_env{velmora::test::home_variable(), home.u8string()};
    velmora::test::TestHttpsServer server;
    // Held by the request handlers while they read the fields below, and by publish() while it
    // replaces them, because requests are answered while the test goes on.
    std::mutex mutex;
    std::string full, patch;
    velmora::trust::SignedDocument document;
    std::vector<velmora::trust::SignedDocument> rotations;
    std::optional<velmora::trust::SignedDocument> timestamp;
    std::chrono::milliseconds rotation_drip{0};  // rotations sent a byte at a time
};

struct ManifestCase {
    const char* name;
    // Runs after the old state is wiped and 1.0.0 is installed, so it may write a state file of
    // its own as well as publish.
    std::function<void(SignedProvisioning&)> arrange;
    bool accepted;
};

TEST_F(SignedProvisioning, OnlyAWellSignedCurrentManifestIsActedOn) {
    // Root 2 shares no key with root 1: key 3 alone, with a threshold of 1.
    const auto new_root = root_of({3}, 1, 2);
    const ManifestCase cases[] = {
        {"valid",
         [](SignedProvisioning& t) {
             t.publish(signed_by(t.release_bytes(1), {0, 1}));
         },
         true},
        {"one signature short", [](SignedProvisioning& t) { t.publish(signed_by(t.release_bytes(1), {2})); }, false},
        {"no signatures",
         [](SignedProvisioning& t) {
             t.publish({t.release_bytes(1), {}});
         },
         false},
        {"signed by an unknown key",
         [](SignedProvisioning& t) {
             // Key 4 is in no root here, so only the signature of key 0 counts: one of the two
             // needed.
             t.publish(signed_by(t.release_bytes(1), {0, 4}));
         },
         false},
        {"a byte changed after signing",
         [](SignedProvisioning& t) {
             auto d = signed_by(t.release_bytes(1), {0, 1});
             // The replacement has the same length, seven characters with the quotes, so the
             // document is still well-formed JSON and only the signatures can give the change
             // away.
             d.bytes.replace(d.bytes.find("\"1.1.0\""), 7, "\"1.1.1\"");
             t.publish(d);
         },
         false},
        {"expired",
         [](SignedProvisioning& t) {
             t.publish(signed_by(t.release_bytes(1, "2020-01-01T00:00:00Z"), {0, 1}));
         },
         false},
        {"expiring in 2300, beyond the clock's nanoseconds",
         [](SignedProvisioning& t) {
             // A signed 64-bit count of nanoseconds since 1970 ends in 2262. If the expiry were
             // converted to such a count, 2300 would overflow and could look like the past.
             t.publish(signed_by(t.release_bytes(1, "2300-01-01T00:00:00Z"), {0, 1}));
         },
         true},
        {"an older serial replayed",
         [](SignedProvisioning& t) {
             // With 7 kept, a document with serial 6 is older, even though its signatures and
             // expiry are in order.
             t.keep_serial(7);
             t.publish(signed_by(t.release_bytes(6), {0, 1}));
         },
         false},
        {"the same serial again",
         [](SignedProvisioning& t) {
             t.keep_serial(7);
             // Equal is not older: 7 against a kept 7 passes, as it must when the launcher starts
             // twice between two releases. The signers are 1 and 2 this time, as two keys of the
             // root suffice, whichever they are.
             t.publish(signed_by(t.release_bytes(7), {1, 2}));
         },
         true},
        {"new keys, rotation signed by the old threshold and the new key",
         [new_root](SignedProvisioning& t) {
             // Keys 0 and 2 meet root 1's threshold of 2, and key 3 meets root 2's threshold of 1,
             // so the rotation holds on both sides. The manifest is then judged by root 2, where
             // key 3 alone is enough.
             t.publish(signed_by(t.release_bytes(1), {3}), {rotation_to(new_root, {0, 2, 3})});
         },
         true},
        {"new keys, rotation signed by the new key only",
         [new_root](SignedProvisioning& t) {
             // No key of root 1 vouches for this rotation, so root 1 stays in force, and for root
             // 1 a manifest signed by key 3 carries no valid signature at all.
             t.publish(signed_by(t.release_bytes(1), {3}), {rotation_to(new_root, {3})});
         },
         false},
    };
    // State and installation are both wiped for each case, since a root or serial kept by one case
    // could change the verdict on the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Installed: a refused manifest is the failed version check, and the installation starts unchanged.
        fs::remove_all(home);
        fs::remove_all(install.parent_path());
        install_1_0_0();
        c.arrange(*this);
        const auto before = file_contents(install);
        // Requests of earlier cases are forgotten, so that the count of package requests below
        // belongs to this run alone.
        server.clear_requests();
        std::vector<std::string> reports;
        const auto answer = velmora::check_and_download_main_program(
            [&](int, int, const std::string& status) { reports.push_back(status); });
        // True even for a refused manifest: there is an installed program to start, and a failed
        // check does not keep the user from it.
        EXPECT_EQ(answer.first, true);
        EXPECT_EQ(answer.second, install / "Velmora.exe");
        if (c.accepted) {
            EXPECT_EQ(read_file(install / "version.txt"), "1.1.0");
            // The last report names the incremental update, which shows that the patch was applied
            // and the full package was not needed.
            EXPECT_EQ(reports.back(), "增量更新完成 (1.1.0)");
        } else {
            EXPECT_EQ(file_contents(install), before);
            // The exact list matters: a refusal goes through the same reports as an up-to-date
            // program, with the version given as unknown, and no download step follows.
            EXPECT_EQ(reports, (std::vector<std::string>{"正在检查版本...", "主程序已是最新版本 未知"}));
            EXPECT_EQ(package_requests(), 0u);
        }

        // Nothing installed: a refused manifest is the failed version lookup of the full download.
        fs::remove_all(install.parent_path());
        // Without an installed program there is nothing to fall back on, so the same refusal must
        // now surface as an exception.
        if (!c.accepted) {
            server.clear_requests();
            try {
                velmora::check_and_download_main_program(nullptr);
                ADD_FAILURE() << "installed from a refused manifest";
            } catch (const velmora::DownloadError& e) {
                // rfind with position 0 can match only at the start, so a result of 0 means that
                // the message begins with this text.
                EXPECT_EQ(std::string(e.what()).rfind("获取版本信息失败:\n", 0), 0u) << e.what();
            }
            EXPECT_FALSE(fs::exists(install / "Velmora.exe"));
            EXPECT_EQ(package_requests(), 0u);
        } else {
            // The home directory was not wiped since the update above, so the same document meets
            // its own kept serial and must pass again.
            EXPECT_EQ(velmora::check_and_download_main_program(nullptr).second, install / "Velmora.exe");
            EXPECT_EQ(read_file(install / "version.txt"), "1.1.0");
        }
    }
}

TEST_F(SignedProvisioning, ARevokedKeyInstallsNothingOnceTheServiceOffersTheRotation) {
    // Root 2 revokes key 0: keys 1, 2 and 3, two of which must sign.
    const auto rotation = rotation_to(root_of({1, 2, 3}, 2, 2), {0, 1, 2, 3});
    // The document names root 1 and would pass for a launcher that knows no other root. The
    // service offering the rotation is what makes the difference.
    const std::string revoked_bytes = release_bytes(2, kFuture, 1);
    struct Case {
        const char* name;
        bool kept_before;  // a run that accepted the rotation came first, then the state file was lost
    } const cases[] = {{"rotation offered but never kept", false},
                       {"rotation kept, then the state file deleted", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home);
        fs::remove_all(install.parent_path());
        install_1_0_0();
        // The first run shows that the rotation had been accepted and kept. Deleting the home
        // directory then takes the launcher back to the configured root 1, from which it has to
        // fetch the rotation again.
        if (c.kept_before) {
            publish(signed_by(release_bytes(1, kFuture, 2), {1, 3}), {rotation});
            EXPECT_EQ(velmora::check_main_program_version(install / "Velmora.exe").server_version, "1.1.0");
            EXPECT_EQ(kept_root_version(), 2u);
            fs::remove_all(home);
        }
        // Signed by the revoked key and one that stays: enough for root 1, not for root 2.
        publish(signed_by(revoked_bytes, {0, 1}), {rotation});
        const auto before = velmora::test::tree_digests(install);
        server.clear_requests();
        velmora::test::CaptureStdout out;
        const auto answer = velmora::check_and_download_main_program(nullptr);
        EXPECT_EQ(answer.second, install / "Velmora.exe");
        EXPECT_TRUE(velmora::test::tree_digests(install) == before) << "the installation changed";
        EXPECT_EQ(package_requests(), 0u);
        // The "1 / 2" is the count under root 2: key 0 is no longer in it, so of the two
        // signatures only that of key 1 is counted. Under root 1 the count would have been 2.
        EXPECT_NE(out.text().find("[版本检查失败] 版本信息签名不足: 1 / 2"), std::string::npos) << out.text();
        EXPECT_EQ(kept_root_version(), 2u);  // refused, and the rotation is now kept
    }
}

TEST_F(SignedProvisioning, AFastForwardedSerialByARevokedKeyDoesNotLockThePublisherOut) {
    install_1_0_0();
    // Key 0 is stolen: with key 1 it signs the highest serial there is, and a launcher accepts it.
    publish(signed_by(release_bytes(UINT64_MAX), {0, 1}));
    // The check alone, without an update, is enough to keep the serial, which the next expectation
    // reads back from the state file.
    EXPECT_EQ(velmora::check_main_program_version(install / "Velmora.exe").server_version, "1.1.0");
    EXPECT_EQ(velmora::trust::ReleaseTrust(*velmora::trust::configured_root(), home / ".velmora" / "release_trust.json")
                  .highest_serial(),
              UINT64_MAX);

    // The publisher rotates key 0 out and signs the next release under root 2, with a small serial.
    publish(signed_by(release_bytes(5, kFuture, 2), {1, 3}), {rotation_to(root_of({1, 2, 3}, 2, 2), {0, 1, 2, 3})});
    // Serial 5 is far below the kept UINT64_MAX, yet it must be accepted, because the floor
    // reached under root 1 does not bind documents under root 2. Otherwise no later release could
    // pass.
    std::vector<std::string> reports;
    const auto answer = velmora::check_and_download_main_program(
        [&](int, int, const std::string& status) { reports.push_back(status); });
    EXPECT_EQ(answer.second, install / "Velmora.exe");
    EXPECT_EQ(reports.back(), "增量更新完成 (1.1.0)");
    EXPECT_EQ(read_file(install / "version.txt"), "1.1.0");

    // The stolen key's document is refused now, however high its serial.
    publish(signed_by(release_bytes(UINT64_MAX), {0, 1}), {rotation_to(root_of({1, 2, 3}, 2, 2), {0, 1, 2, 3})});
    velmora::test::CaptureStdout out;
    // Under root 2 only key 1 of the two signers counts, so the check fails and gives its unknown
    // version.
    EXPECT_EQ(velmora::check_main_program_version(install / "Velmora.exe").server_version, "未知");
}

TEST_F(SignedProvisioning, ATrickledRotationChainEndsAtItsDeadlineAndTheKnownKeysJudge) {
    velmora::test::ScopedTiming restore;
    // One byte every 100 ms lets about five bytes of the rotation through in 500 ms, so the
    // deadline strikes in the middle of the answer.
    velmora::timing().rotation_deadline = std::chrono::milliseconds(500);
    install_1_0_0();
    rotation_drip = std::chrono::milliseconds(100);
    // Keys 1 and 2 are in both roots: the document stands under either.
    publish(signed_by(release_bytes(1), {1, 2}), {rotation_to(root_of({1, 2, 3}, 2, 2), {0, 1, 2, 3})});
    velmora::test::CaptureStdout out;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(velmora::check_main_program_version(install / "Velmora.exe").server_version, "1.1.0");
    // The margin is wide for slow machines, but still far below the time the whole rotation would
    // take at this pace.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_NE(out.text().find("[发布签名] 无法获取根密钥轮换 2"), std::string::npos) << out.text();
    // 1 rather than 0: the manifest was accepted and a state file written, but with the root
    // unchanged.
    EXPECT_EQ(kept_root_version(), 1u);
    // Answered in time, the rotation is walked.
    rotation_drip = std::chrono::milliseconds(0);
    EXPECT_EQ(velmora::check_main_program_version(install / "Velmora.exe").server_version, "1.1.0");
    // The same manifest passes again with an equal serial, this time under root 2, which also asks
    // for two signatures and has both signers.
    EXPECT_EQ(kept_root_version(), 2u);
}

TEST_F(SignedProvisioning, WithATimestampRoleAFrozenMirrorsDocumentIsRefused) {
    using velmora::test::timestamp_of;
    // The timestamp expiries are reckoned from the present, one day ahead and one hour back, so
    // the cases do not age with the calendar.
    const auto now = velmora::trust::to_utc_time(std::chrono::system_clock::now());
    const std::string tomorrow = velmora::trust::format_utc_time(now + std::chrono::hours(24));
    const std::string an_hour_ago = velmora::trust::format_utc_time(now - std::chrono::hours(1));
    // Key 5 signs timestamps only and is not among the release keys; one signature of it is
    // enough.
    const auto stamped_root = velmora::test::with_timestamp(root_of({0, 1, 2}, 2), {5}, 1);
    const auto plain_root = root_of({0, 1, 2}, 2);
    const auto bytes = release_bytes(1);  // valid for decades
    struct Case {
        const char* name;
        velmora::trust::Root root;
        std::optional<velmora::trust::SignedDocument> timestamp;
        // Every case publishes the same manifest with the same two signatures, so the root and the
        // timestamp alone decide. The last case shows that a root without timestamp keys ignores
        // even a stale timestamp.
        const char* refusal;  // nullptr: accepted
    } const cases[] = {
        {"fresh timestamp", stamped_root, timestamp_of(bytes, tomorrow, {5}), nullptr},
        {"stale timestamp", stamped_root, timestamp_of(bytes, an_hour_ago, {5}), "[版本检查失败] 时间戳已过期"},
        {"no timestamp", stamped_root, std::nullopt, "[版本检查失败] 版本信息没有时间戳签名"},
        {"root without timestamp keys, no timestamp", plain_root, std::nullopt, nullptr},
        {"root without timestamp keys, stale timestamp", plain_root, timestamp_of(bytes, an_hour_ago, {5}), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The root changes from case to case, and the state is wiped with it, so that no root kept
        // under the previous one remains. The fixture's destructor clears the last of them.
        velmora::trust::set_configured_root(c.root);
        fs::remove_all(home);
        fs::remove_all(install.parent_path());
        install_1_0_0();
        publish(signed_by(bytes, {0, 1}), {}, c.timestamp);
        server.clear_requests();
        velmora::test::CaptureStdout out;
        std::vector<std::string> reports;
        const auto answer = velmora::check_and_download_main_program(
            [&](int, int, const std::string& status) { reports.push_back(status); });
        EXPECT_EQ(answer.second, install / "Velmora.exe");
        if (c.refusal) {
            EXPECT_NE(out.text().find(c.refusal), std::string::npos) << out.text();
            EXPECT_EQ(read_file(install / "version.txt"), "1.0.0");
            EXPECT_EQ(package_requests(), 0u);
        } else {
            EXPECT_EQ(reports.back(), "增量更新完成 (1.1.0)");
            EXPECT_EQ(read_file(install / "version.txt"), "1.1.0");
        }
    }
}

TEST_F(SignedProvisioning, APatchThatIsNotTheSignedOneIsDeletedUnappliedAndTheFullPackageFollows) {
    publish(signed_by(release_bytes(1), {0, 1}));
    install_1_0_0();
    // The service sends other bytes of the same length, as a CDN with a poisoned cache would.
    patch[patch.size() / 2] ^= 0x20;
    // The patch is downloaded beside the installation directory, not into it, so the comparison of
    // the installation below would not notice a leftover. It is checked by itself.
    const fs::path patch_file = install.parent_path() / "patch-1.0.0-to-1.1.0.zip";
    velmora::test::CaptureStdout out;
    // The patch is refused, but the untouched full package still brings the update about.
    EXPECT_TRUE(velmora::check_and_download_main_program(nullptr).first);
    EXPECT_NE(out.text().find("[增量更新异常] 文件与签名不符: patch-1.0.0-to-1.1.0.zip 的 SHA-256"), std::string::npos)
        << out.text();
    EXPECT_FALSE(fs::exists(patch_file));
    auto expected = file_contents(work / "1.1.0");
    // Whole trees are compared, so a file left over from 1.0.0 would fail the test as surely as a
    // wrong one. version.txt is set here because it has to hold the new version.
    expected["version.txt"] = "1.1.0";
    EXPECT_EQ(file_contents(install), expected);
}

TEST_F(SignedProvisioning, WhenNeitherPackageIsTheSignedOneTheInstallationStaysAsItWas) {
    publish(signed_by(release_bytes(1), {0, 1}));
    install_1_0_0();
    const auto before = file_contents(install);
    // XOR with a nonzero value changes the byte whatever it was, and the length stays the same.
    // Both packages then fail by their hash and not by their size.
    patch[patch.size() / 2] ^= 0x20;
    full[full.size() / 2] ^= 0x20;
    std::vector<std::string> reports;
    const auto answer = velmora::check_and_download_main_program(
        [&](int, int, const std::string& status) { reports.push_back(status); });
    EXPECT_EQ(answer.second, install / "Velmora.exe");
    EXPECT_EQ(file_contents(install), before);
    // The last report says that the update failed and that the current version 1.0.0 is started
    // instead.
    EXPECT_EQ(reports.back(), "更新失败，启动当前版本 1.0.0");
}

TEST_F(SignedProvisioning, AFullPackageThatIsNotTheSignedOneIsNeverExtracted) {
    // The manifest describes the package on disk, so the served bytes can be swapped below without
    // touching what was signed.
    publish(signed_by(release_bytes(1), {0, 1}));
    std::string flipped = full;
    flipped[flipped.size() / 3] ^= 0x01;
    // A readable archive with the right program name, which would install if it were extracted.
    // Its length differs from the signed one, so the size gives it away before any hash, as its
    // message shows.
    const std::string other = velmora::test::zip_bytes(work / "scratch", {{"Velmora.exe", "evil", 0100755}});
    struct Case {
        const char* name;
        std::string served;
        const char* message;
    } cases[] = {
        {"one byte changed", flipped, "安装失败: 文件与签名不符: Velmora-1.1.0.zip 的 SHA-256"},
        {"another package", other, "安装失败: 服务器返回的文件大小"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // The block ends the lock before the launcher runs; the download handler takes the
            // same mutex and would otherwise wait forever.
            std::lock_guard<std::mutex> lock(mutex);
            full = c.served;
        }
        // With nothing installed there is no version to patch from, so the run goes straight to
        // the full package.
        fs::remove_all(install.parent_path());
        try {
            velmora::check_and_download_main_program(nullptr);
            ADD_FAILURE() << "installed a package that is not the signed one";
        } catch (const velmora::DownloadError& e) {
            EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
        }
        EXPECT_FALSE(fs::exists(install / "Velmora.exe"));
        // The refused archive must be gone as well as the program, so that no later run finds it.
        EXPECT_FALSE(fs::exists(install / "Velmora-1.1.0.zip"));
    }
}

}  // namespace
