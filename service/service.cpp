#include "service/service.h"

#include <httplib.h>

#include <atomic>
#include <fstream>
#include <iostream>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "core/text/base64.h"
#include "service/http/byte_range.h"
#include "service/http/log_text.h"
#include "service/metrics.h"
#include "service/release_folder.h"

namespace velmora::service {
namespace {

using json = nlohmann::json;
const char* const kJson = "application/json; charset=utf-8";

void send_json(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(body.dump(), kJson);
}

void send(httplib::Response& res, const ApiAnswer& a) {
    if (a.retry_after) res.set_header("Retry-After", std::to_string(*a.retry_after));
    send_json(res, a.status, a.body);
}

std::optional<std::string> header_of(const httplib::Request& req, const char* name) {
    if (!req.has_header(name)) return std::nullopt;
    return req.get_header_value(name);
}

// This httplib applies parsed ranges to every answer on its own, error pages
// included, and gets unsatisfiable ranges wrong; ranges are handled here instead.
void forget_ranges(const httplib::Request& req) { const_cast<httplib::Request&>(req).ranges.clear(); }

bool is_loopback(const std::string& address) {
    return address.rfind("127.", 0) == 0 || address == "::1" || address.rfind("::ffff:127.", 0) == 0;
}

std::string percent_encoded(const std::string& name) {
    static const char* const hex = "0123456789ABCDEF";
    std::string out;
    for (const char ch : name) {
        const auto c = static_cast<unsigned char>(ch);
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    return out;
}

// Why a bind failed, found by trying the same bind once more.
std::string bind_failure(const std::string& host, int port) {
    addrinfo hints{}, *found = nullptr;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found)
        return "cannot listen on " + host + ":" + std::to_string(port) + ": the address is not known";
    std::string reason = "the address cannot be used";
    for (auto* a = found; a; a = a->ai_next) {
        int sock = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (sock < 0) continue;
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        int rc = ::bind(sock, a->ai_addr, a->ai_addrlen);
        int err = errno;
        ::close(sock);
        if (rc == 0) continue;
        reason =
            err == EADDRINUSE ? "the port is already in use (is another velmora-service running?)" : std::strerror(err);
        break;
    }
    freeaddrinfo(found);
    return "cannot listen on " + host + ":" + std::to_string(port) + ": " + reason;
}

struct OpenFile {
    std::ifstream in;
    std::vector<char> buffer;
};

}  // namespace

struct Service::Impl {
    Settings settings;
    std::unique_ptr<GuardedServer> server;
    std::unique_ptr<AccountStore> accounts;
    ReleaseFolder releases;
    int port = 0;
    std::mutex log_mutex;
    std::thread warm_up;
    std::atomic<bool> stopping{false};
    Metrics metrics;
    std::unique_ptr<httplib::Server> ops;
    int ops_port = 0;
    std::thread ops_thread;
    std::atomic<bool> ops_running{false};

    // Digests of large packages take a while; work them out before the first probe asks.
    void start_warm_up() {
        warm_up = std::thread([this] {
            auto listing = releases.list();
            std::vector<ReleaseFile> files;
            for (auto it = listing.full.rbegin(); it != listing.full.rend(); ++it) files.push_back(it->file);
            for (auto& p : listing.patches) files.push_back(p.file);
            for (auto& l : listing.launchers) files.push_back(l.file);
            for (auto& f : files) {
                if (stopping) return;
                try {
                    releases.digest(f);
                } catch (const std::exception&) {
                    // The request that needs it reports the failure.
                }
            }
        });
    }

    explicit Impl(Settings s) : settings(std::move(s)), releases(settings.releases_dir) {}

    std::string client_address(const httplib::Request& req) const {
        if (settings.behind_proxy && is_loopback(req.remote_addr) && req.has_header("X-Real-IP"))
            return req.get_header_value("X-Real-IP");
        return req.remote_addr;
    }

    void log(const std::string& line) {
        std::lock_guard<std::mutex> lock(log_mutex);
        if (settings.log_line)
            settings.log_line(line);
        else
            std::cout << line << std::endl;
    }

