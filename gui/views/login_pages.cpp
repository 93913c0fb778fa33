#include <QApplication>
#include <QEvent>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QPointer>
#include <QSizePolicy>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <QWidget>
#include <exception>
#include <iostream>
#include <optional>
#include <string>

#include "core/text/error_text.h"
#include "gui/views/launcher_window.h"
#include "gui/widgets/fluent.h"
#include "provisioning/account/auth_service.h"

namespace velmora {
namespace {

const char* const kLinkStyle =
    "QPushButton{color:#1f6feb; background:transparent; border:none;} "
    "QPushButton:hover{text-decoration:underline;}";

// The kit's style sheet brings a minimum height of its own, which Qt applies
// whenever it polishes the widget. So the widget is polished at once and ours
// set after, and set again after every restyle (a theme change), which Qt
// follows with a style-change event.
class MinimumHeight : public QObject {
public:
    MinimumHeight(int height, QWidget* widget) : QObject(widget), height_(height) {
        widget->ensurePolished();
        widget->setMinimumHeight(height_);
        widget->installEventFilter(this);
    }
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::StyleChange) static_cast<QWidget*>(watched)->setMinimumHeight(height_);
        return false;
    }

private:
    int height_;
};

fluent::LineEdit* make_line_edit(QWidget* parent, const QString& placeholder, bool password) {
    auto* edit = new fluent::LineEdit(parent);
    edit->setPlaceholderText(placeholder);
    if (password) edit->setEchoMode(QLineEdit::Password);
    new MinimumHeight(36, edit);
    return edit;
}

QWidget* make_column(QWidget* page, QVBoxLayout*& column_layout) {
    auto* column = new QWidget(page);
    column->setFixedWidth(300);
    column_layout = new QVBoxLayout(column);
    column_layout->setContentsMargins(0, 0, 0, 0);
    column_layout->setSpacing(24);
    return column;
}

bool filled(const std::optional<std::string>& value) { return value && !value->empty(); }

// Lengths are counted in code points: a character outside the Basic
// Multilingual Plane is one character, not two UTF-16 units.
int code_points(const QString& text) { return text.toUcs4().size(); }

// The box's text: the lead and the failure for the user; the detail goes to the log under the same lead.
QString describe(const QString& lead, const std::exception& e) {
    std::cout << lead.toStdString() << log_text(e) << std::endl;
    return lead + QString::fromStdString(user_text(e));
}

// Where the focus goes once a handler is done and its box closed: into the
// field an error is about, its text selected so that typing replaces it, or
// else back where the user left it, if that is still on screen.
class FocusAfter {
public:
    FocusAfter() : widget_(QApplication::focusWidget()) {}
    ~FocusAfter() {
        if (field_) {
            field_->setFocus(Qt::OtherFocusReason);
            field_->selectAll();
        } else if (widget_ && widget_->isVisible() && widget_->isEnabled() && !widget_->hasFocus()) {
            widget_->setFocus(Qt::ActiveWindowFocusReason);  // keeps the focus ring it had
        }
    }
    void to(QLineEdit* field) { field_ = field; }

private:
    QPointer<QWidget> widget_;
    QPointer<QLineEdit> field_;
};

// A button busy with a request: disabled, with its busy text. Qt would hand
// the focus of a control being disabled on to the next one, and the focus
// ring with it, so a focused button gives its focus up first; the ring is on
// nothing until the button is enabled again.
class Busy {
public:
    Busy(QPushButton* button, const QString& busy_text, const QString& idle_text)
        : button_(button), idle_text_(idle_text) {
        if (button_->hasFocus()) button_->clearFocus();
        button_->setEnabled(false);
        button_->setText(busy_text);
        // The request blocks the event loop; paint the busy state before it.
        button_->repaint();
    }
    ~Busy() {
        button_->setEnabled(true);
        button_->setText(idle_text_);
    }
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;

private:
    QPushButton* button_;
    QString idle_text_;
};

}  // namespace

