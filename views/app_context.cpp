#include "views/app_context.h"

#include <QApplication>
#include <QByteArray>
#include <QTextCodec>
#include <QtGlobal>
#include <fstream>
#include <iostream>
#include <iterator>
#include <system_error>
#include <typeinfo>

#if defined(__GNUC__) || defined(__clang__)
#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#endif

#include "platform/executable_path.h"
#include "widgets/fluent.h"

namespace fs = std::filesystem;

namespace velmora {

AppContext& app_context() {
    static AppContext context;
    return context;
}

AppContext default_app_context() {
    AppContext context;
    fs::path exe = executable_path();
    std::error_code ec;
    context.launcher_dir = exe.empty() ? fs::current_path(ec) : exe.parent_path();
#if defined(VELMORA_PACKAGED) && VELMORA_PACKAGED
    context.packaged = true;
    if (!context.launcher_dir.empty() && fs::is_directory(context.launcher_dir, ec))
        context.resource_dir = context.launcher_dir;
#endif
    return context;
}

fs::path resolved_launcher_dir(const AppContext& context) {
    std::error_code ec;
    fs::path dir = fs::absolute(context.launcher_dir, ec);
    if (ec) dir = context.launcher_dir;
    fs::path resolved = fs::weakly_canonical(dir, ec);
    if (!ec) dir = resolved;
    if (dir.has_relative_path() && !dir.has_filename()) dir = dir.parent_path();
    return dir;
}

void establish_version_file_locations(AppContext& context) {
    const fs::path dir = resolved_launcher_dir(context);
    context.version_file_locations = {dir.parent_path(), dir};
}

fs::path icon_debug_log_path() {
    const QString temp = qEnvironmentVariable("TEMP");
    const fs::path dir = temp.isEmpty() ? fs::path(".") : fs::u8path(temp.toStdString());
    return dir / "velmora_launcher_icon_debug.log";
}

std::string native_path(const fs::path& path) {
    fs::path copy = path;
    return copy.make_preferred().u8string();
}

std::optional<QString> read_utf8_file(const fs::path& file) {
    try {
        std::ifstream in(file, std::ios::binary);
        if (!in) return std::nullopt;
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (in.bad()) return std::nullopt;
        QTextCodec* codec = QTextCodec::codecForName("UTF-8");
        QTextCodec::ConverterState state(QTextCodec::IgnoreHeader);
        QString text = codec->toUnicode(bytes.data(), static_cast<int>(bytes.size()), &state);
        if (state.invalidChars > 0 || state.remainingChars > 0) return std::nullopt;
        return text;
    } catch (...) {
        return std::nullopt;
    }
}

bool icon_is_null(const QIcon& icon) { return icon.isNull() || icon.availableSizes().isEmpty(); }

void show_message(QWidget* parent, const QString& title, const QString& message) {
    bool shown = false;
    try {
        if (qobject_cast<QApplication*>(QCoreApplication::instance())) {
            fluent::MessageBox box(title, message, parent);
            box.exec();
            shown = true;
        }
    } catch (...) {
    }
    if (!shown) std::cout << title.toStdString() << ": " << message.toStdString() << std::endl;
}

std::string exception_kind(const std::exception& e) {
    const char* name = typeid(e).name();
#if defined(__GNUC__) || defined(__clang__)
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
    if (status == 0 && demangled) {
        std::string kind = demangled.get();
        const std::string inline_ns = "__cxx11::";
        for (auto at = kind.find(inline_ns); at != std::string::npos; at = kind.find(inline_ns))
            kind.erase(at, inline_ns.size());
        return kind;
    }
#endif
    return name;
}

}  // namespace velmora
