/*
 * Checks which origin the program reports for an unset, empty, plain or slash-ended variable, and
 * that an explicit set replaces it. The start cases print the origin in a child process and match
 * its error output; the last test calls the setter in the parent.
 */
#include "provisioning/settings/server_url.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>

// The origin is read from the environment once per process, so each case reads
// it in a freshly started copy of this program ("threadsafe" death tests re-run
// the binary) and prints what it got.

namespace {

struct OriginCase {
    const char* name;
    std::optional<std::string> environment;
    std::string expected;
};

void set_origin_variable(const std::optional<std::string>& value) {
#ifdef _WIN32
    ::_putenv_s("VELMORA_SERVER_URL", value ? value->c_str() : "");  // empty removes it
#else
    if (value)
        ::setenv("VELMORA_SERVER_URL", value->c_str(), 1);
    else
        ::unsetenv("VELMORA_SERVER_URL");
#endif
}

class ServerUrlStart : public ::testing::TestWithParam<OriginCase> {};

TEST_P(ServerUrlStart, ComesFromTheEnvironmentOrTheBuiltInValue) {
    // Set ahead of EXPECT_EXIT, because the style is read when the death test starts.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const OriginCase& c = GetParam();
    // The variable changes between the two prints, yet both must show the first origin: the Set
    // case prints port 8443 twice, not 2. The expected text becomes part of a regular expression,
    // so its special characters act as operators.
    EXPECT_EXIT(
        {
            set_origin_variable(c.environment);
            std::cerr << "[" << velmora::server_url() << "]" << std::flush;
            set_origin_variable(std::string("https://127.0.0.1:2"));
            std::cerr << "[" << velmora::server_url() << "]" << std::flush;
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "^\\[" + c.expected + "\\]\\[" + c.expected + "\\]$");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ServerUrlStart,
    ::testing::Values(OriginCase{"Unset", std::nullopt, VELMORA_DEFAULT_SERVER_URL},
                      OriginCase{"Empty", std::string(), VELMORA_DEFAULT_SERVER_URL},
                      OriginCase{"Set", std::string("https://127.0.0.1:8443"), "https://127.0.0.1:8443"},
                      OriginCase{"TrailingSlashes", std::string("https://127.0.0.1:8443//"), "https://127.0.0.1:8443"}),
    [](const auto& info) { return std::string(info.param.name); });

// The trailing slash is dropped here too, and the later call wins. Nothing is restored, so another
// test in the same process has to set the origin it needs.
TEST(ServerUrl, SetReplacesTheValueForTheWholeProgram) {
    velmora::set_server_url("https://127.0.0.1:1/");
    EXPECT_EQ(velmora::server_url(), "https://127.0.0.1:1");
    velmora::set_server_url("https://localhost:2");
    EXPECT_EQ(velmora::server_url(), "https://localhost:2");
}

}  // namespace
