#pragma once
// The reference Velmora service: accounts and releases over HTTPS.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "service/http/guarded_server.h"
#include "service/store/accounts.h"

namespace velmora::service {

struct Settings {
    std::filesystem::path cert_file;                         // PEM certificate chain
    std::filesystem::path key_file;                          // PEM private key
    std::filesystem::path releases_dir;                      // packages as velmora-release writes them
    std::filesystem::path database = "velmora-accounts.db";  // SQLite, unless database_url is set
    std::string database_url;                                // postgresql://…, shared by several instances
    std::string host = "127.0.0.1";
    int port = 0;                                      // 0: any free port
    bool log_requests = true;                          // method, path, status and peer only
    bool log_ranges = false;                           // also the Range header of each request, when it has one
    std::function<void(const std::string&)> log_line;  // empty: standard output
    ConnectionLimits limits;
    int backlog = 1024;
    // Behind a proxy on this machine: the client's address is its X-Real-IP header, and the
    // proxy's own connections are not held to the per-address cap.
    bool behind_proxy = false;
    // Non-empty: package bodies are left to the proxy, by X-Accel-Redirect to this prefix and the file name.
    std::string accel_redirect;
    AccountSettings accounts;
    // The operators' listener, plain HTTP with GET /healthz and GET /metrics, on
    // this machine unless ops_host says otherwise. Absent: none; 0: a free port.
    std::optional<int> ops_port;
    std::string ops_host = "127.0.0.1";
};

class Service {
public:
    // Loads the certificate and key and opens the database. Throws std::runtime_error.
    explicit Service(Settings settings);
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Binds the listening sockets and returns the service's port. Throws std::runtime_error.
    int bind();
    // Serves until stop(); bind() first.
    void run();
    // Safe from any thread.
    void stop();
    int port() const;
    // The operators' port, once bound; 0 without one.
    int ops_port() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::service
