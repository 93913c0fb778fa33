/*
 * Moves an installation from one version to another with a single patch, and judges whether an
 * installation is whole enough to patch or start. try_incremental_update takes the checked
 * manifest, picks the record for exactly this pair of versions, checks the installation, then
 * tries the record's delta and falls back to the zip patch. Downloads land beside the installation
 * folder, not in it. The marker from mark_unfinished goes up before installed files change and
 * comes down only after the new version is recorded, so an interrupted run fails
 * check_installation_integrity next time. False means nothing usable was achieved; a cancellation
 * leaves as an exception.
 */
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/crypto/sha256.h"
#include "core/fs/free_space.h"
#include "core/net/http_client.h"
#include "core/text/error_text.h"
#include "core/text/hex.h"
#include "core/text/size_text.h"
#include "core/text/type_name.h"
#include "core/zip/zip_extract.h"
#include "core/zip/zip_listing.h"
#include "provisioning/delta_update.h"
#include "provisioning/incremental_update.h"
#include "provisioning/install_marker.h"
#include "provisioning/provisioning_common.h"
#include "provisioning/settings/server_url.h"
#include "provisioning/settings/timing.h"
#include "provisioning/signed_manifest.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace velmora {
namespace {

// Paths relative to the installation root, written in UTF-8 with forward slashes. One absent entry
// is enough to fail check_installation_integrity.
const char* const critical_files[] = {
    "Velmora.exe",           "_internal/python310.dll", "_internal/base_library.zip",     "_internal/_socket.pyd",
    "_internal/_ssl.pyd",    "_internal/_hashlib.pyd",  "_internal/_multiprocessing.pyd", "_internal/_queue.pyd",
    "_internal/_ctypes.pyd",
};

// Exactly 200 files under _internal still pass; 199 do not.
constexpr std::size_t min_internal_files = 200;
constexpr std::size_t chunk_size = 8192;

// A failure of the update that says where it happened, for the trace.
class UpdateStepError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What choose_patch keeps of a manifest record, copied out so that it does not depend on the JSON
// staying alive.
struct PatchRecord {
    // Still the raw path from the manifest; patch_url_on_origin must accept it before it is
    // requested.
    std::string url;
    // Feeds progress and messages only. A double, since the manifest may hold any JSON number
    // here, zero and negatives included.
    double size = 0;
    // Filled only when the manifest came with a release. It then bounds the download and decides
    // how the finished file is verified.
    std::optional<trust::SignedFile> signed_file;  // with a trust root
    // Empty when the record offers no delta; the zip patch is then the only way.
    std::optional<provisioning::DeltaRecord> delta;
};

// Returns a reference into the record, so the result must not outlive the manifest. A missing
// field throws, which ends the attempt instead of passing on to the next record.
const json& required_field(const json& record, const char* name) {
    auto it = record.find(name);
    if (it == record.end()) throw UpdateStepError(std::string("补丁记录缺少字段 ") + name);
    return *it;
}

// A value of another type counts as unequal, so a from_version given as a number skips the record
// rather than throwing.
bool text_equals(const json& value, const std::string& text) {
    return value.is_string() && value.get_ref<const std::string&>() == text;
}

// The first record from exactly local_version to exactly server_version; no chaining.
std::optional<PatchRecord> choose_patch(const json& manifest, const std::string& local_version,
                                        const std::string& server_version, bool is_signed) {
    // Both versions later become part of a file name in patch_file_path, so unusable ones are
    // turned away before any record is read.
    if (!provisioning::is_usable_version(local_version) || !provisioning::is_usable_version(server_version)) {
        return std::nullopt;
    }
    // No "patches" key simply means no patch is offered; a key of the wrong type is a broken
    // manifest and throws.
    auto patches = manifest.find("patches");
    if (patches == manifest.end()) return std::nullopt;
    if (!patches->is_array()) throw UpdateStepError("版本信息中的 patches 不是数组");
    for (const json& record : *patches) {
        if (!record.is_object()) throw UpdateStepError("补丁记录不是 JSON 对象");
        // The fields are read in order, so a record for another starting version is skipped
        // without its url or size being looked at. With 1.0 installed and 1.2 on the server,
        // records 1.0 to 1.1 and 1.1 to 1.2 both fall through and the result is empty.
        if (!text_equals(required_field(record, "from_version"), local_version)) continue;
        if (!text_equals(required_field(record, "to_version"), server_version)) continue;
        const json& url = required_field(record, "url");
        const json& size = required_field(record, "size");
        if (!url.is_string()) throw UpdateStepError("补丁记录的 url 不是文本");
        if (!size.is_number()) throw UpdateStepError("补丁记录的 size 不是数字");
        PatchRecord chosen{url.get<std::string>(), size.get<double>(), std::nullopt,
                           provisioning::delta_record(record)};
        if (is_signed) chosen.signed_file = trust::signed_file(record);
        return chosen;
    }
    return std::nullopt;
}

// The record's url comes from outside; it may only name a path on our own
// origin. Put behind the origin, "//x" is such a path too ("https://host//x").
std::string patch_url_on_origin(const std::string& path) {
    if (path.empty() || path[0] != '/') throw UpdateStepError("补丁包地址不是服务器上的绝对路径");
    for (const char ch : path) {
        // A plain char may be negative for bytes above 0x7f; unconverted, UTF-8 bytes would
        // compare as less than 0x20 and be refused.
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7f || c == ' ' || c == '\\') {
            throw UpdateStepError("补丁包地址含有不允许的字符");
        }
    }
    std::string full = server_url() + path;
    // Checks the joined result as a whole, since the test of single characters says nothing about
    // how the complete URL is parsed.
    if (!http::is_same_origin(full, server_url())) throw UpdateStepError("补丁包地址不在服务器的源上");
    return full;
}

