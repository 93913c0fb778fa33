/*
 * Runs the service on a background thread of the test process and talks to it over HTTPS. The
 * first fixture makes a CA and a leaf certificate with openssl, and later ones share them. The
 * constructor points SSL_CERT_FILE at that CA, replaces settings left at their defaults, installs
 * a clock and a log sink, binds, and only then starts the thread. A mutex guards the log between
 * the sink and log_lines(), while the clock offset is atomic.
 */
#include "service_fixture.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

namespace fs = std::filesystem;

namespace velmora::test {
namespace {

void run(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

std::string quoted(const fs::path& p) { return "'" + p.u8string() + "'"; }

struct CertificateFolder {
    TempDir dir;
    ServiceCertificates certs;
    // The CA comes first because its certificate and key sign the leaf in the last step; a failing
    // command throws and skips the rest.
    CertificateFolder() {
        certs.ca_file = dir / "ca.pem";
        certs.cert_file = dir / "service.pem";
        certs.key_file = dir / "service.key";
        fs::path ca_key = dir / "ca.key", csr = dir / "service.csr", ext = dir / "service.ext";
        const std::string quiet = " >/dev/null 2>&1";
        run("openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj /CN=velmora-test-ca -keyout " + quoted(ca_key) +
            " -out " + quoted(certs.ca_file) + quiet);
        run("openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout " + quoted(certs.key_file) + " -out " +
            quoted(csr) + quiet);
        // origin() names the service by address, so the leaf needs the IP entry as well as
        // localhost. openssl x509 takes these extensions from the file, not from the request.
        run("printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\nbasicConstraints=CA:FALSE\\n"
            "extendedKeyUsage=serverAuth\\n' > " +
            quoted(ext));
        run("openssl x509 -req -days 30 -in " + quoted(csr) + " -CA " + quoted(certs.ca_file) + " -CAkey " +
            quoted(ca_key) + " -CAcreateserial -extfile " + quoted(ext) + " -out " + quoted(certs.cert_file) + quiet);
    }
};

}  // namespace

const ServiceCertificates& service_certificates() {
    // Built on the first call and kept until the process exits, so the returned reference stays
    // valid. If openssl fails, the exception leaves it unbuilt and the next call tries again.
    static CertificateFolder folder;
    return folder.certs;
}

RunningService::RunningService(service::Settings settings)
    : trust_("SSL_CERT_FILE", service_certificates().ca_file.u8string()), settings_(std::move(settings)) {
    const auto& certs = service_certificates();
    if (settings_.cert_file.empty()) settings_.cert_file = certs.cert_file;
    if (settings_.key_file.empty()) settings_.key_file = certs.key_file;
    if (settings_.releases_dir.empty()) {
        settings_.releases_dir = dir_ / "releases";
        fs::create_directories(settings_.releases_dir);
    }
    // A path equal to the default counts as not given, even when a test passed it on purpose.
    if (settings_.database == service::Settings{}.database) settings_.database = dir_ / "accounts.db";
    // Both costs must still be the defaults; a test that changes just one keeps the pair as it
    // passed it.
    if (settings_.accounts.pwhash_opslimit == service::AccountSettings{}.pwhash_opslimit &&
        settings_.accounts.pwhash_memlimit == service::AccountSettings{}.pwhash_memlimit) {
        settings_.accounts.pwhash_opslimit = 1;
        settings_.accounts.pwhash_memlimit = 8192;
    }
    // The offset is read at each call, so advance() also affects a service already running: two
    // calls of 60 s put it 120 s ahead.
    settings_.accounts.clock = [this] {
        return std::chrono::system_clock::now() + std::chrono::seconds(offset_.load());
    };
    settings_.log_line = [this](const std::string& line) {
        std::lock_guard<std::mutex> lock(log_mutex_);
        log_.push_back(line);
        last_log_ = std::chrono::steady_clock::now();
    };
    service_ = std::make_unique<service::Service>(settings_);
    // The port is known before the thread starts, so origin() is usable once the constructor
    // returns.
    port_ = service_->bind();
    thread_ = std::thread([this] { service_->run(); });
}

RunningService::~RunningService() {
    // join() waits for run() to return, so stop() has to come first.
    service_->stop();
    thread_.join();
}

std::string RunningService::origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> RunningService::log_lines() const {
    using namespace std::chrono;
    const auto asked = steady_clock::now(), give_up = asked + seconds(2);
    const auto still = milliseconds(100);
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(log_mutex_);
            auto now = steady_clock::now();
            if (now - std::max(asked, last_log_) >= still || now > give_up) return log_;
        }
        std::this_thread::sleep_for(milliseconds(10));
    }
}

std::size_t RunningService::requests_for(const std::string& method_and_path) const {
    const auto lines = log_lines();
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
        // The spaces on both sides keep "GET /api/version" from also counting "GET
        // /api/version/check".
        return line.find(" " + method_and_path + " ") != std::string::npos;
    }));
}

http::Response RunningService::request(const std::string& method, const std::string& path,
                                       const std::optional<std::string>& body, const http::Headers& headers) {
    http::Request r;
    r.method = method;
    r.url = origin() + path;
    r.headers = headers;
    r.body = body;
    r.connect_timeout = std::chrono::seconds(30);
    r.read_timeout = std::chrono::seconds(60);
    r.follow_redirects = false;
    return http::perform(r);
}

http::Response RunningService::post_json(const std::string& path, const std::string& body,
                                         const http::Headers& headers) {
    http::Headers h = headers;
    h.emplace_back("Content-Type", "application/json");
    return request("POST", path, body, h);
}

}  // namespace velmora::test
