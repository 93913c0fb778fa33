/*
 * Builds the modal message box and lets tests answer it unseen. The constructor stacks a
 * stretching body over a footer whose OK button accepts the dialog. exec() first looks at a queue
 * shared by all boxes and shows the dialog only when that is empty.
 */
#include <QHBoxLayout>
#include <QQueue>
#include <QVBoxLayout>

#include "widgets/fluent.h"
#include "widgets/style_internal.h"

namespace fluent {
namespace {
QQueue<int>& answers() {
    static QQueue<int> queue;
    return queue;
}
}  // namespace

MessageBox::MessageBox(const QString& title, const QString& content, QWidget* parent)
    : QDialog(parent), title_(title), content_(content) {
    setWindowTitle(title);
    setObjectName(QStringLiteral("fluentMessageBox"));
    setModal(true);
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    // Lets a style sheet background be painted on this plain widget subclass.
    setAttribute(Qt::WA_StyledBackground);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    auto* body = new QVBoxLayout;
    body->setContentsMargins(24, 22, 24, 24);
    body->setSpacing(12);
    auto* titleLabel = new TitleLabel(title, this);
    // Gives the title label the Subtitle look within the box.
    detail::install(titleLabel, detail::Kind::Subtitle);
    auto* text = new BodyLabel(content, this);
    text->setWordWrap(true);
    text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    text->setMinimumWidth(320);
    text->setMaximumWidth(520);
    body->addWidget(titleLabel);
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
    // Enter then accepts the box.
    ok->setDefault(true);
    ok->setAutoDefault(true);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    row->addWidget(ok);
    outer->addWidget(footer);

    detail::install(this, detail::Kind::Dialog);
    ok->setFocus();
}

int MessageBox::exec() {
    // Answers are used up in the order queued: after setNextAnswer(1) and setNextAnswer(0), two
    // calls return 1 and 0, and the third shows the box.
    if (!answers().isEmpty()) {
        history().push_back({title_, content_});
        return answers().dequeue();
    }
    return QDialog::exec();
}

void MessageBox::setNextAnswer(int answer) { answers().enqueue(answer); }
// Returned by reference, so a caller can also clear the record between tests.
QVector<MessageBox::Shown>& MessageBox::history() {
    static QVector<Shown> shown;
    return shown;
}
}  // namespace fluent