    void serve_file(const httplib::Request& req, httplib::Response& res, ReleaseFile file) const {
        auto open = std::make_shared<OpenFile>();
        open->in.open(file.path, std::ios::binary);
        if (!open->in) {
            send_json(res, 404, {{"error", "文件不存在"}});
            return;
        }
        open->in.seekg(0, std::ios::end);
        auto end = open->in.tellg();
        if (end < 0) {
            send_json(res, 500, {{"error", "无法读取文件"}});
            return;
        }
        // The size of what was opened, in case the file was replaced since the listing.
        file.size = static_cast<std::uint64_t>(end);
        const std::uint64_t size = file.size;
        res.set_header("Repr-Digest", "sha-256=:" + base64::encode(releases.digest(file)) + ":");
        if (!settings.accel_redirect.empty() && req.method == "GET") {
            // The proxy serves the bytes from the same folder and answers the Range itself.
            res.status = 200;
            res.set_header("X-Accel-Redirect", settings.accel_redirect + percent_encoded(file.name));
            res.set_content("", "application/zip");
            return;
        }
        if (req.method != "HEAD") res.set_header("Accept-Ranges", "bytes");

        // The service names no validator (ETag, Last-Modified), so no If-Range can match the file as it
        // is now: with one, the whole file is sent, not a part of what may be another file.
        RangeAnswer range = req.has_header("If-Range") ? RangeAnswer{} : parse_range(header_of(req, "Range"), size);
        if (range.kind == RangeKind::Unsatisfiable) {
            res.status = 416;
            res.set_header("Content-Range", "bytes */" + std::to_string(size));
            return;
        }
        std::uint64_t first = 0, length = size;
        if (range.kind == RangeKind::Partial) {
            first = range.range.first;
            length = range.range.length;
            res.status = 206;
            res.set_header("Content-Range", "bytes " + std::to_string(first) + "-" +
                                                std::to_string(first + length - 1) + "/" + std::to_string(size));
        } else {
            res.status = 200;
        }
        if (length == 0) {
            res.set_content("", "application/zip");
            return;
        }
        res.set_content_provider(static_cast<std::size_t>(length), "application/zip",
                                 [open, first](std::size_t offset, std::size_t want, httplib::DataSink& sink) {
                                     if (open->buffer.empty()) open->buffer.resize(64 * 1024);
                                     std::size_t n = want < open->buffer.size() ? want : open->buffer.size();
                                     open->in.clear();
                                     open->in.seekg(static_cast<std::streamoff>(first + offset));
                                     open->in.read(open->buffer.data(), static_cast<std::streamsize>(n));
                                     auto got = open->in.gcount();
                                     if (got <= 0) return false;
                                     return sink.write(open->buffer.data(), static_cast<std::size_t>(got));
                                 });
    }

    using GetHandler = std::function<void(const httplib::Request&, httplib::Response&, const std::string& capture)>;
    std::vector<std::pair<std::regex, GetHandler>> get_routes;

    void add_get(const std::string& pattern, const GetHandler& handler) {
        get_routes.emplace_back(std::regex(pattern), handler);
        server->Get(pattern, [handler](const httplib::Request& req, httplib::Response& res) {
            handler(req, res, req.matches.size() > 1 ? req.matches[1].str() : std::string());
        });
    }

    // This httplib answers 416 before routing when it cannot parse a Range
    // header, although such a header (another unit, say) must be ignored; GET
    // and HEAD are routed here again in that case.
    bool route_again(const httplib::Request& req, httplib::Response& res) {
        if (req.method != "GET" && req.method != "HEAD") return false;
        for (const auto& [pattern, handler] : get_routes) {
            std::smatch m;
            if (std::regex_match(req.path, m, pattern)) {
                res = httplib::Response();
                handler(req, res, m.size() > 1 ? m[1].str() : std::string());
                if (res.status == -1) res.status = 200;
                return true;
            }
        }
        res.status = 404;
        return false;
    }

