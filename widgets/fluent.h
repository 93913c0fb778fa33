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

class QFocusEvent;
class QKeyEvent;
class QPaintEvent;
class QShowEvent;

namespace fluent {

namespace detail {
// What both buttons do alike; they differ in their look alone.
class Button : public QPushButton {
protected:
    using QPushButton::QPushButton;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
};
}  // namespace detail

class PrimaryPushButton : public detail::Button {
    Q_OBJECT
public:
    explicit PrimaryPushButton(const QString& text = QString(), QWidget* parent = nullptr);
};

class PushButton : public detail::Button {
    Q_OBJECT
public:
    explicit PushButton(const QString& text = QString(), QWidget* parent = nullptr);
};

class LineEdit : public QLineEdit {
    Q_OBJECT
public:
    explicit LineEdit(QWidget* parent = nullptr);

protected:
    bool event(QEvent* event) override;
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
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    bool hitButton(const QPoint& pos) const override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
};

class ProgressBar : public QProgressBar {
    Q_OBJECT
public:
    explicit ProgressBar(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

// What a message box tells, shown by the icon beside its title.
enum class MessageKind { Plain, Success, Error };

// Modal box with an icon, a title, a text and an OK button: a fixed-size
// window without a frame of its own, centred on its parent's window.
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

private:
    QString title_;
    QString content_;
    MessageKind kind_;
};

enum class Theme { Light, Dark, Auto };

// Restyles the application and every widget of this layer already made; Auto
// follows the system (the apps theme on Windows, else the platform palette).
// Each widget carries its own style sheet, so an application style sheet set
// later refines the look without wiping it out; a widget given a style sheet
// of its own (a link button) keeps that one.
void setTheme(Theme theme);
void setThemeColor(const QColor& accent);
bool isDarkTheme();
QColor themeColor();

// The colours of the current theme, for widgets that paint themselves.
struct Colors {
    QColor window;         // page background
    QColor text;
    QColor textSecondary;
    QColor textDisabled;
    QColor control;        // button and field fill
    QColor controlHover;
    QColor controlPressed;
    QColor controlDisabled;
    QColor stroke;         // control border
    QColor strokeStrong;   // bottom edge of fields, box outlines
    QColor dialog;         // message box body
    QColor dialogFooter;
    QColor accent;
    QColor accentHover;
    QColor accentPressed;
    QColor accentDisabled;
    QColor onAccent;          // text on the accent colour
    QColor onAccentDisabled;  // text on a disabled (or busy) accent button
    QColor focus;             // keyboard focus ring, outer stroke
    QColor focusInner;        // its inner stroke, against the control
    QColor progressTrack;
    QColor success;           // message box icons
    QColor error;
};
Colors colors();

}  // namespace fluent
