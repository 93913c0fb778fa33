#include "gui/views/qt_translation.h"

#include <QCoreApplication>
#include <QTranslator>

// A resource in a static library is only linked in when something names it,
// and the name it declares must sit outside any namespace.
static void init_qt_translation_resource() { Q_INIT_RESOURCE(qt_translation); }

namespace velmora {

bool install_qt_translation(QCoreApplication& app) {
    init_qt_translation_resource();
    auto* translator = new QTranslator(&app);
    if (!translator->load(QStringLiteral(":/velmora/translations/qtbase_zh_CN.qm")) ||
        !QCoreApplication::installTranslator(translator)) {
        delete translator;
        return false;
    }
    return true;
}

}  // namespace velmora
