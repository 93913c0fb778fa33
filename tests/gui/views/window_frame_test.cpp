/*
 * Checks what a launcher window settles while it is being constructed (icon, title, promotional
 * image and logo), then its fixed layout and its message boxes. A test arranges files in a Tree
 * and, where needed, the shared app_context(), then makes a Built, whose constructor runs the
 * searches. Files and context must therefore be in place before that point. Results are read back
 * from the window, from the log file under TEMP and from captured standard output. The
 * application's icon, app_context() and the message box history outlive a single test, so the
 * tests that depend on them set or clear them explicitly.
 */
#include <gtest/gtest.h>
#include <QApplication>
#include <QIcon>
#include <QLabel>
#include <QPixmap>
#include <QStackedWidget>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "gui/views/icon_search.h"
#include "gui/views/launcher_window.h"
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

// Builds a window over the tree with TEMP pointing at the tree's log folder.
struct Built {
    // The initialiser sets TEMP before the body creates the window, so the log block written
    // during construction lands in the tree. Capturing ends as soon as the constructor returns;
    // what the window prints later, for instance on show, is not in out, and a test may start a
    // capture of its own.
    explicit Built(Tree& tree) : temp("TEMP", tree.temp.c_str()) {
        testing::internal::CaptureStdout();
        window = std::make_unique<velmora::LauncherWindow>();
        out = testing::internal::GetCapturedStdout();
    }
    // Looks the label up by its object name, so renaming logoTop in the window makes this return
    // null and the callers that dereference it crash.
    QLabel* logo() const { return window->findChild<QLabel*>(QStringLiteral("logoTop")); }

    // Declared before the window so that it is destroyed after it: TEMP still points into the tree
    // while the window is torn down.
    ScopedEnv temp;
    // Created in the constructor's body, not in the initialiser list, because the capture has to
    // be running first.
    std::unique_ptr<velmora::LauncherWindow> window;
    // Holds only what was printed during construction, which is where the image tests look for the
    // size line.
    std::string out;
};

// The opening log lines shared by the cases with packaged and resource_dir both false. {P} and {G}
// are placeholders that tree.expand() replaces with the real paths of the launcher directory's
// parent and grandparent.
const std::vector<std::string> kUnpackagedHead = {
    "[LauncherWindow] Packaged build: False", "[LauncherWindow] Resource dir known: False",
    "[LauncherWindow] Added base 1: {P}",     "[LauncherWindow] Added base 2: {G}",
    "[LauncherWindow] Total bases: 2",
};

using testtree::IconCase;

// Carries no state of its own; an IconCase supplies the files, the two context flags, the expected
// log lines and whether an icon results.
class WindowIconSearch : public testing::TestWithParam<IconCase> {};

// Compares the whole log, not a part of it, so an added, dropped or reordered line in the search
// fails the test. The log thus documents the search order: a base, its assets folder, then
// icio.ico before icio.png.
TEST_P(WindowIconSearch, AppendsItsBlockAndSetsTheIcon) {
    const IconCase& c = GetParam();
    Tree tree;
    // The flags go into the context first, and the files are arranged afterwards; both must
    // precede Built, which searches at once.
    tree.use(c.packaged, c.resource_dir);
    c.arrange(tree);
    Built built(tree);
    // The log did not exist, so the append created it and it opens with a line break.
    EXPECT_EQ(read_file(tree.log_file()), "\n" + testtree::joined(tree.expand(c.lines)));
    // windowIcon() falls back to the application's icon when the window has none, so a case
    // expecting no icon holds only while no application icon is set.
    EXPECT_EQ(!velmora::icon_is_null(built.window->windowIcon()), c.icon_set);
}

