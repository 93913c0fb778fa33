/*
 * Reads the delta entry of a patch record, names its package file and carries out the update from
 * that package. Data flows from the partial file on disk through a streamed download into the same
 * file, then through a size check and a SHA-256 check into a staged rebuild that is committed
 * last. Failures leave as exceptions after the package is removed; a cancellation leaves it in
 * place, so the next call can resume from it.
 */
#include "provisioning/delta_update.h"

#include <climits>
#include <cmath>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <system_error>

#include "core/crypto/sha256.h"
#include "core/fs/free_space.h"
#include "core/net/http_client.h"
#include "core/text/hex.h"
#include "core/text/size_text.h"
#include "provisioning/delta/delta_apply.h"
#include "provisioning/provisioning_common.h"
#include "provisioning/settings/timing.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace velmora::provisioning {
namespace {

// Errors are swallowed so that cleanup in a handler cannot replace the exception being passed on.
void remove_quietly(const fs::path& file) {
    std::error_code ignored;
    fs::remove(file, ignored);
}

// Maps the bytes held onto 5 to 75: 500 of 1000 gives 5 + 35 = 40, and a complete package gives
// 75. The size must not be zero, which delta_record ensures for the records it returns.
int progress_value(std::uint64_t downloaded, std::uint64_t size) {
    const double value = 5.0 + std::trunc(static_cast<double>(downloaded) / static_cast<double>(size) * 70.0);
    return value < static_cast<double>(INT_MAX) ? static_cast<int>(value) : INT_MAX;
}

// The package in `file`, from what is already there up to the record's size.
void download(const std::string& url, const DeltaRecord& record, const fs::path& file,
              const ProgressCallback& progress_callback) {
    std::error_code ec;
    std::uint64_t held = fs::is_regular_file(file, ec) ? fs::file_size(file, ec) : 0;
    if (ec || held > record.size) {
        remove_quietly(file);
        held = 0;
    }
    const std::string size_mb = mb_text(static_cast<double>(record.size));
    report(progress_callback, 5, "下载增量包 (" + size_mb + " MB)...");
    // A complete file needs no request, and a range starting at its end would have no bytes to ask
    // for. Its content is still proven by the digest check in apply_delta_update.
    if (held == record.size) return;
    // The record's size binds the body: what cannot fit fails before the first byte.
    const auto available = available_space(file.parent_path());
    // Only the missing bytes need room. When the free space cannot be determined, the download
    // goes ahead.
    if (available && with_margin(record.size - held) > *available)
        throw std::runtime_error(
            no_space_text("差分包", with_margin(record.size - held), file.parent_path(), *available));

    http::Request request;
    request.url = url;
    request.connect_timeout = timing().patch_timeout;
    request.read_timeout = timing().patch_timeout;
    request.low_speed = http::LowSpeed{timing().low_speed_rate, timing().low_speed_window};
    // The delta only saves time: past its deadline the plain patch is the faster way.
    request.whole_answer_timeout = timing().delta_deadline;
    request.same_origin_redirects = true;  // the url was checked to be on the origin; so must be where it leads
    // With 1000 bytes held this asks for "bytes=1000-", the first byte not yet on disk.
    if (held > 0) request.headers = {{"Range", "bytes=" + std::to_string(held) + "-"}};
    std::ofstream out;
    std::uint64_t downloaded = held;
    http::perform_streamed(
        request,
        [&](const http::Response& head) {
            if (head.status != 200 && head.status != 206)
                throw std::runtime_error("服务器返回状态 " + std::to_string(head.status));
            // A server that ignores the range sends the package from its first byte.
            if (head.status == 200) downloaded = 0;
            // Appending keeps the held part before a 206 body; a start from zero truncates what
            // was there.
            out.open(file, std::ios::binary | (downloaded > 0 ? std::ios::app : std::ios::trunc));
            if (!out) throw std::runtime_error("无法创建差分包文件 " + file.u8string());
        },
        [&](const char* data, std::size_t length) {
            if (length == 0) return;
            // downloaded never exceeds record.size, so the subtraction cannot wrap. With 900 of
            // 1000 bytes held, a chunk of 200 is refused before any of it is written.
            if (length > record.size - downloaded) {
                out.close();
                remove_quietly(file);
                throw std::runtime_error("差分包比记录的 " + std::to_string(record.size) + " 字节长");
            }
            out.write(data, static_cast<std::streamsize>(length));
            if (!out) throw std::runtime_error("写入差分包文件失败: " + file.u8string());
            downloaded += length;
            report(progress_callback, progress_value(downloaded, record.size),
                   "下载中... " + mb_text(static_cast<double>(downloaded)) + " / " + size_mb + " MB");
        },
        8192);
    // Closing flushes the stream's buffer, so a full disk may show only here.
    out.close();
    if (!out) throw std::runtime_error("写入差分包文件失败: " + file.u8string());
    if (downloaded != record.size)
        throw std::runtime_error("差分包不完整: " + std::to_string(downloaded) + " / " + std::to_string(record.size) +
                                 " 字节");
}

}  // namespace

std::optional<DeltaRecord> delta_record(const json& patch_record) {
    auto it = patch_record.find("delta");
    if (it == patch_record.end() || !it->is_object()) return std::nullopt;
    const json& d = *it;
    auto url = d.find("url"), size = d.find("size"), sha = d.find("sha256");
    // A negative or fractional size is not an unsigned number, so it counts as no delta.
    if (url == d.end() || size == d.end() || sha == d.end() || !url->is_string() || !size->is_number_unsigned() ||
        !sha->is_string())
        return std::nullopt;
    auto digest = hex::decode(sha->get<std::string>());
    // The digest is kept as 32 raw bytes, decoded from 64 hex digits, to compare directly with the
    // computed one.
    if (!digest || digest->size() != 32 || size->get<std::uint64_t>() == 0) return std::nullopt;
    return DeltaRecord{url->get<std::string>(), size->get<std::uint64_t>(), *digest};
}

fs::path delta_file_path(const fs::path& patch_file, const std::string& from, const std::string& to) {
    return patch_file.parent_path() / fs::u8path("delta-" + from + "-to-" + to + ".vdelta");
}

std::size_t apply_delta_update(const std::string& url, const DeltaRecord& record, const fs::path& file,
                               const fs::path& install_path, const ProgressCallback& progress_callback,
                               const std::function<void()>& before_commit) {
    // Whatever ends the attempt but a cancellation removes the package: the plain patch takes over.
    try {
        download(url, record, file, progress_callback);
        // The whole file is hashed, so bytes resumed from an earlier attempt are checked too.
        if (sha256::of_file(file) != record.sha256) throw std::runtime_error("差分包校验失败");
        report(progress_callback, 75, "正在应用增量更新...");
        delta::StagedDelta staged(file, install_path);
        // If this hook throws, commit is never reached and the package is removed below.
        if (before_commit) before_commit();
        staged.commit();
        remove_quietly(file);
        return staged.rebuilt();
    } catch (const CancelledError&) {
        throw;
    } catch (...) {
        remove_quietly(file);
        throw;
    }
}

}  // namespace velmora::provisioning
