#include "gui/views/scaled_content.h"

#include <QFrame>
#include <QGraphicsProxyWidget>
#include <QGraphicsScene>
#include <QGraphicsView>
#include <QMainWindow>
#include <QPainter>
#include <QTransform>
#include <QWidget>

namespace velmora {
namespace {

const char* const kViewName = "scaledContent";

QGraphicsView* view_of(const QMainWindow& window) {
    auto* view = qobject_cast<QGraphicsView*>(window.centralWidget());
    return view && view->objectName() == QLatin1String(kViewName) ? view : nullptr;
}

// The control that a window without a focus widget gives the focus to when
// it becomes active: the first of its tab chain that can take it.
QWidget* first_in_tab_chain(QWidget* content) {
    for (QWidget* w = content->nextInFocusChain(); w && w != content; w = w->nextInFocusChain())
        if ((w->focusPolicy() & Qt::TabFocus) && w->isEnabled() && w->isVisibleTo(content)) return w;
    return nullptr;
}

}  // namespace

void scale_content(QMainWindow& window, qreal factor) {
    if (factor >= 1 || factor <= 0 || view_of(window)) return;
    const QSize logical = window.size();
    // The moved content starts with the focus where the window would have
    // put it: a scene gives an embedded widget none of its own accord.
    QWidget* focus = window.focusWidget();
    QWidget* content = window.takeCentralWidget();
    if (!content) return;
    content->setParent(nullptr);
    content->setFixedSize(logical);

    auto* view = new QGraphicsView(&window);
    view->setObjectName(QLatin1String(kViewName));
    auto* scene = new QGraphicsScene(view);
    scene->addWidget(content);
    scene->setSceneRect(QRectF(QPointF(0, 0), QSizeF(logical)));
    view->setScene(scene);
    view->setTransform(QTransform::fromScale(factor, factor));
    view->setFrameShape(QFrame::NoFrame);
    view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    view->setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing | QPainter::SmoothPixmapTransform);
    window.setCentralWidget(view);
    window.setFixedSize(QSize(qRound(logical.width() * factor), qRound(logical.height() * factor)));

    view->setFocus();
    if (!focus || !content->isAncestorOf(focus)) focus = first_in_tab_chain(content);
    if (focus) focus->setFocus();
}

qreal content_scale(const QMainWindow& window) {
    const QGraphicsView* view = view_of(window);
    return view ? view->transform().m11() : 1;
}

}  // namespace velmora
