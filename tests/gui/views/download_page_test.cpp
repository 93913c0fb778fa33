/*
 * Tests the launcher window's progress page, page 2 of its stack, by calling its slots directly
 * and by running real download workers against the fixture's test server. The server's gate holds
 * a worker inside the version check, so a test can inspect the window, attach signal spies or
 * close it while the thread is known to be running, and then open the gate. Outcomes are read from
 * the page's widgets, the recorded message boxes and the marker file that a started program
 * leaves.
 */
#include <QPointer>
#include <climits>
#include <thread>

#include "window_fixture.h"

namespace velmora::test {
namespace {

class ProgressPage : public WindowFixture {
protected:
    // The window is shown at once because several tests take its becoming invisible as the sign
    // that it closed; a window never shown would pass those checks for nothing.
    std::unique_ptr<LauncherWindow> make_window() {
        auto w = std::make_unique<LauncherWindow>();
        w->show();
        return w;
    }

    // Counts by ownership: a finished worker still counts while it is a child of the window, and
    // one the window has let go does not.
    int workers(LauncherWindow& w) const { return w.findChildren<DownloadWorker*>().size(); }

    // A worker blocked in the version check until the gate opens.
    DownloadWorker* start_held_worker(LauncherWindow& w) {
        // The program and the manifest must be in place before the worker starts. An arrival at
        // the gate shows that its request is under way. The check is an EXPECT because an ASSERT
        // cannot be used in a function that returns a value.
        install_main_program();
        serve_manifest(true);
        w._start_download_and_launch();
        EXPECT_TRUE(wait_for([&] { return gate.arrived() > 0; }));
        return w.download_thread;
    }

