#pragma once
// The kit's controls. Each kind is a thin subclass so the theme can address it
// in its style sheet and tests can find it by type.

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QString>

class QFocusEvent;
class QKeyEvent;
class QPaintEvent;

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

}  // namespace fluent