// The folder beside the installation, where patch and delta files go.
fs::path beside_installation(const fs::path& install_path) {
    // A registry value may end in a separator; its parent is still the folder above.
    fs::path dir = install_path;
    // "C:/Games/Velmora/" has no filename, so one step up only drops the separator and the return
    // below yields "C:/Games". A bare root is its own parent and is left alone.
    if (!dir.has_filename() && dir.has_parent_path() && dir.parent_path() != dir) dir = dir.parent_path();
    return dir.parent_path();
}

// From 1.0 to 1.1 this gives "patch-1.0-to-1.1.zip" beside the installation.
// remove_leftover_patch_files finds files by this pattern, so the two must change together.
fs::path patch_file_path(const fs::path& install_path, const std::string& local_version,
                         const std::string& server_version) {
    return beside_installation(install_path) / fs::u8path("patch-" + local_version + "-to-" + server_version + ".zip");
}

// The length test comes first: it keeps prefix and suffix from overlapping and the second
// compare's offset from wrapping below zero. The "-to-" is sought only after the prefix.
bool named_like(const std::string& name, const std::string& prefix, const std::string& suffix) {
    return name.size() > prefix.size() + suffix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
           name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0 &&
           name.find("-to-", prefix.size()) != std::string::npos;
}

// Maps the download onto 5 to 75 percent, leaving the rest to the applying step. With 50 of 200
// bytes, 0.25 * 70 is 17.5, cut to 17, so 22 is reported. A body longer than the recorded size
// goes past 75. The caller must make sure that size is above zero.
int progress_value(double downloaded, double size) {
    const double value = 5.0 + std::trunc(downloaded / size * 70.0);
    // Far beyond any real value, but a double outside int is undefined to convert.
    if (!(value < static_cast<double>(INT_MAX))) return INT_MAX;
    return static_cast<int>(value);
}

// Beyond this a body without a signed size is taken for no patch at all.
constexpr std::uint64_t kMaxPatchBytes = 16ull << 30;

