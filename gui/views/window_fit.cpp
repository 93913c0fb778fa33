#include "gui/views/window_fit.h"

#include <QtGui/private/qhighdpiscaling_p.h>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <QtGlobal>
#include <algorithm>
#include <cmath>

namespace velmora {
namespace {

// The frame the window system will draw, before the window exists to ask:
// a caption and thin borders, as on Windows 10 and 11 and most X11 desktops.
const QMargins kFrameGuess(8, 31, 8, 8);

// Qt multiplies the factor of QT_SCALE_FACTOR with each screen's own.
qreal global_factor() {
    bool ok = false;
    const qreal factor = qEnvironmentVariable("QT_SCALE_FACTOR").toDouble(&ok);
    return ok && factor > 0 ? factor : 1.0;
}

}  // namespace

qreal fitting_scale(qreal scale, QSize logical, QMargins frame, QSize available) {
    const QSize outer = logical.grownBy(frame);
    if (outer.isEmpty() || available.isEmpty()) return scale;
    if (outer.width() * scale <= available.width() && outer.height() * scale <= available.height()) return scale;
    const qreal room = std::min(qreal(available.width()) / outer.width(), qreal(available.height()) / outer.height());
    const qreal stepped = std::floor(room * 4) / 4;
    // Below 0.75 text would be too small to read; a scale under 1 that
    // someone chose is kept.
    const qreal lowest = scale < 1 ? scale : kLowestScale;
    return std::min(scale, std::max(stepped, lowest));
}

QPoint centred_frame(QSize frame_size, const QRect& available) {
    const int x = available.x() + (available.width() - frame_size.width()) / 2;
    const int y = available.y() + (available.height() - frame_size.height()) / 2;
    return {std::max(x, available.x()), std::max(y, available.y())};
}

qreal fit_screen_for(QSize logical) {
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) return 1;
    const qreal scale = screen->devicePixelRatio();
    const QSize available = screen->availableGeometry().size() * scale;
    const qreal fitted = fitting_scale(scale, logical, kFrameGuess, available);
    if (fitted >= scale) return 1;
    // Qt 5 paints widgets no finer than one device pixel per logical one, so
    // the screen goes down to 1 at most and the window's content does the rest.
    const qreal screen_scale = std::max(fitted, qreal(1));
    if (screen_scale < scale) {
        // Qt takes a screen's own factor only once some screen has had one
        // other than 1; the first call makes sure of that when the new one is 1.
        const qreal own = screen_scale / global_factor();
        if (qFuzzyCompare(own, qreal(1))) QHighDpiScaling::setScreenFactor(screen, 2);
        QHighDpiScaling::setScreenFactor(screen, own);
    }
    return fitted / screen_scale;
}

void centre_on_screen(QWidget& window) {
    QScreen* screen = window.screen();
    if (!screen) return;
    window.move(centred_frame(window.size().grownBy(kFrameGuess), screen->availableGeometry()));
}

}  // namespace velmora