// The cases walk the search from its first hit to its last miss. Bases are tried in the order P,
// G, then the resource directory, which joins only when the build is packaged and the directory is
// known. A base without an assets folder is passed over, and the search ends at the first icon
// file that exists.
INSTANTIATE_TEST_SUITE_P(
    Cases, WindowIconSearch,
    testing::Values(IconCase{"IcoFirst", testtree::ico_and_png_in_p, false, false,
                             kUnpackagedHead +
                                 std::vector<std::string>{
                                     "[LauncherWindow] Checking base 1: {P}, exists: True",
                                     "[LauncherWindow]   assets dir: {P}/assets, exists: True",
                                     "[LauncherWindow]     icio.ico: exists=True",
                                 } +
                                 testtree::found_icon("[LauncherWindow] ", "{P}/assets/icio.ico"),
                             true},
                    IconCase{"PngOnly", [](Tree& t) { write_image(t.p / "assets" / "icio.png", 32, 32); }, false, false,
                             kUnpackagedHead +
                                 std::vector<std::string>{
                                     "[LauncherWindow] Checking base 1: {P}, exists: True",
                                     "[LauncherWindow]   assets dir: {P}/assets, exists: True",
                                     "[LauncherWindow]     icio.ico: exists=False",
                                     "[LauncherWindow]     icio.png: exists=True",
                                 } +
                                 testtree::found_icon("[LauncherWindow] ", "{P}/assets/icio.png"),
                             true},
                    IconCase{"RootWithoutAssetsMovesOn",
                             [](Tree& t) { write_image(t.g / "assets" / "icio.png", 32, 32); }, false, false,
                             kUnpackagedHead +
                                 std::vector<std::string>{
                                     "[LauncherWindow] Checking base 1: {P}, exists: True",
                                     "[LauncherWindow]   assets dir: {P}/assets, exists: False",
                                     "[LauncherWindow] Checking base 2: {G}, exists: True",
                                     "[LauncherWindow]   assets dir: {G}/assets, exists: True",
                                     "[LauncherWindow]     icio.ico: exists=False",
                                     "[LauncherWindow]     icio.png: exists=True",
                                 } +
                                 testtree::found_icon("[LauncherWindow] ", "{G}/assets/icio.png"),
                             true},
                    IconCase{"DamagedIcoEndsTheSearchWithANullIcon",
                             [](Tree& t) {
                                 // Existence alone decides the search: the damaged file in P is
                                 // chosen, decodes to a null icon, and the good PNG in G is never
                                 // reached. That is why the expected log stops at base 1 and
                                 // icon_set is false.
                                 write_damaged(t.p / "assets" / "icio.ico");
                                 // A valid icon further on, placed here to prove that the search
                                 // does not continue after a file that fails to decode.
                                 write_image(t.g / "assets" / "icio.png", 32, 32);
                             },
                             false, false,
                             kUnpackagedHead +
                                 std::vector<std::string>{
                                     "[LauncherWindow] Checking base 1: {P}, exists: True",
                                     "[LauncherWindow]   assets dir: {P}/assets, exists: True",
                                     "[LauncherWindow]     icio.ico: exists=True",
                                 } +
                                 testtree::found_icon("[LauncherWindow] ", "{P}/assets/icio.ico", true),
                             false},
                    IconCase{"NothingFound", [](Tree&) {}, false, false,
                             kUnpackagedHead +
                                 std::vector<std::string>{
                                     "[LauncherWindow] Checking base 1: {P}, exists: True",
                                     "[LauncherWindow]   assets dir: {P}/assets, exists: False",
                                     "[LauncherWindow] Checking base 2: {G}, exists: True",
                                     "[LauncherWindow]   assets dir: {G}/assets, exists: False",
                                     "[LauncherWindow] No icon path found",
                                 },
                             false},
                    IconCase{"PackagedWithResourceDir",
                             [](Tree& t) { write_image(t.res / "assets" / "icio.png", 32, 32); }, true, true,
                             std::vector<std::string>{
                                 "[LauncherWindow] Packaged build: True",
                                 "[LauncherWindow] Resource dir known: True",
                                 "[LauncherWindow] Added base 1: {P}",
                                 "[LauncherWindow] Added base 2: {G}",
                                 "[LauncherWindow] Added resource dir base: {R}",
                                 "[LauncherWindow] Total bases: 3",
                                 "[LauncherWindow] Checking base 1: {P}, exists: True",
                                 "[LauncherWindow]   assets dir: {P}/assets, exists: False",
                                 "[LauncherWindow] Checking base 2: {G}, exists: True",
                                 "[LauncherWindow]   assets dir: {G}/assets, exists: False",
                                 "[LauncherWindow] Checking base 3: {R}, exists: True",
                                 "[LauncherWindow]   assets dir: {R}/assets, exists: True",
                                 "[LauncherWindow]     icio.ico: exists=False",
                                 "[LauncherWindow]     icio.png: exists=True",
                             } + testtree::found_icon("[LauncherWindow] ", "{R}/assets/icio.png"),
                             true},
                    IconCase{"PackagedWithoutResourceDirHasNoThirdRoot",
                             [](Tree& t) { write_image(t.res / "assets" / "icio.png", 32, 32); }, true, false,
                             std::vector<std::string>{
                                 "[LauncherWindow] Packaged build: True",
                                 "[LauncherWindow] Resource dir known: False",
                                 "[LauncherWindow] Added base 1: {P}",
                                 "[LauncherWindow] Added base 2: {G}",
                                 "[LauncherWindow] Total bases: 2",
                                 "[LauncherWindow] Checking base 1: {P}, exists: True",
                                 "[LauncherWindow]   assets dir: {P}/assets, exists: False",
                                 "[LauncherWindow] Checking base 2: {G}, exists: True",
                                 "[LauncherWindow]   assets dir: {G}/assets, exists: False",
                                 "[LauncherWindow] No icon path found",
                             },
                             false}),
    [](const testing::TestParamInfo<IconCase>& info) { return std::string(info.param.name); });

