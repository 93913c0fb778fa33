#pragma once
// The reference service running in-process over real HTTPS, with its own
// certificates and a clock that tests move forward.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/net/http_client.h"
#include "service/service.h"
#include "test_env.h"

namespace velmora::test {

// A CA and a leaf for 127.0.0.1 and localhost, made once per process with openssl.
struct ServiceCertificates {
    std::filesystem::path ca_file, cert_file, key_file;
};
const ServiceCertificates& service_certificates();

class RunningService {
public:
    // settings.cert_file, key_file, database and releases_dir are filled in
    // unless given; the Argon2id cost is the minimum unless given.
    explicit RunningService(service::Settings settings = {});
    ~RunningService();

    std::string origin() const;  // "https://127.0.0.1:<port>"
    int port() const { return port_; }
    int ops_port() const { return service_->ops_port(); }
    const std::filesystem::path& releases_dir() const { return settings_.releases_dir; }
    const std::filesystem::path& database() const { return settings_.database; }

    // The service's clock runs this much ahead of the real one.
    void advance(std::chrono::seconds by) { offset_ += by.count(); }

    // Request log lines seen so far. The service logs a request just after its
    // answer, so this first waits until the log has been still for a moment.
    std::vector<std::string> log_lines() const;
    // How many of them were for this request, such as "GET /api/version/check".
    std::size_t requests_for(const std::string& method_and_path) const;

    // One request through the launcher's own HTTPS client.
    http::Response request(const std::string& method, const std::string& path,
                           const std::optional<std::string>& body = std::nullopt, const http::Headers& headers = {});
    http::Response post_json(const std::string& path, const std::string& body, const http::Headers& headers = {});

private:
    TempDir dir_;
    ScopedEnv trust_;
    service::Settings settings_;
    std::atomic<long long> offset_{0};
    mutable std::mutex log_mutex_;
    std::vector<std::string> log_;
    std::chrono::steady_clock::time_point last_log_;
    std::unique_ptr<service::Service> service_;
    std::thread thread_;
    int port_ = 0;
};

}  // namespace velmora::test
