#include <algorithm>
#include <chrono>
#include <climits>
#include <exception>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <thread>

#include "core/crypto/sha256.h"
#include "core/crypto/sha256_background.h"
#include "core/fs/free_space.h"
#include "core/net/http_client.h"
#include "core/text/ascii_text.h"
#include "core/text/error_text.h"
#include "core/text/hex.h"
#include "core/text/size_text.h"
#include "core/zip/zip_extract.h"
#include "core/zip/zip_listing.h"
#include "provisioning/full_download.h"
#include "provisioning/install_marker.h"
#include "provisioning/provisioning_common.h"
#include "provisioning/settings/server_url.h"
#include "provisioning/settings/timing.h"
#include "provisioning/signed_manifest.h"

namespace velmora {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMaxRetries = 10;
constexpr std::size_t kChunkSize = 8192;

// Failures of the install guard that keep the package file: a partial package
// is what resumption works from, and neither of these says anything against it.
class KeepsPackage : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class RetriesExhausted : public KeepsPackage {
public:
    using KeepsPackage::KeepsPackage;
};

// The size probe failed; what it wraps is the probe's own failure.
class ProbeFailed : public KeepsPackage {
public:
    ProbeFailed(const std::string& text, bool failed_request) : KeepsPackage(text), request_failed(failed_request) {}
    bool request_failed;
};

// What is left to download does not fit the volume: ten passes would not change that.
void require_room(const std::filesystem::path& dir, std::uint64_t remaining) {
    const auto available = available_space(dir);
    if (available && with_margin(remaining) > *available)
        throw KeepsPackage(no_space_text("下载", with_margin(remaining), dir, *available));
}

// Failures of a pass before its transfer starts.
class PassFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A failure's detail (libcurl's words, an error code) goes to the log when the user's text leaves it out.
void log_detail(const char* tag, const std::exception& e) {
    const std::string logged = log_text(e);
    if (logged != user_text(e)) std::cout << tag << logged << std::endl;
}

int share_of(std::uint64_t part, std::uint64_t whole, double scale) {
    const double value = static_cast<double>(part) / static_cast<double>(whole) * scale;
    return value >= static_cast<double>(INT_MAX) ? INT_MAX : static_cast<int>(value);
}

int download_value(std::uint64_t downloaded, std::uint64_t total_size) {
    return share_of(downloaded, total_size, 80) + 5;
}

// The version to install and, with a trust root, its signed package.
struct Chosen {
    std::string version;
    std::optional<trust::SignedFile> package;
};

std::optional<trust::SignedFile> signed_package(const provisioning::CheckedManifest& checked,
                                                const std::string& version) {
    if (!checked.release) return std::nullopt;
    if (!checked.release->full || checked.release->full_version != version)
        throw trust::TrustError("签名的版本信息中没有版本 " + version + " 的安装包");
    return checked.release->full;
}

Chosen lookup_version(const ProgressCallback& progress_callback) {
    report(progress_callback, 0, "正在获取版本信息...");
    try {
        const http::Response response = provisioning::fetch_manifest_with_retry([&](int attempt) {
            report(progress_callback, 0,
                   "连接超时，正在重试 (" + std::to_string(attempt) + "/" +
                       std::to_string(provisioning::kManifestAttempts) + ")...");
        });
        const auto checked = provisioning::check_manifest(response, timing().version_timeout);
        const auto latest = provisioning::text_field(checked.manifest, "latest_version");
        if (!latest || !provisioning::is_usable_version(*latest)) throw std::runtime_error("无法获取版本信息");
        return {*latest, signed_package(checked, *latest)};
    } catch (const CancelledError&) {
        throw;
    } catch (const std::exception& e) {
        log_detail("[获取版本信息失败] ", e);
        throw DownloadError("获取版本信息失败:\n" + user_text(e) + "\n\n请检查网络连接后重试");
    } catch (...) {
        throw DownloadError("获取版本信息失败:\n未知错误\n\n请检查网络连接后重试");
    }
}