// Streams the body to `file` and answers the answer's head. The record's size
// only feeds the reports; what bounds the body is the signed size when there
// is one, else the free space (with the margin every write keeps) and kMaxPatchBytes.
http::Response download_patch(const std::string& url, const fs::path& file, double size,
                              const std::optional<trust::SignedFile>& signed_file,
                              const ProgressCallback& progress_callback) {
    http::Request request;
    request.method = "GET";
    request.url = url;
    request.connect_timeout = timing().patch_timeout;
    request.read_timeout = timing().patch_timeout;
    request.low_speed = http::LowSpeed{timing().low_speed_rate, timing().low_speed_window};
    // The patch url is checked against our origin; a redirect must not lead away from it.
    request.same_origin_redirects = true;

    std::ofstream out;
    std::uint64_t downloaded = 0;
    // From here on downloaded never exceeds limit, because a chunk is counted only after passing
    // the check against it.
    const std::uint64_t limit = signed_file ? signed_file->size : kMaxPatchBytes;
    const auto available = available_space(file.parent_path());
    // When the free space cannot be read, room becomes the largest value and the space check below
    // can no longer fail.
    const std::uint64_t room = available ? fitting(*available) : UINT64_MAX;
    const std::string size_mb = mb_text(size);
    auto response = http::perform_streamed(
        request,
        [&](const http::Response&) {
            // Opening waits for the answer's head, so a request that fails before it leaves no new
            // file behind.
            out.open(file, std::ios::binary | std::ios::trunc);
            if (!out) {
                const int error = errno;
                throw UpdateStepError("无法创建补丁文件 " + file.u8string() + ": " + std::strerror(error));
            }
        },
        [&](const char* data, std::size_t length) {
            if (length == 0) return;
            // Subtracting instead of adding avoids overflow. With a limit of 100 and 90 bytes
            // written, a chunk of 20 exceeds the remaining 10 and is refused before a byte of it
            // is written.
            if (length > limit - downloaded) {
                throw UpdateStepError(signed_file
                                          ? "补丁包大于签名的大小 " + std::to_string(limit) + " bytes"
                                          : "补丁包超过了 " + mb_text(static_cast<double>(limit)) + " MB 的上限");
            }
            // The min keeps the subtraction from wrapping. Dereferencing available in the message
            // is valid: without a value room is UINT64_MAX, and the limit check has already shown
            // that the chunk fits below that.
            if (length > room - std::min(room, downloaded)) {
                throw UpdateStepError(
                    no_space_text("补丁包", with_margin(downloaded + length), file.parent_path(), *available));
            }
            out.write(data, static_cast<std::streamsize>(length));
            if (!out) throw UpdateStepError("写入补丁文件失败: " + file.u8string());
            downloaded += length;
            // A recorded size of zero or less would make the division meaningless, so such a
            // download runs without progress reports.
            if (progress_callback && size > 0) {
                const double done = static_cast<double>(downloaded);
                report(progress_callback, progress_value(done, size),
                       "下载中... " + mb_text(done) + " / " + size_mb + " MB");
            }
        },
        chunk_size);
    // If the file was not opened during the transfer, an empty one is created, so that the later
    // steps judge a file of this run and not an older one of the same name.
    if (!out.is_open()) out.open(file, std::ios::binary | std::ios::trunc);
    // Closing writes out what is still buffered, so a full disk may show only now; hence the
    // stream is tested after the close.
    out.close();
    if (!out) throw UpdateStepError("写入补丁文件失败: " + file.u8string());
    return response;
}