    // What operators read: whether the process answers and its store does, within a
    // second, and the counters. Plain HTTP, bound where settings.ops_host says.
    void install_ops_routes() {
        ops->set_read_timeout(5, 0);
        ops->set_payload_max_length(0);
        ops->Get("/healthz", [this](const httplib::Request&, httplib::Response& res) {
            const bool reachable = accounts->reachable(std::chrono::seconds(1));
            send_json(res, reachable ? 200 : 503, {{"status", reachable ? "ok" : "store unreachable"}});
        });
        ops->Get("/metrics", [this](const httplib::Request&, httplib::Response& res) {
            using Refusal = GuardedServer::Refusal;
            std::vector<Metrics::Sample> more;
            more.push_back({"velmora_open_connections",
                            "Connections accepted and not yet closed.",
                            "gauge",
                            {{"", static_cast<double>(server->open_connections())}}});
            more.push_back({"velmora_password_hashes_running",
                            "Password hashes running now.",
                            "gauge",
                            {{"", static_cast<double>(accounts->hashes_running())}}});
            more.push_back({"velmora_password_hash_queue_depth",
                            "Calls waiting for a password hash to be free.",
                            "gauge",
                            {{"", static_cast<double>(accounts->hashes_waiting())}}});
            Metrics::Sample refusals{
                "velmora_refusals_total", "Connections and requests refused, by reason.", "counter", {}};
            for (auto [reason, label] : {std::pair{Refusal::PerAddressCap, "per_address_cap"},
                                         {Refusal::ConnectionCap, "connection_cap"},
                                         {Refusal::HeadLimit, "head_limit"},
                                         {Refusal::BodyLimit, "body_limit"},
                                         {Refusal::Malformed, "malformed"},
                                         {Refusal::Deadline, "deadline"}})
                refusals.values.emplace_back(std::string("reason=\"") + label + "\"",
                                             static_cast<double>(server->refusals(reason)));
            more.push_back(std::move(refusals));
            res.set_content(metrics.text(more), "text/plain; version=0.0.4; charset=utf-8");
        });
    }

    void install_routes() {
        auto& s = *server;
        s.set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
            forget_ranges(req);
            return httplib::Server::HandlerResponse::Unhandled;
        });
        s.set_error_handler(
            httplib::Server::HandlerWithResponse([this](const httplib::Request& req, httplib::Response& res) {
                forget_ranges(req);
                if (res.status == 416 && !res.has_header("Content-Range") && route_again(req, res))
                    return httplib::Server::HandlerResponse::Handled;
                if (!res.body.empty() || res.status == 416) return httplib::Server::HandlerResponse::Unhandled;
                const char* text = res.status == 404 ? "未找到" : res.status == 405 ? "不支持的请求方法" : "请求无效";
                if (res.status >= 500) text = "服务器内部错误";
                res.set_content(json{{"error", text}}.dump(), kJson);
                return httplib::Server::HandlerResponse::Handled;
            }));
        s.set_exception_handler(
            [this](const httplib::Request& req, httplib::Response& res, const std::exception_ptr& ep) {
                std::string what = "unknown failure";
                bool unavailable = false;
                try {
                    if (ep) std::rethrow_exception(ep);
                } catch (const StoreUnavailable& e) {
                    what = e.what();
                    unavailable = true;
                } catch (const std::exception& e) {
                    what = e.what();
                } catch (...) {
                }
                log("velmora-service: " + log_escaped(req.method) + " " + log_escaped(req.path) +
                    " failed: " + log_escaped(what));
                forget_ranges(req);
                if (unavailable) {
                    // Worth another try soon; and to nginx an answer, not an instance that is gone.
                    res.set_header("Retry-After", "5");
                    send_json(res, 503, {{"error", "服务暂时不可用，请稍后再试"}});
                    return;
                }
                send_json(res, 500, {{"error", "服务器内部错误"}});
            });
        s.set_logger([this](const httplib::Request& req, const httplib::Response& res) {
            if (GuardedServer::refused_here()) return;  // counted and logged when it was refused
            metrics.answered(Metrics::route_of(req.path), res.status,
                             std::chrono::steady_clock::now() - GuardedServer::request_started_here());
            if (settings.log_requests) {
                // Never headers or bodies: they carry passwords and tokens.
                std::string line = log_escaped(client_address(req)) + " " + log_escaped(req.method) + " " +
                                   log_escaped(req.path) + " " + std::to_string(res.status);
                // A byte range is no secret, and resumed downloads are judged by it.
                if (settings.log_ranges && req.has_header("Range"))
                    line += " range=" + log_escaped(req.get_header_value("Range"));
                // What a download cost, for the benchmarks that count bytes.
                if (settings.log_ranges && res.has_header("Content-Length"))
                    line += " bytes=" + log_escaped(res.get_header_value("Content-Length"));
                log(line);
            }
        });