// Near the file-system root the parent or grandparent cannot be formed.
// The window takes the icon start-up decoded from the same file, but not
// once the file has changed in between.
TEST(WindowIconSearchAfterStartUp, TakesStartUpsIconOnlyWhileTheFileIsUnchanged) {
    Tree tree;
    const fs::path icon = tree.p / "assets" / "icio.png";
    write_image(icon, 16, 16);
    // Start-up's search runs before any Built exists, so TEMP has to be redirected here as well.
    // Each Built below sets it again and restores this value when it goes.
    const velmora::test::ScopedEnv temp("TEMP", tree.temp.c_str());
    velmora::run_startup_icon_search();
    // Confirms that start-up really decoded the 16x16 file; without this the cache key comparison
    // below could match for the wrong reason.
    ASSERT_EQ(QApplication::windowIcon().availableSizes(), QList<QSize>{QSize(16, 16)});
    {
        // The inner scope destroys this window before the file is rewritten, so the second window
        // starts afresh.
        Built built(tree);
        // Copies of a QIcon share their cache key, whereas decoding the file again would give a
        // new one. Equal keys therefore show reuse, which comparing sizes could not.
        EXPECT_EQ(built.window->windowIcon().cacheKey(), QApplication::windowIcon().cacheKey());
    }
    // Same path, different content: 16x16 becomes 32x32. The application's icon still holds the
    // old size, so a window reporting 32x32 must have read the file itself.
    write_image(icon, 32, 32);
    Built built(tree);
    EXPECT_EQ(built.window->windowIcon().availableSizes(), QList<QSize>{QSize(32, 32)});
    EXPECT_NE(read_file(tree.log_file()).find(tree.expand("FOUND icon: {P}/assets/icio.png")), std::string::npos);
    QApplication::setWindowIcon(QIcon());  // the other tests' windows have none to fall back on
}

