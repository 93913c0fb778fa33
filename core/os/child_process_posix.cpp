/*
 * Runs another program with posix_spawn and blocks until it ends, folding its end into one int:
 * the program's own exit status, 128 plus a signal's number, or plain 128 when waitpid gave no
 * usable answer.
 */
#include "core/os/child_process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <system_error>

#include "core/text/error_text.h"

extern char** environ;  // NOLINT(readability-redundant-declaration): POSIX has the program declare it

namespace velmora::process {

std::vector<std::string> own_arguments(int argc, char** argv) {
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
    return arguments;
}

int run_and_wait(const std::filesystem::path& exe, const std::vector<std::string>& arguments) {
    const std::string program = exe.u8string();
    std::vector<char*> argv;
    // posix_spawn wants char* pointers. They point into program and arguments, so both must stay
    // unchanged until the call returns.
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (int rc = posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ); rc != 0)
        throw DetailedError(program + ": " + system_error_text({rc, std::generic_category()}),
                            std::generic_category().message(rc));
    int status = 0;
    // A signal handled by this process can interrupt the wait; EINTR then just waits again.
    while (waitpid(pid, &status, 0) == -1) {
        if (errno != EINTR) return 128;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // SIGKILL is 9, so a killed program gives 137.
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 128;
}

}  // namespace velmora::process