// A whole number of bytes; throws when the header holds anything else.
std::uint64_t parse_content_length(const std::string& value) {
    const std::string digits = trim(value, kSpaceAndTab);
    if (digits.empty()) throw std::runtime_error("服务器返回的文件大小不是有效的数字");
    std::uint64_t number = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9' || number > (UINT64_MAX - 9) / 10) {
            throw std::runtime_error("服务器返回的文件大小不是有效的数字");
        }
        number = number * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return number;
}

void remove_quietly(const std::filesystem::path& file) {
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
}

struct DownloadState {
    std::uint64_t downloaded = 0;
    std::uint64_t total_size = 0;
};

// The package's SHA-256, kept up with the bytes as they are written (on a
// thread of its own), so that checking it reads nothing again. `hashed` is how
// much of the file's start it covers; when that differs from the bytes held,
// the held part is hashed from the file first.
struct StreamedDigest {
    sha256::BackgroundHasher hasher;
    std::uint64_t hashed = 0;

    void catch_up(const std::filesystem::path& package, std::uint64_t held) {
        if (hashed == held) return;
        hasher.reset();
        hashed = 0;
        hasher.update_from_file(package, held);
        hashed = held;
    }
    void restart() {
        hasher.reset();
        hashed = 0;
    }
    // The package's digest: the streamed one when it covers the whole file, else one pass over the file.
    std::string of(const std::filesystem::path& package) {
        std::error_code ec;
        const std::uint64_t size = std::filesystem::file_size(package, ec);
        return !ec && hashed == size ? hasher.finish() : sha256::of_file(package);
    }
};