// Covers both depths at which forming a base fails. A directory directly under the root has a
// parent but no grandparent, and the root itself has neither. A base that cannot be formed is
// logged and left out, and the search carries on.
TEST(WindowIconSearchAtTheRoot, RootsThatCannotBeFormedGetAnErrorLine) {
    // The expected log says that /assets does not exist, which the test cannot arrange itself
    // because the folder lies outside the tree.
    if (fs::exists("/assets")) GTEST_SKIP() << "/assets exists on this machine";
    Tree tree;
    {
        // Resetting the whole context first drops any value left in it, so only the fields
        // assigned below count.
        velmora::app_context() = {};
        // The parent is "/", which becomes base 1; going up once more is impossible, so base 2
        // gets the error line. The directory itself need not exist.
        velmora::app_context().launcher_dir = "/velmora-no-such-dir";
        velmora::app_context().packaged = true;
        velmora::app_context().resource_dir = tree.res;
        Built built(tree);
        // Bases are renumbered when they are checked: since base 2 was never added, the resource
        // directory is checked as number 2 and the total is 2, not 3.
        EXPECT_EQ(read_file(tree.log_file()),
                  "\n" + testtree::joined(tree.expand(std::vector<std::string>{
                             "[LauncherWindow] Packaged build: True",
                             "[LauncherWindow] Resource dir known: True",
                             "[LauncherWindow] Added base 1: /",
                             "[LauncherWindow] Error adding base 2: path has too few levels: /",
                             "[LauncherWindow] Added resource dir base: {R}",
                             "[LauncherWindow] Total bases: 2",
                             "[LauncherWindow] Checking base 1: /, exists: True",
                             "[LauncherWindow]   assets dir: /assets, exists: False",
                             "[LauncherWindow] Checking base 2: {R}, exists: True",
                             "[LauncherWindow]   assets dir: {R}/assets, exists: False",
                             "[LauncherWindow] No icon path found",
                         })));
        // The image search copes with the same short path and ends in the placeholder text.
        EXPECT_EQ(built.window->rightHost->text(), QStringLiteral("未找到宣传图"));
    }
    // Without removing the log, the second window would append to the first one's block and the
    // exact comparison below would fail.
    fs::remove(tree.log_file());
    velmora::app_context() = {};
    // Now even the parent is unavailable and, with the build unpackaged, no resource directory
    // steps in, so the total is 0 and no base is checked.
    velmora::app_context().launcher_dir = "/";
    Built built(tree);
    EXPECT_EQ(read_file(tree.log_file()), "\n" + testtree::joined({
                                                     "[LauncherWindow] Packaged build: False",
                                                     "[LauncherWindow] Resource dir known: False",
                                                     "[LauncherWindow] Error adding base 1: path has too few levels: /",
                                                     "[LauncherWindow] Error adding base 2: path has too few levels: /",
                                                     "[LauncherWindow] Total bases: 0",
                                                     "[LauncherWindow] No icon path found",
                                                 }));
}

// Guards against deriving the bases from the path as text. For link/. the textual parent is link
// and the grandparent is the tree's base, while the expected bases are P and G, the ones above the
// link's target.
TEST(WindowIconSearchRoots, ComeFromTheLauncherDirWithLinksResolved) {
    Tree tree;
    write_image(tree.p / "assets" / "icio.png", 32, 32);
    // The link sits outside P, so only resolving it can lead to P and the icon in there.
    fs::create_directory_symlink(tree.bin, tree.base / "link");
    velmora::app_context() = {};
    // The trailing dot adds a level that disappears when the path is normalised; counting it would
    // shift both bases down by one.
    velmora::app_context().launcher_dir = tree.base / "link" / ".";
    Built built(tree);
    const std::string log = read_file(tree.log_file());
    EXPECT_NE(log.find(tree.expand("[LauncherWindow] Added base 1: {P}\n[LauncherWindow] Added base 2: {G}\n")),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(tree.expand("FOUND icon: {P}/assets/icio.png")), std::string::npos);
}

