// Shows the launcher in one state for a screenshot under a real X server:
//   velmora_page_shot <state> [light|dark] [seconds]
// States: login, login-focus (the keyboard ring on "登录"), register,
// register-focus (the ring on the link "返回登录"), progress,
// error (a box over the login page), success (a box after registering), and
// login-placed (the login page where the launcher places the window itself).
// The window is otherwise placed at the top left; once it has been painted, one line
// "ready <width>x<height>" with its size in device pixels goes to standard
// output. It closes after the given seconds (8 by default).
#include <QApplication>
#include <QStackedWidget>
#include <QTimer>
#include <QWindow>
#include <QtTest/QTest>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "gui/views/app_context.h"
#include "gui/views/launcher_window.h"
#include "gui/views/startup.h"
#include "gui/widgets/fluent.h"

namespace {

void report_ready(velmora::LauncherWindow& window) {
    const qreal ratio = window.devicePixelRatioF();
    std::cout << "ready " << qRound(window.width() * ratio) << "x" << qRound(window.height() * ratio) << std::endl;
}

}  // namespace

int main(int argc, char* argv[]) {
    const std::string state = argc > 1 ? argv[1] : "login";
    const bool dark = argc > 2 && std::strcmp(argv[2], "dark") == 0;
    const int seconds = argc > 3 ? std::atoi(argv[3]) : 8;
    velmora::app_context() = velmora::default_app_context();
    return velmora::run_launcher(argc, argv, [&](QApplication&, velmora::LauncherWindow& window) {
        fluent::setTheme(dark ? fluent::Theme::Dark : fluent::Theme::Light);
        if (state != "login-placed") window.move(0, 0);
        window.le_account->setText(QStringLiteral("velmora_user"));
        window.le_password->setText(QStringLiteral("secret1"));
        if (state == "register" || state == "register-focus") {
            window.stack->setCurrentIndex(1);
            window.reg_account->setText(QStringLiteral("velmora_user"));
            window.reg_password->setText(QStringLiteral("secret1"));
        } else if (state == "progress") {
            window.stack->setCurrentIndex(2);
            window._on_download_progress(42, 100, QStringLiteral("正在下载 12.3 MB / 29.5 MB"));
        }
        QTimer::singleShot(seconds * 1000, &window, [&window] {
            for (QWidget* top : QApplication::topLevelWidgets())
                if (top != &window && top->isVisible()) top->close();
            window.close();
        });
        QTimer::singleShot(300, &window, [&window, state] {
            // Without a window manager nothing activates the window.
            window.activateWindow();
            if (!QTest::qWaitForWindowActive(&window)) std::cerr << "the window did not become active" << std::endl;
            if (state == "login-focus") {
                // Tab through to the login button, as a user would.
                window.le_password->setFocus(Qt::MouseFocusReason);
                QTest::keyClick(window.le_password, Qt::Key_Tab);
                QTest::keyClick(window.focusWidget(), Qt::Key_Tab);
            } else if (state == "register-focus") {
                // On to the link "返回登录".
                window.reg_password2->setFocus(Qt::MouseFocusReason);
                QTest::keyClick(window.reg_password2, Qt::Key_Tab);
                QTest::keyClick(window.focusWidget(), Qt::Key_Tab);
            }
            if (state == "error" || state == "success") {
                QTimer::singleShot(700, &window, [&window] { report_ready(window); });
                if (state == "error")
                    window._show_error(QStringLiteral("用户名或密码错误"));
                else
                    window._show_success(QStringLiteral("注册成功，请登录"));
                return;
            }
            QTimer::singleShot(400, &window, [&window] { report_ready(window); });
        });
    });
}