void LauncherWindow::_create_login_page() {
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(40, 20, 40, 40);
    layout->setSpacing(20);
    layout->addSpacing(40);

    QVBoxLayout* col = nullptr;
    QWidget* column = make_column(page, col);

    auto* form = new QFormLayout;
    form->setLabelAlignment(Qt::AlignLeft);
    form->setVerticalSpacing(22);
    le_account = make_line_edit(column, QStringLiteral("账号 / 邮箱"), false);
    le_password = make_line_edit(column, QStringLiteral("密码"), true);
    form->addRow(new fluent::BodyLabel(QStringLiteral("账号"), column), le_account);
    form->addRow(new fluent::BodyLabel(QStringLiteral("密码"), column), le_password);
    col->addLayout(form);

    auto* remember_row = new QHBoxLayout;
    cb_remember = new fluent::CheckBox(QStringLiteral("记住密码"), column);
    cb_remember->setChecked(false);
    remember_row->addWidget(cb_remember);
    remember_row->addStretch(1);
    col->addLayout(remember_row);

    btn_login = new fluent::PrimaryPushButton(QStringLiteral("登录"), column);
    btn_login->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    col->addWidget(btn_login);

    auto* link_row = new QHBoxLayout;
    btn_goto_register = new fluent::PushButton(QStringLiteral("还没有账号？去注册"), column);
    btn_goto_register->setStyleSheet(QString::fromLatin1(kLinkStyle));
    link_row->addStretch(1);
    link_row->addWidget(btn_goto_register);
    col->addLayout(link_row);

    layout->addWidget(column, 0, Qt::AlignHCenter);
    layout->addStretch(2);
    stack->addWidget(page);

    connect(btn_login, &QPushButton::clicked, this, &LauncherWindow::_handle_login);
    connect(btn_goto_register, &QPushButton::clicked, this, [this] { stack->setCurrentIndex(1); });
    connect(le_password, &QLineEdit::returnPressed, this, &LauncherWindow::_handle_login);

    _load_saved_credentials();
}

void LauncherWindow::_create_register_page() {
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(40, 40, 40, 40);
    layout->setSpacing(24);
    layout->addStretch(1);

    QVBoxLayout* col = nullptr;
    QWidget* column = make_column(page, col);

    col->addWidget(new fluent::TitleLabel(QStringLiteral("创建账户"), column), 0, Qt::AlignHCenter);

    auto* form = new QFormLayout;
    form->setLabelAlignment(Qt::AlignLeft);
    reg_account = make_line_edit(column, QStringLiteral("账号"), false);
    reg_password = make_line_edit(column, QStringLiteral("密码"), true);
    reg_password2 = make_line_edit(column, QStringLiteral("确认密码"), true);
    form->addRow(new fluent::BodyLabel(QStringLiteral("账号"), column), reg_account);
    form->addRow(new fluent::BodyLabel(QStringLiteral("密码"), column), reg_password);
    form->addRow(new fluent::BodyLabel(QStringLiteral("确认密码"), column), reg_password2);
    col->addLayout(form);

    btn_register = new fluent::PrimaryPushButton(QStringLiteral("注册"), column);
    col->addWidget(btn_register);

    auto* link_row = new QHBoxLayout;
    btn_back_login_r = new fluent::PushButton(QStringLiteral("返回登录"), column);
    btn_back_login_r->setStyleSheet(QString::fromLatin1(kLinkStyle));
    link_row->addStretch(1);
    link_row->addWidget(btn_back_login_r);
    col->addLayout(link_row);

    layout->addWidget(column, 0, Qt::AlignHCenter);
    layout->addStretch(1);
    stack->addWidget(page);

    connect(btn_register, &QPushButton::clicked, this, &LauncherWindow::_handle_register);
    connect(btn_back_login_r, &QPushButton::clicked, this, [this] { stack->setCurrentIndex(0); });
}

