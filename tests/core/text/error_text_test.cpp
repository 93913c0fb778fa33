/*
 * Checks the wording of failures: system_error_text turns error codes into short Chinese phrases,
 * user_text gives the sentence for a user, and log_text adds the technical detail in brackets when
 * there is one. The exceptions are thrown and caught as std::exception, so both functions must
 * tell the kind from the object itself, not from the static type.
 */
#include "core/text/error_text.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <new>
#include <stdexcept>
#include <system_error>

namespace velmora {
namespace {

TEST(SystemErrorText, CommonCodesHaveWordsAndTheRestTheirNumber) {
    EXPECT_EQ(system_error_text(std::make_error_code(std::errc::permission_denied)), "没有访问权限");
    EXPECT_EQ(system_error_text(std::make_error_code(std::errc::no_space_on_device)), "磁盘空间不足");
    EXPECT_EQ(system_error_text(std::make_error_code(std::errc::no_such_file_or_directory)), "文件或文件夹不存在");
    // On POSIX systems the system category holds errno values, so ENOSPC must get the same words
    // as the generic code above.
    EXPECT_EQ(system_error_text({ENOSPC, std::system_category()}), "磁盘空间不足");
    EXPECT_EQ(system_error_text({98765, std::generic_category()}), "系统错误 98765");
}

struct Case {
    const char* label;
    std::function<void()> raise;
    std::string user;
    std::string log;
};

TEST(ErrorText, UserAndLogTextsByKindOfFailure) {
    const std::filesystem::path path = std::filesystem::u8path("/装/Velmora");
    // Built outside the table because the expected log text quotes its what(), whose wording
    // differs between standard libraries.
    const std::filesystem::filesystem_error fs_error("cannot create directories", path,
                                                     std::make_error_code(std::errc::permission_denied));
    // filesystem_error is a system_error, which is a runtime_error, so the narrower kinds must be
    // recognised first; a plain runtime_error shows its own text.
    const Case cases[] = {
        {"ours, with a detail", [] { throw DetailedError("无法连接到服务器", "curl 7: Couldn't connect"); },
         "无法连接到服务器", "无法连接到服务器 (curl 7: Couldn't connect)"},
        {"ours, without one", [] { throw DetailedError("下载未完成", ""); }, "下载未完成", "下载未完成"},
        {"a plain runtime error of ours", [] { throw std::runtime_error("服务器返回的文件大小为0"); },
         "服务器返回的文件大小为0", "服务器返回的文件大小为0"},
        {"file system", [&] { throw fs_error; }, "文件操作失败 /装/Velmora: 没有访问权限",
         "文件操作失败 /装/Velmora: 没有访问权限 (" + std::string(fs_error.what()) + ")"},
        {"system", [] { throw std::system_error(std::make_error_code(std::errc::io_error), "read"); }, "磁盘读写错误",
         "磁盘读写错误 (read: " + std::make_error_code(std::errc::io_error).message() + ")"},
        {"allocation", [] { throw std::bad_alloc(); }, "内存不足", "内存不足 (std::bad_alloc)"},
        {"a fault of the program", [] { throw std::out_of_range("vector::at"); }, "程序内部错误",
         "程序内部错误 (vector::at)"},
    };
    for (const Case& c : cases) {
        try {
            c.raise();
            ADD_FAILURE() << c.label;
        } catch (const std::exception& e) {
            EXPECT_EQ(user_text(e), c.user) << c.label;
            EXPECT_EQ(log_text(e), c.log) << c.label;
        }
    }
}

}  // namespace
}  // namespace velmora
