#pragma once
#include <QDialog>
#include <QString>
#include <QVector>

class QPaintEvent;
class QShowEvent;

namespace fluent {

// What a message box tells, shown by the icon beside its title.
enum class MessageKind { Plain, Success, Error };

// Modal box with an icon, a title, a text and an OK button: a fixed-size
// window without a frame of its own, with rounded corners, centred on its
// parent's window, which it dims while it is open and where its shadow falls.
class MessageBox : public QDialog {
    Q_OBJECT
public:
    MessageBox(const QString& title, const QString& content, QWidget* parent = nullptr,
               MessageKind kind = MessageKind::Plain);
    int exec() override;
    MessageKind kind() const { return kind_; }

    // Tests: while answers are queued, exec() records the box and returns the
    // next answer at once instead of showing it.
    struct Shown {
        QString title;
        QString content;
        MessageKind kind = MessageKind::Plain;
    };
    static void setNextAnswer(int answer = QDialog::Accepted);
    static QVector<Shown>& history();

protected:
    void showEvent(QShowEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QWidget* footer_ = nullptr;
    QString title_;
    QString content_;
    MessageKind kind_;
};

}  // namespace fluent
