#include <gtest/gtest.h>

#include <system_error>

#include "core/text/error_text.h"

namespace velmora::test {
namespace {

// The system's own codes, as the file and process calls of Windows report them.
TEST(SystemErrorTextWindows, WindowsCodesHaveTheSameWords) {
    EXPECT_EQ(system_error_text({5, std::system_category()}), "没有访问权限");           // ERROR_ACCESS_DENIED
    EXPECT_EQ(system_error_text({2, std::system_category()}), "文件或文件夹不存在");     // ERROR_FILE_NOT_FOUND
    EXPECT_EQ(system_error_text({32, std::system_category()}), "文件正被其他程序使用");  // ERROR_SHARING_VIOLATION
    EXPECT_EQ(system_error_text({112, std::system_category()}), "磁盘空间不足");         // ERROR_DISK_FULL
}

}  // namespace
}  // namespace velmora::test
