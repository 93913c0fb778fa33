#include "services/server_url.h"

#include <gtest/gtest.h>

// server_url() reads the environment once, so each case runs in its own process
// (CTest runs every test case separately); within one process only the first read counts.

TEST(ServerUrl, SetOverridesTheStartValue) {
    velmora::set_server_url("https://127.0.0.1:1");
    EXPECT_EQ(velmora::server_url(), "https://127.0.0.1:1");
}