// One pass: the ranged GET streamed into the package file. Returns normally
// when the pass ran its transfer (whole or broken off); throws PassFailure or
// http::HttpError when it failed before the transfer or was too slow.
void run_pass(const std::string& url, const std::filesystem::path& package, DownloadState& state,
              StreamedDigest* digest, const ProgressCallback& progress_callback) {
    http::Request request;
    request.method = "GET";
    request.url = url;
    request.headers = {{"Range", "bytes=" + std::to_string(state.downloaded) + "-"}};
    request.connect_timeout = timing().pass_timeout;
    request.read_timeout = timing().pass_timeout;
    request.low_speed = http::LowSpeed{timing().low_speed_rate, timing().low_speed_window};
    request.follow_redirects = true;
    if (digest) digest->catch_up(package, state.downloaded);

    std::ofstream out;
    bool in_transfer = false;
    Clock::time_point last_report;

    auto on_head = [&](const http::Response& head) {
        if (head.status < 200 || head.status > 299) {
            throw PassFailure("服务器返回状态 " + std::to_string(head.status));
        }
        // A server that ignores "Range" sends the whole package: start the file afresh.
        const bool append = state.downloaded > 0 && head.status != 200;
        out.open(package, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
        if (!out) throw PassFailure("无法打开文件 " + package.u8string());
        if (!append) {
            state.downloaded = 0;
            if (digest) digest->restart();
        }
        last_report = Clock::now();
        in_transfer = true;
    };
    auto on_chunk = [&](const char* data, std::size_t size) {
        if (size == 0) return;
        // The probe's size is all the package may hold; what lies beyond it is dropped and ends the transfer.
        const bool beyond = size > state.total_size - std::min(state.downloaded, state.total_size);
        if (beyond) size = static_cast<std::size_t>(state.total_size - std::min(state.downloaded, state.total_size));
        out.write(data, static_cast<std::streamsize>(size));
        out.flush();
        if (!out) {
            // Keep the file at the bytes counted, so that a resume appends at the right place.
            out.clear();
            out.close();
            std::error_code ignored;
            std::filesystem::resize_file(package, state.downloaded, ignored);
            throw std::runtime_error("写入文件失败 " + package.u8string());
        }
        state.downloaded += size;
        if (digest) {
            digest->hasher.update(data, size);
            digest->hashed += size;
        }
        if (beyond) {
            throw std::runtime_error("服务器发送的数据超过了公布的文件大小 " + std::to_string(state.total_size) +
                                     " bytes");
        }
        const auto now = Clock::now();
        if (now - last_report >= timing().report_interval) {
            report(progress_callback, download_value(state.downloaded, state.total_size),
                   "正在下载主程序...\n" + mb_text(static_cast<double>(state.downloaded)) + " MB / " +
                       mb_text(static_cast<double>(state.total_size)) + " MB (" +
                       std::to_string(share_of(state.downloaded, state.total_size, 100)) + "%)");
            last_report = now;
        }
    };

    // A pass that the low-speed rule ended is a failed pass although bytes may
    // have come: else a trickle would reset the budget with every pass.
    std::exception_ptr too_slow;
    try {
        http::perform_streamed(request, on_head, on_chunk, kChunkSize);
    } catch (const CancelledError&) {
        throw;
    } catch (const std::exception& e) {
        if (!in_transfer) throw;
        std::cout << "[下载中断] 已下载 " << state.downloaded << " / " << state.total_size
                  << " bytes, 错误: " << log_text(e) << std::endl;
        const auto* failure = dynamic_cast<const http::HttpError*>(&e);
        if (failure && failure->reason() == http::Reason::TooSlow) too_slow = std::current_exception();
    } catch (...) {
        if (!in_transfer) throw;
        std::cout << "[下载中断] 已下载 " << state.downloaded << " / " << state.total_size << " bytes, 错误: 未知错误"
                  << std::endl;
    }
    if (out.is_open()) {
        out.clear();
        out.close();
        if (out.fail()) throw PassFailure("无法关闭文件 " + package.u8string());
    }
    if (too_slow) std::rethrow_exception(too_slow);
}

void download_loop(const std::string& url, const std::filesystem::path& package, DownloadState& state,
                   StreamedDigest* digest, const ProgressCallback& progress_callback) {
    int retry_count = 0;
    std::uint64_t last_downloaded = state.downloaded;
    while (retry_count < kMaxRetries && state.downloaded < state.total_size) {
        std::string error;  // for the user
        std::string logged;
        try {
            if (retry_count > 0) {
                report(progress_callback, download_value(state.downloaded, state.total_size),
                       "网络中断，正在重试 (" + std::to_string(retry_count) + "/" + std::to_string(kMaxRetries) +
                           ")...\n从 " + mb_text(static_cast<double>(state.downloaded)) + " MB 继续");
                std::this_thread::sleep_for(timing().pass_retry_pause);
            } else if (state.downloaded > 0) {
                report(progress_callback, 5,
                       "恢复下载 " + mb_text(static_cast<double>(state.downloaded)) + " MB / " +
                           mb_text(static_cast<double>(state.total_size)) + " MB...");
            }
            run_pass(url, package, state, digest, progress_callback);

            if (state.downloaded >= state.total_size) {
                std::cout << "[下载完成] " << state.downloaded << " / " << state.total_size << " bytes" << std::endl;
                return;
            }
            if (state.downloaded > last_downloaded) {
                std::cout << "[下载进度] " << last_downloaded << " -> " << state.downloaded << " bytes" << std::endl;
                last_downloaded = state.downloaded;
                retry_count = 0;
            } else {
                ++retry_count;
            }
            continue;
        } catch (const CancelledError&) {
            throw;
        } catch (const std::exception& e) {
            error = user_text(e);
            logged = log_text(e);
        } catch (...) {
            error = logged = "未知错误";
        }

        std::cout << "[网络错误] retry " << retry_count << ", downloaded " << state.downloaded << "/"
                  << state.total_size << ", error: " << logged << std::endl;
        ++retry_count;
        std::error_code ec;
        if (std::filesystem::exists(package, ec)) {
            const std::uint64_t actual_size = std::filesystem::file_size(package, ec);
            if (!ec && actual_size != state.downloaded) {
                std::cout << "[文件大小不一致] expected " << state.downloaded << ", actual " << actual_size
                          << std::endl;
                state.downloaded = actual_size;
            }
        }
        if (retry_count >= kMaxRetries) {
            throw RetriesExhausted("下载失败，已重试 " + std::to_string(kMaxRetries) +
                                   " 次\n已下载: " + mb_text(static_cast<double>(state.downloaded)) + " MB / " +
                                   mb_text(static_cast<double>(state.total_size)) + " MB\n错误: " + error +
                                   "\n\n建议：稍后重试，程序会从断点继续下载");
        }
        std::this_thread::sleep_for(timing().failed_pass_pause);
    }

    if (state.downloaded < state.total_size) {
        throw std::runtime_error("下载未完成\n已下载: " + mb_text(static_cast<double>(state.downloaded)) +
                                 " MB\n需要: " + mb_text(static_cast<double>(state.total_size)) + " MB");
    }
}

void verify_digest(const std::filesystem::path& package, const std::string& expected, const std::string& actual) {
    if (actual != expected) {
        remove_quietly(package);
        throw std::runtime_error("安装包校验失败：SHA-256 与服务器公布的摘要不一致 (应为 " + hex::encode(expected) +
                                 "，实际为 " + hex::encode(actual) + ")，已删除下载的文件");
    }
}

std::optional<trust::SignedFile> signed_package_of(const std::string& version) {
    try {
        return signed_package(provisioning::fetch_checked_manifest(timing().version_timeout), version);
    } catch (const CancelledError&) {
        throw;
    } catch (const std::exception& e) {
        log_detail("[获取版本信息失败] ", e);
        throw DownloadError("获取版本信息失败:\n" + user_text(e) + "\n\n请检查网络连接后重试");
    }
}

const char* const kMissingProgram = "安装包中缺少主程序 Velmora.exe\n请联系管理员获取完整安装包";

}  // namespace

