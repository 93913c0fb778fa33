/*
 * Runs a real PostgreSQL server and a real nginx for tests by calling the shell scripts in the
 * deploy folder. An object first makes its own folder in /tmp, then runs the script's start
 * command and keeps the address that the script prints. The destructors run the stop command
 * before they delete the folder, and ignore failures, while a failed start or restart throws.
 * Freezing and thawing bypass the scripts and signal the server processes found through /proc.
 */
#include "deploy_fixture.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "service/store/sql_database.h"
#include "service_fixture.h"

namespace fs = std::filesystem;

namespace velmora::test {
namespace {

// Makes one shell word of a path. The text must not contain a single quote itself, as nothing is
// escaped.
std::string quoted(const std::string& s) { return "'" + s + "'"; }

// The script's standard output without the final newline. Throws when it fails.
std::string output_of(const std::string& command) {
    FILE* p = popen(command.c_str(), "r");
    if (!p) throw std::runtime_error("cannot run " + command);
    std::string out;
    std::array<char, 4096> buf{};
    while (std::size_t n = fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
    // pclose() waits for the command and returns a wait status, not the bare exit code: a script
    // that exits with 1 shows up as 256 in the message.
    int status = pclose(p);
    if (status != 0) throw std::runtime_error("failed (" + std::to_string(status) + "): " + command);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// A folder in /tmp that the postgres user may pass through.
fs::path passable_temp_dir(const char* pattern) {
    std::string templ = std::string("/tmp/") + pattern + "-XXXXXX";
    // mkdtemp() replaces the X characters in place, so templ holds the real folder name
    // afterwards.
    if (!mkdtemp(templ.data())) throw std::runtime_error("cannot make a folder in /tmp");
    // mkdtemp() creates the folder for its owner alone (0700). 0711 lets other users reach paths
    // inside it without being able to list it.
    chmod(templ.c_str(), 0711);
    return templ;
}

// Binds to port 0, so that the system picks a port, and reads the choice back with getsockname().
// The socket is closed before returning so that another program can bind the port, which is
// therefore not reserved.
int free_port() {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(s);
        throw std::runtime_error("no free port");
    }
    ::close(s);
    return ntohs(a.sin_port);
}

const std::string deploy_dir = VELMORA_DEPLOY_DIR;

}  // namespace

PostgresCluster::PostgresCluster() : dir_(passable_temp_dir("velmora-pg")) {
    try {
        url_ = output_of("bash " + quoted(deploy_dir + "/postgres-cluster.sh") + " start " + quoted(dir_ / "pg"));
    } catch (...) {
        // The destructor does not run when a constructor throws, so the folder has to be removed
        // here. The error_code form keeps a failed removal from replacing the original exception.
        std::error_code ec;
        fs::remove_all(dir_, ec);
        throw;
    }
}

PostgresCluster::~PostgresCluster() {
    std::system(("bash " + quoted(deploy_dir + "/postgres-cluster.sh") + " stop " + quoted(dir_ / "pg")).c_str());
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

void PostgresCluster::restart() const {
    output_of("bash " + quoted(deploy_dir + "/postgres-cluster.sh") + " restart " + quoted(dir_ / "pg"));
}

namespace {

// The server's processes: the postmaster (first line of postmaster.pid) and its children.
std::vector<pid_t> server_processes(const fs::path& data) {
    std::ifstream pid_file(data / "postmaster.pid");
    pid_t postmaster = 0;
    if (!(pid_file >> postmaster) || postmaster <= 0) throw std::runtime_error("no postmaster.pid in " + data.string());
    std::vector<pid_t> all{postmaster};
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        // Entries without a readable stat file are not processes, or have ended since the folder
        // was listed.
        if (!std::getline(stat, line)) continue;
        // The process name stands in parentheses and may contain spaces or parentheses, so the
        // fields are read after the last one: "12 (a) b) S 7 1" leaves "S 7 1", state S and parent
        // 7.
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        if (rest >> state >> parent && parent == postmaster) all.push_back(std::stoi(entry.path().filename().string()));
    }
    return all;
}

}  // namespace

void PostgresCluster::freeze() const {
    // The postmaster comes first in the list, so it is stopped before its children.
    for (pid_t p : server_processes(dir_ / "pg" / "data")) ::kill(p, SIGSTOP);
}

void PostgresCluster::thaw() const {
    for (pid_t p : server_processes(dir_ / "pg" / "data")) ::kill(p, SIGCONT);
}

void PostgresCluster::clear() const {
    auto db = service::open_sql_database(url_);
    // On a new cluster no store has created the tables yet; to_regclass() then gives NULL and
    // nothing is done, where a bare TRUNCATE would fail.
    db->query(
        "DO $$ BEGIN IF to_regclass('accounts') IS NOT NULL THEN"
        " TRUNCATE accounts, tokens, login_failures, known_addresses RESTART IDENTITY CASCADE; END IF; END $$");
}

LocalNginx::LocalNginx(const fs::path& releases, const std::vector<int>& instance_ports)
    : dir_(passable_temp_dir("velmora-nginx")) {
    const auto& certs = service_certificates();
    int port = free_port();
    std::string command = "bash " + quoted(deploy_dir + "/nginx-local.sh") + " start " + quoted(dir_ / "nginx") + " " +
                          std::to_string(port) + " " + quoted(releases) + " " + quoted(certs.cert_file) + " " +
                          quoted(certs.key_file) + " " + quoted(certs.ca_file);
    for (int p : instance_ports) command += " 127.0.0.1:" + std::to_string(p);
    origin_ = output_of(command);
    // From here on dir_ names the subfolder with the logs, which is why the destructor deletes its
    // parent.
    dir_ /= "nginx";
}

LocalNginx::~LocalNginx() {
    std::system(("bash " + quoted(deploy_dir + "/nginx-local.sh") + " stop " + quoted(dir_)).c_str());
    std::error_code ec;
    fs::remove_all(dir_.parent_path(), ec);
}

}  // namespace velmora::test
