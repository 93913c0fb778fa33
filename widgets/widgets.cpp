/*
 * Passes text and parent on to Qt's widget classes, so a widget made with a parent is deleted
 * along with it. The line edit and progress bar take no text.
 */
#include "widgets/fluent.h"

namespace fluent {
PrimaryPushButton::PrimaryPushButton(const QString& text, QWidget* parent) : QPushButton(text, parent) {}
PushButton::PushButton(const QString& text, QWidget* parent) : QPushButton(text, parent) {}
LineEdit::LineEdit(QWidget* parent) : QLineEdit(parent) {}
BodyLabel::BodyLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {}
TitleLabel::TitleLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {}
CheckBox::CheckBox(const QString& text, QWidget* parent) : QCheckBox(text, parent) {}
ProgressBar::ProgressBar(QWidget* parent) : QProgressBar(parent) {}
}  // namespace fluent
