#pragma once
// A temporary home (HOME and XDG_DATA_HOME), the test CA trusted and a
// started local service; the product's time-outs are restored afterwards.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "provisioning/account/auth_service.h"
#include "provisioning/settings/timing.h"
#include "test_files.h"
#include "test_https_server.h"

namespace velmora::test {

class AuthFixture : public ::testing::Test {
protected:
    void SetUp() override { server.start(); }

    std::filesystem::path token_file() const { return home / ".velmora" / "token.json"; }
    AuthService make_service() { return AuthService(server.origin()); }

    TempDir home;
    ScopedEnv home_env{home_variable(), home.path().u8string()};
    ScopedEnv xdg_env{"XDG_DATA_HOME", (home / "data").u8string()};
    TrustTestCa trust;
    TestHttpsServer server;

private:
    ScopedTiming saved_timing_;
};

}  // namespace velmora::test