// An exception in the middle of the search must not cost the log lines gathered so far, nor stop
// the window from being built.
TEST(WindowIconSearchFailure, RecordsTheExceptionAndStillAppendsTheBlock) {
    Tree tree;
    // A name longer than the system allows makes the existence check itself fail.
    velmora::app_context() = {};
    // The overlong name is the launcher directory's parent, so it becomes base 1. Adding it
    // succeeds, as the head below shows, and the error comes only when base 1 is checked.
    velmora::app_context().launcher_dir = tree.base / std::string(300, 'x') / "bin";
    // Written without a line break at its end. The block brings its own leading break, so the old
    // text stays on a line of its own; the same break opens a newly created log.
    write_file(tree.log_file(), "start-up record");
    Built built(tree);
    const std::string log = read_file(tree.log_file());
    // Ends right after the exception's type, because the rest of the message comes from the
    // standard library and the system and differs between them.
    const std::string head =
        "start-up record\n" +
        testtree::joined({
            "[LauncherWindow] Packaged build: False",
            "[LauncherWindow] Resource dir known: False",
            "[LauncherWindow] Added base 1: " + velmora::native_path(tree.base / std::string(300, 'x')),
            "[LauncherWindow] Added base 2: " + velmora::native_path(tree.base),
            "[LauncherWindow] Total bases: 2",
            "[LauncherWindow] EXCEPTION: std::filesystem::filesystem_error: ",
        });
    // Compares only as many characters as the head has. If the log is shorter, substr returns what
    // there is and the comparison fails instead of throwing.
    EXPECT_EQ(log.substr(0, head.size()), head);
    EXPECT_NE(log.find("\n[LauncherWindow] Traceback: "), std::string::npos);
    // back() on an empty string is undefined, so the test has to stop here in that case.
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), '\n');  // a trace ends in a line break
    // The title is still set after the failed icon search, with the default name and no version.
    EXPECT_EQ(built.window->windowTitle(), QStringLiteral("Velmora 登录器"));
}

// One arrangement of version files and the title expected from it; an empty list means that no
// version file is written.
struct TitleCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // relative to the tree's base
    // UTF-8 text, matching what toStdString() returns in the comparison.
    const char* title;
};
// Makes GoogleTest print the case's name in a failure instead of the raw bytes of the struct.
void PrintTo(const TitleCase& c, std::ostream* os) { *os << c.name; }

class TitleRule : public testing::TestWithParam<TitleCase> {};

TEST_P(TitleRule, NamesTheWindow) {
    Tree tree;
    // Paths are relative to the tree's base, where g/p is P and g/p/bin is the launcher directory.
    for (const auto& [file, text] : GetParam().files) write_file(tree.base / file, text);
    Built built(tree);
    EXPECT_EQ(built.window->windowTitle().toStdString(), GetParam().title);
}

// Holds both names, so it gives the title with its version: "Velmora 登录器 v2.3.1".
const std::string kComplete = "APP_NAME = \"Velmora\"\nAPP_VERSION = \"2.3.1\"\n";
// Has a version but no name. Such a file yields nothing at all: 9.9.9 never shows up in an
// expected title, not even beside the default name.
const std::string kNoName = "APP_VERSION = \"9.9.9\"\n";

