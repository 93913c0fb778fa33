#include "gui/widgets/message_box.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QQueue>
#include <QScreen>
#include <QShowEvent>
#include <QVBoxLayout>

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

// Dims the window behind a box while it is open.
class Smoke : public QWidget {
public:
    explicit Smoke(QWidget* window) : QWidget(window) {
        setObjectName(QStringLiteral("fluentMessageBoxSmoke"));
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setStyleSheet(QStringLiteral("background:transparent;border:none;"));
        setGeometry(window->rect());
        raise();
        show();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter(this).fillRect(rect(), QColor(0, 0, 0, isDarkTheme() ? 0x66 : 0x33));
    }
};
}  // namespace

MessageBox::MessageBox(const QString& title, const QString& content, QWidget* parent, MessageKind kind)
    : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint), title_(title), content_(content), kind_(kind) {
    // The title is shown once, in the box; the window system shows no
    // caption, so the box is drawn with its own outline.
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
    if (owner && owner->isVisible()) {
        auto* smoke = new Smoke(owner);
        connect(this, &QDialog::finished, smoke, &QObject::deleteLater);
        connect(this, &QObject::destroyed, smoke, &QObject::deleteLater);
    }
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
