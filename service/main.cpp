// velmora-service: the reference Velmora service (accounts and releases over HTTPS).
#include <pthread.h>
#include <sys/resource.h>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "core/text/ascii_text.h"
#include "service/service.h"

namespace {

const char* const kUsage =
    "Usage: velmora-service --cert FILE --key FILE --releases DIR [options]\n"
    "\n"
    "Serves the Velmora account and release calls over HTTPS.\n"
    "\n"
    "  --cert FILE                 PEM certificate (chain) of the service\n"
    "  --key FILE                  PEM private key of the certificate\n"
    "  --releases DIR              folder of Velmora-{version}.zip and patch-{from}-to-{to}.zip\n"
    "  --db FILE|URL               SQLite accounts file (default: velmora-accounts.db), or a\n"
    "                              postgresql://… URL for a store that several instances share\n"
    "  --host ADDRESS              address to listen on (default: 127.0.0.1)\n"
    "  --port N                    port to listen on; 0 picks a free one (default: 0)\n"
    "  --token-days N              lifetime of a login token in days (default: 30)\n"
    "  --max-failures N            failed logins of one account from one address that lock\n"
    "                              it for that address (default: 5)\n"
    "  --max-address-failures N    failed logins from one address that lock it (default: 20)\n"
    "  --max-account-failures N    failed logins of one account from anywhere that lock it for\n"
    "                              addresses it never signed in from (default: 50)\n"
    "  --failure-window SECONDS    window in which failures are counted (default: 900)\n"
    "  --lockout SECONDS           how long a lock lasts (default: 900)\n"
    "  --pwhash-ops N              Argon2id operations limit (default: 2)\n"
    "  --pwhash-mem BYTES          Argon2id memory limit (default: 67108864)\n"
    "  --max-connections N         connections served at once (default: 2048)\n"
    "  --request-timeout SECONDS   time for a request's head and body to arrive (default: 10)\n"
    "  --keep-alive SECONDS        idle time before a kept connection is closed (default: 5)\n"
    "  --behind-proxy              take the client's address from X-Real-IP when the peer is\n"
    "                              this machine (nginx in front)\n"
    "  --accel-redirect PREFIX     leave package bodies to nginx: X-Accel-Redirect to PREFIX\n"
    "                              followed by the file name\n"
    "  --quiet                     do not log requests\n"
    "  --log-ranges                log the Range header and the answer's length of each request too\n"
    "  --help                      show this text\n"
    "\n"
    "Prints \"velmora-service listening on https://HOST:PORT\" once it accepts connections.\n";

int usage_error(const std::string& message) {
    std::cerr << "velmora-service: " << message << "\n"
              << "Try 'velmora-service --help'." << std::endl;
    return 2;
}

bool to_number(const std::string& text, long long min, long long max, long long& out) {
    const auto number = velmora::parse_decimal(text, 18);
    if (!number) return false;
    out = static_cast<long long>(*number);
    return out >= min && out <= max;
}

}  // namespace

int main(int argc, char** argv) {
    velmora::service::Settings settings;
    bool have_cert = false, have_key = false, have_releases = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            return 0;
        }
        if (arg == "--quiet") {
            settings.log_requests = false;
            continue;
        }
        if (arg == "--log-ranges") {
            settings.log_ranges = true;
            continue;
        }
        if (arg == "--behind-proxy") {
            settings.behind_proxy = true;
            continue;
        }
        if (arg.rfind("--", 0) != 0) return usage_error("unexpected argument '" + arg + "'");
        if (i + 1 >= argc) return usage_error("option " + arg + " needs a value");
        std::string value = argv[++i];
        long long n = 0;
        auto number = [&](long long min, long long max) {
            if (!to_number(value, min, max, n))
                throw std::invalid_argument("option " + arg + " needs a number from " + std::to_string(min) + " to " +
                                            std::to_string(max) + ", not '" + value + "'");
            return n;
        };
        try {
            auto& a = settings.accounts;
            if (arg == "--cert") {
                settings.cert_file = std::filesystem::u8path(value);
                have_cert = true;
            } else if (arg == "--key") {
                settings.key_file = std::filesystem::u8path(value);
                have_key = true;
            } else if (arg == "--releases") {
                settings.releases_dir = std::filesystem::u8path(value);
                have_releases = true;
            } else if (arg == "--db") {
                if (velmora::service::is_postgres_url(value))
                    settings.database_url = value;
                else
                    settings.database = std::filesystem::u8path(value);
            } else if (arg == "--host") {
                settings.host = value;
            } else if (arg == "--port") {
                settings.port = static_cast<int>(number(0, 65535));
            } else if (arg == "--token-days") {
                a.token_lifetime = std::chrono::hours(24 * number(1, 3650));
            } else if (arg == "--max-failures") {
                a.max_failures_per_pair = static_cast<int>(number(1, 1000000));
            } else if (arg == "--max-account-failures") {
                a.max_failures_per_account = static_cast<int>(number(1, 1000000));
            } else if (arg == "--max-connections") {
                settings.max_connections = static_cast<std::size_t>(number(1, 100000));
            } else if (arg == "--request-timeout") {
                settings.limits.request_time = std::chrono::seconds(number(1, 3600));
                settings.limits.handshake_time = settings.limits.request_time;
            } else if (arg == "--keep-alive") {
                settings.limits.keep_alive_idle = std::chrono::seconds(number(1, 3600));
            } else if (arg == "--accel-redirect") {
                if (value.empty() || value.front() != '/' || value.back() != '/')
                    throw std::invalid_argument("option --accel-redirect needs a path that starts and ends with '/'");
                settings.accel_redirect = value;
            } else if (arg == "--max-address-failures") {
                a.max_failures_per_address = static_cast<int>(number(1, 1000000));
            } else if (arg == "--failure-window") {
                a.failure_window = std::chrono::seconds(number(1, 86400 * 30));
            } else if (arg == "--lockout") {
                a.lockout = std::chrono::seconds(number(1, 86400 * 30));
            } else if (arg == "--pwhash-ops") {
                a.pwhash_opslimit = static_cast<unsigned long long>(number(1, 1000));
            } else if (arg == "--pwhash-mem") {
                a.pwhash_memlimit = static_cast<std::size_t>(number(8192, 1LL << 34));
            } else {
                return usage_error("unknown option " + arg);
            }
        } catch (const std::invalid_argument& e) {
            return usage_error(e.what());
        }
    }
    if (!have_cert || !have_key || !have_releases) return usage_error("--cert, --key and --releases are required");

    // Every connection holds a descriptor: allow as many as the system lets us.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }

    // Signals are taken by one thread that stops the service in an orderly way.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    try {
        velmora::service::Service service(settings);
        int port = service.bind();
        std::cout << "velmora-service listening on https://" << settings.host << ":" << port << std::endl;
        std::thread waiter([&] {
            int sig = 0;
            sigwait(&signals, &sig);
            service.stop();
        });
        service.run();
        pthread_kill(waiter.native_handle(), SIGTERM);
        waiter.join();
    } catch (const std::exception& e) {
        std::cerr << "velmora-service: " << e.what() << std::endl;
        return 2;
    }
    return 0;
}
