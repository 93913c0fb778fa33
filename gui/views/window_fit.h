#pragma once
// A fixed-size window on a small screen. When the window's frame, at the
// scale its screen has, does not fit the screen's available area, the scale
// is lowered so that it fits, in quarter steps and never below 0.75: the
// screen's own down to 1, then the window's content (scaled_content.h). The
// window's layout keeps its logical size, and the window opens centred.

#include <QMargins>
#include <QPoint>
#include <QRect>
#include <QSize>

class QWidget;

namespace velmora {

inline constexpr qreal kLowestScale = 0.75;

// The scale at which a window of `logical` size with `frame` around it (both
// in logical pixels) fits into `available` (device pixels); `scale` itself
// when it fits already.
qreal fitting_scale(qreal scale, QSize logical, QMargins frame, QSize available);

// The top left of a frame of `frame_size` centred on `available`, kept on
// the area's top and left edge when the frame is larger (same units).
QPoint centred_frame(QSize frame_size, const QRect& available);

// Lowers the scale of the screen windows open on (the primary one) where a
// window of `logical` size would not fit, and returns the factor, below 1 or
// 1, that the window's content must be scaled by beyond that. Called before
// the window is made, so that its images are drawn for the scale it will have.
qreal fit_screen_for(QSize logical);

// Moves a window that is not shown yet to the middle of its screen's
// available area.
void centre_on_screen(QWidget& window);

}  // namespace velmora
