#include "widgets/fluent.h"

#include <QQueue>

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
}

int MessageBox::exec() {
    if (!answers().isEmpty()) {
        history().push_back({title_, content_});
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