// Used for patches without a signed record. It compares only when the answer carries a Repr-Digest
// header from which a sha-256 can be read; otherwise it returns without a verdict. Both digests
// are raw bytes, turned into hex only for the message.
void verify_digest(const http::Response& response, const fs::path& file) {
    const auto header = response.header("repr-digest");
    if (!header) return;
    const auto expected = provisioning::repr_digest_sha256(*header);
    if (!expected) return;
    const std::string actual = sha256::of_file(file);
    if (actual != *expected) {
        throw UpdateStepError("补丁包校验失败: sha-256 应为 " + hex::encode(*expected) + "，实际为 " +
                              hex::encode(actual));
    }
}

// The delta first; any failure but a cancellation leaves the work to the plain patch.
bool update_through_delta(const provisioning::DeltaRecord& delta, const fs::path& patch_file,
                          const fs::path& install_path, const std::string& local_version,
                          const std::string& server_version, const ProgressCallback& progress_callback) {
    // False may come back with the marker already set, if the failure struck while files were
    // being moved. The marker then stays through the plain patch and goes only when that succeeds.
    try {
        const std::string url = patch_url_on_origin(delta.url);
        std::cout << "[增量更新] 找到差分包: " << url << " (" << mb_text(static_cast<double>(delta.size)) << " MB)"
                  << std::endl;
        const fs::path file = provisioning::delta_file_path(patch_file, local_version, server_version);
        // As for a patch: from the first file moved until the version is recorded, the installation is unfinished.
        const std::size_t files = provisioning::apply_delta_update(
            url, delta, file, install_path, progress_callback, [&] { mark_unfinished(install_path, server_version); });
        std::cout << "[差分更新] 已重建 " << files << " 个文件" << std::endl;
        return true;
    } catch (const CancelledError&) {
        // A cancel has to end the whole update; returning false would start the patch download the
        // user just stopped.
        throw;
    } catch (const std::exception& e) {
        std::cout << "[差分更新失败] " << log_text(e) << "，改用补丁包" << std::endl;
        return false;
    }
}

// There is no default label, so a compiler can warn about a kind added later. Other leaves the
// switch and shares the final return.
const char* http_kind_name(http::ErrorKind kind) {
    switch (kind) {
        case http::ErrorKind::CannotConnect:
            return "cannot connect";
        case http::ErrorKind::TimedOut:
            return "timed out";
        case http::ErrorKind::BrokenTransfer:
            return "broken transfer";
        case http::ErrorKind::Other:
            break;
    }
    return "other";
}

// Goes to stderr, apart from the short notice on stdout. The casts probe for the kinds of error
// that carry more than what(), and an exception matching several of them prints a line for each
// match.
void write_trace(const char* step, const std::exception& e) {
    std::cerr << "增量更新失败追踪 (incremental update failure):" << '\n'
              << "  step: " << step << '\n'
              << "  kind: " << exception_kind(e) << '\n';
    if (const auto* http_error = dynamic_cast<const http::HttpError*>(&e)) {
        std::cerr << "  http: " << http_kind_name(http_error->kind())
                  << (http_error->head_received() ? " (after the head)" : " (before the head)") << '\n';
    }
    if (const auto* fs_error = dynamic_cast<const fs::filesystem_error*>(&e)) {
        std::cerr << "  code: " << fs_error->code().value() << " " << fs_error->code().message() << '\n';
    }
    std::cerr << "  what: " << e.what() << '\n';
    if (const auto* detailed = dynamic_cast<const DetailedError*>(&e))
        std::cerr << "  detail: " << detailed->detail() << '\n';
    std::cerr << std::flush;
}

}  // namespace

void remove_leftover_patch_files(const fs::path& install_path) {
    const fs::path dir = beside_installation(install_path);
    std::error_code error;
    // The error_code forms keep this cleanup from throwing over a folder that is missing or
    // unreadable; the loop just ends.
    for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().u8string();
        if (!named_like(name, "patch-", ".zip") && !named_like(name, "delta-", ".vdelta")) continue;
        // Separate from the loop's error, so that one file that is in use or cannot be examined
        // does not stop the search.
        std::error_code ignored;
        // is_regular_file follows a link to its target, so links need their own test to be left in
        // place.
        if (!it->is_regular_file(ignored) || it->is_symlink(ignored)) continue;
        if (fs::remove(it->path(), ignored)) std::cout << "[清理] 已删除上次留下的文件 " << name << std::endl;
    }
}