// A file counts only when it gives both name and version. The qt_app file is tried first, in P and
// then in the launcher directory, and only the first one that exists is read; if it yields
// nothing, the plain version.py is next. So an incomplete g/p/qt_app/version.py hides a complete
// one in g/p/bin/qt_app, and with no plain file the default title remains. Either kind of quote,
// blanks around the values and CRLF line ends are accepted.
INSTANTIATE_TEST_SUITE_P(
    Cases, TitleRule,
    testing::Values(
        TitleCase{"NoVersionFile", {}, "Velmora 登录器"},
        TitleCase{"QtAppFileInParent", {{"g/p/qt_app/version.py", kComplete}}, "Velmora 登录器 v2.3.1"},
        TitleCase{
            "SingleQuotesAndBlanks",
            {{"g/p/qt_app/version.py", "# build info\r\nAPP_NAME='Velmora Studio'\r\n  APP_VERSION =  '1.0.4' \r\n"}},
            "Velmora Studio 登录器 v1.0.4"},
        TitleCase{"FirstMatchingLineWins",
                  {{"g/p/qt_app/version.py", "APP_NAME = \"A\"\nAPP_VERSION = \"1\"\nAPP_VERSION = \"2\"\n"}},
                  "A 登录器 v1"},
        TitleCase{"QtAppFileWithoutNameFallsToPlainFile",
                  {{"g/p/qt_app/version.py", kNoName}, {"g/p/version.py", "APP_NAME = 'Plain'\nAPP_VERSION = '3.0'\n"}},
                  "Plain 登录器 v3.0"},
        TitleCase{"NeitherFileHasTheNames",
                  {{"g/p/qt_app/version.py", kNoName}, {"g/p/version.py", kNoName}},
                  "Velmora 登录器"},
        TitleCase{"OnlyTheFirstExistingQtAppFileIsRead",
                  {{"g/p/qt_app/version.py", kNoName}, {"g/p/bin/qt_app/version.py", kComplete}},
                  "Velmora 登录器"},
        TitleCase{"LauncherDirIsTheSecondLocation", {{"g/p/bin/version.py", kComplete}}, "Velmora 登录器 v2.3.1"},
        TitleCase{"NonUtf8FileYieldsNothing",
                  {{"g/p/qt_app/version.py", "APP_NAME = \"\xff\xfe\"\nAPP_VERSION = \"1\"\n"},
                   {"g/p/version.py", "APP_NAME = \"Velmora\"\nAPP_VERSION = \"1.1\"\n"}},
                  "Velmora 登录器 v1.1"}),
    [](const testing::TestParamInfo<TitleCase>& info) { return std::string(info.param.name); });

// The sizes tell the cases' files apart: each image is written with its own dimensions, so the
// size found in the window shows which file was taken.
struct ImageCase {
    const char* name;
    std::function<void(Tree&)> arrange;
    // Compared with the unscaled image, so it equals the size the file was written with.
    QSize promo;  // invalid: no image
    // The size after scaling to a height of 90 with the proportions kept, not the size of the
    // file.
    QSize logo;   // invalid: no logo
};
void PrintTo(const ImageCase& c, std::ostream* os) { *os << c.name; }

// Both tests below run the same check on the same cases, so any difference between reading ahead
// and reading in the constructor shows up as a failure in one of them.
class PromotionalImage : public testing::TestWithParam<ImageCase> {
protected:
    void check(bool read_ahead);
};

// Start-up reads the images ahead; the window must end up as if it had read the files itself.
TEST_P(PromotionalImage, FollowsTheSearchOrder) { check(false); }
// Differs only in that start_reading_images() is called before the window is built.
TEST_P(PromotionalImage, ReadAheadGivesTheSameWindow) { check(true); }

