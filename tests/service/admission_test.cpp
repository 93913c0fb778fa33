// Which connections the service takes, and for how long: a cap per client
// address and one for all, both applied at accept, and one deadline from
// accept to the end of the first request.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <thread>
#include <vector>

#include "raw_tls_client.h"
#include "service_fixture.h"

using namespace std::chrono_literals;
using velmora::test::closed_by_peer;
using velmora::test::connect_from;
using velmora::test::RawTlsClient;
using velmora::test::RunningService;

namespace {

const std::string kCheck = "GET /api/version/check HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// Plain TCP connections that send nothing and so hold their place in the service.
class HeldConnections {
public:
    ~HeldConnections() {
        for (int fd : fds_) ::close(fd);
    }
    int open(const std::string& source, int port) {
        int fd = connect_from(source, port);
        if (fd >= 0) fds_.push_back(fd);
        return fd;
    }
    void close_first() {
        ::close(fds_.front());
        fds_.erase(fds_.begin());
    }

private:
    std::vector<int> fds_;
};

void publish(const RunningService& service) {
    std::ofstream(service.releases_dir() / "Velmora-1.0.0.zip", std::ios::binary) << "0123456789";
}

int check_status(int port, const std::string& source) {
    RawTlsClient client(port, source);
    client.send(kCheck);
    return velmora::test::status_of(client.receive(2s));
}

// What /metrics says of one refusal reason.
std::string refusals(const RunningService& service, const std::string& reason) {
    const std::string metrics = velmora::test::plain_get(service.ops_port(), "/metrics");
    const std::string name = "velmora_refusals_total{reason=\"" + reason + "\"} ";
    const auto at = metrics.find(name);
    return at == std::string::npos ? "missing"
                                   : metrics.substr(at + name.size(), metrics.find('\n', at) - at - name.size());
}

TEST(Admission, OneAddressGetsItsCapWhileOthersAreServed) {
    velmora::service::Settings settings;
    settings.limits.max_connections_per_address = 3;
    settings.ops_port = 0;
    RunningService service(settings);
    publish(service);

    HeldConnections held;
    for (int i = 0; i < 3; ++i) {
        int fd = held.open("127.0.0.1", service.port());
        ASSERT_GE(fd, 0);
        EXPECT_FALSE(closed_by_peer(fd, 200ms)) << "connection " << i;
    }
    // Refused at accept, before any byte of TLS.
    HeldConnections over;
    int fd = over.open("127.0.0.1", service.port());
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(closed_by_peer(fd, 1s));
    EXPECT_THROW(RawTlsClient(service.port(), "127.0.0.1"), std::runtime_error);

    EXPECT_EQ(check_status(service.port(), "127.0.0.2"), 200);
    EXPECT_EQ(refusals(service, "per_address_cap"), "2");

    // A place given back is taken again.
    held.close_first();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(check_status(service.port(), "127.0.0.1"), 200);
}

TEST(Admission, BehindAProxyTheProxysOwnConnectionsAreNotCapped) {
    velmora::service::Settings settings;
    settings.limits.max_connections_per_address = 2;
    settings.behind_proxy = true;
    RunningService service(settings);
    publish(service);

    HeldConnections held;
    for (int i = 0; i < 4; ++i) ASSERT_GE(held.open("127.0.0.1", service.port()), 0);
    EXPECT_EQ(check_status(service.port(), "127.0.0.1"), 200);
}

TEST(Admission, BeyondTheServedAndWaitingConnectionsNewOnesAreRefused) {
    velmora::service::Settings settings;
    settings.limits.max_connections = 2;
    settings.limits.max_waiting_connections = 1;
    settings.ops_port = 0;
    RunningService service(settings);
    publish(service);

    HeldConnections held;
    for (const char* source : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
        int fd = held.open(source, service.port());
        ASSERT_GE(fd, 0);
        EXPECT_FALSE(closed_by_peer(fd, 200ms)) << source;
    }
    int fd = held.open("127.0.0.5", service.port());
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(closed_by_peer(fd, 1s));
    EXPECT_EQ(refusals(service, "connection_cap"), "1");

    held.close_first();
    held.close_first();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(check_status(service.port(), "127.0.0.6"), 200);
}

// A slow handshake, a pause and a slow head: together they get the one deadline,
// not one deadline each.
TEST(Admission, OneDeadlineRunsFromAcceptToTheEndOfTheFirstRequest) {
    velmora::service::Settings settings;
    settings.limits.request_time = 1200ms;
    settings.limits.handshake_time = 1200ms;
    settings.limits.keep_alive_idle = 1200ms;
    settings.ops_port = 0;
    RunningService service(settings);
    publish(service);

    const auto connected = std::chrono::steady_clock::now();
    RawTlsClient slow(service.port(), "127.0.0.1", 500ms);
    std::this_thread::sleep_for(500ms);
    for (char c : kCheck) {
        if (!slow.send(std::string(1, c)) || slow.closed_within(100ms)) break;
    }
    const auto held_for = std::chrono::steady_clock::now() - connected;
    EXPECT_TRUE(slow.closed());
    EXPECT_LT(held_for, 1800ms) << std::chrono::duration_cast<std::chrono::milliseconds>(held_for).count() << " ms";

    // A prompt client still has the whole deadline for its first request.
    EXPECT_EQ(check_status(service.port(), "127.0.0.1"), 200);
    EXPECT_EQ(refusals(service, "deadline"), "1");
}

}  // namespace
