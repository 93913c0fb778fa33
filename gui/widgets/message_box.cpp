#include "gui/widgets/message_box.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QQueue>
#include <QRegion>
#include <QScreen>
#include <QShowEvent>
#include <QVBoxLayout>
#include <QtMath>
#include <cmath>
#include <vector>

#include "gui/widgets/fluent.h"
#include "gui/widgets/theme_internal.h"

namespace fluent {
namespace {
QQueue<int>& answers() {
    static QQueue<int> queue;
    return queue;
}

// A filled circle with a tick or a cross, in the theme's success or error colour.
class KindIcon : public QWidget {
public:
    KindIcon(MessageKind kind, QWidget* parent) : QWidget(parent), kind_(kind) {
        setObjectName(QStringLiteral("fluentMessageBoxIcon"));
        setFixedSize(24, 24);
        setStyleSheet(QStringLiteral("background:transparent;border:none;"));
    }

protected:
    void paintEvent(QPaintEvent*) override {
        const Colors c = colors();
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF disc = QRectF(rect()).adjusted(1, 1, -1, -1);
        p.setPen(Qt::NoPen);
        p.setBrush(kind_ == MessageKind::Success ? c.success : c.error);
        p.drawEllipse(disc);
        p.setPen(QPen(c.dialog, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.setBrush(Qt::NoBrush);
        const QPointF o = disc.topLeft();
        const qreal s = disc.width();
        QPainterPath mark;
        if (kind_ == MessageKind::Success) {
            mark.moveTo(o + QPointF(s * 0.28, s * 0.52));
            mark.lineTo(o + QPointF(s * 0.44, s * 0.68));
            mark.lineTo(o + QPointF(s * 0.73, s * 0.36));
        } else {
            mark.moveTo(o + QPointF(s * 0.34, s * 0.34));
            mark.lineTo(o + QPointF(s * 0.66, s * 0.66));
            mark.moveTo(o + QPointF(s * 0.66, s * 0.34));
            mark.lineTo(o + QPointF(s * 0.34, s * 0.66));
        }
        p.drawPath(mark);
    }

private:
    MessageKind kind_;
};

constexpr qreal kRadius = 8;     // the box's corners
constexpr int kShadowBlur = 24;  // how far the shadow fades out
constexpr int kShadowDrop = 8;   // how far it lies below the box

// The box as it looks: its body, its footer below `footerTop`, the line
// between them and its edge, all within the rounded outline of `box`.
void paintFrame(QPainter& p, const QRectF& box, qreal footerTop, const Colors& c) {
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath outline;
    outline.addRoundedRect(box, kRadius, kRadius);
    p.setPen(Qt::NoPen);
    p.setBrush(c.dialog);
    p.drawPath(outline);
    p.setClipPath(outline);
    p.fillRect(QRectF(box.left(), footerTop, box.width(), box.bottom() - footerTop), c.dialogFooter);
    p.fillRect(QRectF(box.left(), footerTop, box.width(), 1), c.stroke);
    p.setClipping(false);
    p.setPen(QPen(c.dialogStroke, 1));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(box.adjusted(0.5, 0.5, -0.5, -0.5), kRadius - 0.5, kRadius - 0.5);
    p.restore();
}

// The pixels wholly inside the rounded outline of a box of `size`: the box's
// window shows only these, and the dimmed window beneath draws the rest of
// its edge smoothly.
QRegion roundedInterior(QSize size) {
    const int r = qCeil(kRadius);
    const int w = size.width();
    const int h = size.height();
    QRegion region(0, r, w, qMax(0, h - 2 * r));
    for (int y = 0; y < r; ++y) {
        // The pixel's corner farthest from the corner circle's centre is its
        // outer one, at (x, y) for the top left corner.
        const qreal dy = kRadius - y;
        const int inset = qCeil(kRadius - std::sqrt(qMax(qreal(0), kRadius * kRadius - dy * dy)));
        region += QRect(inset, y, w - 2 * inset, 1);
        region += QRect(inset, h - 1 - y, w - 2 * inset, 1);
    }
    return region;
}

size_t cell(int x, int y, int width) { return size_t(y) * size_t(width) + size_t(x); }

// Three box blurs in each direction, close to a Gaussian one.
void blurAlpha(std::vector<int>& alpha, int width, int height, int radius) {
    std::vector<int> line;
    auto pass = [&](int count, int length, auto at) {
        line.resize(size_t(length));
        for (int i = 0; i < count; ++i) {
            for (int k = 0; k < length; ++k) line[size_t(k)] = alpha[at(i, k)];
            int sum = 0;
            for (int k = -radius; k <= radius; ++k) sum += k >= 0 && k < length ? line[size_t(k)] : 0;
            for (int k = 0; k < length; ++k) {
                alpha[at(i, k)] = sum / (2 * radius + 1);
                const int in = k + radius + 1;
                const int out = k - radius;
                sum += (in < length ? line[size_t(in)] : 0) - (out >= 0 ? line[size_t(out)] : 0);
            }
        }
    };
    for (int round = 0; round < 3; ++round) {
        pass(height, width, [width](int y, int x) { return cell(x, y, width); });
        pass(width, height, [width](int x, int y) { return cell(x, y, width); });
    }
}

// The shadow of a box of `size` (logical pixels), drawn for `ratio` device
// pixels per logical one; it reaches kShadowBlur beyond the box on each side.
QImage shadowImage(QSize size, qreal ratio, const QColor& colour) {
    const int spread = qCeil(kShadowBlur * ratio);
    const int radius = qMax(1, spread / 3);
    const QSize box(qCeil(size.width() * ratio), qCeil(size.height() * ratio));
    const int width = box.width() + 2 * spread;
    const int height = box.height() + 2 * spread;
    QImage shape(width, height, QImage::Format_Alpha8);
    shape.fill(0);
    {
        QPainter p(&shape);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::black);
        p.drawRoundedRect(QRectF(QPointF(spread, spread), QSizeF(box)), kRadius * ratio, kRadius * ratio);
    }
    std::vector<int> alpha(size_t(width) * size_t(height));
    for (int y = 0; y < height; ++y) {
        const uchar* row = shape.constScanLine(y);
        for (int x = 0; x < width; ++x) alpha[cell(x, y, width)] = row[x];
    }
    blurAlpha(alpha, width, height, radius);
    QImage shadow(width, height, QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < height; ++y) {
        auto* row = reinterpret_cast<QRgb*>(shadow.scanLine(y));
        for (int x = 0; x < width; ++x) {
            const int a = alpha[cell(x, y, width)] * colour.alpha() / 255;
            row[x] = qPremultiply(qRgba(colour.red(), colour.green(), colour.blue(), a));
        }
    }
    shadow.setDevicePixelRatio(ratio);
    return shadow;
}

// Dims the window behind a box while it is open, and draws the box's shadow
// and its smooth edge where the box lies over it. Drawn here, inside the
// window, they need no translucent window of the box's own, which not every
// window system composes (X11 without a compositor shows such a window's
// clear pixels black).
class Smoke : public QWidget {
public:
    Smoke(QWidget* window, QWidget* box, QWidget* footer) : QWidget(window), box_(box), footer_(footer) {
        setObjectName(QStringLiteral("fluentMessageBoxSmoke"));
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setStyleSheet(QStringLiteral("background:transparent;border:none;"));
        setGeometry(window->rect());
        box->installEventFilter(this);
        raise();
        show();
    }

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == box_ && (event->type() == QEvent::Move || event->type() == QEvent::Resize ||
                                event->type() == QEvent::Show || event->type() == QEvent::Hide))
            update();
        return false;
    }

protected:
    void paintEvent(QPaintEvent*) override {
        const Colors c = colors();
        QPainter p(this);
        p.fillRect(rect(), c.smoke);
        if (!box_ || !box_->isVisible()) return;
        const QRect at(mapFromGlobal(box_->geometry().topLeft()), box_->size());
        const qreal ratio = devicePixelRatioF();
        if (shadow_.isNull() || shadowFor_ != at.size() || shadowRatio_ != ratio || shadowColour_ != c.shadow) {
            shadow_ = shadowImage(at.size(), ratio, c.shadow);
            shadowFor_ = at.size();
            shadowRatio_ = ratio;
            shadowColour_ = c.shadow;
        }
        p.drawImage(QPointF(at.left() - kShadowBlur, at.top() - kShadowBlur + kShadowDrop), shadow_);
        const qreal footerTop = footer_ ? at.top() + footer_->y() : at.bottom() + 1;
        paintFrame(p, QRectF(at), footerTop, c);
    }

private:
    QPointer<QWidget> box_;
    QPointer<QWidget> footer_;
    QImage shadow_;
    QSize shadowFor_;
    qreal shadowRatio_ = 0;
    QColor shadowColour_;
};
}  // namespace