std::pair<bool, std::filesystem::path> download_main_program(const std::filesystem::path& target_dir,
                                                             const ProgressCallback& progress_callback,
                                                             const std::optional<std::string>& version) {
    return install_main_program(target_dir, progress_callback, version, nullptr);
}

std::pair<bool, std::filesystem::path> install_main_program(const std::filesystem::path& target_dir,
                                                            const ProgressCallback& progress_callback,
                                                            const std::optional<std::string>& version,
                                                            const Replacement* replacing) {
    std::filesystem::create_directories(target_dir);

    Chosen choice;
    if (version && provisioning::is_usable_version(*version)) {
        choice.version = *version;
        // The version came from a check whose signed manifest nobody kept: its package is learnt again.
        if (trust::configured_root()) choice.package = signed_package_of(*version);
    } else {
        choice = lookup_version(progress_callback);
    }
    const std::string& chosen = choice.version;
    const std::string url = server_url() + "/api/version/download/" + http::encode_path_segment(chosen);
    const std::filesystem::path package = target_dir / std::filesystem::u8path("Velmora-" + chosen + ".zip");
    const std::filesystem::path main_exe = target_dir / "Velmora.exe";
    report(progress_callback, 5, "开始下载主程序...");

    try {
        DownloadState state;
        if (std::filesystem::exists(package)) state.downloaded = std::filesystem::file_size(package);

        http::Request probe;
        probe.method = "HEAD";
        probe.url = url;
        probe.connect_timeout = timing().probe_timeout;
        probe.read_timeout = timing().probe_timeout;
        probe.follow_redirects = false;
        http::Response head;
        try {
            head = http::perform(probe);
            const auto length = head.header("content-length");
            state.total_size = length ? parse_content_length(*length) : 0;
            if (state.total_size == 0) throw std::runtime_error("服务器返回的文件大小为0");
        } catch (const http::HttpError& e) {
            log_detail("[下载请求失败] ", e);
            throw ProbeFailed(e.what(), true);
        } catch (const std::exception& e) {
            log_detail("[安装失败] ", e);
            throw ProbeFailed(user_text(e), false);
        }
        if (choice.package && state.total_size != choice.package->size)
            throw trust::TrustError("服务器返回的文件大小 " + std::to_string(state.total_size) + " 与签名的大小 " +
                                    std::to_string(choice.package->size) + " 不符");
        std::optional<std::string> digest;
        if (const auto field = head.header("repr-digest")) digest = provisioning::repr_digest_sha256(*field);

        std::optional<StreamedDigest> streamed;
        if (digest || choice.package) streamed.emplace();
        if (state.downloaded < state.total_size) require_room(target_dir, state.total_size - state.downloaded);
        if (state.downloaded >= state.total_size) {
            report(progress_callback, 85, "文件已下载完成，正在验证...");
        } else {
            download_loop(url, package, state, streamed ? &*streamed : nullptr, progress_callback);
        }

        if (streamed) {
            const std::string actual = streamed->of(package);
            // A signed digest stands above what the server says about its own file.
            if (choice.package) {
                provisioning::verify_signed_file(package, *choice.package, actual);
            } else {
                verify_digest(package, *digest, actual);
            }
        }
        // Everything that can refuse the package is found out before anything is touched: whatever it
        // refuses leaves the installation as it was.
        {
            const zip::Archive archive(package);
            const std::vector<zip::Member> members = archive.members(target_dir);
            zip::check_listing(archive, members);
            if (!zip::holds_file(members, "Velmora.exe")) {
                // The protocol reports both steps before it finds the program missing; here nothing is written.
                report(progress_callback, 85, "正在解压文件...");
                report(progress_callback, 95, "正在完成安装...");
                throw DownloadError(kMissingProgram);
            }
            report(progress_callback, 85, "正在解压文件...");
            if (replacing) {
                zip::check_free_space(members, target_dir, replacing->freed(package));
                zip::prove_all(archive, members);
            }
        }
        // From here until the marker goes, the directory holds no usable installation.
        mark_unfinished(target_dir, chosen);
        if (replacing) replacing->remove(package);
        // The marker goes only after a flush; the writeback starts while the later members inflate.
        zip::extract_all(package, target_dir, zip::Writeback::Early);

        report(progress_callback, 95, "正在完成安装...");
        remove_quietly(package);

        if (!std::filesystem::exists(main_exe)) {
            throw DownloadError(kMissingProgram);
        }

        try {
            const std::filesystem::path file = provisioning::write_version_file(target_dir, chosen);
            std::error_code ec;
            const std::filesystem::path shown = std::filesystem::absolute(file, ec);
            std::cout << "[版本保存] 已保存版本号 " << chosen << " 到 " << (ec ? file : shown).u8string() << std::endl;
        } catch (const std::exception& e) {
            std::cout << "[版本保存失败] " << log_text(e) << std::endl;
        }
        mark_finished(target_dir);
    } catch (const CancelledError&) {
        throw;
    } catch (const ProbeFailed& e) {
        if (e.request_failed)
            throw DownloadError(std::string("下载请求失败: ") + e.what() + "\n\n请检查网络连接后重试");
        throw DownloadError(std::string("安装失败: ") + e.what());
    } catch (const http::HttpError& e) {
        log_detail("[下载请求失败] ", e);
        remove_quietly(package);
        throw DownloadError(std::string("下载请求失败: ") + e.what() + "\n\n请检查网络连接后重试");
    } catch (const KeepsPackage& e) {
        throw DownloadError(std::string("安装失败: ") + e.what());
    } catch (const std::exception& e) {
        log_detail("[安装失败] ", e);
        remove_quietly(package);
        throw DownloadError("安装失败: " + user_text(e));
    } catch (...) {
        remove_quietly(package);
        throw DownloadError("安装失败: 未知错误");
    }

    report(progress_callback, 100, "安装完成");
    return {true, main_exe};
}

}  // namespace velmora
