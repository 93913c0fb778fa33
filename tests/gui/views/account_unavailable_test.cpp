#include <cstdlib>
#include <iostream>

#include "window_fixture.h"

namespace velmora::test {
namespace {

// Runs in a fresh process (the account service is made once per process):
// a home in which ".velmora" cannot be made, so the service cannot be made.
// Reports what went wrong on standard error and exits 0 only when all held.
void run_without_account_service() {
    TempDir dir;
    write_file(dir / "home", "a file, not a folder");
    ScopedEnv home("HOME", (dir / "home").u8string());
    ScopedEnv temp("TEMP", dir.path().u8string());
    ScopedEnv server("VELMORA_SERVER_URL", "https://127.0.0.1:" + std::to_string(closed_port()));
    gui_app();
    app_context().launcher_dir = dir / "a" / "b" / "launcher";
    std::cout.rdbuf(std::cerr.rdbuf());  // the diagnostics, for the parent to match
    for (int i = 0; i < 4; ++i) fluent::MessageBox::setNextAnswer();

    bool ok = true;
    auto expect = [&](bool held, const char* what) {
        if (!held) std::cerr << "NOT HELD: " << what << std::endl;
        ok = ok && held;
    };
    LauncherWindow w;
    expect(w.stack->currentIndex() == 0, "login page");
    expect(w.le_account->text().isEmpty() && !w.cb_remember->isChecked(), "login page starts empty");

    w.le_account->setText(QStringLiteral("alice"));
    w.le_password->setText(QStringLiteral("s3cret!"));
    w.btn_login->click();
    w.reg_account->setText(QStringLiteral("alice"));
    w.reg_password->setText(QStringLiteral("s3cret!"));
    w.reg_password2->setText(QStringLiteral("s3cret!"));
    w.btn_register->click();

    const auto& shown = fluent::MessageBox::history();
    expect(shown.size() == 2, "two boxes");
    if (shown.size() == 2) {
        expect(shown[0].title == QStringLiteral("错误") && shown[0].content.startsWith(QStringLiteral("登录出错: ")),
               "login box");
        expect(shown[1].title == QStringLiteral("错误") && shown[1].content.startsWith(QStringLiteral("注册出错: ")),
               "registration box");
    }
    expect(w.stack->currentIndex() == 0 && w.download_thread == nullptr, "still signed out");
    expect(w.btn_login->isEnabled() && w.btn_login->text() == QStringLiteral("登录"), "login button idle");
    expect(w.btn_register->isEnabled() && w.btn_register->text() == QStringLiteral("注册"), "register button idle");
    std::cerr.flush();
    std::_Exit(ok ? 0 : 1);
}

TEST(AccountServiceUnavailable, IsReportedWhileTheWindowStaysUsable) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(run_without_account_service(), ::testing::ExitedWithCode(0),
                "加载已保存凭据失败: .+\n(.|\n)*检查登录状态失败: .+\n");
}

}  // namespace
}  // namespace velmora::test