        s.Post("/api/auth/register", [this](const httplib::Request& req, httplib::Response& res) {
            send(res, accounts->register_account(req.body));
        });
        s.Post("/api/auth/login", [this](const httplib::Request& req, httplib::Response& res) {
            const ApiAnswer answer = accounts->login(req.body, client_address(req));
            switch (answer.status) {
                case 200:
                    metrics.login(LoginOutcome::Ok);
                    break;
                case 401:
                    metrics.login(LoginOutcome::Wrong);
                    break;
                case 429:
                    metrics.login(LoginOutcome::Locked);
                    break;
                case 503:
                    metrics.login(LoginOutcome::Busy);
                    break;
                default:
                    break;
            }
            send(res, answer);
        });
        s.Post("/api/auth/verify", [this](const httplib::Request& req, httplib::Response& res) {
            send(res, accounts->verify(header_of(req, "Authorization")));
        });
        s.Post("/api/auth/change-password", [this](const httplib::Request& req, httplib::Response& res) {
            send(res, accounts->change_password(header_of(req, "Authorization"), req.body, client_address(req)));
        });
        s.Post("/api/auth/logout", [this](const httplib::Request& req, httplib::Response& res) {
            send(res, accounts->logout(header_of(req, "Authorization")));
        });
        add_get("/api/version/check", [this](const httplib::Request&, httplib::Response& res, const std::string&) {
            // A signed document goes out byte for byte: the signatures cover exactly these bytes.
            if (auto signed_release = releases.signed_release()) {
                res.status = 200;
                res.set_header("Velmora-Signatures", signed_release->signatures);
                if (signed_release->timestamp) {
                    res.set_header("Velmora-Timestamp", *signed_release->timestamp);
                    res.set_header("Velmora-Timestamp-Signatures", signed_release->timestamp_signatures);
                }
                res.set_content(signed_release->bytes, kJson);
                return;
            }
            auto manifest = releases.manifest();
            if (!manifest) {
                send_json(res, 503, {{"error", "暂无可用版本"}, {"patches", json::array()}});
                return;
            }
            send_json(res, 200, *manifest);
        });
        add_get("/api/version/root", [this](const httplib::Request&, httplib::Response& res, const std::string&) {
            send_json(res, 200, releases.rotations());
        });
        // One rotation at a time, as launchers walk the chain.
        add_get(R"(/api/version/root/([1-9][0-9]{0,17}))",
                [this](const httplib::Request&, httplib::Response& res, const std::string& version) {
                    auto rotation = releases.rotation(std::stoull(version));
                    if (!rotation) {
                        send_json(res, 404, {{"error", "根密钥版本不存在"}});
                        return;
                    }
                    send_json(res, 200, *rotation);
                });
        // Names are looked up in the folder's listing, so no request text ever becomes a path.
        add_get(R"(/api/version/download/(.+))",
                [this](const httplib::Request& req, httplib::Response& res, const std::string& version) {
                    auto file = releases.find_full(version);
                    if (!file) {
                        send_json(res, 404, {{"error", "版本不存在"}});
                        return;
                    }
                    serve_file(req, res, *file);
                });
        add_get(R"(/api/launcher/(.+))",
                [this](const httplib::Request& req, httplib::Response& res, const std::string& name) {
                    auto file = releases.find_launcher(name);
                    if (!file) {
                        send_json(res, 404, {{"error", "启动器安装包不存在"}});
                        return;
                    }
                    serve_file(req, res, *file);
                });
        add_get(R"(/api/version/patch/(.+))",
                [this](const httplib::Request& req, httplib::Response& res, const std::string& name) {
                    auto file = releases.find_patch(name);
                    if (!file) {
                        send_json(res, 404, {{"error", "补丁包不存在"}});
                        return;
                    }
                    serve_file(req, res, *file);
                });
    }
};

