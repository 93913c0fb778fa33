/*
 * Tests how AuthService keeps a login on disk: loading, saving and clearing the token file, and
 * the protection of the password in it. Most tests write a file or an obstacle into a temporary
 * home, then construct a service or call its load, save or clear step. They compare the file, the
 * fields and the printed lines. The rule behind them is that file and fields change together: a
 * failed step prints a diagnostic and leaves both as they were. The constructor loads the file, so
 * whatever it should read must be there first.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "auth_test_support.h"
#include "core/os/data_protection.h"
#include "core/text/base64.h"
#include "file_size_limit.h"

namespace velmora::test {
namespace {
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// No service is needed here; the origin is never called.
class TokenFile : public ::testing::Test {
protected:
    fs::path token_file() const { return home / ".velmora" / "token.json"; }
    AuthService make_service() { return AuthService("https://127.0.0.1:1"); }

    // Must come before the two variables below: members are initialised in the order of
    // declaration, and both take their path from home.
    TempDir home;
    ScopedEnv home_env{home_variable(), home.path().u8string()};
    ScopedEnv xdg_env{"XDG_DATA_HOME", (home / "data").u8string()};
};

// A file that must load and the fields expected from it; nullopt stands for a field that stays
// unset.
struct Stored {
    std::string name;
    std::string file;
    std::optional<std::string> token;
    std::optional<std::string> username;
    std::optional<std::string> password;
};

void PrintTo(const Stored& s, std::ostream* os) { *os << s.name; }

class Loading : public TokenFile, public ::testing::WithParamInterface<Stored> {};

// The silence matters as much as the values: none of these forms may be reported as a failed load.
TEST_P(Loading, ReadsTheMembersByName) {
    write_file(token_file(), GetParam().file);
    CaptureStdout out;
    AuthService service = make_service();
    EXPECT_EQ(service.token, GetParam().token);
    EXPECT_EQ(service.username, GetParam().username);
    EXPECT_EQ(service.password, GetParam().password);
    EXPECT_EQ(out.text(), "");
}

// A stored password that does not unprotect is tried as plain Base64, so "cGFzcw==" loads as
// "pass", and failing that is taken as it stands. Values of other types become their JSON text, as
// 42 becomes "42". NestedToTheLimit has 63 arrays inside the outer object, 64 levels in all, and
// still loads.
INSTANTIATE_TEST_SUITE_P(
    Files, Loading,
    ::testing::Values(
        Stored{"Full", R"({"token":"t","username":"u","password":"cGFzcw=="})", "t", "u", "pass"},
        Stored{"OtherOrderAndExtraMembers", R"({"extra":[1],"username":"u","token":"t"})", "t", "u", std::nullopt},
        Stored{"OnlyToken", R"({"token":"t"})", "t", std::nullopt, std::nullopt},
        Stored{"Empty", R"({})", std::nullopt, std::nullopt, std::nullopt},
        Stored{"Nulls", R"({"token":null,"username":null,"password":null})", std::nullopt, std::nullopt, std::nullopt},
        Stored{"EmptyPassword", R"({"token":"t","password":""})", "t", std::nullopt, std::nullopt},
        Stored{"OtherTypes", R"({"token":42,"username":false})", "42", "false", std::nullopt},
        Stored{"LegacyBase64Password", R"({"token":"t","password":"5a+G56CBIDE="})", "t", std::nullopt, "密码 1"},
        Stored{"PlainTextPassword", R"({"token":"t","password":"hunter2"})", "t", std::nullopt, "hunter2"},
        // Valid Base64, but the bytes are not UTF-8: the text itself.
        Stored{"Base64LookingPlainPassword", R"({"token":"t","password":"abcd"})", "t", std::nullopt, "abcd"},
        Stored{"NonAscii", "{\n  \"token\": \"t\",\n  \"username\": \"张三\"\n}", "t", "张三", std::nullopt},
        Stored{"NestedToTheLimit", R"({"token":"t","username":)" + std::string(63, '[') + std::string(63, ']') + "}",
               "t", std::string(63, '[') + std::string(63, ']'), std::nullopt}),
    [](const auto& info) { return info.param.name; });

// Removes the POSIX key file; on Windows DPAPI holds the user's key (the Windows layers' suite covers it).
#ifndef _WIN32
TEST_F(TokenFile, AProtectedPasswordLoadsAndOneOfAnotherKeyIsTakenAsText) {
    const std::string encoded = make_service()._encode_password("密码 2");
    // Differs from plain Base64 of the password, so something more than encoding was done, yet the
    // result is still valid Base64.
    EXPECT_NE(encoded, base64::encode("密码 2"));
    ASSERT_TRUE(base64::decode(encoded));
    // A different service decodes it, so what is needed for that lies outside the object that
    // encoded it.
    EXPECT_EQ(make_service()._decode_password(encoded), "密码 2");

    write_file(token_file(), R"({"token":"t","password":")" + encoded + R"("})");
    EXPECT_EQ(make_service().password, "密码 2");

    // Without its key it no longer unprotects, nor is it a legacy form.
    fs::remove(home / "data" / "velmora" / "protection.key");
    EXPECT_EQ(make_service().password, encoded);
}
#endif

struct BadFile {
    std::string name;
    std::string file;
};

void PrintTo(const BadFile& f, std::ostream* os) { *os << f.name; }

class BadFiles : public TokenFile, public ::testing::WithParamInterface<BadFile> {};

// Calls _load_token on a service whose fields are already set, which shows what a failed load does
// to them. Several files carry a readable token before the faulty part, and it must not be taken
// over: nothing is assigned until the whole file has been accepted.
TEST_P(BadFiles, PrintTheDiagnosticAndChangeNoField) {
    // Made before the bad file exists, so that the constructor has nothing to load or report.
    AuthService service = make_service();
    service.token = "kept-token";
    service.username = "kept-user";
    service.password = "kept-password";
    write_file(token_file(), GetParam().file);
    CaptureStdout out;
    service._load_token();
    ASSERT_EQ(out.lines().size(), 1u) << out.text();
    EXPECT_THAT(out.lines()[0], StartsWith("加载token失败: "));
    // Most of these files contain the word secret, so a diagnostic that quotes the input would be
    // caught.
    EXPECT_THAT(out.text(), Not(HasSubstr("secret")));
    EXPECT_EQ(service.token, "kept-token");
    EXPECT_EQ(service.username, "kept-user");
    EXPECT_EQ(service.password, "kept-password");
}

// Valid JSON is not enough: an array, a text and null are refused because they are not objects.
// NestedPastTheLimit has 64 arrays inside the object, 65 levels, one more than the deepest case
// that loads.
INSTANTIATE_TEST_SUITE_P(
    Files, BadFiles,
    ::testing::Values(BadFile{"Empty", ""}, BadFile{"NotJson", "not json secret"},
                      BadFile{"Truncated", R"({"token":"secret")"},
                      BadFile{"ByteOrderMark", "\xEF\xBB\xBF{\"token\":\"secret\"}"}, BadFile{"Array", R"(["secret"])"},
                      BadFile{"Text", R"("secret")"}, BadFile{"Null", "null"},
                      BadFile{"InvalidUtf8", "{\"token\":\"secret\xff\"}"},
                      // Deep enough to overflow the stack when the value is written out.
                      BadFile{"NestedTooDeep", R"({"token":"secret","password":)" + std::string(100000, '[') +
                                                   std::string(100000, ']') + "}"},
                      BadFile{"NestedPastTheLimit",
                              R"({"token":"secret","username":)" + std::string(64, '[') + std::string(64, ']') + "}"}),
    [](const auto& info) { return info.param.name; });

// A missing file is the normal state before the first login and not a failure. Both the load in
// the constructor and the direct one must stay silent.
TEST_F(TokenFile, AMissingFileLoadsNothingAndPrintsNothing) {
    CaptureStdout out;
    AuthService service = make_service();
    EXPECT_FALSE(service.token || service.username || service.password);
    service._load_token();
    EXPECT_EQ(out.text(), "");
}

#ifndef _WIN32
// Whatever lies in the token file's place is read only as a small regular
// file: a link to an endless device, a FIFO nobody writes, a huge file. Each
// is a failed load at once, and the login page opens with nothing saved.
struct Hostile {
    const char* name;
    // Puts the obstacle at the given path, whose folder already exists by then.
    std::function<void(const fs::path& file)> make;
};

void PrintTo(const Hostile& h, std::ostream* os) { *os << h.name; }

class HostileFiles : public TokenFile, public ::testing::WithParamInterface<Hostile> {};

TEST_P(HostileFiles, AreAFailedLoadAtOnce) {
    // No service has been constructed yet, so the folder has to be made here.
    fs::create_directories(token_file().parent_path());
    GetParam().make(token_file());
    CaptureStdout out;
    AuthService service = make_service();
    EXPECT_FALSE(service.token || service.username || service.password);
    EXPECT_THAT(out.text(), StartsWith("加载token失败: "));
}

// A loader that reads to the end would not finish on /dev/zero, and one that opens a FIFO the
// usual way would wait for a writer. The type and size must therefore be settled before any
// content is read.
INSTANTIATE_TEST_SUITE_P(
    Files, HostileFiles,
    ::testing::Values(Hostile{"LinkToDevZero", [](const fs::path& f) { fs::create_symlink("/dev/zero", f); }},
                      Hostile{"Fifo", [](const fs::path& f) { ASSERT_EQ(mkfifo(f.c_str(), 0600), 0); }},
                      Hostile{"OneGiB",
                              [](const fs::path& f) {
                                  // The start of the file is a good record and the rest reads as
                                  // zeros, so the load must fail for the file as a whole.
                                  write_file(f, "{\"token\":\"t\"}");
                                  fs::resize_file(f, std::uintmax_t{1} << 30);  // sparse: no gigabyte is written
                              }},
                      Hostile{"JustPastTheCap",
                              [](const fs::path& f) {
                                  // 65536 characters of token and 12 of JSON around them make
                                  // 65548 bytes, just over 64 KiB. The content is valid, so its
                                  // size is the one reason to refuse it.
                                  write_file(f, "{\"token\":\"" + std::string(64 * 1024, 't') + "\"}");
                              }}),
    [](const auto& info) { return std::string(info.param.name); });
#endif

TEST_F(TokenFile, AFolderInPlaceOfTheFileIsALoadFailure) {
    // Creates a folder named token.json. Something that exists but can't be read as a file is
    // reported, unlike a missing file.
    fs::create_directories(token_file());
    CaptureStdout out;
    AuthService service = make_service();
    EXPECT_FALSE(service.token);
    EXPECT_THAT(out.text(), StartsWith("加载token失败: "));
}

TEST_F(TokenFile, SavingWritesTheExactLayoutPrivately) {
    AuthService service = make_service();
#ifdef _WIN32
    service._save_token("tök\"en\\", "用户\n");
    EXPECT_EQ(read_file(token_file()), "{\n  \"token\": \"tök\\\"en\\\\\",\n  \"username\": \"用户\\n\"\n}");
#else
    // With the mask at 0 the system removes no permission bits, so the mode found below is the one
    // the saving code asked for. The old mask is put back right after the save because it applies
    // to the whole process.
    const mode_t previous = ::umask(0);
    service._save_token("tök\"en\\", "用户\n");
    ::umask(previous);
    EXPECT_EQ(read_file(token_file()), "{\n  \"token\": \"tök\\\"en\\\\\",\n  \"username\": \"用户\\n\"\n}");
    // Permission bits are POSIX; on Windows the file takes its folder's ACL.
    struct stat st {};
    ASSERT_EQ(::stat(token_file().c_str(), &st), 0);
    // The mask 07777 takes in the set-id and sticky bits as well, so none of them may be set
    // either.
    EXPECT_EQ(st.st_mode & 07777, 0600);
#endif
    EXPECT_EQ(service.token, "tök\"en\\");
    EXPECT_EQ(service.username, "用户\n");

    // Saving nothing still writes a file, with both members null, and empties the fields.
    service._save_token(std::nullopt, std::nullopt);
    EXPECT_EQ(read_file(token_file()), "{\n  \"token\": null,\n  \"username\": null\n}");
    EXPECT_FALSE(service.token || service.username);
    // One entry in the folder: the two saves leave no temporary file next to the token file.
    EXPECT_EQ(std::distance(fs::directory_iterator(token_file().parent_path()), fs::directory_iterator()), 1);
}

// A save without a password keeps the one in memory but does not write it again. After the third
// save the field is still "pw" while the file holds just t3 and u, so the next start would load no
// password.
TEST_F(TokenFile, SavingWithoutAPasswordKeepsTheRememberedOne) {
    AuthService service = make_service();
    service._save_token("t1", "u", "pw");
    EXPECT_EQ(service.password, "pw");
    EXPECT_EQ(nlohmann::json::parse(read_file(token_file())).size(), 3u);
    service._save_token("t2", "u", "");
    EXPECT_EQ(service.password, "pw");
    service._save_token("t3", "u");
    EXPECT_EQ(service.password, "pw");
    EXPECT_EQ(read_file(token_file()), "{\n  \"token\": \"t3\",\n  \"username\": \"u\"\n}");
}

// Blocks the POSIX key file; DPAPI on Windows has none to block.
#ifndef _WIN32
TEST_F(TokenFile, AFailedProtectionSavesWithoutThePassword) {
    // Made while the protection is still possible, so what fails below is the save's own attempt.
    AuthService service = make_service();
    // A folder where the key file belongs makes the protection fail.
    fs::create_directories(home / "data" / "velmora" / "protection.key");
    CaptureStdout out;
    service._save_token("t1", "u", "pw");
    // The login is still saved, with the password member left out rather than written unprotected.
    EXPECT_EQ(read_file(token_file()), "{\n  \"token\": \"t1\",\n  \"username\": \"u\"\n}");
    // The password stays usable in this run even though it could not be stored.
    EXPECT_EQ(service.password, "pw");
    EXPECT_THAT(out.text(), Not(HasSubstr("pw")));
}
#endif

// A full disk is made with a file-size limit, which Windows does not have.
#ifndef _WIN32
TEST_F(TokenFile, AFailedWriteLeavesTheEarlierFileAndTheFields) {
    AuthService service = make_service();
    service._save_token("t1", "u1");
    const std::string before = read_file(token_file());

    CaptureStdout out;
    {
        // The limit is too small for the record. The inner block ends it before the checks, so
        // they run without it.
        velmora::test::FileSizeLimit full_disk(8);
        service._save_token("t2-secret", "u2", "pw-secret");
    }

    // Exactly one line, and the checks below show that the fields are set after the write has
    // succeeded and not before: they still hold t1 and u1.
    ASSERT_EQ(out.lines().size(), 1u) << out.text();
    EXPECT_THAT(out.lines()[0], StartsWith("保存token失败: "));
    EXPECT_THAT(out.text(), Not(HasSubstr("secret")));
    EXPECT_EQ(read_file(token_file()), before);
    EXPECT_EQ(service.token, "t1");
    EXPECT_EQ(service.username, "u1");
    EXPECT_EQ(service.password, std::nullopt);
    // The interrupted write leaves no partial file behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(token_file().parent_path()), fs::directory_iterator()), 1);
}
#endif

TEST_F(TokenFile, ClearingDeletesTheFileAndTheFields) {
    AuthService service = make_service();
    service._save_token("t1", "u1", "pw");
    service._clear_token();
    EXPECT_FALSE(fs::exists(token_file()));
    EXPECT_FALSE(service.token || service.username || service.password);

    // Without a file it only forgets.
    service.token = "t";
    CaptureStdout out;
    service._clear_token();
    EXPECT_FALSE(service.token);
    EXPECT_EQ(out.text(), "");
}

// The fields must keep matching the disk: if the saved login can't be deleted, forgetting it in
// memory would hide that it is still there.
TEST_F(TokenFile, AClearThatCannotDeleteKeepsTheFields) {
    AuthService service = make_service();
    service.token = "t1";
    service.username = "u1";
    // The folder needs something in it, because a plain remove can delete an empty folder and the
    // clear would then succeed.
    fs::create_directories(token_file() / "inside");
    CaptureStdout out;
    service.logout();
    EXPECT_THAT(out.text(), StartsWith("清除token失败: "));
    EXPECT_EQ(service.token, "t1");
    EXPECT_EQ(service.username, "u1");
}

// A constructor that throws must not leave the shared instance marked as made. The test relies on
// being the first in its process to ask for that instance, as an earlier success would be handed
// out here instead of the failure.
TEST(AuthServiceSlot, AFailedConstructionIsRetriedOnTheNextCall) {
    TempDir home;
    write_file(home / "not-a-folder", "x");
    {
        // The home is a regular file here, so the .velmora folder can't be created below it. The
        // block ends this setting before the second attempt.
        ScopedEnv env(home_variable(), (home / "not-a-folder").u8string());
        EXPECT_ANY_THROW(get_auth_service());
    }
    ScopedEnv env(home_variable(), home.path().u8string());
    ScopedEnv xdg("XDG_DATA_HOME", (home / "data").u8string());
    AuthService& first = get_auth_service();
    // Once construction has succeeded, later calls get the same object.
    EXPECT_EQ(&first, &get_auth_service());
    // The folder lies under the new home, which shows that the second attempt read the environment
    // again.
    EXPECT_TRUE(fs::is_directory(home / ".velmora"));
}

}  // namespace
}  // namespace velmora::test
