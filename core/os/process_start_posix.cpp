#include "core/os/process_start.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include "core/text/error_text.h"

extern char** environ;  // NOLINT(readability-redundant-declaration): POSIX has the program declare it

namespace velmora::process {
namespace {

[[noreturn]] void fail(const std::filesystem::path& exe, int error) {
    throw DetailedError(exe.u8string() + ": " + system_error_text({error, std::generic_category()}),
                        std::generic_category().message(error));
}

// RAII for the spawn attributes so every exit path destroys them.
struct SpawnAttr {
    posix_spawnattr_t attr;
    SpawnAttr() {
        if (int rc = posix_spawnattr_init(&attr); rc != 0) throw std::system_error(rc, std::generic_category());
    }
    ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
};

}  // namespace

void start_detached(const std::filesystem::path& exe) {
    const std::string program = exe.u8string();
    SpawnAttr attrs;
    // The child starts with no blocked signals and SIGPIPE back at its default,
    // whatever the launcher's threads had set, in a session of its own so that
    // the launcher's terminal and process group do not take it down with them.
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#ifdef POSIX_SPAWN_SETSID
    flags |= POSIX_SPAWN_SETSID;
#endif
    posix_spawnattr_setsigmask(&attrs.attr, &none);
    posix_spawnattr_setsigdefault(&attrs.attr, &defaults);
    posix_spawnattr_setflags(&attrs.attr, flags);

    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    pid_t pid = 0;
    if (int rc = posix_spawn(&pid, program.c_str(), nullptr, &attrs.attr, argv, environ); rc != 0) fail(exe, rc);

    // Nobody waits for the program, but its exit must not leave a zombie while
    // the launcher lives on; a detached reaper collects it. Should no thread be
    // available the program still runs, and is reaped once the launcher ends.
    try {
        std::thread([pid] {
            int status = 0;
            while (waitpid(pid, &status, 0) == -1 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error&) {
    }
}

}  // namespace velmora::process
