/*
 * Checks which proxy http::system_proxy_for answers for a URL under given Windows proxy settings
 * and environment variables. The answer takes three forms: std::nullopt leaves the choice to
 * libcurl, an empty string means a direct connection, and other text names the proxy. Each test
 * first writes a settings record to the registry and then asks; the fixture clears the proxy
 * variables before the test and deletes the registry key after it. Where a script decides, a small
 * HTTP server on its own thread hands it out, and its URL goes into the record.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "core/net/system_proxy.h"
#include "windows_support.h"

namespace velmora::test {
namespace {

const std::wstring kConnections = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";

// Flags of the connection settings record that Internet Options writes.
constexpr DWORD kDirect = 0x1, kManual = 0x2, kScript = 0x4;

// The user's settings as the system stores them: the binary record
// DefaultConnectionSettings, which WinHTTP reads for the current user.
void set_connection_settings(DWORD flags, const std::string& proxy, const std::string& bypass,
                             const std::string& script_url = "") {
    // Three DWORDs, three texts with a length in front, then 32 zero bytes. With proxy
    // "proxy.test:3128" (15 bytes) and the other texts empty that is 12 + 19 + 4 + 4 + 32 = 71
    // bytes.
    std::string record;
    const auto put_dword = [&](DWORD v) { record.append(reinterpret_cast<const char*>(&v), sizeof(v)); };
    // The length counts bytes and no terminator follows, so an empty text is just a zero length.
    // It can't be left out, as the next field is found by it.
    const auto put_text = [&](const std::string& s) {
        put_dword(static_cast<DWORD>(s.size()));
        record += s;
    };
    put_dword(0x46);  // version of the record
    put_dword(1);     // change counter
    put_dword(flags);
    put_text(proxy);
    put_text(bypass);
    put_text(script_url);
    record.append(32, '\0');
    set_registry_value(HKEY_CURRENT_USER, kConnections, L"DefaultConnectionSettings", REG_BINARY, record.data(),
                       static_cast<DWORD>(record.size()));
}

// Names are case-insensitive on Windows: these cover the upper-case forms too.
const wchar_t* const kProxyVariables[] = {L"http_proxy", L"https_proxy", L"all_proxy", L"no_proxy"};

// Every test starts without proxy variables, since one set on the machine would turn the answers
// into std::nullopt. The guards are members so that the cleared state lasts through the test body,
// not just SetUp.
class SystemProxyTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const wchar_t* name : kProxyVariables)
            cleared_.emplace_back(std::make_unique<ScopedEnv>(name, std::nullopt));
    }
    void TearDown() override { delete_registry_tree(HKEY_CURRENT_USER, kConnections); }

private:
    std::vector<std::unique_ptr<ScopedEnv>> cleared_;
};

// An empty expected text stands for a direct connection; std::nullopt would not compare equal to
// it. The name becomes part of the test's name, so it must be unique and made of letters and
// digits.
struct ManualCase {
    const char* name;
    std::string proxy;
    std::string bypass;
    std::string url;
    std::string expected;
};

class ManualProxyTest : public SystemProxyTest, public ::testing::WithParamInterface<ManualCase> {};

TEST_P(ManualProxyTest, AnswersTheUsersProxyForTheUrl) {
    const ManualCase& c = GetParam();
    set_connection_settings(kDirect | kManual, c.proxy, c.bypass);
    EXPECT_EQ(http::system_proxy_for(c.url), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ManualProxyTest,
    ::testing::Values(
        ManualCase{"OneProxyForAll", "proxy.test:3128", "", "https://velmora.example/api/version/check",
                   "proxy.test:3128"},
        ManualCase{"SchemeGiven", "http://proxy.test:3128", "", "https://velmora.example/", "http://proxy.test:3128"},
        ManualCase{"PerSchemeHttps", "http=web.test:80;https=secure.test:8443", "", "https://velmora.example/",
                   "secure.test:8443"},
        ManualCase{"PerSchemeHttp", "http=web.test:80;https=secure.test:8443", "", "http://velmora.example/",
                   "web.test:80"},
        ManualCase{"NoEntryForScheme", "http=web.test:80", "", "https://velmora.example/", ""},
        ManualCase{"SocksServesTheRest", "http=web.test:80;socks=socks.test:1080", "", "https://velmora.example/",
                   "socks4://socks.test:1080"},
        ManualCase{"LocalBypassesDotlessHost", "proxy.test:3128", "<local>", "https://intranet/api", ""},
        ManualCase{"LocalKeepsDottedHost", "proxy.test:3128", "<local>", "https://velmora.example/", "proxy.test:3128"},
        ManualCase{"WildcardDomain", "proxy.test:3128", "*.corp; 10.*", "https://Update.Velmora.CORP:8443/x", ""},
        ManualCase{"WildcardAddress", "proxy.test:3128", "*.corp;10.*", "https://10.1.2.3/x", ""},
        ManualCase{"WildcardNeedsTheDot", "proxy.test:3128", "*.corp", "https://corp/x", "proxy.test:3128"},
        ManualCase{"BypassWithPort", "proxy.test:3128", "velmora.example:8443", "https://velmora.example:8443/", ""},
        ManualCase{"BypassOtherPort", "proxy.test:3128", "velmora.example:8443", "https://velmora.example/",
                   "proxy.test:3128"},
        ManualCase{"BypassWithScheme", "proxy.test:3128", "http://velmora.example", "https://velmora.example/",
                   "proxy.test:3128"},
        ManualCase{"LoopbackGoesDirect", "proxy.test:3128", "", "https://127.0.0.1:8443/api", ""},
        ManualCase{"LocalhostGoesDirect", "proxy.test:3128", "", "https://localhost:8443/api", ""},
        ManualCase{"LoopbackThroughProxyWhenAsked", "proxy.test:3128", "<-loopback>", "https://127.0.0.1/",
                   "proxy.test:3128"},
        ManualCase{"CredentialsInUrlIgnored", "proxy.test:3128", "*.corp", "https://user:pw@a.corp/", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The record still carries a proxy address, but without the manual flag it must not be used.
TEST_F(SystemProxyTest, DirectSettingAnswersDirect) {
    set_connection_settings(kDirect, "proxy.test:3128", "");
    EXPECT_EQ(http::system_proxy_for("https://velmora.example/"), "");
}

TEST_F(SystemProxyTest, ProxyEnvironmentLeavesItToLibcurl) {
    set_connection_settings(kDirect | kManual, "proxy.test:3128", "");
    for (const wchar_t* name : {L"https_proxy", L"ALL_PROXY", L"no_proxy"}) {
        // The guard ends with each pass, so every variable is tried alone; even no_proxy by itself
        // is enough for std::nullopt.
        ScopedEnv env(name, L"env-proxy.test:8080");
        EXPECT_EQ(http::system_proxy_for("https://velmora.example/"), std::nullopt) << utf8(name);
    }
    // A variable that is set but empty does not count, so the stored setting is used again.
    ScopedEnv empty(L"https_proxy", L"");
    EXPECT_EQ(http::system_proxy_for("https://velmora.example/"), "proxy.test:3128");
}

// Serves one PAC script over HTTP on a loopback port until destroyed.
class ScriptServer {
public:
    explicit ScriptServer(std::string script) : script_(std::move(script)) {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
        listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        // The port stays zero, which lets the system pick a free one; getsockname below then reads
        // back which it was.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int length = sizeof(address);
        if (listener_ == INVALID_SOCKET ||
            bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(listener_, 4) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("cannot listen on loopback");
        port_ = ntohs(address.sin_port);
        // Started last, because serve() uses the listening socket at once. Clients that connect
        // earlier wait in the listen queue.
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptServer() {
        // Closing the listener makes the blocked accept fail, which ends serve(). Joining first
        // would wait forever, and Winsock must stay up until the thread is done.
        closesocket(listener_);
        thread_.join();
        WSACleanup();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/proxy.pac"; }
    int requests() const { return requests_; }

private:
    void serve() {
        for (;;) {
            SOCKET client = accept(listener_, nullptr, nullptr);
            if (client == INVALID_SOCKET) return;
            std::string request;
            char buffer[1024];
            // Reads up to the blank line that ends the request headers, which may arrive in
            // several pieces. Closing a socket with unread data could reset the connection and
            // lose the answer.
            while (request.find("\r\n\r\n") == std::string::npos) {
                const int n = recv(client, buffer, sizeof(buffer), 0);
                if (n <= 0) break;
                request.append(buffer, static_cast<std::size_t>(n));
            }
            // Counted before the answer goes out, so a client that has the script is already
            // included.
            ++requests_;
            const std::string answer =
                "HTTP/1.1 200 OK\r\nContent-Type: application/x-ns-proxy-autoconfig\r\nContent-Length: " +
                std::to_string(script_.size()) + "\r\nConnection: close\r\n\r\n" + script_;
            send(client, answer.data(), static_cast<int>(answer.size()), 0);
            shutdown(client, SD_SEND);
            closesocket(client);
        }
    }

    std::string script_;
    SOCKET listener_ = INVALID_SOCKET;
    unsigned short port_ = 0;
    // Written by the serving thread while the test's thread reads it.
    std::atomic<int> requests_{0};
    std::thread thread_;
};

// The first host falls through to "PROXY pac-proxy.test:8080; DIRECT", of which only the first
// entry is answered, without the word PROXY. The second ends in .direct.example and goes direct.
TEST_F(SystemProxyTest, ScriptDecidesPerUrl) {
    ScriptServer server(
        "function FindProxyForURL(url, host) {\n"
        "  if (dnsDomainIs(host, \".direct.example\")) return \"DIRECT\";\n"
        "  return \"PROXY pac-proxy.test:8080; DIRECT\";\n"
        "}\n");
    set_connection_settings(kDirect | kScript, "", "", server.url());
    EXPECT_EQ(http::system_proxy_for("https://velmora.example/api/version/check"), "pac-proxy.test:8080");
    EXPECT_EQ(http::system_proxy_for("https://cdn.direct.example/Velmora-1.2.0.zip"), "");
    // Shows that the script was really fetched; whether the second lookup fetches it again is left
    // open.
    EXPECT_GE(server.requests(), 1);
}

TEST_F(SystemProxyTest, UnreachableScriptFallsBackToTheManualSetting) {
    std::string unreachable;
    {
        // Borrows a port the system considers free and gives it up at the end of the block, so the
        // URL is well formed but nobody listens there.
        ScriptServer gone("");
        unreachable = gone.url();
    }
    set_connection_settings(kDirect | kManual | kScript, "manual.test:3128", "*.corp", unreachable);
    EXPECT_EQ(http::system_proxy_for("https://velmora.example/"), "manual.test:3128");
    // The bypass list has to survive the fallback too: velmora.corp matches *.corp and goes
    // direct.
    EXPECT_EQ(http::system_proxy_for("https://velmora.corp/"), "");
}

}  // namespace
}  // namespace velmora::test