MessageBox::MessageBox(const QString& title, const QString& content, QWidget* parent, MessageKind kind)
    : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint), title_(title), content_(content), kind_(kind) {
    // The title is shown once, in the box; the window system shows no
    // caption, so the box draws its own rounded edge.
    setWindowTitle(title);
    setObjectName(QStringLiteral("fluentMessageBox"));
    setModal(true);
    setAttribute(Qt::WA_StyledBackground);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(1, 1, 1, 1);
    outer->setSpacing(0);
    outer->setSizeConstraint(QLayout::SetFixedSize);

    auto* body = new QVBoxLayout;
    body->setContentsMargins(24, 22, 24, 24);
    body->setSpacing(12);
    auto* heading = new QHBoxLayout;
    heading->setSpacing(12);
    if (kind != MessageKind::Plain) heading->addWidget(new KindIcon(kind, this), 0, Qt::AlignVCenter);
    auto* titleLabel = new TitleLabel(title, this);
    detail::install(titleLabel, detail::Kind::Subtitle);
    heading->addWidget(titleLabel, 1);
    auto* text = new BodyLabel(content, this);
    text->setWordWrap(true);
    text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    text->setMinimumWidth(320);
    text->setMaximumWidth(520);
    body->addLayout(heading);
    body->addWidget(text);
    body->addStretch(1);
    outer->addLayout(body, 1);

    auto* footer = new QWidget(this);
    footer_ = footer;
    footer->setObjectName(QStringLiteral("fluentMessageBoxFooter"));
    footer->setAttribute(Qt::WA_StyledBackground);
    auto* row = new QHBoxLayout(footer);
    row->setContentsMargins(24, 20, 24, 20);
    row->addStretch(1);
    auto* ok = new PrimaryPushButton(QStringLiteral("确定"), footer);
    ok->setMinimumWidth(140);
    ok->setDefault(true);
    ok->setAutoDefault(true);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    row->addWidget(ok);
    outer->addWidget(footer);

    detail::install(this, detail::Kind::Dialog);
    ok->setFocus();
}

