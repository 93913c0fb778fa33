/*
 * Fetches the checked release document, picks this platform's launcher record and, if it is newer
 * than the running version, brings its package to disk as a version on trial. update does the work
 * in an order that a stop at any step can be picked up from: download, unpack into staging, flush,
 * rename, then the trial entry in the state file. The versions lock is held from before the state
 * is read until the end. update_launcher wraps all this and turns every exception into a
 * diagnostic line and an empty result.
 */
#include "provisioning/launcher_update.h"

#include <fstream>
#include <iostream>
#include <stdexcept>
#include <system_error>

#include "core/fs/atomic_file.h"
#include "core/fs/tree_removal.h"
#include "core/net/http_client.h"
#include "core/text/error_text.h"
#include "core/zip/zip_extract.h"
#include "provisioning/installation_lock.h"
#include "provisioning/provisioning_common.h"
#include "provisioning/settings/server_url.h"
#include "provisioning/settings/timing.h"
#include "provisioning/signed_manifest.h"
#include "provisioning/version_check.h"

namespace fs = std::filesystem;

namespace velmora::launcher {
namespace {

constexpr int kMaxPasses = 5;
constexpr std::size_t kChunkSize = 64 * 1024;

// Accepts "/files/a.zip" but not "//host/a.zip", which a URL parser could read as naming another
// host; spaces, control characters and backslashes are refused too. The joined address is then
// compared with the server's origin as a second check.
std::string url_on_origin(const std::string& path) {
    bool usable = !path.empty() && path[0] == '/' && (path.size() < 2 || path[1] != '/');
    for (const char ch : path) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7f || c == ' ' || c == '\\') usable = false;
    }
    std::string full = server_url() + path;
    if (!usable || !http::is_same_origin(full, server_url()))
        throw trust::TrustError("启动器安装包的地址不是服务器上的路径");
    return full;
}

void step(const StepHook& hook, const std::string& name) {
    if (hook) hook(name);
}

void remove_path(const fs::path& path) {
    std::error_code ec;
    // symlink_status looks at the link itself, so a link to a directory is not taken for a
    // directory and only the link is removed.
    const auto status = fs::symlink_status(path, ec);
    if (ec || !fs::exists(status)) return;
    if (fs::is_directory(status))
        remove_tree(path);
    else
        fs::remove(path);
}

// Resumes what an earlier run left of the package; never writes past the signed size.
void download(const std::string& url, const fs::path& file, const trust::SignedFile& expected) {
    std::error_code ec;
    std::uint64_t held = fs::exists(file, ec) ? fs::file_size(file, ec) : 0;
    // A file longer than the signed size cannot be the start of the package, so it is dropped. One
    // of exactly that size skips the loop and goes straight to verification.
    if (ec || held > expected.size) {
        fs::remove(file, ec);
        held = 0;
    }
    std::string last_error;
    for (int pass = 0; pass < kMaxPasses && held < expected.size; ++pass) {
        const std::uint64_t before = held;
        std::ofstream out;
        http::Request request;
        request.method = "GET";
        request.url = url;
        // With 400 bytes held of 1000 this asks for "bytes=400-"; with nothing held it asks for
        // the whole package from byte 0.
        request.headers = {{"Range", "bytes=" + std::to_string(held) + "-"}};
        request.connect_timeout = timing().pass_timeout;
        request.read_timeout = timing().pass_timeout;
        request.low_speed = http::LowSpeed{timing().low_speed_rate, timing().low_speed_window};
        request.same_origin_redirects = true;
        try {
            http::perform_streamed(
                request,
                [&](const http::Response& head) {
                    if (head.status != 200 && head.status != 206)
                        throw std::runtime_error("服务器返回状态 " + std::to_string(head.status));
                    // A server that ignores the range sends the whole package again.
                    if (head.status == 200) held = 0;
                    // Appending is right only for a 206 that continues held bytes; after a 200
                    // `held` is zero, and the old content must be cut off first.
                    out.open(file, std::ios::binary | (held > 0 ? std::ios::app : std::ios::trunc));
                    if (!out) throw std::runtime_error("无法写入 " + file.u8string());
                },
                [&](const char* data, std::size_t size) {
                    // `held` never exceeds the signed size, so the subtraction cannot wrap. With
                    // 900 of 1000 bytes held, a chunk of 200 is more than the 100 left and is
                    // refused before any of it is written.
                    if (size > expected.size - held)
                        throw trust::TrustError("启动器安装包大于签名的大小 " + std::to_string(expected.size) +
                                                " 字节");
                    out.write(data, static_cast<std::streamsize>(size));
                    if (!out) throw std::runtime_error("无法写入 " + file.u8string());
                    held += size;
                },
                kChunkSize);
        } catch (const trust::TrustError&) {
            // Closed before the removal, because Windows may refuse to delete a file that is still
            // open. The partial file goes because a later run would otherwise resume from it.
            out.close();
            fs::remove(file, ec);
            throw;
        } catch (const http::HttpError& e) {
            // A broken pass is resumed while it brought bytes; one that brought none ends the download, and so
            // does a trickle, whose passes would each bring a few.
            last_error = log_text(e);
            if (e.reason() == http::Reason::TooSlow) {
                out.close();
                break;
            }
        }
        out.close();
        if (held == before) break;
    }
    // The partial file stays on disk here, so that the next run can resume from its length.
    if (held < expected.size)
        throw std::runtime_error("启动器安装包下载未完成 (" + std::to_string(held) + " / " +
                                 std::to_string(expected.size) + " 字节)" +
                                 (last_error.empty() ? "" : ": " + last_error));
    try {
        provisioning::verify_signed_file(file, expected);
    } catch (const trust::TrustError&) {
        // Without this removal the next run would find a file of full length, skip the download
        // and fail the same verification again.
        fs::remove(file, ec);
        throw;
    }
}