Service::Service(Settings settings) : impl_(std::make_unique<Impl>(std::move(settings))) {
    const Settings& s = impl_->settings;
    for (const auto* p : {&s.cert_file, &s.key_file}) {
        std::ifstream probe(*p, std::ios::binary);
        if (!probe) throw std::runtime_error("cannot read " + p->u8string());
    }
    std::error_code ec;
    if (!std::filesystem::is_directory(s.releases_dir, ec))
        throw std::runtime_error("the releases folder " + s.releases_dir.u8string() + " is not a directory");
    Impl* impl = impl_.get();
    auto on_refused = [impl](const std::string& peer, int status) {
        if (impl->settings.log_requests) impl->log(log_escaped(peer) + " - - " + std::to_string(status));
    };
    impl_->server = std::make_unique<GuardedServer>(s.cert_file.u8string().c_str(), s.key_file.u8string().c_str(),
                                                    s.limits, on_refused);
    if (!impl_->server->is_valid())
        throw std::runtime_error("the certificate " + s.cert_file.u8string() + " or the key " + s.key_file.u8string() +
                                 " is not usable");
    impl_->server->set_payload_max_length(s.limits.max_body_bytes);
    impl_->server->exempt_loopback_peers(s.behind_proxy);
    impl_->accounts =
        std::make_unique<AccountStore>(s.database_url.empty() ? s.database.u8string() : s.database_url, s.accounts);
    impl_->install_routes();
}

Service::~Service() {
    stop();
    if (impl_->warm_up.joinable()) impl_->warm_up.join();
}

int Service::bind() {
    auto& s = impl_->settings;
    int port = s.port == 0 ? impl_->server->bind_to_any_port(s.host)
                           : (impl_->server->bind_to_port(s.host, s.port) ? s.port : -1);
    if (port <= 0) throw std::runtime_error(bind_failure(s.host, s.port));
    impl_->server->set_backlog(s.backlog);
    impl_->port = port;
    if (s.ops_port && !impl_->ops) {
        impl_->ops = std::make_unique<httplib::Server>();
        impl_->install_ops_routes();
        const int ops = *s.ops_port == 0 ? impl_->ops->bind_to_any_port(s.ops_host)
                                         : (impl_->ops->bind_to_port(s.ops_host, *s.ops_port) ? *s.ops_port : -1);
        if (ops <= 0) throw std::runtime_error(bind_failure(s.ops_host, *s.ops_port));
        impl_->ops_port = ops;
    }
    if (!impl_->warm_up.joinable()) impl_->start_warm_up();
    return port;
}

void Service::run() {
    Impl& impl = *impl_;
    if (impl.ops) {
        impl.ops_running = true;
        impl.ops_thread = std::thread([&impl] {
            impl.ops->listen_after_bind();
            impl.ops_running = false;
        });
    }
    impl.server->serve();
    if (impl.ops_thread.joinable()) {
        // Its stop() only takes once its loop runs, which may be just now.
        while (impl.ops_running) {
            impl.ops->stop();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        impl.ops_thread.join();
    }
}

void Service::stop() {
    impl_->stopping = true;
    if (impl_->server) impl_->server->stop();
}

int Service::port() const { return impl_->port; }

int Service::ops_port() const { return impl_->ops_port; }

}  // namespace velmora::service
