#pragma once
// The Fluent-style widget layer on Qt Widgets. Each kind is a thin subclass so
// the theme can address it in its style sheet and tests can find it by type.

#include <QCheckBox>
#include <QColor>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QString>
#include <QStringList>
#include <QVector>

namespace fluent {

class PrimaryPushButton : public QPushButton {
    Q_OBJECT
public:
    explicit PrimaryPushButton(const QString& text = QString(), QWidget* parent = nullptr);
};

class PushButton : public QPushButton {
    Q_OBJECT
public:
    explicit PushButton(const QString& text = QString(), QWidget* parent = nullptr);
};

class LineEdit : public QLineEdit {
    Q_OBJECT
public:
    explicit LineEdit(QWidget* parent = nullptr);
};

class BodyLabel : public QLabel {
    Q_OBJECT
public:
    explicit BodyLabel(const QString& text = QString(), QWidget* parent = nullptr);
};

class TitleLabel : public QLabel {
    Q_OBJECT
public:
    explicit TitleLabel(const QString& text = QString(), QWidget* parent = nullptr);
};

class CheckBox : public QCheckBox {
    Q_OBJECT
public:
    explicit CheckBox(const QString& text = QString(), QWidget* parent = nullptr);
};

class ProgressBar : public QProgressBar {
    Q_OBJECT
public:
    explicit ProgressBar(QWidget* parent = nullptr);
};

// Modal box with a title, a text and an OK button.
class MessageBox : public QDialog {
    Q_OBJECT
public:
    MessageBox(const QString& title, const QString& content, QWidget* parent = nullptr);
    int exec() override;

    // Tests: while answers are queued, exec() records the box and returns the
    // next answer at once instead of showing it.
    struct Shown {
        QString title;
        QString content;
    };
    static void setNextAnswer(int answer = QDialog::Accepted);
    static QVector<Shown>& history();

private:
    QString title_;
    QString content_;
};

enum class Theme { Light, Dark, Auto };

// Restyles the application; Auto follows the system.
void setTheme(Theme theme);
void setThemeColor(const QColor& accent);
bool isDarkTheme();

}  // namespace fluent