std::optional<std::string> update(const Placement& here, const std::string& running_version, const StepHook& hook) {
    // The lambda limits the state folder's lock to the check itself; it is free again before this
    // launcher waits for the versions lock or downloads anything.
    const provisioning::CheckedManifest checked = [] {
        // The check keeps what it learns in the trust state, which provisioning guards with this lock too.
        const HeldLock state_lock = lock_state_folder(nullptr);
        return provisioning::fetch_checked_manifest(timing().version_timeout);
    }();
    const auto record = launcher_record(checked.manifest, platform_name());
    if (!record || _compare_versions(record->version, running_version) <= 0) return std::nullopt;
    // A second launcher started meanwhile waits here, then finds the version this one unpacked.
    const HeldLock lock = lock_versions(here.root);
    // Read only once the lock is held, since the launcher waited for may have put this same
    // version on trial or marked it bad.
    const VersionState state = read_state(here.root);
    if (state.is_bad(record->version)) {
        std::cout << "[启动器更新] 版本 " << record->version << " 曾未能启动，不再尝试" << std::endl;
        return std::nullopt;
    }
    if (state.trial == record->version || state.current == record->version) {
        // Unpacked already; the installed launcher chooses it next.
        return is_complete(here.root, record->version) ? std::optional<std::string>(record->version) : std::nullopt;
    }
    const std::string url = url_on_origin(record->url);
    std::cout << "[启动器更新] 发现新版本 " << record->version << "，正在下载" << std::endl;

    const fs::path package = here.root / fs::u8path("app-" + record->version + ".zip");
    const fs::path staging = staging_dir(here.root, record->version);
    const fs::path target = version_dir(here.root, record->version);
    // A version folder comes only from renaming a complete staging folder, so one that is there (an
    // earlier run stopped before its trial, or another launcher was quicker) is used as it is, never
    // replaced while it may be running.
    std::error_code ec;
    if (!is_complete(here.root, record->version)) {
        step(hook, "download");
        download(url, package, record->package);

        step(hook, "unpack");
        // Files left by an interrupted unpacking would otherwise mix with those of this package.
        remove_path(staging);
        zip::extract_all(package, staging);
        // Checked before the rename, because is_complete looks for just this file: a folder
        // without it must not get the version's final name.
        if (!fs::is_regular_file(staging / executable_name(), ec)) {
            remove_path(staging);
            fs::remove(package, ec);
            throw std::runtime_error(std::string("启动器安装包中没有 ") + executable_name());
        }
        // The contents are flushed before the rename and the parent folder after it, so that a
        // power failure does not leave the final name on a half-written folder.
        flush_to_disk(staging);

        step(hook, "rename");
        fs::rename(staging, target, ec);
        if (ec && !is_complete(here.root, record->version))
            throw fs::filesystem_error("无法启用新版本", staging, target, ec);
        // The rename failed but a complete version folder is there, so that one is used and this
        // staging copy is surplus.
        if (ec) remove_path(staging);
        flush_to_disk(here.root);
    }

    step(hook, "trial");
    // Comes after the folder is in place, so the state never names a trial that is yet to be
    // unpacked. The call takes the versions lock again, which is merely counted on the thread that
    // holds it.
    put_on_trial(here.root, record->version);
    step(hook, "cleanup");
    fs::remove(package, ec);
    std::cout << "[启动器更新] 版本 " << record->version << " 已就绪，正在切换" << std::endl;
    return record->version;
}

}  // namespace

std::optional<LauncherRecord> launcher_record(const nlohmann::json& document, const std::string& platform) {
    if (!document.is_object() || !document.contains("launcher")) return std::nullopt;
    const nlohmann::json& list = document["launcher"];
    if (!list.is_array()) throw trust::TrustError("启动器记录不是列表");
    for (const auto& record : list) {
        // Records of other platforms are passed over unchecked; the first one that matches
        // decides, and a fault in it throws rather than moving on to a later one.
        if (!record.is_object() || !record.contains("platform") || record["platform"] != platform) continue;
        LauncherRecord chosen;
        const auto version = provisioning::text_field(record, "version");
        const auto url = provisioning::text_field(record, "url");
        // The version becomes part of file and folder names, so a value such as "1.2/../x" must
        // stop here.
        if (!version || !is_dotted_decimal(*version) || !url) throw trust::TrustError("启动器记录缺少版本或地址");
        chosen.version = *version;
        chosen.url = *url;
        chosen.package = trust::signed_file(record);
        return chosen;
    }
    return std::nullopt;
}

std::optional<std::string> update_launcher(const Placement& here, const std::string& running_version,
                                           const StepHook& hook) {
    if (!trust::configured_root()) {
        std::cout << "[启动器更新] 没有信任根，不检查启动器更新" << std::endl;
        return std::nullopt;
    }
    try {
        return update(here, running_version, hook);
    } catch (const std::exception& e) {
        std::cout << "[启动器更新] 未能更新启动器，继续使用版本 " << running_version << ": " << log_text(e)
                  << std::endl;
    } catch (...) {
        // Catches what does not derive from std::exception, which keeps the promise that nothing
        // is thrown to the caller.
        std::cout << "[启动器更新] 未能更新启动器，继续使用版本 " << running_version << std::endl;
    }
    return std::nullopt;
}

}  // namespace velmora::launcher