void MessageBox::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Centred on the window it belongs to, or else on the screen.
    QRect host;
    QWidget* owner = parentWidget() ? parentWidget()->window() : nullptr;
    if (owner && owner->isVisible())
        host = owner->geometry();
    else if (QScreen* screen = this->screen())
        host = screen->availableGeometry();
    if (host.isValid()) move(host.center() - QPoint(width() / 2, height() / 2));
    setMask(roundedInterior(size()));
    if (owner && owner->isVisible()) {
        auto* smoke = new Smoke(owner, this, footer_);
        connect(this, &QDialog::finished, smoke, &QObject::deleteLater);
        connect(this, &QObject::destroyed, smoke, &QObject::deleteLater);
    }
}

void MessageBox::paintEvent(QPaintEvent*) {
    QPainter p(this);
    paintFrame(p, QRectF(rect()), footer_ ? footer_->y() : height(), colors());
}

int MessageBox::exec() {
    if (!answers().isEmpty()) {
        history().push_back({title_, content_, kind_});
        return answers().dequeue();
    }
    return QDialog::exec();
}

void MessageBox::setNextAnswer(int answer) { answers().enqueue(answer); }
QVector<MessageBox::Shown>& MessageBox::history() {
    static QVector<Shown> shown;
    return shown;
}
}  // namespace fluent
