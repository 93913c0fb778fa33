/*
 * Checks that protect and unprotect round-trip data under a key file which protect creates on
 * first use, and that damaged input or a damaged or absent key ends in a std::runtime_error with a
 * fitting message. The fixture points HOME and XDG_DATA_HOME into a temporary folder, so each test
 * starts without a key and has to call protect before it can look at the file.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "core/os/data_protection.h"
#include "test_env.h"

namespace {
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::ThrowsMessage;
using velmora::protection::protect;
using velmora::protection::unprotect;

// The mask drops the file type and keeps the permission bits with setuid, setgid and sticky, so
// comparing with 0600 also rules those out.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

class DataProtection : public ::testing::Test {
protected:
    // Declared first because both variables below are built from its path; it is also destroyed
    // last.
    velmora::test::TempDir home;
    velmora::test::ScopedEnv home_env{"HOME", home.path().u8string()};
    velmora::test::ScopedEnv xdg_env{"XDG_DATA_HOME", (home / "data").u8string()};
    fs::path key_file() const { return home / "data" / "velmora" / "protection.key"; }
};

TEST_F(DataProtection, RoundTripsAndHidesThePlainText) {
    // The explicit length 8 keeps the leading zero byte (1 + 6 + 1 bytes); without it the text
    // would end there and be empty.
    for (const std::string& plain :
         {std::string(), std::string("hunter2"), std::string("密码 with spaces"), std::string("\0binary\xff", 8)}) {
        const std::string blob = protect(plain);
        EXPECT_EQ(blob.find("hunter2"), std::string::npos);
        EXPECT_EQ(unprotect(blob), plain);
    }
    // A fresh nonce each time.
    EXPECT_NE(protect("same"), protect("same"));
}

TEST_F(DataProtection, KeyFileIsPrivateWhateverTheUmask) {
    // A umask of 0 takes no permission bits away, so the modes checked below must come from
    // protect itself. It is restored before the assertions, as a failed ASSERT leaves the test.
    const mode_t previous = ::umask(0);
    protect("x");
    ::umask(previous);
    ASSERT_TRUE(fs::is_regular_file(key_file()));
    EXPECT_EQ(fs::file_size(key_file()), 32u);
    EXPECT_EQ(mode_of(key_file()), 0600);
    EXPECT_EQ(mode_of(key_file().parent_path()), 0700);
    // Nothing lands in the token file's folder, and no temporary file is left.
    EXPECT_FALSE(fs::exists(home / ".velmora"));
    EXPECT_EQ(std::distance(fs::directory_iterator(key_file().parent_path()), fs::directory_iterator()), 1);
}

TEST_F(DataProtection, WithoutXdgDataHomeTheKeyLivesUnderLocalShare) {
    // Overrides the fixture's value for this test only; HOME still points into the temporary
    // folder.
    velmora::test::ScopedEnv no_xdg("XDG_DATA_HOME", std::nullopt);
    const std::string blob = protect("x");
    EXPECT_TRUE(fs::is_regular_file(home / ".local" / "share" / "velmora" / "protection.key"));
    EXPECT_EQ(unprotect(blob), "x");
}

TEST_F(DataProtection, TheKeyIsKeptAcrossCalls) {
    const std::string blob = protect("x");
    std::ifstream in(key_file(), std::ios::binary);
    const std::string key((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    protect("y");
    std::ifstream again(key_file(), std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>()), key);
    EXPECT_EQ(unprotect(blob), "x");
}

TEST_F(DataProtection, BlobsThatDoNotOpenThrow) {
    std::string blob = protect("hunter2");
    std::string flipped = blob;
    // One changed bit keeps the length, so the blob passes the length check and fails at
    // decryption instead.
    flipped.back() ^= 1;
    EXPECT_THAT([&] { unprotect(flipped); }, ThrowsMessage<std::runtime_error>(HasSubstr("数据无法解密")));
    EXPECT_THAT([&] { unprotect(blob.substr(0, 30)); }, ThrowsMessage<std::runtime_error>(HasSubstr("数据太短")));
    EXPECT_THAT([] { unprotect(""); }, ThrowsMessage<std::runtime_error>(HasSubstr("数据太短")));
    EXPECT_THAT([] { unprotect("aGVsbG8="); }, ThrowsMessage<std::runtime_error>(HasSubstr("数据太短")));

    // Another user's key (here: a new key) does not open it.
    fs::remove(key_file());
    protect("other");
    EXPECT_THAT([&] { unprotect(blob); }, ThrowsMessage<std::runtime_error>(HasSubstr("数据无法解密")));
}

TEST_F(DataProtection, UnprotectWithoutKeyThrowsAndMakesNoKey) {
    // 60 characters are long enough to keep the "too short" error out of the way.
    EXPECT_THAT([] { unprotect(std::string(60, 'a')); }, ThrowsMessage<std::runtime_error>(HasSubstr("没有密钥文件")));
    EXPECT_FALSE(fs::exists(key_file()));
}

TEST_F(DataProtection, ADamagedKeyFileThrows) {
    protect("x");
    // Cuts the key from 32 to 16 bytes. protect must refuse as well: quietly making a new key
    // would leave earlier blobs unreadable.
    fs::resize_file(key_file(), 16);
    EXPECT_THAT([] { protect("x"); }, ThrowsMessage<std::runtime_error>(HasSubstr("密钥文件已损坏")));
    EXPECT_THAT([] { unprotect(std::string(60, 'a')); },
                ThrowsMessage<std::runtime_error>(HasSubstr("密钥文件已损坏")));
}
}  // namespace