// Checks the image, the label and the printed size line together, since they must agree on whether
// an image was found.
void PromotionalImage::check(bool read_ahead) {
    const ImageCase& c = GetParam();
    Tree tree;
    // Packaged with a known resource directory, so that the last place of the search takes part.
    tree.use(true, true);
    c.arrange(tree);
    // Has to come after arrange(), or it would look for files that are not there yet.
    if (read_ahead) velmora::LauncherWindow::start_reading_images();
    Built built(tree);
    auto& w = *built.window;
    if (c.promo.isValid()) {
        EXPECT_EQ(w._rightPix.size(), c.promo);
        // Rebuilds the exact line the window prints with the original size, for example "原图大小:
        // 40x30" for a 40 by 30 file.
        const std::string line = "[Launcher Right Image] 原图大小: " + std::to_string(c.promo.width()) + "x" +
                                 std::to_string(c.promo.height()) + "\n";
        const auto at = built.out.find(line);
        EXPECT_NE(at, std::string::npos) << built.out;
        // Searches from just behind the first hit for a second line with the same tag. Had there
        // been no hit, at + 1 wraps round to 0 and the whole output is searched, which is harmless
        // because the check above has already failed.
        EXPECT_EQ(built.out.find("[Launcher Right Image]", at + 1), std::string::npos) << "written once";
        // The label gets the image in its original size; stretching it to the label is left to the
        // label's scaled contents.
        EXPECT_EQ(w.rightHost->pixmap(Qt::ReturnByValue).size(), c.promo);
    } else {
        EXPECT_TRUE(w._rightPix.isNull());
        EXPECT_EQ(w.rightHost->text(), QStringLiteral("未找到宣传图"));
        // Without an image there is no size to report, so the tag must be absent altogether.
        EXPECT_EQ(built.out.find("[Launcher Right Image]"), std::string::npos);
    }
    const QPixmap logo = built.logo()->pixmap(Qt::ReturnByValue);
    if (c.logo.isValid()) {
        EXPECT_EQ(logo.size(), c.logo);
    } else {
        EXPECT_TRUE(logo.isNull());
        // A missing logo leaves the label blank, unlike the promotional image, which is replaced
        // by a text.
        EXPECT_TRUE(built.logo()->text().isEmpty());
    }
}

// The image search visits G before P, the reverse of the icon search, then the current directory
// and last the resource directory. It tries all names in one folder before moving to the next and
// skips files that do not decode.
INSTANTIATE_TEST_SUITE_P(
    Cases, PromotionalImage,
    testing::Values(
        ImageCase{"NothingAnywhere", [](Tree&) {}, QSize(), QSize()},
        ImageCase{"DamagedPngBesideValidJpeg",
                  [](Tree& t) {
                      // The damaged PNG is passed over and the JPEG beside it is used, in contrast
                      // to the icon search, which stops at a damaged file.
                      write_damaged(t.g / "assets" / "login_side.png");
                      write_image(t.g / "assets" / "login_side.jpg", 40, 30);
                  },
                  QSize(40, 30), QSize()},
        ImageCase{"FirstRootsRemainingNamesComeBeforeTheSecondRoot",
                  [](Tree& t) {
                      write_damaged(t.g / "assets" / "login_side.png");
                      // Wins over P's login_side.png although that name ranks higher, because G is
                      // exhausted first. The logo label shows the same file enlarged 4.5 times:
                      // 50x20 becomes 225x90.
                      write_image(t.g / "assets" / "logo.png", 50, 20);
                      write_image(t.p / "assets" / "login_side.png", 60, 60);
                  },
                  QSize(50, 20), QSize(225, 90)},
        ImageCase{"LogoOnlyServesBoth", [](Tree& t) { write_image(t.p / "assets" / "logo.png", 80, 40); },
                  QSize(80, 40), QSize(180, 90)},
        ImageCase{"DamagedFirstLogoMeansNoLogo",
                  [](Tree& t) {
                      // The two searches part here. The promotional image skips the damaged file
                      // and takes P's 80x40 logo, while the logo label settles on the first
                      // logo.png that exists and stays empty.
                      write_damaged(t.g / "assets" / "logo.png");
                      write_image(t.p / "assets" / "logo.png", 80, 40);
                  },
                  QSize(80, 40), QSize()},
        ImageCase{"CurrentDirectoryBeforeResourceDir",
                  [](Tree& t) {
                      // ad.png ranks below login_side.png by name, yet it wins because the
                      // folder's position counts before the name.
                      write_image(t.cwd / "assets" / "ad.png", 33, 44);
                      write_image(t.res / "assets" / "login_side.png", 70, 70);
                  },
                  QSize(33, 44), QSize()},
        ImageCase{"ResourceDirLast", [](Tree& t) { write_image(t.res / "assets" / "ad.jpg", 70, 35); }, QSize(70, 35),
                  QSize()},
        ImageCase{"SvgLogoIsTheLastCandidate", [](Tree& t) { write_image(t.g / "assets" / "logo.svg", 64, 48); },
                  QSize(64, 48), QSize()},
        ImageCase{
            "EveryCandidateDamaged",
            [](Tree& t) {
                for (const char* n : {"login_side.png", "login_side.jpg", "ad.png", "ad.jpg", "logo.jpg", "logo.svg"})
                    write_damaged(t.p / "assets" / n);
            },
            QSize(), QSize()}),
    [](const testing::TestParamInfo<ImageCase>& info) { return std::string(info.param.name); });