// Tests run from cheap to costly: marker, critical files, then a walk through _internal. The
// version is only printed, not compared with what is installed. Exceptions count as a failed
// check.
bool check_installation_integrity(const fs::path& install_path, const std::string& version) {
    try {
        if (is_unfinished(install_path)) {
            std::cout << "[完整性检查失败] 上次的安装或更新没有完成" << std::endl;
            return false;
        }
        std::vector<const char*> missing;
        for (const char* file : critical_files) {
            if (!fs::exists(install_path / fs::u8path(file))) missing.push_back(file);
        }
        if (!missing.empty()) {
            std::cout << "[完整性检查失败] 缺少 " << missing.size() << " 个核心文件:" << std::endl;
            // Names at most five files; with seven missing, the next line adds that there are 2
            // more.
            for (std::size_t i = 0; i < missing.size() && i < 5; ++i) std::cout << "  - " << missing[i] << std::endl;
            if (missing.size() > 5) std::cout << "  ... 还有 " << missing.size() - 5 << " 个" << std::endl;
            return false;
        }

        std::size_t file_count = 0;
        const fs::recursive_directory_iterator end;
        // Neither the constructor nor the increment gets an error_code here, so a missing
        // _internal throws and the handler below turns it into false.
        for (fs::recursive_directory_iterator it(install_path / "_internal",
                                                 fs::directory_options::skip_permission_denied);
             it != end; ++it) {
            std::error_code ignored;
            // An entry whose type cannot be read is not counted, which can only push the result
            // towards failure.
            if (it->is_regular_file(ignored)) ++file_count;
        }
        if (file_count < min_internal_files) {
            std::cout << "[完整性检查失败] _internal 目录文件数量不足: " << file_count << " < " << min_internal_files
                      << std::endl;
            return false;
        }
        std::cout << "[完整性检查通过] 版本 " << version << "，文件数量: " << file_count << std::endl;
        return true;
    } catch (const std::exception& e) {
        std::cout << "[完整性检查异常] " << log_text(e) << std::endl;
        return false;
    }
}

