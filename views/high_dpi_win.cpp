#ifdef _WIN32
#include <QApplication>

#include "views/high_dpi.h"

namespace velmora {
// The window's fixed size is in logical pixels, so at 125 % or 150 % it keeps
// its proportions and its text fits.
void prepare_high_dpi() {
    QApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);
    QGuiApplication::setHighDpiScaleFactorRoundingPolicy(Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
}
}  // namespace velmora
#endif
