#pragma once
// The deployment's real engines for tests: a throwaway PostgreSQL cluster and
// nginx on 127.0.0.1, started with the scripts in deploy/.
#include <filesystem>
#include <string>
#include <vector>

namespace velmora::test {

class PostgresCluster {
public:
    // Starts a cluster under a new folder in /tmp. Throws std::runtime_error.
    PostgresCluster();
    ~PostgresCluster();
    PostgresCluster(const PostgresCluster&) = delete;
    PostgresCluster& operator=(const PostgresCluster&) = delete;

    const std::string& url() const { return url_; }
    // Empties every table of the accounts store.
    void clear() const;
    // Stops the server, which ends every connection, and starts it again.
    void restart() const;
    // Stops and resumes every process of the server (SIGSTOP, SIGCONT): a
    // database that no longer answers, and then does again.
    void freeze() const;
    void thaw() const;

private:
    std::filesystem::path dir_;
    std::string url_;
};

class LocalNginx {
public:
    // nginx on a free port of 127.0.0.1 in front of the instances (ports on 127.0.0.1).
    LocalNginx(const std::filesystem::path& releases, const std::vector<int>& instance_ports);
    ~LocalNginx();
    LocalNginx(const LocalNginx&) = delete;
    LocalNginx& operator=(const LocalNginx&) = delete;

    const std::string& origin() const { return origin_; }
    std::filesystem::path access_log() const { return dir_ / "access.log"; }
    std::filesystem::path error_log() const { return dir_ / "error.log"; }

private:
    std::filesystem::path dir_;
    std::string origin_;
};

}  // namespace velmora::test