bool try_incremental_update(const fs::path& install_path, const std::string& local_version,
                            const std::string& server_version, const ProgressCallback& progress_callback) {
    // Names the stage under way for write_trace. It must be set before the work of each stage, or
    // a failure is reported under the previous one.
    const char* step = "检查增量包";
    // Stays empty until the zip download is about to begin, so earlier failures delete nothing.
    std::optional<fs::path> written_patch;
    auto remove_written_patch = [&] {
        if (!written_patch) return;
        std::error_code ignored;
        fs::remove(*written_patch, ignored);
    };
    try {
        report(progress_callback, 0, "检查是否有增量包...");

        step = "获取版本信息";
        const auto checked = provisioning::fetch_checked_manifest(timing().patch_timeout);

        step = "选择补丁包";
        // A manifest with a release makes choose_patch read the signed size and digest along with
        // the record.
        const auto patch = choose_patch(checked.manifest, local_version, server_version, checked.release.has_value());
        if (!patch) {
            std::cout << "[增量更新] 没有找到从 " << local_version << " 到 " << server_version << " 的补丁包"
                      << std::endl;
            return false;
        }
        // The address is checked before the delta is tried, so a record with an unacceptable patch
        // url is refused even if its delta would have worked.
        const std::string patch_url = patch_url_on_origin(patch->url);
        const std::string size_mb = mb_text(patch->size);
        std::cout << "[增量更新] 找到补丁包: " << patch_url << " (" << size_mb << " MB)" << std::endl;

        step = "完整性检查";
        // A patch builds on files already there, so a damaged or unfinished installation is sent
        // to the full download. This also refuses one whose marker is left from an earlier failed
        // patch.
        if (!check_installation_integrity(install_path, local_version)) {
            std::cout << "[增量更新失败] 本地安装不完整，需要下载完整包" << std::endl;
            report(progress_callback, 0, "本地安装不完整，切换到完整更新...");
            return false;
        }

        const fs::path patch_file = patch_file_path(install_path, local_version, server_version);
        step = "差分更新";
        // A record without a delta, or a delta that failed, falls through to the zip patch below.
        if (patch->delta && update_through_delta(*patch->delta, patch_file, install_path, local_version, server_version,
                                                 progress_callback)) {
            step = "保存版本号";
            // The version goes first and the marker last. The other way round, a stop between the
            // two would leave an installation that looks finished but reports the old version.
            provisioning::write_version_file(install_path, server_version);
            mark_finished(install_path);
            step = "完成";
            report(progress_callback, 100, "增量更新完成 (" + server_version + ")");
            return true;
        }

        step = "下载补丁包";
        report(progress_callback, 5, "下载增量包 (" + size_mb + " MB)...");
        // From here a failure removes the file: a later attempt writes it anew from its first byte.
        written_patch = patch_file;
        const http::Response response =
            download_patch(patch_url, patch_file, patch->size, patch->signed_file, progress_callback);

        step = "校验补丁包";
        // With a signed record the file is held against the manifest, otherwise against the digest
        // the server sent with this very answer, which is why the response is kept.
        if (patch->signed_file) {
            provisioning::verify_signed_file(patch_file, *patch->signed_file);
        } else {
            verify_digest(response, patch_file);
        }

        step = "应用补丁包";
        report(progress_callback, 75, "正在应用增量更新...");
        // Whatever can refuse the patch is found out before the installation is touched: a saved error page, a
        // member the listing refuses or the installation has no room for, one whose data does not check out.
        {
            // The inner block ends the archive's life before extract_all opens the same file by
            // its path and before the file is deleted.
            const zip::Archive archive(patch_file);
            const std::vector<zip::Member> members = archive.members(install_path);
            zip::check_listing(archive, members);
            zip::check_targets(members, install_path);
            zip::check_free_space(members, install_path);
            zip::prove_all(archive, members);
        }
        // A patch stopped part-way must not pass for either version: the marker stays until the new version is
        // recorded.
        mark_unfinished(install_path, server_version);
        // A failure from here on returns false with the marker in place, so the next integrity
        // check refuses the half-patched installation.
        zip::extract_all(patch_file, install_path, zip::Writeback::Early);

        step = "保存版本号";
        provisioning::write_version_file(install_path, server_version);
        mark_finished(install_path);

        // The update already counts as done, so failing to delete the zip must not turn it into a
        // failure; remove_leftover_patch_files can collect it later.
        std::error_code ignored;
        fs::remove(patch_file, ignored);

        step = "完成";
        report(progress_callback, 100, "增量更新完成 (" + server_version + ")");
        return true;
    } catch (const CancelledError&) {
        // Unlike the handlers below, this one leaves a partly written patch on the disk, under a
        // name that remove_leftover_patch_files recognises.
        throw;
    } catch (const std::exception& e) {
        std::cout << "[增量更新异常] " << log_text(e) << std::endl;
        // The trace goes out before the cleanup, while step still names the stage that failed.
        write_trace(step, e);
        remove_written_patch();
        return false;
    } catch (...) {
        // Catches what does not derive from std::exception, so that the caller still gets false
        // and can go on to the full package.
        remove_written_patch();
        std::cout << "[增量更新异常] 未知错误" << std::endl;
        std::cerr << "增量更新失败追踪 (incremental update failure):\n  step: " << step << "\n  kind: unknown exception"
                  << std::endl;
        return false;
    }
}

}  // namespace velmora
