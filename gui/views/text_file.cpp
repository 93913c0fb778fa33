#include "gui/views/text_file.h"

#include <QTextCodec>

#include "core/text/utf8.h"

namespace fs = std::filesystem;

namespace velmora {

std::optional<QString> read_utf8_file(const fs::path& file) {
    try {
        const auto bytes = utf8::read_file(file);
        if (!bytes) return std::nullopt;
        // Unlike QString::fromUtf8, the codec keeps a leading byte order mark as a character.
        QTextCodec::ConverterState state(QTextCodec::IgnoreHeader);
        return QTextCodec::codecForName("UTF-8")->toUnicode(bytes->data(), static_cast<int>(bytes->size()), &state);
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace velmora
