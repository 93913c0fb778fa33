/*
 * Tests the login and registration pages by filling fields, clicking and pressing keys, against a
 * test server whose answers depend on the account and password sent. A request blocks the GUI
 * thread until it is answered, so a click has done its work when it returns, and the server's
 * handlers use that moment to note the state of a watched button, the focus and the focus ring.
 * Outcomes are then read from the recorded message boxes, the requests received, the fields and
 * the page shown.
 */
#include <QFormLayout>
#include <QLabel>
#include <QSizePolicy>
#include <atomic>
#include <nlohmann/json.hpp>

#include "window_fixture.h"

namespace velmora::test {
namespace {

using ::testing::ElementsAre;

// A copy of one recorded message box with equality, so that ElementsAre can check the number of
// boxes, their order and both texts at once.
struct Box {
    QString title;
    QString content;
    bool operator==(const Box& other) const { return title == other.title && content == other.content; }
};

std::vector<Box> shown_boxes() {
    std::vector<Box> out;
    for (const auto& b : fluent::MessageBox::history()) out.push_back({b.title, b.content});
    return out;
}

// The test library finds this through Box's namespace, and a failed comparison then prints the
// texts.
void PrintTo(const Box& b, std::ostream* os) { *os << b.title.toStdString() << ": " << b.content.toStdString(); }

class PagesTest : public WindowFixture {
protected:
    // The base set-up runs first, before handlers are added to its server. Each handler notes the
    // button before it answers, because the GUI thread goes on once the answer arrives. Login
    // accepts only alice with s3cret!, gives 429 for the account "locked" and 401 for the rest;
    // registration refuses only the name "taken".
    void SetUp() override {
        WindowFixture::SetUp();
        server.on("POST", "/api/auth/login", [this](const TestRequest& r, TestResponse& w) {
            note_busy(QStringLiteral("登录中..."));
            const auto body = nlohmann::json::parse(r.body);
            if (body.value("username", "") == "alice" && body.value("password", "") == "s3cret!")
                w.json(R"({"token": "tok-1", "username": "alice"})");
            else if (body.value("username", "") == "locked")
                w.json(R"({"error": "登录失败次数过多，请15分钟后再试"})", 429);
            else
                w.json(R"({"error": "用户名或密码错误"})", 401);
        });
        server.on("POST", "/api/auth/register", [this](const TestRequest& r, TestResponse& w) {
            note_busy(QStringLiteral("注册中..."));
            const auto body = nlohmann::json::parse(r.body);
            if (body.value("username", "") == "taken")
                w.json(R"({"error": "用户名已存在"})", 400);
            else
                w.json(R"({"message": "created"})", 201);
        });
    }

    std::unique_ptr<LauncherWindow> make_window() { return std::make_unique<LauncherWindow>(); }

    // The GUI thread is blocked in the request while the service answers, so
    // the button's state can be read from the service's thread then.
    void watch_busy(QPushButton* button) { watched_ = button; }
    // Runs on the server's thread. Without a watched button it records nothing and busy() stays 0.
    // A 1 needs the button both disabled and showing the busy text, and anything else gives -1, so
    // a test can tell a wrong state from a request that never came.
    void note_busy(const QString& busy_text) {
        QPushButton* button = watched_.load();
        if (!button) return;
        busy_ = !button->isEnabled() && button->text() == busy_text ? 1 : -1;
        focus_while_busy_ = QApplication::focusWidget();
        // The ring is found by its object name in the button's window. A hidden or absent ring is
        // recorded as a null rectangle, which intersects nothing.
        auto* ring = button->window()->findChild<QWidget*>(QStringLiteral("fluentFocusRing"));
        ring_while_busy_ = ring && ring->isVisible() ? ring->geometry() : QRect();
    }
    int busy() const { return busy_.load(); }  // 1 busy, -1 idle, 0 not asked