// NOLINTNEXTLINE(readability-make-member-function-const): it fills the window's fields
void LauncherWindow::_load_saved_credentials() {
    try {
        AuthService& auth = get_auth_service();
        if (filled(auth.username)) le_account->setText(QString::fromStdString(*auth.username));
        if (filled(auth.password)) {
            le_password->setText(QString::fromStdString(*auth.password));
            cb_remember->setChecked(true);
            btn_login->setFocus();
        } else if (filled(auth.username)) {
            le_password->setFocus();
        }
    } catch (const std::exception& e) {
        std::cout << "加载已保存凭据失败: " << log_text(e) << std::endl;
    } catch (...) {
        std::cout << "加载已保存凭据失败: 未知错误" << std::endl;
    }
}

void LauncherWindow::_handle_login() {
    const QString account = le_account->text().trimmed();
    const QString password = le_password->text().trimmed();
    const bool remember = cb_remember->isChecked();
    FocusAfter focus_after;
    if (account.isEmpty() || password.isEmpty()) {
        _show_error(QStringLiteral("请输入账号和密码"));
        focus_after.to(account.isEmpty() ? le_account : le_password);
        return;
    }

    // Any refusal (a wrong password, a lockout, an unreachable service) is
    // answered in the password field: typing replaces it, Return tries again.
    const Busy busy(btn_login, QStringLiteral("登录中..."), QStringLiteral("登录"));
    try {
        const AuthResult result = get_auth_service().login(account.toStdString(), password.toStdString(), remember);
        if (result.success) {
            stack->setCurrentIndex(2);
            _start_download_and_launch();
        } else {
            _show_error(QString::fromStdString(result.message));
            focus_after.to(le_password);
        }
    } catch (const std::exception& e) {
        _show_error(describe(QStringLiteral("登录出错: "), e));
        focus_after.to(le_password);
    } catch (...) {
        _show_error(QStringLiteral("登录出错: 未知错误"));
        focus_after.to(le_password);
    }
}

void LauncherWindow::_handle_register() {
    const QString account = reg_account->text().trimmed();
    const QString password = reg_password->text().trimmed();
    const QString confirmation = reg_password2->text().trimmed();
    QString problem;
    QLineEdit* field = nullptr;  // the one the problem is about
    if (account.isEmpty() || password.isEmpty() || confirmation.isEmpty()) {
        problem = QStringLiteral("请填写所有字段");
        field = account.isEmpty() ? reg_account : password.isEmpty() ? reg_password : reg_password2;
    } else if (code_points(account) < 3) {
        problem = QStringLiteral("用户名至少3个字符");
        field = reg_account;
    } else if (code_points(password) < 6) {
        problem = QStringLiteral("密码至少6个字符");
        field = reg_password;
    } else if (password != confirmation) {
        problem = QStringLiteral("两次密码不一致");
        field = reg_password2;
    }
    FocusAfter focus_after;
    if (!problem.isEmpty()) {
        _show_error(problem);
        focus_after.to(field);
        return;
    }

    const Busy busy(btn_register, QStringLiteral("注册中..."), QStringLiteral("注册"));
    try {
        const AuthResult result = get_auth_service().register_(account.toStdString(), password.toStdString());
        if (result.success) {
            stack->setCurrentIndex(0);
            reg_account->clear();
            reg_password->clear();
            reg_password2->clear();
            _show_success(QStringLiteral("注册成功，请登录"));
            focus_after.to(le_account);
        } else {
            const QString message = QString::fromStdString(result.message);
            _show_error(message);
            // The service names the field its refusal is about ("用户名已存在");
            // a failure to reach it is about none.
            if (message.startsWith(QStringLiteral("用户名")))
                focus_after.to(reg_account);
            else if (message.startsWith(QStringLiteral("密码")))
                focus_after.to(reg_password);
        }
    } catch (const std::exception& e) {
        _show_error(describe(QStringLiteral("注册出错: "), e));
    } catch (...) {
        _show_error(QStringLiteral("注册出错: 未知错误"));
    }
}

}  // namespace velmora
