/*
 * Runs the launcher's start-up against a temporary directory tree and checks what it leaves
 * behind: the icon search record in the log, the style sheet, the font, the accent colour, the
 * title and the field menus. The full runs go through run_start_up, whose callback copies values
 * out of the live application and window into a StartUpRun and then schedules the close, so the
 * tests compare plain data after run_launcher has returned. Other tests call single steps
 * directly, some with a QApplication of their own. The app context, the environment and the
 * current directory belong to the whole process, so the Tree and TEMP have to be in place before a
 * run starts.
 */
#include <gtest/gtest.h>
#include <QApplication>
#include <QFont>
#include <QIcon>
#include <QMenu>
#include <QTimer>
#include <memory>
#include <string>
#include <vector>

#include "gui/views/icon_search.h"
#include "gui/views/launcher_window.h"
#include "gui/views/message_box.h"
#include "gui/views/startup.h"
#include "gui/widgets/fluent.h"
#include "test_env.h"
#include "tree.h"

using testtree::Tree;
using testtree::write_damaged;
using testtree::write_image;
using velmora::test::read_file;
using velmora::test::ScopedEnv;
using velmora::test::write_file;
namespace fs = std::filesystem;

namespace {

class OffscreenEnvironment : public testing::Environment {
public:
    // GoogleTest calls this before the first test, which matters because Qt picks its platform
    // when a QApplication is constructed. A platform already named in the environment is kept, so
    // the tests can also be run on a real display.
    void SetUp() override {
        if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
};
[[maybe_unused]] testing::Environment* const environment = testing::AddGlobalTestEnvironment(new OffscreenEnvironment);

// What one run of the launcher showed, copied out so that it outlives the window. The starting
// values of code, shown and the two copy flags are the opposite of what the tests expect, so a run
// whose callback is not called cannot pass for a good one.
struct StartUpRun {
    int code = -1;
    bool shown = false;
    QString style_sheet;
    QFont font;
    QColor accent;
    QString title;
    // Filled from app_context() after the run, unlike the fields above, which the callback fills
    // while the window is up.
    std::vector<fs::path> locations;
    std::vector<std::string> account_menu;  // the texts of the account field's context menu, without shortcuts
    bool account_offers_copy = false;
    bool password_offers_copy = true;
};

// The caller owns the menu that createStandardContextMenu returns, hence the unique_ptr. Qt puts a
// shortcut after a tab in the action's text, so section 0 of "复制(&C)\tCtrl+C" leaves "复制(&C)",
// with the mnemonic still in it.
std::vector<std::string> menu_texts(QLineEdit* field) {
    const std::unique_ptr<QMenu> menu(field->createStandardContextMenu());
    std::vector<std::string> texts;
    for (const QAction* action : menu->actions())
        if (!action->isSeparator()) texts.push_back(action->text().section(QLatin1Char('\t'), 0, 0).toStdString());
    return texts;
}

// Whether the field's context menu lets its selected text out.
bool offers_copy(QLineEdit* field) {
    // Qt offers cut and copy only for a selection and settles this when the menu is created, so
    // the text is set and selected first. This overwrites whatever the field held.
    field->setText(QStringLiteral("secret1"));
    field->selectAll();
    const std::unique_ptr<QMenu> menu(field->createStandardContextMenu());
    bool offered = false;
    // The actions are recognised by their Chinese texts, so in an untranslated menu nothing
    // matches and the result is false. One enabled match is enough.
    for (const QAction* action : menu->actions())
        if (action->text().startsWith(QStringLiteral("复制")) || action->text().startsWith(QStringLiteral("剪切")))
            offered = offered || action->isEnabled();
    return offered;
}

// Runs the whole start-up over the tree and closes the window once it shows.
StartUpRun run_start_up(Tree& tree) {
    // Keeps files looked up under the home directory inside the temporary tree, away from those of
    // the user who runs the tests.
    ScopedEnv home("HOME", tree.base.c_str());
    static char name[] = "velmora-launcher";
    char* argv[] = {name, nullptr};
    int argc = 1;
    StartUpRun r;
    r.code = velmora::run_launcher(argc, argv, [&r](QApplication& app, velmora::LauncherWindow& window) {
        r.shown = window.isVisible();
        // Copied before the next line clears it. A sheet left set could show up in a later test of
        // the same process, such as the style sheet case that expects an empty one.
        r.style_sheet = app.styleSheet();
        app.setStyleSheet(QString());  // Qt keeps it beyond the application object
        r.font = QApplication::font();
        r.accent = fluent::themeColor();
        r.title = window.windowTitle();
        r.account_menu = menu_texts(window.le_account);
        r.account_offers_copy = offers_copy(window.le_account);
        r.password_offers_copy = offers_copy(window.le_password);
        // A zero timer fires only when control is back in the event loop, so the callback finishes
        // with the window still open. With the window as its context, the timer is dropped if the
        // window goes first.
        QTimer::singleShot(0, &window, &QWidget::close);
    });
    r.locations = velmora::app_context().version_file_locations;
    return r;
}

// The two searches write to one file: first the untagged record over the single base {P}, then the
// window's tagged block, which also lists {G} as a base and leaves the paths out of its icio
// lines.
TEST(StartUp, OneFullRunWritesTheRecordThenTheWindowBlock) {
    Tree tree;
    // Only the PNG exists, so both searches have to record a miss for icio.ico before they find
    // it.
    write_image(tree.p / "assets" / "icio.png", 32, 32);
    // The whole file is compared below, so this line would show if the run appended to an old log
    // instead of replacing it.
    write_file(tree.log_file(), "left over from an earlier run\n");
    ScopedEnv temp("TEMP", tree.temp.c_str());
    const StartUpRun r = run_start_up(tree);
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(r.shown);
    const std::vector<std::string> expected =
        std::vector<std::string>{
            "Packaged build: False",
            "Resource dir known: False",
            "Added base 1: {P}",
            "Total bases: 1",
            "Checking base 1: {P}, exists: True",
            "  assets dir: {P}/assets, exists: True",
            "    icio.ico: exists=False, path={P}/assets/icio.ico",
            "    icio.png: exists=True, path={P}/assets/icio.png",
        } +
        testtree::found_icon("", "{P}/assets/icio.png") +
        std::vector<std::string>{
            "[LauncherWindow] Packaged build: False",
            "[LauncherWindow] Resource dir known: False",
            "[LauncherWindow] Added base 1: {P}",
            "[LauncherWindow] Added base 2: {G}",
            "[LauncherWindow] Total bases: 2",
            "[LauncherWindow] Checking base 1: {P}, exists: True",
            "[LauncherWindow]   assets dir: {P}/assets, exists: True",
            "[LauncherWindow]     icio.ico: exists=False",
            "[LauncherWindow]     icio.png: exists=True",
        } +
        testtree::found_icon("[LauncherWindow] ", "{P}/assets/icio.png");
    // The placeholders are filled in only now, because the tree's directory is known only at run
    // time.
    EXPECT_EQ(read_file(tree.log_file()), testtree::joined(tree.expand(expected)));
    // The parent of the launcher's directory comes before the directory itself, and the order is
    // part of the check.
    EXPECT_EQ(r.locations, (std::vector<fs::path>{tree.p, tree.bin}));
    EXPECT_EQ(r.font.family(), QStringLiteral("Microsoft YaHei UI"));
    EXPECT_EQ(r.font.pointSize(), 10);
    EXPECT_EQ(r.accent, QColor(QStringLiteral("#1F6FEB")));
    EXPECT_EQ(r.title, QStringLiteral("Velmora 登录器"));
}

// Qt's own texts come from the translation built into the launcher.
TEST(StartUp, QtsOwnTextsAreChinese) {
    Tree tree;
    ScopedEnv temp("TEMP", tree.temp.c_str());
    const StartUpRun r = run_start_up(tree);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.account_menu,
              (std::vector<std::string>{"撤消(&U)", "重做(&R)", "剪切(&T)", "复制(&C)", "粘贴(&P)", "删除", "全选"}));
    // This also gives the next check its weight: offers_copy looks for the Chinese texts, and a
    // true here shows that they are found, so a false for the password comes from the field and
    // not from a missing translation.
    EXPECT_TRUE(r.account_offers_copy);
    EXPECT_FALSE(r.password_offers_copy);  // the mask is not to be copied
}

TEST(StartUp, DefaultContextIsTheExecutablesDirectory) {
    const velmora::AppContext context = velmora::default_app_context();
    // The link /proc/self/exe leads to the running test program on Linux, and canonical resolves
    // it to the real file, so the result does not depend on the current directory or on how the
    // program was started.
    EXPECT_EQ(context.launcher_dir, fs::canonical("/proc/self/exe").parent_path());
#if defined(VELMORA_PACKAGED) && VELMORA_PACKAGED
    // Which branch is compiled depends on the build: a packaged one names the launcher's directory
    // as its resource directory too, the other leaves it without a value.
    EXPECT_TRUE(context.packaged);
    EXPECT_EQ(context.resource_dir, context.launcher_dir);
#else
    EXPECT_FALSE(context.packaged);
    EXPECT_FALSE(context.resource_dir.has_value());
#endif
}

TEST(StartUp, MessagesGoToStandardOutputWithoutAnApplication) {
    testing::internal::CaptureStdout();
    // Two calls show that each message becomes one line of title, colon, space and text, in the
    // order of the calls.
    velmora::show_message(nullptr, QStringLiteral("成功"), QStringLiteral("注册成功，请登录"));
    velmora::show_message(nullptr, QStringLiteral("错误"), QStringLiteral("请输入账号和密码"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "成功: 注册成功，请登录\n错误: 请输入账号和密码\n");
}

class AutoTheme : public testing::TestWithParam<bool> {};

// Off Windows the automatic theme follows the lightness of the palette that the
// platform gives the application.
TEST_P(AutoTheme, FollowsThePlatformPalette) {
    const bool dark = GetParam();
    // QApplication keeps references to argc and the argv array, so they are declared before it and
    // outlive it.
    static char name[] = "startup_tests";
    char* argv[] = {name, nullptr};
    int argc = 1;
    QApplication app(argc, argv);
    QPalette platform;
    // The greys have a lightness of 48 and 239 out of 255, well to either side of the middle.
    platform.setColor(QPalette::Window, dark ? QColor(0x30, 0x30, 0x30) : QColor(0xEF, 0xEF, 0xEF));
    QApplication::setPalette(platform);
    // The platform's palette has to be set before this call: afterwards the application's palette
    // carries the theme's own window colour, as the check below shows.
    fluent::setTheme(fluent::Theme::Auto);
    EXPECT_EQ(fluent::isDarkTheme(), dark);
    EXPECT_EQ(QApplication::palette().color(QPalette::Window), fluent::colors().window);
    fluent::PrimaryPushButton button(QStringLiteral("登录"));
    // The comparison is case-sensitive, and the sheet spells the accent in lower case. Both themes
    // are expected to carry the same one.
    EXPECT_TRUE(button.styleSheet().contains(QStringLiteral("#1f6feb")));
}

INSTANTIATE_TEST_SUITE_P(Palettes, AutoTheme, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "Dark" : "Light"; });

struct TempCase {
    const char* name;
    int value;  // 0 unset, 1 empty, 2 a missing directory
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// TempCase. Without it a case would be printed as raw bytes.
void PrintTo(const TempCase& c, std::ostream* os) { *os << c.name; }

class StartUpTemp : public testing::TestWithParam<TempCase> {};

TEST_P(StartUpTemp, LogGoesToTheCurrentDirectoryOrNowhere) {
    Tree tree;
    // Tree does not create this directory, so TEMP names a place where no file can be opened.
    const std::string missing = (tree.base / "no-such-dir").u8string();
    const int v = GetParam().value;
    // Value 0 passes no string at all, 1 an empty string and 2 the missing path, which keeps unset
    // and empty apart.
    ScopedEnv temp("TEMP", v == 0 ? std::nullopt : std::optional<std::string>(v == 1 ? "" : missing));
    const StartUpRun r = run_start_up(tree);
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(r.shown);
    // Tree makes its cwd the current directory, so a log opened by its bare name lands here, under
    // the same name as in log_file().
    const fs::path in_cwd = tree.cwd / "velmora_launcher_icon_debug.log";
    // With a missing directory the log is dropped: it does not fall back to the current directory,
    // and the directory is not created. The run still has to succeed.
    if (v == 2) {
        EXPECT_FALSE(fs::exists(in_cwd));
        EXPECT_FALSE(fs::exists(tree.base / "no-such-dir"));
    } else {
        const std::string log = read_file(in_cwd);
        // Searching backwards from position 0 can match only at the very start, so this asks
        // whether the log begins with that line.
        EXPECT_EQ(log.rfind("Packaged build: False\n", 0), 0u) << log;
        // The tree holds no icon, so the window's search ends empty. The leading newline makes the
        // match start a line after the first record.
        EXPECT_NE(log.find("\n[LauncherWindow] No icon path found"), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, StartUpTemp,
                         testing::Values(TempCase{"Unset", 0}, TempCase{"Empty", 1}, TempCase{"MissingDir", 2}),
                         [](const testing::TestParamInfo<TempCase>& info) { return std::string(info.param.name); });

struct SheetCase {
    const char* name;
    std::optional<std::string> file;  // theme.qss bytes; none: no file
    const char* expected;
};
void PrintTo(const SheetCase& c, std::ostream* os) { *os << c.name; }

class StartUpStyleSheet : public testing::TestWithParam<SheetCase> {};

TEST_P(StartUpStyleSheet, IsTheMainProgramsThemeWhenReadable) {
    Tree tree;
    // Tests whether the case has a file, not whether the file has content: "Empty" still writes a
    // file of zero bytes, while "Absent" writes none.
    if (GetParam().file) write_file(tree.p / "qt_app" / "theme.qss", *GetParam().file);
    ScopedEnv temp("TEMP", tree.temp.c_str());
    const StartUpRun r = run_start_up(tree);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.style_sheet.toStdString(), GetParam().expected);
}

// In "NotUtf8" the byte C3 opens a two-byte sequence, but 28 is no continuation byte. The expected
// sheet is empty, so the valid rule in front of the bad comment is dropped along with it.
INSTANTIATE_TEST_SUITE_P(Cases, StartUpStyleSheet,
                         testing::Values(SheetCase{"Absent", std::nullopt, ""}, SheetCase{"Empty", std::string(), ""},
                                         SheetCase{"Utf8", std::string("QLabel{color:#123456;} /* 主题 */"),
                                                   "QLabel{color:#123456;} /* 主题 */"},
                                         SheetCase{"NotUtf8", std::string("QLabel{color:red;} /* \xc3\x28 */"), ""}),
                         [](const testing::TestParamInfo<SheetCase>& info) { return std::string(info.param.name); });

using testtree::IconCase;

class StartUpIconSearch : public testing::TestWithParam<IconCase> {};

// Calls the first search alone, without run_launcher, and compares the lines it returns instead of
// a log file.
TEST_P(StartUpIconSearch, RecordsEveryStep) {
    const IconCase& c = GetParam();
    Tree tree;
    // Sets the build kind and the resource directory in app_context(), which has to happen before
    // the search reads them.
    tree.use(c.packaged, c.resource_dir);
    c.arrange(tree);
    static char name[] = "startup_tests";
    char* argv[] = {name, nullptr};
    int argc = 1;
    QApplication app(argc, argv);
    EXPECT_EQ(velmora::run_startup_icon_search(), tree.expand(c.lines));
    // False covers two outcomes: no icon was found, or one was found and set but could not be
    // decoded, as in "NullIconIsSetAllTheSame".
    EXPECT_EQ(!velmora::icon_is_null(QApplication::windowIcon()), c.icon_set);
}

// The first base is the parent of the launcher's directory. Tree creates it, so it exists in each
// case, even where its assets directory does not.
const std::vector<std::string> kHead = {
    "Packaged build: False", "Resource dir known: False",          "Added base 1: {P}",
    "Total bases: 1",        "Checking base 1: {P}, exists: True",
};
// Fits only a packaged build with a known resource directory. Without one there is a single base,
// so that case below spells out its own lines.
const std::vector<std::string> kPackagedHead = {
    "Packaged build: True",         "Resource dir known: True", "Added base 1: {P}",
    "Added resource dir base: {R}", "Total bases: 2",           "Checking base 1: {P}, exists: True",
};

// Within a base icio.ico is tried before icio.png and the search stops at the first hit, so
// "IcoFirst" has no line for the PNG although it exists. "NothingFound" puts its image under {G},
// which is not a base of this search.
INSTANTIATE_TEST_SUITE_P(
    Cases, StartUpIconSearch,
    testing::Values(IconCase{"IcoFirst", testtree::ico_and_png_in_p, false, false,
                             kHead +
                                 std::vector<std::string>{
                                     "  assets dir: {P}/assets, exists: True",
                                     "    icio.ico: exists=True, path={P}/assets/icio.ico",
                                 } +
                                 testtree::found_icon("", "{P}/assets/icio.ico"),
                             true},
                    IconCase{"PngOnly", [](Tree& t) { write_image(t.p / "assets" / "icio.png", 32, 32); }, false, false,
                             kHead +
                                 std::vector<std::string>{
                                     "  assets dir: {P}/assets, exists: True",
                                     "    icio.ico: exists=False, path={P}/assets/icio.ico",
                                     "    icio.png: exists=True, path={P}/assets/icio.png",
                                 } +
                                 testtree::found_icon("", "{P}/assets/icio.png"),
                             true},
                    IconCase{"NullIconIsSetAllTheSame", [](Tree& t) { write_damaged(t.p / "assets" / "icio.ico"); },
                             false, false,
                             kHead +
                                 std::vector<std::string>{
                                     "  assets dir: {P}/assets, exists: True",
                                     "    icio.ico: exists=True, path={P}/assets/icio.ico",
                                 } +
                                 testtree::found_icon("", "{P}/assets/icio.ico", true),
                             false},
                    IconCase{"NothingFound", [](Tree& t) { write_image(t.g / "assets" / "icio.png", 32, 32); }, false,
                             false,
                             kHead +
                                 std::vector<std::string>{
                                     "  assets dir: {P}/assets, exists: False",
                                     "No icon path found",
                                 },
                             false},
                    IconCase{"PackagedRootWithoutAssetsMovesToResourceDir",
                             [](Tree& t) { write_image(t.res / "assets" / "icio.ico", 32, 32); }, true, true,
                             kPackagedHead +
                                 std::vector<std::string>{
                                     "  assets dir: {P}/assets, exists: False",
                                     "Checking base 2: {R}, exists: True",
                                     "  assets dir: {R}/assets, exists: True",
                                     "    icio.ico: exists=True, path={R}/assets/icio.ico",
                                 } +
                                 testtree::found_icon("", "{R}/assets/icio.ico"),
                             true},
                    IconCase{"PackagedFirstRootWins",
                             [](Tree& t) {
                                 // The order of the bases outranks the order of the names: the PNG
                                 // in {P} wins over the ICO in {R}, and {R} is not checked at all.
                                 write_image(t.p / "assets" / "icio.png", 32, 32);
                                 write_image(t.res / "assets" / "icio.ico", 32, 32);
                             },
                             true, true,
                             kPackagedHead +
                                 std::vector<std::string>{
                                     "  assets dir: {P}/assets, exists: True",
                                     "    icio.ico: exists=False, path={P}/assets/icio.ico",
                                     "    icio.png: exists=True, path={P}/assets/icio.png",
                                 } +
                                 testtree::found_icon("", "{P}/assets/icio.png"),
                             true},
                    IconCase{"PackagedWithoutResourceDirHasOneRoot",
                             [](Tree&) {},
                             true,
                             false,
                             {
                                 "Packaged build: True",
                                 "Resource dir known: False",
                                 "Added base 1: {P}",
                                 "Total bases: 1",
                                 "Checking base 1: {P}, exists: True",
                                 "  assets dir: {P}/assets, exists: False",
                                 "No icon path found",
                             },
                             false}),
    [](const testing::TestParamInfo<IconCase>& info) { return std::string(info.param.name); });

}  // namespace
