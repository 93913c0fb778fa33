/*
 * Checks the kit's widgets through their public behaviour: style sheets, sizes, the message box's
 * contents and result, and clicks on a check box. Theme and accent colour are process-wide, so
 * changing them restyles widgets that already exist, and the fixture puts both back after each
 * test. Application style sheets are shared in the same way and are cleared by the test that sets
 * one. Where a dialog runs its own event loop, the click that ends it is queued beforehand.
 */
#include <gtest/gtest.h>
#include <QApplication>
#include <QMouseEvent>
#include <QPushButton>
#include <QTimer>

#include "gui/widgets/fluent.h"

namespace {

class Widgets : public testing::Test {
protected:
    void TearDown() override {
        fluent::setTheme(fluent::Theme::Light);
        fluent::setThemeColor(QColor(QStringLiteral("#1F6FEB")));
    }
};

TEST_F(Widgets, ThemeChangesRestyleLiveWidgetsButKeepAStyleSheetOfTheirOwn) {
    fluent::setTheme(fluent::Theme::Light);
    fluent::PrimaryPushButton primary(QStringLiteral("登录"));
    fluent::PushButton link(QStringLiteral("还没有账号？去注册"));
    const QString linkSheet = QStringLiteral("QPushButton{color:#1f6feb; background:transparent; border:none;}");
    link.setStyleSheet(linkSheet);
    fluent::LineEdit edit;
    const QString lightEdit = edit.styleSheet();
    ASSERT_FALSE(lightEdit.isEmpty());

    fluent::setThemeColor(QColor(QStringLiteral("#FF8800")));
    // The colour was given as #FF8800, but QColor writes its name in lower case, so the sheet is
    // searched for that form.
    EXPECT_TRUE(primary.styleSheet().contains(QStringLiteral("#ff8800"))) << primary.styleSheet().toStdString();
    fluent::setTheme(fluent::Theme::Dark);
    EXPECT_TRUE(fluent::isDarkTheme());
    EXPECT_NE(edit.styleSheet(), lightEdit);
    EXPECT_EQ(link.styleSheet(), linkSheet);
    EXPECT_LT(QApplication::palette().color(QPalette::Window).lightness(), 128);

    // An application style sheet does not replace the widgets' own.
    qApp->setStyleSheet(QStringLiteral("QPushButton{background:red;}"));
    EXPECT_TRUE(primary.styleSheet().contains(QStringLiteral("#ff8800")));
    qApp->setStyleSheet(QString());
}

TEST_F(Widgets, StyleSheetsKeepTheMinimumSizesCallersSet) {
    fluent::LineEdit edit;
    fluent::PrimaryPushButton button(QStringLiteral("登录"));
    edit.setMinimumHeight(36);
    button.setMinimumHeight(40);
    // Showing polishes the widgets, and the theme change below styles them again. A min-height in
    // a kit sheet would overwrite the callers' 36 and 40 at either point.
    edit.show();
    button.show();
    fluent::setTheme(fluent::Theme::Dark);
    QApplication::processEvents();
    EXPECT_EQ(edit.minimumHeight(), 36);
    EXPECT_EQ(button.minimumHeight(), 40);
    EXPECT_GE(edit.sizeHint().height(), 30);  // padding alone gives a comfortable field
}

TEST_F(Widgets, MessageBoxShowsTitleTextAndClosesOnOk) {
    fluent::MessageBox box(QStringLiteral("错误"), QStringLiteral("无法连接到服务器"));
    EXPECT_EQ(box.windowTitle(), QStringLiteral("错误"));
    EXPECT_TRUE(box.isModal());
    QStringList texts;
    for (auto* label : box.findChildren<QLabel*>()) texts << label->text();
    EXPECT_TRUE(texts.contains(QStringLiteral("错误")));
    EXPECT_TRUE(texts.contains(QStringLiteral("无法连接到服务器")));
    const auto buttons = box.findChildren<QPushButton*>();
    ASSERT_EQ(buttons.size(), 1);
    EXPECT_EQ(buttons[0]->text(), QStringLiteral("确定"));
    // Queued before exec(), which does not return until the box is closed.
    QTimer::singleShot(0, buttons[0], &QPushButton::click);
    EXPECT_EQ(box.exec(), QDialog::Accepted);
}

TEST_F(Widgets, CheckBoxTogglesWhenItsTextIsClicked) {
    fluent::CheckBox box(QStringLiteral("记住密码"));
    // At its hinted size the text ends near the right edge, so a point 5 px in from there falls on
    // the text and not on the indicator.
    box.resize(box.sizeHint());
    box.show();
    EXPECT_GT(box.sizeHint().width(), 60);
    const QPoint onText(box.width() - 5, box.height() / 2);
    QMouseEvent press(QEvent::MouseButtonPress, onText, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QMouseEvent release(QEvent::MouseButtonRelease, onText, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&box, &press);
    QApplication::sendEvent(&box, &release);
    EXPECT_TRUE(box.isChecked());
    // Painting in every state must not trip over anything.
    box.setEnabled(false);
    // grab() forces a paint at once, without waiting for the event loop.
    box.grab();
    box.setCheckState(Qt::PartiallyChecked);
    box.grab();
}

}  // namespace
