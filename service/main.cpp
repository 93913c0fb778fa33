// velmora-service: the reference Velmora service (accounts and releases over HTTPS).
#include <pthread.h>
#include <sys/resource.h>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include <CLI/CLI.hpp>

#include "core/text/ascii_text.h"
#include "service/service.h"

namespace {

const char* const kUsage =
    "Usage: velmora-service --cert FILE --key FILE --releases DIR [options]\n"
    "\n"
    "Serves the Velmora account and release calls over HTTPS.\n";

// CLI11's usage line names no required option; ours names the three.
class UsageFormatter : public CLI::Formatter {
public:
    std::string make_usage(const CLI::App* /*app*/, std::string /*name*/) const override { return kUsage; }
};

// Numbers go through our one decimal parser, within their range; CLI11 then reads the plain digits
// left behind (its own reading would take a leading 0 for octal).
CLI::Validator decimal(std::uint64_t min, std::uint64_t max) {
    // CLI11 takes an empty string as success and any other text as the error message. The
    // validator may also rewrite its argument, which is why the options attach it with transform()
    // and not check().
    return CLI::Validator(
        [min, max](std::string& text) {
            const auto number = velmora::parse_decimal(text, 18);
            if (!number || *number < min || *number > max)
                return "needs a number from " + std::to_string(min) + " to " + std::to_string(max) + ", not '" + text +
                       "'";
            text = std::to_string(*number);
            return std::string();
        },
        "");
}

// Returns the exit status, so that main() can report and leave in one statement. A failed start
// further down ends with the same 2.
int usage_error(const std::string& message) {
    std::cerr << "velmora-service: " << message << "\n"
              << "Try 'velmora-service --help'." << std::endl;
    return 2;
}

}  // namespace