    // Atomic because the test's thread and the server's thread both use these.
    std::atomic<QPushButton*> watched_{nullptr};
    std::atomic<int> busy_{0};
    std::atomic<QWidget*> focus_while_busy_{nullptr};
    QRect ring_while_busy_;  // written while the GUI thread waits for the answer

    // Qt reports a focus widget only while a window of the application is active, so the focus
    // checks need this first. A failed ASSERT leaves only this function; the test itself goes on.
    static void show_active(LauncherWindow& w) {
        w.show();
        w.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
    }
    // The focus is in `field` with all of its text selected.
    static void expect_selected(QLineEdit* field) {
        // In an empty field the checks on the selection and the cursor hold by themselves, so
        // there only the focus counts. In a filled one the cursor at the end shows that the text
        // was selected forwards.
        EXPECT_EQ(QApplication::focusWidget(), field);
        EXPECT_EQ(field->selectedText(), field->text());
        EXPECT_EQ(field->cursorPosition(), field->text().size());
    }

    // Sets the text in one go, without key events, so it neither moves the focus nor sets off
    // anything bound to a key.
    static void fill(fluent::LineEdit* edit, const char* text) { edit->setText(QString::fromUtf8(text)); }
    static std::string text_of(const QLineEdit* edit) { return edit->text().toStdString(); }
};

TEST_F(PagesTest, BuildsBothPagesWithTheirFieldsAndLinks) {
    auto w = make_window();
    ASSERT_EQ(w->stack->count(), 3);
    EXPECT_EQ(w->stack->currentIndex(), 0);

    struct Field {
        fluent::LineEdit* edit;
        int page;
        const char* placeholder;
        bool password;
    };
    for (const Field& f : {Field{w->le_account, 0, "账号 / 邮箱", false}, Field{w->le_password, 0, "密码", true},
                           Field{w->reg_account, 1, "账号", false}, Field{w->reg_password, 1, "密码", true},
                           Field{w->reg_password2, 1, "确认密码", true}}) {
        SCOPED_TRACE(f.placeholder);
        EXPECT_TRUE(w->stack->widget(f.page)->isAncestorOf(f.edit));
        EXPECT_EQ(f.edit->placeholderText(), QString::fromUtf8(f.placeholder));
        EXPECT_EQ(f.edit->echoMode(), f.password ? QLineEdit::Password : QLineEdit::Normal);
        EXPECT_EQ(f.edit->minimumHeight(), 36);
        EXPECT_TRUE(f.edit->text().isEmpty());
    }
    // The kit's style sheet must not take the height back, shown or restyled.
    w->show();
    // Page 1 comes to the front so that its fields are styled as well, and the theme is changed
    // twice to have the style sheet applied again, ending on Light.
    w->stack->setCurrentIndex(1);
    fluent::setTheme(fluent::Theme::Dark);
    fluent::setTheme(fluent::Theme::Light);
    for (auto* edit : {w->le_account, w->le_password, w->reg_account, w->reg_password, w->reg_password2})
        EXPECT_EQ(edit->minimumHeight(), 36);
    w->stack->setCurrentIndex(0);

    EXPECT_EQ(w->cb_remember->text(), QStringLiteral("记住密码"));
    EXPECT_FALSE(w->cb_remember->isChecked());
    EXPECT_EQ(w->btn_login->text(), QStringLiteral("登录"));
    EXPECT_EQ(w->btn_login->sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
    EXPECT_EQ(w->btn_login->sizePolicy().verticalPolicy(), QSizePolicy::Fixed);
    EXPECT_EQ(w->btn_register->text(), QStringLiteral("注册"));
    EXPECT_TRUE(w->stack->widget(1)->isAncestorOf(w->btn_register));

    const QString link = QStringLiteral(
        "QPushButton{color:#1f6feb; background:transparent; border:none;} "
        "QPushButton:hover{text-decoration:underline;}");
    EXPECT_EQ(w->btn_goto_register->text(), QStringLiteral("还没有账号？去注册"));
    EXPECT_EQ(w->btn_goto_register->styleSheet(), link);
    EXPECT_EQ(w->btn_back_login_r->text(), QStringLiteral("返回登录"));
    EXPECT_EQ(w->btn_back_login_r->styleSheet(), link);

    bool has_heading = false;
    for (auto* label : w->stack->widget(1)->findChildren<fluent::TitleLabel*>())
        has_heading = has_heading || label->text() == QStringLiteral("创建账户");
    EXPECT_TRUE(has_heading);

    // The links switch pages and leave every typed text alone.
    fill(w->le_account, "alice");
    fill(w->reg_account, "bob");
    w->btn_goto_register->click();
    EXPECT_EQ(w->stack->currentIndex(), 1);
    w->btn_back_login_r->click();
    EXPECT_EQ(w->stack->currentIndex(), 0);
    EXPECT_EQ(text_of(w->le_account), "alice");
    EXPECT_EQ(text_of(w->reg_account), "bob");
    EXPECT_TRUE(shown_boxes().empty());
}

// --- Registration -----------------------------------------------------------

struct RegisterCase {
    const char* name;
    const char* account;
    const char* password;
    const char* confirmation;
    const char* message;                                 // the refusal, or nullptr when the input is sent
    // A pointer to member, because the table is made before any window exists; the test applies it
    // to its own window. It stays null in the accepted rows, where no field is refused.
    fluent::LineEdit* LauncherWindow::*field = nullptr;  // the one the refusal is about
};

void PrintTo(const RegisterCase& c, std::ostream* os) { *os << c.name; }

class RegisterInput : public PagesTest, public ::testing::WithParamInterface<RegisterCase> {};

// Blank fields are refused first, then short texts, then a mismatch. Lengths are counted on the
// trimmed text and in characters: "  ab  " has 2, and two emoji also have 2 although they take 4
// UTF-16 units, so both are too short for an account. The pair 12345 and 99999 is short as well as
// different and must get the message about the length.
TEST_P(RegisterInput, IsCheckedInOrderBeforeAnythingIsSent) {
    const RegisterCase& c = GetParam();
    auto w = make_window();
    show_active(*w);
    // A text on the other page, to see that registering leaves the login page's account alone
    // whatever the outcome.
    fill(w->le_account, "someone");
    w->btn_goto_register->click();
    fill(w->reg_account, c.account);
    fill(w->reg_password, c.password);
    fill(w->reg_password2, c.confirmation);
    // Must come before the click, since the request is answered within it.
    watch_busy(w->btn_register);

    w->btn_register->click();

    EXPECT_TRUE(w->btn_register->isEnabled());
    EXPECT_EQ(w->btn_register->text(), QStringLiteral("注册"));
    EXPECT_EQ(text_of(w->le_account), "someone");
    // The click returns only after the answer, so the log is complete here without any waiting.
    const auto sent = server.requests_for("/api/auth/register");
    if (c.message) {
        EXPECT_THAT(shown_boxes(), ElementsAre(Box{QStringLiteral("错误"), QString::fromUtf8(c.message)}));
        EXPECT_TRUE(sent.empty());
        EXPECT_EQ(w->stack->currentIndex(), 1);
        // The fields keep the texts as typed, blanks included: trimming applies to what is checked
        // and sent.
        EXPECT_EQ(text_of(w->reg_account), c.account);
        EXPECT_EQ(text_of(w->reg_password), c.password);
        EXPECT_EQ(text_of(w->reg_password2), c.confirmation);
        expect_selected(w.get()->*c.field);
    } else {
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(busy(), 1);
        const auto body = nlohmann::json::parse(sent[0].body);
        // The expected value is trimmed as the page must do it: " bob " is sent as bob. In the
        // same row "  secret1 " and "secret1" count as equal, because both are trimmed before they
        // are compared.
        EXPECT_EQ(body.at("username"), QString::fromUtf8(c.account).trimmed().toStdString());
        EXPECT_EQ(body.at("password"), QString::fromUtf8(c.password).trimmed().toStdString());
        // Success: back on the login page, registration fields cleared, the
        // login page untouched, and our own text rather than the service's.
        EXPECT_THAT(shown_boxes(), ElementsAre(Box{QStringLiteral("成功"), QStringLiteral("注册成功，请登录")}));
        EXPECT_EQ(w->stack->currentIndex(), 0);
        EXPECT_TRUE(w->reg_account->text().isEmpty());
        EXPECT_TRUE(w->reg_password->text().isEmpty());
        EXPECT_TRUE(w->reg_password2->text().isEmpty());
        EXPECT_TRUE(w->le_password->text().isEmpty());
    }
}

// "😀" lies outside the Basic Multilingual Plane: one character, two UTF-16 units.
INSTANTIATE_TEST_SUITE_P(
    Table, RegisterInput,
    ::testing::Values(
        RegisterCase{"AllEmpty", "", "", "", "请填写所有字段", &LauncherWindow::reg_account},
        RegisterCase{"BlankAccount", "   ", "abcdef", "abcdef", "请填写所有字段", &LauncherWindow::reg_account},
        RegisterCase{"EmptyConfirmation", "abc", "abcdef", "", "请填写所有字段", &LauncherWindow::reg_password2},
        RegisterCase{"BlankPassword", "abc", " \t ", "abcdef", "请填写所有字段", &LauncherWindow::reg_password},
        RegisterCase{"TwoCharacterAccount", "ab", "abcdef", "abcdef", "用户名至少3个字符",
                     &LauncherWindow::reg_account},
        RegisterCase{"AccountShortAfterTrimming", "  ab  ", "abcdef", "abcdef", "用户名至少3个字符",
                     &LauncherWindow::reg_account},
        RegisterCase{"TwoAstralCharacterAccount", "😀😀", "abcdef", "abcdef", "用户名至少3个字符",
                     &LauncherWindow::reg_account},
        RegisterCase{"FiveCharacterPassword", "abc", "12345", "12345", "密码至少6个字符",
                     &LauncherWindow::reg_password},
        RegisterCase{"ShortPasswordBeatsMismatch", "abc", "12345", "99999", "密码至少6个字符",
                     &LauncherWindow::reg_password},
        RegisterCase{"FiveAstralCharacterPassword", "abc", "😀😀😀😀😀", "😀😀😀😀😀", "密码至少6个字符",
                     &LauncherWindow::reg_password},
        RegisterCase{"PasswordShortAfterTrimming", "abc", " 12345 ", " 12345 ", "密码至少6个字符",
                     &LauncherWindow::reg_password},
        RegisterCase{"ConfirmationDiffersInCase", "abc", "abcdef", "ABCDEF", "两次密码不一致",
                     &LauncherWindow::reg_password2},
        RegisterCase{"ShortestAccepted", "abc", "abcdef", "abcdef", nullptr},
        RegisterCase{"SixAstralCharacters", "😀😀😀", "😀😀😀😀😀😀", "😀😀😀😀😀😀", nullptr},
        RegisterCase{"TrimmedBeforeComparing", " bob ", "  secret1 ", "secret1", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PagesTest, RefusedRegistrationShowsTheServiceMessageAndKeepsThePage) {
    auto w = make_window();
    show_active(*w);
    w->btn_goto_register->click();
    // The one name the server refuses. The input itself is valid, so the refusal comes from the
    // server and not from the page's own checks.
    fill(w->reg_account, "taken");
    fill(w->reg_password, "abcdef");
    fill(w->reg_password2, "abcdef");

    w->btn_register->click();

    EXPECT_THAT(shown_boxes(), ElementsAre(Box{QStringLiteral("错误"), QStringLiteral("用户名已存在")}));
    EXPECT_EQ(w->stack->currentIndex(), 1);
    EXPECT_EQ(text_of(w->reg_account), "taken");
    EXPECT_EQ(text_of(w->reg_password2), "abcdef");
    EXPECT_TRUE(w->btn_register->isEnabled());
    EXPECT_EQ(w->btn_register->text(), QStringLiteral("注册"));
    expect_selected(w->reg_account);  // the name is taken: type another
}

// --- Login ------------------------------------------------------------------

struct BlankLogin {
    const char* name;
    const char* account;
    const char* password;
};

void PrintTo(const BlankLogin& c, std::ostream* os) { *os << c.name; }

class LoginBlank : public PagesTest, public ::testing::WithParamInterface<BlankLogin> {};

TEST_P(LoginBlank, AsksForBothFieldsAndSendsNothing) {
    auto w = make_window();
    show_active(*w);
    fill(w->le_account, GetParam().account);
    fill(w->le_password, GetParam().password);

    w->btn_login->click();

    EXPECT_THAT(shown_boxes(), ElementsAre(Box{QStringLiteral("错误"), QStringLiteral("请输入账号和密码")}));
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(w->stack->currentIndex(), 0);
    EXPECT_EQ(text_of(w->le_account), GetParam().account);
    EXPECT_TRUE(w->btn_login->isEnabled());
    EXPECT_EQ(w->btn_login->text(), QStringLiteral("登录"));
    // The focus goes to the first blank field: the account when nothing is left of it after
    // trimming, as with three spaces, even if the password is blank too; otherwise the password.
    expect_selected(QString::fromUtf8(GetParam().account).trimmed().isEmpty() ? w->le_account : w->le_password);
}

INSTANTIATE_TEST_SUITE_P(Table, LoginBlank,
                         ::testing::Values(BlankLogin{"BothEmpty", "", ""},
                                           BlankLogin{"BlankAccount", "   ", "s3cret!"},
                                           BlankLogin{"BlankPassword", "alice", " \t "}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PagesTest, ReturnDoesNothingInTheAccountFieldAndLogsInFromThePasswordField) {
    auto w = make_window();
    w->show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(w.get()));
    w->le_account->setFocus();
    w->le_account->setText(QStringLiteral("alice"));
    // Return and the keypad's Enter are different keys in Qt, so each has to be tried.
    QTest::keyClick(w->le_account, Qt::Key_Return);
    QTest::keyClick(w->le_account, Qt::Key_Enter, Qt::KeypadModifier);
    EXPECT_EQ(QApplication::focusWidget(), w->le_account);
    EXPECT_TRUE(shown_boxes().empty());
    EXPECT_TRUE(server.requests_for("/api/auth/login").empty());
    w->btn_goto_register->click();
    // All three fields are empty, so a submit would bring up the box about missing input; that no
    // box appears proves that none took place.
    for (auto* edit : {w->reg_account, w->reg_password, w->reg_password2}) QTest::keyClick(edit, Qt::Key_Return);
    EXPECT_TRUE(shown_boxes().empty());

    w->btn_back_login_r->click();
    // The password is still empty, so the box about missing input is the proof that a login was
    // tried, with no need for an answer from the server.
    QTest::keyClick(w->le_password, Qt::Key_Return);
    EXPECT_THAT(shown_boxes(), ElementsAre(Box{QStringLiteral("错误"), QStringLiteral("请输入账号和密码")}));
}

// With saved credentials the focus starts on the login button; Enter there
// logs in, and after the refusal the saved password is selected for retyping.
TEST_F(PagesTest, EnterOnTheFocusedLoginButtonLogsIn) {
    // Set before the window is made, because the window fills its fields from these values while
    // it is built.
    get_auth_service().username = "alice";
    get_auth_service().password = "wrong";
    auto w = make_window();
    w->show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(w.get()));
    ASSERT_EQ(QApplication::focusWidget(), w->btn_login);

    QTest::keyClick(w->btn_login, Qt::Key_Return);

    EXPECT_EQ(server.requests_for("/api/auth/login").size(), 1u);
    EXPECT_THAT(shown_boxes(), ElementsAre(Box{QStringLiteral("错误"), QStringLiteral("用户名或密码错误")}));
    expect_selected(w->le_password);
    // Typing replaces the selection; without one the field would end up holding "wrongright".
    QTest::keyClicks(w->le_password, "right");
    EXPECT_EQ(text_of(w->le_password), "right");
}

// The busy button gives the focus up: neither the focus nor its ring passes
// to the link beside it while the service is asked; once the button is
// enabled again the focus goes where the answer sends it.
TEST_F(PagesTest, ABusyButtonHandsItsFocusRingToNoOtherControl) {
    using Button = QPushButton* (*)(LauncherWindow&);
    // Fields and buttons are named by pointers to members and by functions, since each round makes
    // a new window. The functions also let buttons of different types be handled as a plain
    // QPushButton.
    struct Case {
        const char* name;
        int page;
        fluent::LineEdit* LauncherWindow::*from;  // Tab from here reaches the button
        Button button;
        Button link;
        fluent::LineEdit* LauncherWindow::*after;
    };
    const Case cases[] = {
        {"login", 0, &LauncherWindow::le_password, [](LauncherWindow& w) -> QPushButton* { return w.btn_login; },
         [](LauncherWindow& w) -> QPushButton* { return w.btn_goto_register; }, &LauncherWindow::le_password},
        {"register", 1, &LauncherWindow::reg_password2,
         [](LauncherWindow& w) -> QPushButton* { return w.btn_register; },
         [](LauncherWindow& w) -> QPushButton* { return w.btn_back_login_r; }, &LauncherWindow::reg_account},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The history is shared by all windows, so the count of one box below would otherwise
        // include the box of the round before.
        fluent::MessageBox::history().clear();
        auto w = make_window();
        show_active(*w);
        w->stack->setCurrentIndex(c.page);
        // Both pages are filled in both rounds. The wrong password and the name "taken" make the
        // server refuse, so the window stays on its page and the focus has to move to a field.
        fill(w->le_account, "alice");
        fill(w->le_password, "wrong");
        fill(w->reg_account, "taken");
        fill(w->reg_password, "abcdef");
        fill(w->reg_password2, "abcdef");
        QPushButton* button = c.button(*w);
        QPushButton* link_button = c.link(*w);
        (w.get()->*c.from)->setFocus(Qt::MouseFocusReason);
        // The button is reached by Tab as from a keyboard. The assertions that follow make sure
        // that it has the focus and that the ring is visible, without which the checks after the
        // request would mean little.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        if (c.page == 0) QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);  // past "记住密码"
        ASSERT_EQ(QApplication::focusWidget(), button);
        auto* ring = w->findChild<QWidget*>(QStringLiteral("fluentFocusRing"));
        ASSERT_TRUE(ring && ring->isVisible());
        watch_busy(button);

        QTest::keyClick(button, Qt::Key_Return);

        // The next two checks rest on the focus and the ring noted while the button was busy.
        ASSERT_EQ(busy(), 1);
        EXPECT_NE(focus_while_busy_.load(), link_button);
        // Mapped to the window, since the link's own geometry is relative to its parent.
        const QRect link(link_button->mapTo(w.get(), QPoint()), link_button->size());
        EXPECT_FALSE(ring_while_busy_.intersects(link)) << "the ring went to the link";
        EXPECT_EQ(shown_boxes().size(), 1u);
        EXPECT_TRUE(button->isEnabled());
        expect_selected(w.get()->*c.after);
        // The button goes with its window at the end of the round, so the fixture must not keep a
        // pointer that a handler could still use.
        watch_busy(nullptr);
    }
}

TEST_F(PagesTest, AfterARegistrationTypingGoesToTheAccountField) {
    auto w = make_window();
    w->show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(w.get()));
    w->btn_goto_register->click();
    fill(w->reg_account, "newcomer");
    fill(w->reg_password, "abcdef");
    fill(w->reg_password2, "abcdef");
    // The focus starts on a button of the page that is about to be left, so it has to move for the
    // typing below to land in the account field.
    w->btn_register->setFocus(Qt::TabFocusReason);

    QTest::keyClick(w->btn_register, Qt::Key_Return);

    EXPECT_THAT(shown_boxes(), ElementsAre(Box{QStringLiteral("成功"), QStringLiteral("注册成功，请登录")}));
    EXPECT_EQ(QApplication::focusWidget(), w->le_account);
    QTest::keyClicks(QApplication::focusWidget(), "newcomer");
    EXPECT_EQ(text_of(w->le_account), "newcomer");
}

struct FailedLogin {
    const char* name;
    const char* account;
    bool reachable;
    const char* message;
};

void PrintTo(const FailedLogin& c, std::ostream* os) { *os << c.name; }

class LoginFailure : public PagesTest, public ::testing::WithParamInterface<FailedLogin> {};

TEST_P(LoginFailure, KeepsTheLoginPageFreesTheButtonAndSelectsThePassword) {
    auto w = make_window();
    show_active(*w);
    // Changed after the window is built but before the click, which is when the service uses the
    // address. Nothing listens on that port, so the handler never runs: no request is logged and
    // busy() stays 0.
    if (!GetParam().reachable) get_auth_service().server_url = "https://127.0.0.1:" + std::to_string(closed_port());
    fill(w->le_account, GetParam().account);
    // Puts the focus on the button, so that its move to the password field can be seen.
    w->btn_login->setFocus(Qt::MouseFocusReason);
    fill(w->le_password, "wrong");
    w->cb_remember->setChecked(true);
    watch_busy(w->btn_login);

    w->btn_login->click();

    EXPECT_THAT(shown_boxes(), ElementsAre(Box{QStringLiteral("错误"), QString::fromUtf8(GetParam().message)}));
    EXPECT_EQ(server.requests_for("/api/auth/login").size(), GetParam().reachable ? 1u : 0u);
    EXPECT_EQ(busy(), GetParam().reachable ? 1 : 0);
    EXPECT_EQ(w->stack->currentIndex(), 0);
    EXPECT_EQ(text_of(w->le_account), GetParam().account);
    EXPECT_EQ(text_of(w->le_password), "wrong");
    EXPECT_TRUE(w->btn_login->isEnabled());
    EXPECT_EQ(w->btn_login->text(), QStringLiteral("登录"));
    expect_selected(w->le_password);
    EXPECT_EQ(w->download_thread, nullptr);
    // Even with the box ticked, a failed login must leave no token file behind.
    EXPECT_FALSE(fs::exists(root / "home" / ".velmora" / "token.json"));
}

INSTANTIATE_TEST_SUITE_P(Table, LoginFailure,
                         ::testing::Values(FailedLogin{"Refused", "alice", true, "用户名或密码错误"},
                                           FailedLogin{"LockedOut", "locked", true, "登录失败次数过多，请15分钟后再试"},
                                           FailedLogin{"Unreachable", "alice", false,
                                                       "无法连接到服务器，请检查网络连接"}),
                         [](const auto& info) { return std::string(info.param.name); });

class LoginSuccess : public PagesTest, public ::testing::WithParamInterface<bool> {};

// A login sends the trimmed texts, saves the password only when asked to,
// and leads through provisioning to the started main program.
TEST_P(LoginSuccess, SendsTrimmedTextsAndStartsProvisioning) {
    const bool remember = GetParam();
    install_main_program();
    // Nothing in this test opens the gate, so the manifest has to be served without holding the
    // worker.
    serve_manifest(false);
    auto w = make_window();
    w->show();
    fill(w->le_account, "  alice ");
    fill(w->le_password, " s3cret! ");
    w->cb_remember->setChecked(remember);

    // The login is answered within this key press, so the request, the page and the saved file can
    // be checked right after it.
    QTest::keyClick(w->le_password, Qt::Key_Return);

    const auto sent = server.requests_for("/api/auth/login");
    ASSERT_EQ(sent.size(), 1u);
    const auto body = nlohmann::json::parse(sent[0].body);
    EXPECT_EQ(body.at("username"), "alice");
    EXPECT_EQ(body.at("password"), "s3cret!");
    EXPECT_EQ(w->stack->currentIndex(), 2);
    EXPECT_NE(w->download_thread, nullptr);
    EXPECT_TRUE(w->btn_login->isEnabled());
    EXPECT_EQ(w->btn_login->text(), QStringLiteral("登录"));

    const auto saved = nlohmann::json::parse(read_file(root / "home" / ".velmora" / "token.json"));
    EXPECT_EQ(saved.at("token"), "tok-1");
    // The token is saved in both cases; only the password depends on the tick.
    EXPECT_EQ(saved.contains("password"), remember);

    // Waits through the whole of the provisioning, as the window hides when the program is
    // started. The marker is written by the program itself, so it needs a wait of its own.
    ASSERT_TRUE(wait_for([&] { return !w->isVisible(); }));
    EXPECT_TRUE(wait_for([&] { return fs::exists(marker()); }));
    EXPECT_TRUE(shown_boxes().empty());
}

INSTANTIATE_TEST_SUITE_P(Remember, LoginSuccess, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Ticked" : "Unticked"; });

// --- Saved credentials ------------------------------------------------------

struct Saved {
    const char* name;
    // An empty optional means that nothing was saved, which is not the same as an empty text: the
    // tick expected below follows has_value().
    std::optional<std::string> username;
    std::optional<std::string> password;
    // Name and password together put the focus on the button, a name alone puts it on the password
    // field, and with nothing saved it is on neither.
    enum Focus { None, Password, LoginButton } focus;
};

void PrintTo(const Saved& c, std::ostream* os) { *os << c.name; }

class SavedCredentials : public PagesTest, public ::testing::WithParamInterface<Saved> {};

TEST_P(SavedCredentials, FillTheLoginPageAndPlaceTheFocus) {
    const Saved& s = GetParam();
    get_auth_service().username = s.username;
    get_auth_service().password = s.password;

    auto w = make_window();
    w->show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(w.get()));

    EXPECT_EQ(text_of(w->le_account), s.username.value_or(""));
    EXPECT_EQ(text_of(w->le_password), s.password.value_or(""));
    EXPECT_EQ(w->cb_remember->isChecked(), s.password.has_value());
    EXPECT_EQ(w->stack->currentIndex(), 0);
    QWidget* focus = QApplication::focusWidget();
    switch (s.focus) {
        case Saved::LoginButton:
            EXPECT_EQ(focus, w->btn_login);
            break;
        case Saved::Password:
            EXPECT_EQ(focus, w->le_password);
            break;
        case Saved::None:
            EXPECT_NE(focus, w->btn_login);
            EXPECT_NE(focus, w->le_password);
            break;
    }
    EXPECT_TRUE(server.requests().empty());  // no token, so nothing to verify
}

// The password with spaces and Chinese characters must reach the field unchanged.
INSTANTIATE_TEST_SUITE_P(Cases, SavedCredentials,
                         ::testing::Values(Saved{"NameAndPassword", "alice", "pa ss 中文", Saved::LoginButton},
                                           Saved{"NameOnly", "alice", std::nullopt, Saved::Password},
                                           Saved{"Nothing", std::nullopt, std::nullopt, Saved::None}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmora::test
