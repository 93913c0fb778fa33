#pragma once
// A main window drawn smaller than its logical size, where the screen's own
// scale cannot go lower: its central widget moves into a graphics view that
// scales it, so that painting, the mouse, the keyboard and focus all pass
// through one transform, while the window itself, its title, its message
// boxes and its closing stay as they are.

#include <QtGlobal>

class QMainWindow;

namespace velmora {

// Scales the content of `window`, which has a fixed size, by `factor` and
// gives the window the scaled size. Nothing changes for a factor of 1 or more.
void scale_content(QMainWindow& window, qreal factor);

// The factor the content of `window` is drawn at: 1 unless scale_content
// lowered it.
qreal content_scale(const QMainWindow& window);

}  // namespace velmora
