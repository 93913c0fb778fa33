#include "test_https_server.h"

#include <stdexcept>

namespace velmora::test {
std::optional<std::string> TestRequest::header(const std::string&) const { return std::nullopt; }
void TestResponse::set_header(const std::string&, const std::string&) {}
void TestResponse::json(const std::string&, int) {}
void TestResponse::text(const std::string&, int) {}
void TestResponse::redirect(const std::string&, int) {}
void TestResponse::bytes(const TestRequest&, const std::string&, bool) {}
void TestResponse::stall_after(std::size_t, std::chrono::milliseconds) {}
void TestResponse::drop_after(std::size_t) {}
struct TestHttpsServer::Impl {};
TestHttpsServer::TestHttpsServer() : TestHttpsServer(Options{}) {}
TestHttpsServer::TestHttpsServer(Options) : impl_(std::make_unique<Impl>()) {}
TestHttpsServer::~TestHttpsServer() = default;
void TestHttpsServer::on(const std::string&, const std::string&, Handler) {}
void TestHttpsServer::on_any(Handler) {}
void TestHttpsServer::start() { throw std::runtime_error("not yet"); }
void TestHttpsServer::stop() {}
int TestHttpsServer::port() const { return 0; }
std::string TestHttpsServer::origin() const { return {}; }
std::string TestHttpsServer::url(const std::string& path) const { return origin() + path; }
std::vector<TestRequest> TestHttpsServer::requests() const { return {}; }
std::vector<TestRequest> TestHttpsServer::requests_for(const std::string&) const { return {}; }
void TestHttpsServer::clear_requests() {}
std::filesystem::path test_ca_file() { return {}; }
std::filesystem::path untrusted_ca_file() { return {}; }
TrustTestCa::TrustTestCa() {}
TrustTestCa::~TrustTestCa() {}
ScopedEnv::ScopedEnv(const std::string& name, const std::optional<std::string>&) : name_(name) {}
ScopedEnv::~ScopedEnv() {}
TempDir::TempDir() {}
TempDir::~TempDir() {}
CaptureStdout::CaptureStdout() : previous_(nullptr) {}
CaptureStdout::~CaptureStdout() {}
std::vector<std::string> CaptureStdout::lines() const { return {}; }
int closed_port() { return 0; }
BlackholeListener::BlackholeListener() {}
BlackholeListener::~BlackholeListener() {}
std::string BlackholeListener::origin() const { return {}; }
}  // namespace velmora::test