TEST(WindowFrame, LayoutSizeAndPagesAndRenderOnResize) {
    Tree tree;
    write_image(tree.g / "assets" / "login_side.png", 20, 10);
    Built built(tree);
    auto& w = *built.window;
    EXPECT_EQ(w.size(), QSize(1200, 680));
    EXPECT_EQ(w.minimumSize(), QSize(1200, 680));
    // Equal minimum and maximum sizes fix the window at 1200 by 680, so the geometry checks below
    // can use exact numbers.
    EXPECT_EQ(w.maximumSize(), QSize(1200, 680));
    EXPECT_EQ(w.stack->count(), 3);
    EXPECT_EQ(w.stack->currentIndex(), 0);
    // Building the window must not start a download.
    EXPECT_EQ(w.download_thread, nullptr);
    EXPECT_TRUE(w.rightHost->hasScaledContents());

    // A second capture, separate from the one in Built: the size line expected below has to be
    // printed again when showing the window lays out the label.
    testing::internal::CaptureStdout();
    w.show();
    // Lets the pending show, resize and layout events run; the label's geometry is not dependable
    // before that.
    QApplication::processEvents();
    const std::string shown = testing::internal::GetCapturedStdout();
    EXPECT_NE(shown.find("[Launcher Right Image] 原图大小: 20x10\n"), std::string::npos);
    // The image spans the right-hand label, which takes the larger share of the width.
    EXPECT_GT(w.rightHost->width(), w.width() / 2);
    EXPECT_EQ(w.rightHost->height(), 680);
    // QRect::right() is left + width - 1, so a label reaching the edge of a 1200 pixel window ends
    // at 1199.
    EXPECT_EQ(w.rightHost->geometry().right(), 1199);
    w.close();
}

TEST(WindowFrame, MessageOperationsUseModalBoxesTitledSuccessAndError) {
    Tree tree;
    Built built(tree);
    // The history is shared by the whole process, and the indexes below assume that it starts
    // empty.
    fluent::MessageBox::history().clear();
    // The boxes are modal, so an answer has to be queued before each call or the test would wait
    // for a user.
    fluent::MessageBox::setNextAnswer();
    built.window->_show_error(QStringLiteral("网络不可用"));
    fluent::MessageBox::setNextAnswer(QDialog::Rejected);
    built.window->_show_success(QStringLiteral("注册成功，请登录"));
    // Stops the test before history()[1] is read if fewer boxes were shown.
    ASSERT_EQ(fluent::MessageBox::history().size(), 2);
    EXPECT_EQ(fluent::MessageBox::history()[0].title, QStringLiteral("错误"));
    EXPECT_EQ(fluent::MessageBox::history()[0].content, QStringLiteral("网络不可用"));
    EXPECT_EQ(fluent::MessageBox::history()[1].title, QStringLiteral("成功"));
    EXPECT_EQ(fluent::MessageBox::history()[1].content, QStringLiteral("注册成功，请登录"));
    EXPECT_EQ(fluent::MessageBox::history()[0].kind, fluent::MessageKind::Error);
    EXPECT_EQ(fluent::MessageBox::history()[1].kind, fluent::MessageKind::Success);
}

}  // namespace
