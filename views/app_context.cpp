/*
 * Works out where the launcher runs from and offers small path, file and message helpers around
 * that. One context object is shared by the whole process; default_app_context builds a value from
 * the executable's path, and establish_version_file_locations then derives the version search
 * folders from its launcher_dir, so launcher_dir must be set first. File system errors are mostly
 * absorbed into fallbacks.
 */
#include "views/app_context.h"

#include <QApplication>
#include <QByteArray>
#include <QTextCodec>
#include <QtGlobal>
#include <iostream>
#include <system_error>

#include "platform/executable_path.h"
#include "platform/utf8.h"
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
    // With the executable's path unknown, the current directory stands in; the error_code overload
    // yields an empty path on failure instead of throwing.
    context.launcher_dir = exe.empty() ? fs::current_path(ec) : exe.parent_path();
#if defined(VELMORA_PACKAGED) && VELMORA_PACKAGED
    context.packaged = true;
    // Without an existing launcher directory, resource_dir stays unset even though packaged is
    // true.
    if (!context.launcher_dir.empty() && fs::is_directory(context.launcher_dir, ec))
        context.resource_dir = context.launcher_dir;
#endif
    return context;
}

fs::path resolved_launcher_dir(const AppContext& context) {
    std::error_code ec;
    fs::path dir = fs::absolute(context.launcher_dir, ec);
    if (ec) dir = context.launcher_dir;
    // weakly_canonical accepts a path whose last parts do not exist; if it fails, the absolute
    // form is kept.
    fs::path resolved = fs::weakly_canonical(dir, ec);
    if (!ec) dir = resolved;
    // A trailing separator leaves an empty filename, so "/opt/app/" becomes "/opt/app"; a bare
    // root has no relative part and stays as it is.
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
        const auto bytes = utf8::read_file(file);
        if (!bytes) return std::nullopt;
        // Unlike QString::fromUtf8, the codec keeps a leading byte order mark as a character.
        QTextCodec::ConverterState state(QTextCodec::IgnoreHeader);
        return QTextCodec::codecForName("UTF-8")->toUnicode(bytes->data(), static_cast<int>(bytes->size()), &state);
    } catch (...) {
        // Exceptions from reading or decoding end here, so callers have just the empty result to
        // handle.
        return std::nullopt;
    }
}

bool icon_is_null(const QIcon& icon) { return icon.isNull() || icon.availableSizes().isEmpty(); }

void show_message(QWidget* parent, const QString& title, const QString& message, fluent::MessageKind kind) {
    bool shown = false;
    try {
        if (qobject_cast<QApplication*>(QCoreApplication::instance())) {
            fluent::MessageBox box(title, message, parent, kind);
            box.exec();
            // Set after exec returns, so an exception while building or running the box still
            // leads to the console line.
            shown = true;
        }
    } catch (...) {
    }
    if (!shown) std::cout << title.toStdString() << ": " << message.toStdString() << std::endl;
}

}  // namespace velmora