// NOLINTNEXTLINE(bugprone-exception-escape): CLI11 throws outside parse() only for a mistake in the fixed options
int main(int argc, char** argv) {
    velmora::service::Settings settings;
    // A reference into settings: the account options below write straight into the object that the
    // Service is built from.
    auto& a = settings.accounts;
    CLI::App app("", "velmora-service");
    app.formatter(std::make_shared<UsageFormatter>());
    app.set_help_flag("-h,--help", "show this text");
    app.footer(
        "Prints \"velmora-service listening on https://HOST:PORT\" once it accepts connections,\n"
        "and with --ops-port \"velmora-service operations on http://HOST:PORT\" after it.");
    // A later option overrides an earlier one, so that scripts can append to a command line.
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);

    // Options copy the defaults when they are added, so the policy above has to be set before this
    // first one. With it, "--port 8000 --port 9000" listens on 9000 instead of failing as a
    // duplicate.
    app.add_option("--cert", settings.cert_file, "PEM certificate (chain) of the service")
        ->type_name("FILE")
        ->required();
    app.add_option("--key", settings.key_file, "PEM private key of the certificate")->type_name("FILE")->required();
    app.add_option("--releases", settings.releases_dir, "folder of Velmora-{version}.zip and patch-{from}-to-{to}.zip")
        ->type_name("DIR")
        ->required();
    // One option fills one of two settings, chosen by the form of its value; the other keeps its
    // default. The callback gets the last value given, so an earlier URL leaves no trace when a
    // later path overrides it. Paths are taken as UTF-8.
    app.add_option_function<std::string>(
           "--db",
           [&](const std::string& where) {
               if (velmora::service::is_postgres_url(where))
                   settings.database_url = where;
               else
                   settings.database = std::filesystem::u8path(where);
           },
           "SQLite accounts file (default: velmora-accounts.db), or a\n"
           "postgresql://… URL for a store that several instances share")
        ->type_name("FILE|URL");
    app.add_option("--host", settings.host, "address to listen on (default: 127.0.0.1)")->type_name("ADDRESS");
    // The range is checked on the text, before CLI11 converts it to the type of the setting: 65536
    // is refused with the validator's message.
    app.add_option("--port", settings.port, "port to listen on; 0 picks a free one (default: 0)")
        ->type_name("N")
        ->transform(decimal(0, 65535));
    // The limit of 3650 days comes to 24 * 3650 = 87,600 hours, far from any overflow.
    app.add_option_function<std::int64_t>(
           "--token-days", [&](std::int64_t days) { a.token_lifetime = std::chrono::hours(24 * days); },
           "lifetime of a login token in days (default: 30)")
        ->type_name("N")
        ->transform(decimal(1, 3650));
    app.add_option("--max-failures", a.max_failures_per_pair,
                   "failed logins of one account from one address that lock\n"
                   "it for that address (default: 5)")
        ->type_name("N")
        ->transform(decimal(1, 1000000));
    app.add_option("--max-address-failures", a.max_failures_per_address,
                   "failed logins from one address that lock it (default: 20)")
        ->type_name("N")
        ->transform(decimal(1, 1000000));
    app.add_option("--max-account-failures", a.max_failures_per_account,
                   "failed logins of one account from anywhere that lock it for\n"
                   "addresses it never signed in from (default: 50)")
        ->type_name("N")
        ->transform(decimal(1, 1000000));
    // At most 86,400 * 30 = 2,592,000 seconds, which is thirty days; --lockout below has the same
    // limit.
    app.add_option_function<std::int64_t>(
           "--failure-window", [&](std::int64_t seconds) { a.failure_window = std::chrono::seconds(seconds); },
           "window in which failures are counted (default: 900)")
        ->type_name("SECONDS")
        ->transform(decimal(1, std::uint64_t{86400} * 30));
    app.add_option_function<std::int64_t>(
           "--lockout", [&](std::int64_t seconds) { a.lockout = std::chrono::seconds(seconds); },
           "how long a lock lasts (default: 900)")
        ->type_name("SECONDS")
        ->transform(decimal(1, std::uint64_t{86400} * 30));
    app.add_option("--pwhash-ops", a.pwhash_opslimit, "Argon2id operations limit (default: 2)")
        ->type_name("N")
        ->transform(decimal(1, 1000));
    // The upper end is 2^34 = 17,179,869,184 bytes (16 GiB). The shift has to be done in 64 bits,
    // as it would overflow a 32-bit int. The default is 64 MiB.
    app.add_option("--pwhash-mem", a.pwhash_memlimit, "Argon2id memory limit (default: 67108864)")
        ->type_name("BYTES")
        ->transform(decimal(8192, std::uint64_t{1} << 34));
    // The range ends at 25 so that the 503 can still go out before the 30 s of nginx named in the
    // help text.
    app.add_option_function<std::int64_t>(
           "--db-timeout", [&](std::int64_t seconds) { a.database_timeout = std::chrono::seconds(seconds); },
           "longest a call to the store may take before the request is\n"
           "answered 503 (default: 5); keep it below nginx's 30 s")
        ->type_name("SECONDS")
        ->transform(decimal(1, 25));
    // This multiplies with --pwhash-mem: 8 hashes at the default 64 MiB take 512 MiB together, and
    // 16 more calls may be waiting. Raise either option with the other in mind.
    app.add_option("--max-hashes", a.max_concurrent_hashes,
                   "password hashes at once, each of --pwhash-mem bytes (default:\n"
                   "one per core this process may use); twice as many calls\n"
                   "may wait 2 s for one, further ones are answered 503")
        ->type_name("N")
        ->transform(decimal(1, 100000));
    app.add_option("--max-connections", settings.limits.max_connections,
                   "connections served at once, a thread each (default: 2048);\n"
                   "up to 1,024 more wait for a thread, further ones are refused")
        ->type_name("N")
        ->transform(decimal(1, 100000));
    app.add_option("--max-connections-per-address", settings.limits.max_connections_per_address,
                   "connections open at once from one client address, an IPv6\n"
                   "one counted by its /64 (default: 64); further ones are\n"
                   "refused at accept. Not applied to this machine's own\n"
                   "connections with --behind-proxy")
        ->type_name("N")
        ->transform(decimal(1, 100000));
    // One option sets two limits. The handshake limit is copied from the request limit stored just
    // before it, so the order of the two assignments matters: 20 gives 20 s for both. Without the
    // option both keep their own defaults.
    app.add_option_function<std::int64_t>(
           "--request-timeout",
           [&](std::int64_t seconds) {
               settings.limits.request_time = std::chrono::seconds(seconds);
               settings.limits.handshake_time = settings.limits.request_time;
           },
           "time from accept to the end of a connection's first request,\n"
           "and for each later request's head and body (default: 10)")
        ->type_name("SECONDS")
        ->transform(decimal(1, 3600));
    app.add_option_function<std::int64_t>(
           "--keep-alive",
           [&](std::int64_t seconds) { settings.limits.keep_alive_idle = std::chrono::seconds(seconds); },
           "idle time before a kept connection is closed (default: 5)")
        ->type_name("SECONDS")
        ->transform(decimal(1, 3600));
    // The callback runs only when the option is given. Otherwise ops_port stays as Settings made
    // it, and main() tests it to decide whether to print the second address.
    app.add_option_function<int>(
           "--ops-port", [&](int port) { settings.ops_port = port; },
           "serve GET /healthz and GET /metrics over plain HTTP on this\n"
           "port, 0 for a free one (default: not at all)")
        ->type_name("N")
        ->transform(decimal(0, 65535));
    app.add_option("--ops-host", settings.ops_host,
                   "address of the --ops-port listener (default: 127.0.0.1,\n"
                   "this machine only)")
        ->type_name("ADDRESS");
    app.add_flag("--behind-proxy", settings.behind_proxy,
                 "take the client's address from X-Real-IP when the peer is\n"
                 "this machine (nginx in front)");
    app.add_option("--accel-redirect", settings.accel_redirect,
                   "leave package bodies to nginx: X-Accel-Redirect to PREFIX\n"
                   "followed by the file name")
        ->type_name("PREFIX")
        ->check(
            [](const std::string& prefix) {
                // The test for empty comes first because front() and back() are undefined on an
                // empty string. "/packages/" passes and so does "/" alone; "/packages" and
                // "packages/" are refused.
                return prefix.empty() || prefix.front() != '/' || prefix.back() != '/'
                           ? std::string("needs a path that starts and ends with '/'")
                           : std::string();
            },
            "");
    // The flag switches a setting off, hence a callback instead of a bound variable.
    app.add_flag_callback(
        "--quiet", [&] { settings.log_requests = false; }, "do not log requests");
    app.add_flag("--log-ranges", settings.log_ranges,
                 "log the Range header and the answer's length of each request too");
    // CallForHelp derives from ParseError and has to be caught first. In the other order --help
    // would be reported as a usage error with status 2, instead of printing the text to standard
    // output with status 0.
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::cout << app.help();
        return 0;
    } catch (const CLI::ParseError& e) {
        return usage_error(e.what());
    }

    // Every connection holds a descriptor: allow as many as the system lets us.
    rlimit files{};
    // Raises the soft limit to the hard one, which needs no privilege. With a soft limit of 1,024
    // the default of 2,048 connections could not be reached. A failure is ignored and the service
    // runs with the limit it has.
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }

    // Signals are taken by one thread that stops the service in an orderly way.
    sigset_t signals;
    // The mask must be set before the first thread is started, because threads inherit it from
    // their creator. A thread without it could receive SIGTERM, whose default action ends the
    // process at once, and sigwait() needs its signals blocked in any case.
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    try {
        // An exception from the constructor or from bind() is reported below and ends the program
        // with status 2, before any address has been printed.
        velmora::service::Service service(settings);
        // The port comes from bind() and not from the settings, so the line below names the real
        // one even for --port 0. std::endl flushes it, so a script reading a pipe sees it at once.
        int port = service.bind();
        std::cout << "velmora-service listening on https://" << settings.host << ":" << port << std::endl;
        if (settings.ops_port)
            std::cout << "velmora-service operations on http://" << settings.ops_host << ":" << service.ops_port()
                      << std::endl;
        // sigwait() returns in two cases: a signal from outside arrives, or run() has ended by
        // itself and main() sends SIGTERM to this thread. In the second case stop() is called
        // after run() has returned, so it must accept that.
        std::thread waiter([&] {
            int sig = 0;
            sigwait(&signals, &sig);
            service.stop();
        });
        service.run();
        // SIGTERM is blocked in every thread: this wakes the sigwait, it kills nothing.
        pthread_kill(waiter.native_handle(), SIGTERM);  // NOLINT(bugprone-bad-signal-to-kill-thread)
        // The thread uses signals and service by reference, so it has to end before they go out of
        // scope. Destroying a std::thread that is still joinable would also terminate the process.
        waiter.join();
    } catch (const std::exception& e) {
        std::cerr << "velmora-service: " << e.what() << std::endl;
        return 2;
    }
    return 0;
}