    void expect_no_start() {
        // The script would have written its record well before any of these checks.
        EXPECT_FALSE(fs::exists(marker()));
    }
};

TEST_F(ProgressPage, IsBuiltAsThirdPage) {
    auto w = make_window();
    ASSERT_EQ(w->stack->count(), 3);
    EXPECT_TRUE(w->stack->widget(2)->isAncestorOf(w->lbl_status));
    EXPECT_TRUE(w->stack->widget(2)->isAncestorOf(w->progress_bar));
    EXPECT_EQ(w->lbl_status->text(), QStringLiteral("正在检查主程序..."));
    EXPECT_EQ(w->lbl_status->alignment(), Qt::AlignCenter);
    EXPECT_EQ(w->progress_bar->minimum(), 0);
    EXPECT_EQ(w->progress_bar->maximum(), 100);
    EXPECT_EQ(w->progress_bar->value(), 0);
    bool titled = false;
    for (auto* label : w->stack->widget(2)->findChildren<fluent::TitleLabel*>())
        titled = titled || label->text() == QStringLiteral("准备就绪");
    EXPECT_TRUE(titled);
    EXPECT_EQ(w->download_thread, nullptr);
}

TEST_F(ProgressPage, TheBarStaysPutWhenTheStatusWrapsOntoASecondLine) {
    auto w = make_window();
    w->stack->setCurrentIndex(2);
    QApplication::processEvents();
    // Measured in window coordinates after the layout has settled, so a shift of any parent
    // between the bar and the window would show as well.
    const int bar_y = w->progress_bar->mapTo(w.get(), QPoint()).y();
    const int one_line = w->lbl_status->height();
    w->_on_download_progress(
        3, 10, QStringLiteral("正在下载主程序更新包，请不要关闭窗口，也不要断开网络连接，完成后会自动启动"));
    QApplication::processEvents();
    // Guards the two checks below: at this width the text needs more than one and a half line
    // heights, so it does wrap. With a text that fitted on one line they would prove nothing.
    EXPECT_GT(w->lbl_status->heightForWidth(w->lbl_status->width()), w->fontMetrics().height() * 3 / 2)
        << "the text is long enough for two lines";
    EXPECT_EQ(w->lbl_status->height(), one_line);
    EXPECT_EQ(w->progress_bar->mapTo(w.get(), QPoint()).y(), bar_y);
}

struct Report {
    int current;
    int total;
    int percent;
};

// Makes a failing case print as "29/100 -> 28". It has to stand in Report's own namespace for the
// test library to find it.
void PrintTo(const Report& r, std::ostream* os) { *os << r.current << "/" << r.total << " -> " << r.percent; }

class Percent : public ProgressPage, public ::testing::WithParamInterface<Report> {};

// A positive total gives current / total * 100, cut to a whole number and held within 0 to 100. In
// double precision 29 / 100 * 100 is 28.999999999999996, hence 28, and 57 and 58 lose one in the
// same way. With a total of zero or less, current itself is the percentage: 70 of -4 gives 70, and
// 150 of 0 gives 100.
TEST_P(Percent, IsTruncatedInDoublePrecisionAndClamped) {
    auto w = make_window();
    // Only the row 50 of 0 expects this value, so in every other row a slot that left the bar
    // alone would fail.
    w->progress_bar->setValue(50);
    w->_on_download_progress(GetParam().current, GetParam().total, QStringLiteral("下载中"));
    EXPECT_EQ(w->progress_bar->value(), GetParam().percent);
    EXPECT_EQ(w->lbl_status->text(), QStringLiteral("下载中"));
}

INSTANTIATE_TEST_SUITE_P(Table, Percent,
                         ::testing::Values(Report{29, 100, 28}, Report{57, 100, 56}, Report{58, 100, 57},
                                           Report{0, 100, 0}, Report{100, 100, 100}, Report{145, 100, 100},
                                           Report{-5, 100, 0}, Report{1, 3, 33}, Report{INT_MAX, 1, 100},
                                           Report{INT_MIN, 1, 0}, Report{50, 0, 50}, Report{150, 0, 100},
                                           Report{-20, 0, 0}, Report{70, -4, 70}),
                         [](const auto& info) {
                             // Test names may hold only letters, digits and underscores, so 70 of
                             // -4 is named 70_of_minus4. The value is widened before it is
                             // negated, because -INT_MIN does not fit in an int.
                             auto n = [](int v) {
                                 return (v < 0 ? "minus" : "") + std::to_string(v < 0 ? -(long long)v : v);
                             };
                             return n(info.param.current) + "_of_" + n(info.param.total);
                         });

TEST_F(ProgressPage, EveryOtherWholeReportOfAHundredKeepsItsValue) {
    auto w = make_window();
    for (int current = 0; current <= 100; ++current) {
        // These three lose one to rounding and have their own rows in the table above; the other
        // 98 must come out unchanged.
        if (current == 29 || current == 57 || current == 58) continue;
        w->_on_download_progress(current, 100, QStringLiteral("x"));
        EXPECT_EQ(w->progress_bar->value(), current) << current;
    }
}

TEST_F(ProgressPage, AnEmptyStatusShowsTheFallback) {
    auto w = make_window();
    w->_on_download_progress(10, 100, QString());
    EXPECT_EQ(w->lbl_status->text(), QStringLiteral("正在处理..."));
    EXPECT_EQ(w->progress_bar->value(), 10);
}

TEST_F(ProgressPage, NoSavedTokenOpensOnTheLoginPageWithoutARequest) {
    auto w = make_window();
    EXPECT_EQ(w->stack->currentIndex(), 0);
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(ProgressPage, RejectedSavedTokenOpensOnTheLoginPage) {
    // Set before the window is made, because building the window already checks a saved token and
    // chooses the page.
    server.on("POST", "/api/auth/verify", [](const TestRequest&, TestResponse& w) { w.json(R"({"error":"x"})", 401); });
    get_auth_service().token = "stale";
    auto w = make_window();
    EXPECT_EQ(w->stack->currentIndex(), 0);
    EXPECT_EQ(server.requests_for("/api/auth/verify").size(), 1u);
    EXPECT_EQ(w->download_thread, nullptr);
}

// The accepted token leads straight to page 2 before the window is shown;
// the second start while that worker runs adds no worker; the running
// worker's reports then take over the page and its result starts the program.
TEST_F(ProgressPage, SavedTokenStartsOneWorkerThatLaunchesTheMainProgram) {
    install_main_program();
    serve_manifest(true);
    // Accepts only this exact header. A missing one compares as an empty optional and gets 401,
    // which would leave the window on the login page.
    server.on("POST", "/api/auth/verify", [](const TestRequest& r, TestResponse& w) {
        w.json("{}", r.header("authorization") == std::optional<std::string>("Bearer tok-1") ? 200 : 401);
    });
    get_auth_service().token = "tok-1";

    LauncherWindow w;
    EXPECT_EQ(w.stack->currentIndex(), 2);
    EXPECT_EQ(w.lbl_status->text(), QStringLiteral("正在准备..."));
    EXPECT_EQ(w.progress_bar->value(), 0);
    DownloadWorker* first = w.download_thread;
    ASSERT_NE(first, nullptr);
    w.show();
    ASSERT_TRUE(wait_for([&] { return gate.arrived() > 0; }));
    ASSERT_TRUE(first->isRunning());
    // Attached while the worker is still held at the gate, so its completion cannot have gone by
    // uncounted.
    QSignalSpy completed(first, &DownloadWorker::completed);

    // Spoils the page first with another index, 40 percent and an old text. Only then do the
    // checks after the second start prove that it resets the page although no new worker is made.
    w.stack->setCurrentIndex(0);
    w._on_download_progress(40, 100, QStringLiteral("旧状态"));
    w._start_download_and_launch();
    EXPECT_EQ(w.stack->currentIndex(), 2);
    EXPECT_EQ(w.lbl_status->text(), QStringLiteral("正在准备..."));
    EXPECT_EQ(w.progress_bar->value(), 0);
    EXPECT_EQ(w.download_thread, first);
    // The unchanged pointer alone would not reveal an extra worker running beside the first.
    EXPECT_EQ(workers(w), 1);

    gate.open();
    ASSERT_TRUE(wait_for([&] { return !w.isVisible(); }));
    EXPECT_EQ(completed.count(), 1);
    EXPECT_EQ(w.lbl_status->text(), QStringLiteral("正在启动主程序..."));
    EXPECT_EQ(w.progress_bar->value(), 100);
    EXPECT_EQ(w.download_thread, nullptr);
    EXPECT_TRUE(boxes().isEmpty());

    // Started with no arguments, in our working directory.
    ASSERT_TRUE(wait_for([&] { return fs::exists(marker()); }));
    const std::string record = read_file(marker());
    EXPECT_EQ(record.substr(0, record.find('\n')), "0");
    EXPECT_NE(record.find(fs::current_path().u8string()), std::string::npos);
}

TEST_F(ProgressPage, ClosingDuringProvisioningCancelsWithinTheWait) {
    auto w = make_window();
    DownloadWorker* worker = start_held_worker(*w);
    ASSERT_NE(worker, nullptr);
    QSignalSpy completed(worker, &DownloadWorker::completed);
    QSignalSpy failed(worker, &DownloadWorker::failed);
    // The service answers only once the window has cancelled, so the flow's
    // next report is the one that meets the cancellation.
    std::thread release([&] {
        while (!worker->is_cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        gate.open();
    });

    // The close blocks this thread while it waits for the worker, so the gate has to be opened
    // from another thread, and only after the cancellation.
    EXPECT_TRUE(w->close());
    // Joined before the test goes on, since the helper thread holds a reference to a local
    // variable of this test.
    release.join();

    EXPECT_FALSE(w->isVisible());
    EXPECT_TRUE(worker->isFinished());  // the close waited for it
    EXPECT_EQ(worker->parent(), w.get());
    QTest::qWait(200);  // deliver anything still queued
    EXPECT_EQ(completed.count(), 0);
    EXPECT_EQ(failed.count(), 0);
    EXPECT_TRUE(boxes().isEmpty());
    expect_no_start();
}

TEST_F(ProgressPage, AWorkerOutlivingTheWaitLeavesTheWindowAndDeletesItself) {
    timing().close_wait = Timing::ms(50);
    auto w = make_window();
    // A QPointer turns null when its object is deleted, which is how the test sees the worker
    // delete itself; a plain pointer would dangle.
    QPointer<DownloadWorker> worker = start_held_worker(*w);
    ASSERT_TRUE(worker);
    QSignalSpy completed(worker.data(), &DownloadWorker::completed);
    QSignalSpy failed(worker.data(), &DownloadWorker::failed);

    EXPECT_TRUE(w->close());

    EXPECT_FALSE(w->isVisible());
    ASSERT_TRUE(worker);
    EXPECT_TRUE(worker->isRunning());  // held at the gate, so the wait ran out
    // Without a parent the worker is not deleted along with the window. Qt aborts the process when
    // a QThread is destroyed while it still runs.
    EXPECT_EQ(worker->parent(), nullptr);
    EXPECT_EQ(w->download_thread, nullptr);
    w.reset();  // the window goes; the running thread must not go with it

    gate.open();
    ASSERT_TRUE(wait_for([&] { return worker.isNull(); }));
    EXPECT_EQ(completed.count(), 0);
    EXPECT_EQ(failed.count(), 0);
    EXPECT_TRUE(boxes().isEmpty());
    expect_no_start();
}

TEST_F(ProgressPage, ClosingWithoutAWorkerClosesAtOnce) {
    auto w = make_window();
    EXPECT_TRUE(w->close());
    EXPECT_FALSE(w->isVisible());
}

TEST_F(ProgressPage, FailedOutcomeDropsTheBarAndReturnsToLogin) {
    auto w = make_window();
    w->_start_download_and_launch();  // no installation, no manifest: fails on its own
    // The window clears this pointer when it handles the worker's outcome, so null means that the
    // failure has been dealt with.
    ASSERT_TRUE(wait_for([&] { return w->download_thread == nullptr; }));
    ASSERT_EQ(boxes().size(), 1);
    EXPECT_EQ(boxes()[0].title, QStringLiteral("错误"));
    EXPECT_TRUE(boxes()[0].content.startsWith(QStringLiteral("更新失败: ")));

    // The slot itself: bar to 0, the box over page 2, then page 0; the status stays.
    fluent::MessageBox::history().clear();
    w->stack->setCurrentIndex(2);
    w->_on_download_progress(40, 100, QStringLiteral("正在下载 1.0 MB / 2.0 MB"));
    w->_on_download_failed(QStringLiteral("下载失败\n请重试"));
    ASSERT_EQ(boxes().size(), 1);
    EXPECT_EQ(boxes()[0].title, QStringLiteral("错误"));
    EXPECT_EQ(boxes()[0].content, QStringLiteral("更新失败: 下载失败\n请重试"));
    EXPECT_EQ(w->progress_bar->value(), 0);
    EXPECT_EQ(w->stack->currentIndex(), 0);
    EXPECT_EQ(w->lbl_status->text(), QStringLiteral("正在下载 1.0 MB / 2.0 MB"));
    EXPECT_TRUE(w->isVisible());
}

TEST_F(ProgressPage, ProvisioningFailureShowsTheWorkersMessageAndKeepsTheLastStatus) {
    // Answers 503, but only past the gate, so the spies can be attached before the failure is on
    // its way.
    server.on("GET", "/api/version/check", [this](const TestRequest&, TestResponse& w) {
        gate.pass();
        w.text("busy", 503);
    });
    auto w = make_window();
    w->_start_download_and_launch();
    DownloadWorker* worker = w->download_thread;
    ASSERT_NE(worker, nullptr);
    ASSERT_TRUE(wait_for([&] { return gate.arrived() > 0; }));
    QTest::qWait(100);  // what was reported so far reaches the page
    const QString shown = w->lbl_status->text();
    QSignalSpy progress(worker, &DownloadWorker::progressChanged);
    QSignalSpy failed(worker, &DownloadWorker::failed);
    gate.open();

    ASSERT_TRUE(wait_for([&] { return w->download_thread == nullptr; }));
    ASSERT_EQ(failed.count(), 1);
    const QString message = failed.at(0).at(0).toString();
    EXPECT_FALSE(message.isEmpty());
    ASSERT_EQ(boxes().size(), 1);
    EXPECT_EQ(boxes()[0].title, QStringLiteral("错误"));
    EXPECT_EQ(boxes()[0].content, QStringLiteral("更新失败: ") + message);
    EXPECT_EQ(w->progress_bar->value(), 0);
    EXPECT_EQ(w->stack->currentIndex(), 0);
    // Works out which text must have stayed: the last report since the spy was attached or,
    // without one, the text already shown. The third signal argument is the status, and an empty
    // one stands for the fallback text.
    QString last = shown;
    if (!progress.isEmpty()) last = progress.back().at(2).toString();
    if (last.isEmpty()) last = QStringLiteral("正在处理...");
    EXPECT_EQ(w->lbl_status->text(), last);

    // A new start makes a new worker; the finished one stays with the window.
    w->_start_download_and_launch();
    EXPECT_NE(w->download_thread, nullptr);
    // The first worker is still alive as a child of the window, so its address cannot have been
    // reused and the comparison is sound.
    EXPECT_NE(w->download_thread, worker);
    ASSERT_TRUE(wait_for([&] { return w->download_thread == nullptr; }));
    EXPECT_EQ(workers(*w), 2);
}

// A failure of the platform, here an installation folder that cannot be made, reaches the box in Chinese.
TEST_F(ProgressPage, APlatformFailureIsShownInChinese) {
    // No folder can be made below a plain file, so this gives a real file system error whatever
    // rights the user running the tests has.
    write_file(root / "blocker", "a file where a folder must go");
    const fs::path install = root / "blocker" / "install";
    nlohmann::json registry;
    registry["Software\\Velmora"]["MainProgramPath"] = install.u8string();
    write_file(root / "registry.json", registry.dump());
    auto w = make_window();
    CaptureStdout out;
    w->_start_download_and_launch();
    ASSERT_TRUE(wait_for([&] { return w->download_thread == nullptr; }));
    ASSERT_EQ(boxes().size(), 1);
    EXPECT_EQ(boxes()[0].content,
              QString::fromStdString("更新失败: 文件操作失败 " + install.u8string() + ": 路径中有一部分不是文件夹"));
    // The standard library's English stays in the log.
    EXPECT_THAT(out.text(), ::testing::HasSubstr("[更新失败] 文件操作失败 "));
    EXPECT_THAT(out.text(), ::testing::HasSubstr("(filesystem error: "));
}

// The ways the main program's path can fail to start: nothing there, a script without the right to
// run, a folder, and a file that may run but holds no program.
enum class Broken { Missing, NotExecutable, Directory, NotAProgram };

void PrintTo(Broken b, std::ostream* os) { *os << static_cast<int>(b); }

class LaunchFailure : public ProgressPage, public ::testing::WithParamInterface<Broken> {};

TEST_P(LaunchFailure, ShowsTheReasonAndReturnsToLogin) {
    const fs::path exe = main_exe();
    switch (GetParam()) {
        case Broken::Missing:
            break;
        case Broken::NotExecutable:
            // The content is the working script, so only the missing execute permission stands in
            // the way.
            write_file(exe, kMainProgramScript);
            break;
        case Broken::Directory:
            fs::create_directories(exe);
            break;
        case Broken::NotAProgram:
            // The literal is split because E is a hexadecimal digit and would otherwise be read as
            // part of the \x7f escape. The length is 1 + 11 = 12 bytes.
            write_file(exe, std::string("\x7f"
                                        "ELF garbage",
                                        12));
            // Grants the right to run, so that the start fails on the content and not on the
            // permission.
            fs::permissions(exe, fs::perms::owner_all);
            break;
    }
    auto w = make_window();
    w->stack->setCurrentIndex(2);

    w->_on_download_completed(QString::fromStdString(exe.u8string()));

    ASSERT_EQ(boxes().size(), 1);
    EXPECT_EQ(boxes()[0].title, QStringLiteral("错误"));
    // The path, then the reason in Chinese: the system's English stays in the log.
    const QString lead = QString::fromStdString("启动主程序失败: " + exe.u8string() + ": ");
    const QString content = boxes()[0].content;
    EXPECT_TRUE(content.startsWith(lead)) << content.toStdString();
    const QString reason = content.mid(lead.size());
    EXPECT_FALSE(reason.isEmpty());
    // Runs only over the part after the path, since the path itself holds ASCII letters. Digits
    // and punctuation are let through.
    for (const QChar c : reason) EXPECT_FALSE(c.isLetter() && c.unicode() < 128) << content.toStdString();
    EXPECT_EQ(w->stack->currentIndex(), 0);
    EXPECT_TRUE(w->isVisible());
    // Unlike a failed download, a failed start leaves the bar at 100 and the launch status in
    // place.
    EXPECT_EQ(w->lbl_status->text(), QStringLiteral("正在启动主程序..."));
    EXPECT_EQ(w->progress_bar->value(), 100);
    EXPECT_EQ(w->download_thread, nullptr);
    expect_no_start();
}

INSTANTIATE_TEST_SUITE_P(Kinds, LaunchFailure,
                         ::testing::Values(Broken::Missing, Broken::NotExecutable, Broken::Directory,
                                           Broken::NotAProgram),
                         [](const auto& info) {
                             switch (info.param) {
                                 case Broken::Missing:
                                     return "Missing";
                                 case Broken::NotExecutable:
                                     return "NotExecutable";
                                 case Broken::Directory:
                                     return "Directory";
                                 case Broken::NotAProgram:
                                     return "NotAProgram";
                             }
                             return "";
                         });

}  // namespace
}  // namespace velmora::test
