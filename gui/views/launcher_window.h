#pragma once
// The launcher's one window: login (0), registration (1) and progress (2) pages.

#include <QMainWindow>
#include <QPixmap>
#include <QSize>
#include <QString>

class QCloseEvent;
class QLabel;
class QResizeEvent;
class QStackedWidget;

namespace fluent {
class CheckBox;
class LineEdit;
class PrimaryPushButton;
class ProgressBar;
class PushButton;
}  // namespace fluent

namespace velmora {

class DownloadWorker;

class LauncherWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit LauncherWindow(QWidget* parent = nullptr);
    ~LauncherWindow() override;

    static constexpr QSize kSize{1200, 680};  // fixed, in logical pixels

    // Starts reading the logo and the promotional image on helper threads, so
    // that the reading overlaps what start-up does before the window is made;
    // the next window takes those images instead of reading the files. Needs
    // the application object.
    static void start_reading_images();

    // Frame.
    QStackedWidget* stack = nullptr;
    QLabel* rightHost = nullptr;
    QPixmap _rightPix;  // null until an image has loaded
    DownloadWorker* download_thread = nullptr;

    // Login page.
    fluent::LineEdit* le_account = nullptr;
    fluent::LineEdit* le_password = nullptr;
    fluent::CheckBox* cb_remember = nullptr;
    fluent::PrimaryPushButton* btn_login = nullptr;
    fluent::PushButton* btn_goto_register = nullptr;
    // Registration page.
    fluent::LineEdit* reg_account = nullptr;
    fluent::LineEdit* reg_password = nullptr;
    fluent::LineEdit* reg_password2 = nullptr;
    fluent::PrimaryPushButton* btn_register = nullptr;
    fluent::PushButton* btn_back_login_r = nullptr;
    // Progress page.
    QLabel* lbl_status = nullptr;
    fluent::ProgressBar* progress_bar = nullptr;

    void _show_success(const QString& message);
    void _show_error(const QString& message);
    void _render_right_pix();

    void _create_login_page();
    void _create_register_page();
    void _load_saved_credentials();
    void _handle_login();
    void _handle_register();

    void _create_download_page();
    void _check_and_proceed();
    void _start_download_and_launch();

public slots:  // NOLINT(readability-redundant-access-specifiers): moc reads the slots from here
    void _on_download_progress(int current, int total, const QString& status_text);
    void _on_download_completed(const QString& main_exe_path);
    void _on_download_failed(const QString& message);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    // Frame helpers (window frame file).
    void _apply_title();
    void _search_window_icon();
    static void _set_logo(QLabel* logoTop);
    void _set_promotional_image();
};

}  // namespace velmora
