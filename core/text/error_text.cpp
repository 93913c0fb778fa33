/*
 * Words failures for two readers: user_text picks the text for the user, and log_text adds the
 * technical detail in brackets. user_text goes by the exception's dynamic type and leaves the
 * wording of error codes to system_error_text.
 */
#include "core/text/error_text.h"

#include <filesystem>
#include <new>
#include <utility>

namespace velmora {

std::string system_error_text(const std::error_code& code) {
    using std::errc;
    struct Text {
        errc condition;
        const char* text;
    };
    static const Text texts[] = {
        {errc::permission_denied, "没有访问权限"},
        {errc::operation_not_permitted, "没有访问权限"},
        {errc::no_such_file_or_directory, "文件或文件夹不存在"},
        {errc::file_exists, "已有同名的文件"},
        {errc::is_a_directory, "已有同名的文件夹"},
        {errc::not_a_directory, "路径中有一部分不是文件夹"},
        {errc::directory_not_empty, "文件夹不是空的"},
        {errc::no_space_on_device, "磁盘空间不足"},
        {errc::file_too_large, "文件过大"},
        {errc::read_only_file_system, "磁盘是只读的"},
        {errc::device_or_resource_busy, "文件正被其他程序使用"},
        {errc::text_file_busy, "文件正被其他程序使用"},
        {errc::filename_too_long, "路径过长"},
        {errc::too_many_files_open, "打开的文件过多"},
        {errc::too_many_files_open_in_system, "打开的文件过多"},
        {errc::io_error, "磁盘读写错误"},
        {errc::not_enough_memory, "内存不足"},
        {errc::executable_format_error, "不是可以运行的程序"},
        {errc::invalid_argument, "名称或参数无效"},
    };
    // Comparing a code with an errc goes through the code's category, so a system's own number can
    // match: on Windows, access denied (5) equals permission_denied. The first match wins.
    for (const Text& t : texts)
        if (code == t.condition) return t.text;
    // The number stays in the text, so that an unlisted error can still be looked up.
    return "系统错误 " + std::to_string(code.value());
}

std::string user_text(const std::exception& e) {
    if (dynamic_cast<const DetailedError*>(&e)) return e.what();
    // filesystem_error derives from system_error, and that from runtime_error, so the tests must
    // run in this order. With system_error first, the path would be lost.
    if (const auto* fs_error = dynamic_cast<const std::filesystem::filesystem_error*>(&e)) {
        // Empty when the exception was made without a path; the text then leaves it out.
        const std::string path = fs_error->path1().u8string();
        return "文件操作失败" + (path.empty() ? std::string() : " " + path) + ": " +
               system_error_text(fs_error->code());
    }
    if (const auto* system_error = dynamic_cast<const std::system_error*>(&e))
        return system_error_text(system_error->code());
    // bad_alloc is not a runtime_error and would otherwise count as an internal error.
    if (dynamic_cast<const std::bad_alloc*>(&e)) return "内存不足";
    // Our own failures are runtime errors with texts for the user; anything else is a fault of the program.
    if (dynamic_cast<const std::runtime_error*>(&e)) return e.what();
    // A std::logic_error ends here, for example; its what() is not shown to the user, but log_text
    // adds it.
    return "程序内部错误";
}

std::string log_text(const std::exception& e) {
    std::string text = user_text(e);
    std::string detail;
    if (const auto* detailed = dynamic_cast<const DetailedError*>(&e)) {
        detail = detailed->detail();
    } else if (text != e.what()) {
        // Only when what() says something else, so a plain runtime_error is not logged as "x (x)".
        detail = e.what();
    }
    if (!detail.empty()) text += " (" + detail + ")";
    return text;
}

}  // namespace velmora
