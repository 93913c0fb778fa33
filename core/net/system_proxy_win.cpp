#ifdef _WIN32
#include "core/net/system_proxy.h"

#include <algorithm>
#include <cctype>
#include <string_view>
#include <vector>

#include "core/text/ascii_text.h"
#include "core/text/wide_text_win.h"

#include <winhttp.h>

namespace velmora::http {
namespace {

// libcurl reads these itself; when one is set it is the user's choice and the
// system setting stays out of the way.
bool proxy_environment_set() {
    static const wchar_t* const names[] = {L"http_proxy", L"https_proxy", L"HTTPS_PROXY", L"all_proxy",
                                           L"ALL_PROXY",  L"no_proxy",    L"NO_PROXY"};
    for (const wchar_t* name : names) {
        // An empty value has no effect in libcurl either.
        if (GetEnvironmentVariableW(name, nullptr, 0) > 1) return true;
    }
    return false;
}

// Entries of a proxy or bypass list: separated by ";", "," or blanks.
std::vector<std::string> split_list(const std::string& list) {
    std::vector<std::string> entries;
    std::string current;
    for (char c : list) {
        if (c == ';' || c == ',' || c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            if (!current.empty()) entries.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.empty()) entries.push_back(current);
    return entries;
}

struct Target {
    std::string scheme;  // lower case
    std::string host;    // lower case, IPv6 without brackets
    std::string port;    // the URL's port or the scheme's default
};

std::optional<Target> parse_target(const std::string& url) {
    const auto sep = url.find("://");
    if (sep == std::string::npos || sep == 0) return std::nullopt;
    Target target;
    target.scheme = to_lower(url.substr(0, sep));
    std::string authority = url.substr(sep + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (const auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
    std::string port;
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string::npos) return std::nullopt;
        target.host = authority.substr(1, close - 1);
        if (close + 1 < authority.size() && authority[close + 1] == ':') port = authority.substr(close + 2);
    } else {
        const auto colon = authority.find(':');
        target.host = authority.substr(0, colon);
        if (colon != std::string::npos) port = authority.substr(colon + 1);
    }
    if (target.host.empty()) return std::nullopt;
    target.host = to_lower(target.host);
    if (port.empty()) port = target.scheme == "https" ? "443" : target.scheme == "http" ? "80" : "";
    target.port = port;
    return target;
}

// Case-insensitive match with "*" for any run of characters.
bool wildcard_match(std::string_view pattern, std::string_view text) {
    std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (p < pattern.size() && std::tolower(static_cast<unsigned char>(pattern[p])) ==
                                             std::tolower(static_cast<unsigned char>(text[t]))) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

bool is_loopback(const std::string& host) { return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0; }

// One entry of the user's bypass list: "<local>", or a host pattern with an
// optional scheme and port ("*.corp", "10.*", "https://intranet:8443").
bool bypass_entry_matches(std::string entry, const Target& target) {
    if (to_lower(entry) == "<local>")
        return target.host.find('.') == std::string::npos && target.host.find(':') == std::string::npos;
    if (const auto sep = entry.find("://"); sep != std::string::npos) {
        if (to_lower(entry.substr(0, sep)) != target.scheme) return false;
        entry = entry.substr(sep + 3);
    }
    std::string host_pattern = entry;
    std::string port_pattern;
    if (!entry.empty() && entry.front() == '[') {
        const auto close = entry.find(']');
        if (close == std::string::npos) return false;
        host_pattern = entry.substr(1, close - 1);
        if (close + 1 < entry.size() && entry[close + 1] == ':') port_pattern = entry.substr(close + 2);
    } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
        const auto colon = entry.find(':');
        host_pattern = entry.substr(0, colon);
        port_pattern = entry.substr(colon + 1);
    }
    if (!wildcard_match(host_pattern, target.host)) return false;
    return port_pattern.empty() || wildcard_match(port_pattern, target.port);
}

bool bypassed(const std::string& bypass_list, const Target& target) {
    // Windows sends loopback traffic past the proxy unless told otherwise.
    bool loopback_implicit = true;
    for (const std::string& entry : split_list(bypass_list)) {
        if (to_lower(entry) == "<-loopback>") loopback_implicit = false;
    }
    if (loopback_implicit && is_loopback(target.host)) return true;
    for (const std::string& entry : split_list(bypass_list)) {
        if (bypass_entry_matches(entry, target)) return true;
    }
    return false;
}

// The proxy that a list of the user's proxy setting gives for the target:
// "host:port" for every scheme, or "scheme=host:port" entries, where a
// "socks=" entry serves the schemes without an entry of their own.
std::string choose_proxy(const std::string& list, const Target& target) {
    std::string socks;
    for (const std::string& entry : split_list(list)) {
        const auto equals = entry.find('=');
        if (equals == std::string::npos) {
            if (to_lower(entry) == "direct") return "";
            return entry;
        }
        const std::string scheme = to_lower(entry.substr(0, equals));
        const std::string server = entry.substr(equals + 1);
        if (server.empty()) continue;
        if (scheme == target.scheme) return server;
        if (scheme == "socks" && socks.empty())
            socks = server.find("://") == std::string::npos ? "socks4://" + server : server;
    }
    return socks;
}

std::string narrow(const wchar_t* text) { return text ? trim(win::to_utf8(text)) : std::string(); }

struct IeConfig {
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG value{};
    ~IeConfig() {
        if (value.lpszAutoConfigUrl) GlobalFree(value.lpszAutoConfigUrl);
        if (value.lpszProxy) GlobalFree(value.lpszProxy);
        if (value.lpszProxyBypass) GlobalFree(value.lpszProxyBypass);
    }
};

struct ProxyInfo {
    WINHTTP_PROXY_INFO value{};
    ~ProxyInfo() {
        if (value.lpszProxy) GlobalFree(value.lpszProxy);
        if (value.lpszProxyBypass) GlobalFree(value.lpszProxyBypass);
    }
};

// One session for the process, so that WinHTTP can keep what auto-detection found.
HINTERNET resolver_session() {
    static const HINTERNET session = [] {
        HINTERNET handle = WinHttpOpen(L"Velmora Launcher", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                       WINHTTP_NO_PROXY_BYPASS, 0);
        if (handle) WinHttpSetTimeouts(handle, 5000, 5000, 5000, 5000);
        return handle;
    }();
    return session;
}

// The answer of a PAC script or auto-detection, or nothing when neither gives one.
std::optional<std::string> automatic_proxy(const std::wstring& url, const IeConfig& config, const Target& target) {
    HINTERNET session = resolver_session();
    if (!session) return std::nullopt;
    WINHTTP_AUTOPROXY_OPTIONS options{};
    if (config.value.fAutoDetect) {
        options.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
        options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    }
    if (config.value.lpszAutoConfigUrl && *config.value.lpszAutoConfigUrl) {
        options.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
        options.lpszAutoConfigUrl = config.value.lpszAutoConfigUrl;
    }
    ProxyInfo info;
    // Credentials go to the script's server only when it asks for them.
    options.fAutoLogonIfChallenged = FALSE;
    BOOL ok = WinHttpGetProxyForUrl(session, url.c_str(), &options, &info.value);
    if (!ok && GetLastError() == ERROR_WINHTTP_LOGIN_FAILURE) {
        options.fAutoLogonIfChallenged = TRUE;
        ok = WinHttpGetProxyForUrl(session, url.c_str(), &options, &info.value);
    }
    if (!ok) return std::nullopt;
    if (info.value.dwAccessType != WINHTTP_ACCESS_TYPE_NAMED_PROXY || !info.value.lpszProxy) return std::string();
    if (bypassed(narrow(info.value.lpszProxyBypass), target)) return std::string();
    return choose_proxy(narrow(info.value.lpszProxy), target);
}

}  // namespace

std::optional<std::string> system_proxy_for(const std::string& url) {
    try {
        if (proxy_environment_set()) return std::nullopt;
        const std::optional<Target> target = parse_target(url);
        if (!target) return std::nullopt;
        IeConfig config;
        if (!WinHttpGetIEProxyConfigForCurrentUser(&config.value)) return std::nullopt;

        const bool automatic =
            config.value.fAutoDetect || (config.value.lpszAutoConfigUrl && *config.value.lpszAutoConfigUrl);
        if (automatic) {
            if (std::optional<std::string> found = automatic_proxy(win::to_wide(url), config, *target)) return found;
            // As the system does: when no script is found, the manual setting applies.
        }
        const std::string servers = narrow(config.value.lpszProxy);
        if (servers.empty() || bypassed(narrow(config.value.lpszProxyBypass), *target)) return std::string();
        return choose_proxy(servers, *target);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace velmora::http
#endif  // _WIN32
