// velmora-service as a program: usage, exit statuses, serving until told to stop.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "service_fixture.h"

namespace fs = std::filesystem;

namespace {

// Runs the built service executable as a separate process and checks its exit status and what it
// prints. Commands expected to end by themselves go through the shell, with output sent to a file
// in a temporary directory and paths put in single quotes, so a path must not contain one itself.
// The last test uses fork and a pipe instead, since it has to read the port while the program is
// running and then signal it. The port tests keep a RunningService alive to occupy the port they
// ask for.
std::string q(const fs::path& p) { return "'" + p.u8string() + "'"; }

// Waits until the command ends, so the arguments must make the program stop; one that starts
// serving would block the test. Anything but a normal exit becomes -1, which no real exit status
// can equal.
int run(const std::string& args, std::string* err = nullptr) {
    velmora::test::TempDir d;
    std::string command = std::string("'") + VELMORA_SERVICE_EXE + "' " + args + " >/dev/null 2>" + q(d / "err");
    int raw = std::system(command.c_str());
    if (err) {
        std::ifstream e(d / "err");
        err->assign(std::istreambuf_iterator<char>(e), std::istreambuf_iterator<char>());
    }
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

TEST(ServiceCli, HelpPrintsUsage) {
    velmora::test::TempDir d;
    // Calls the shell directly because run() discards standard output, where the usage text is
    // expected.
    std::string command = std::string("'") + VELMORA_SERVICE_EXE + "' --help >" + q(d / "out");
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::ifstream o(d / "out");
    std::string out((std::istreambuf_iterator<char>(o)), std::istreambuf_iterator<char>());
    EXPECT_NE(out.find("Usage: velmora-service --cert FILE --key FILE --releases DIR"), std::string::npos);
}

TEST(ServiceCli, WrongArgumentsAndUnreadableFilesExitWithTwo) {
    const auto& certs = velmora::test::service_certificates();
    velmora::test::TempDir d;
    fs::create_directories(d / "rel");
    std::ofstream(d / "junk.pem") << "not a certificate";
    // A complete set of arguments, so a case that appends something to it has that addition as its
    // one fault. The releases directory is created beforehand because a missing one is refused
    // too, as the last case shows.
    const std::string good = "--cert " + q(certs.cert_file) + " --key " + q(certs.key_file) + " --releases " +
                             q(d / "rel") + " --db " + q(d / "a.db");
    for (const std::string& args :
         {std::string(), std::string("--port"), good + " --port 70000", good + " --port x", good + " extra",
          good + " --frobnicate 1", good + " --port", good + " --token-days 0", good + " --accel-redirect x",
          "--key " + q(certs.key_file) + " --releases " + q(d / "rel"),
          "--cert " + q(d / "missing.pem") + " --key " + q(certs.key_file) + " --releases " + q(d / "rel"),
          "--cert " + q(d / "junk.pem") + " --key " + q(d / "junk.pem") + " --releases " + q(d / "rel"),
          "--cert " + q(certs.cert_file) + " --key " + q(certs.key_file) + " --releases " + q(d / "missing")}) {
        std::string err;
        EXPECT_EQ(run(args, &err), 2) << args;
        EXPECT_NE(err.find("velmora-service: "), std::string::npos) << args;
    }
}

TEST(ServiceCli, APortInUseIsRefusedWithAClearMessage) {
    velmora::test::RunningService first;
    const auto& certs = velmora::test::service_certificates();
    velmora::test::TempDir d;
    fs::create_directories(d / "rel");
    std::string err;
    EXPECT_EQ(run("--cert " + q(certs.cert_file) + " --key " + q(certs.key_file) + " --releases " + q(d / "rel") +
                      " --db " + q(d / "a.db") + " --port " + std::to_string(first.port()),
                  &err),
              2);
    EXPECT_NE(err.find("127.0.0.1:" + std::to_string(first.port()) + ": the port is already in use"), std::string::npos)
        << err;
    // The first instance still has every request.
    EXPECT_EQ(first.request("GET", "/api/version/check").status, 503);
}

// The port is passed with a 0 in front, and the message must name the same port. Read as octal,
// 040123 would mean 16467 instead of 40123, and the program would try a different port.
TEST(ServiceCli, ALeadingZeroIsStillADecimalNumber) {
    velmora::test::RunningService first;
    const auto& certs = velmora::test::service_certificates();
    velmora::test::TempDir d;
    fs::create_directories(d / "rel");
    std::string err;
    EXPECT_EQ(run("--cert " + q(certs.cert_file) + " --key " + q(certs.key_file) + " --releases " + q(d / "rel") +
                      " --db " + q(d / "a.db") + " --port 0" + std::to_string(first.port()),
                  &err),
              2);
    EXPECT_NE(err.find("127.0.0.1:" + std::to_string(first.port()) + ": the port is already in use"), std::string::npos)
        << err;
}

TEST(ServiceCli, ServesOnThePrintedPortUntilTerminated) {
    const auto& certs = velmora::test::service_certificates();
    velmora::test::TempDir d;
    fs::create_directories(d / "rel");
    // Makes the client used below accept the test authority's certificate. It must stay in scope
    // until that request is done.
    velmora::test::ScopedEnv trust("SSL_CERT_FILE", certs.ca_file.u8string());

    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        // Named strings keep the character pointers valid until execl has taken them.
        std::string cert = certs.cert_file.u8string(), key = certs.key_file.u8string(), rel = (d / "rel").u8string(),
                    db = (d / "a.db").u8string();
        // Port 0 lets the system pick a free port, which the test learns from the printed line.
        // The closing null needs its cast because the arguments are variadic.
        execl(VELMORA_SERVICE_EXE, "velmora-service", "--cert", cert.c_str(), "--key", key.c_str(), "--releases",
              rel.c_str(), "--db", db.c_str(), "--port", "0", "--pwhash-ops", "1", "--pwhash-mem", "8192",
              static_cast<char*>(nullptr));
        // Reached only if execl fails. _exit ends the child without running the test program's
        // exit handlers or flushing its copied output buffers.
        _exit(127);
    }
    // The parent must drop its own write end; otherwise fgets would wait forever, instead of
    // seeing end of file, if the child died without printing.
    close(out[1]);
    FILE* lines = fdopen(out[0], "r");
    char buffer[256] = {};
    // Blocks until the program prints its first line, which also serves as the signal that
    // requests can be sent.
    ASSERT_NE(fgets(buffer, sizeof buffer, lines), nullptr);
    std::string line = buffer;
    const std::string lead = "velmora-service listening on https://127.0.0.1:";
    ASSERT_EQ(line.rfind(lead, 0), 0u) << line;
    // stoi stops at the first character that is not a digit, so the newline after the port does no
    // harm.
    std::string origin = "https://127.0.0.1:" + std::to_string(std::stoi(line.substr(lead.size())));

    velmora::http::Request r;
    r.method = "POST";
    r.url = origin + "/api/auth/register";
    r.headers = {{"Content-Type", "application/json"}};
    r.body = R"({"username": "alice", "password": "secret1"})";
    EXPECT_EQ(velmora::http::perform(r).status, 201);

    // An unhandled SIGTERM would end the process by signal and make WIFEXITED false, so an exit
    // status of 0 shows an orderly stop. The pipe stays open until after waitpid, so that output
    // during shutdown still has a reader.
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    fclose(lines);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
