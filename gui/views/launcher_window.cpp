/*
 * Builds the launcher's fixed-size window: logo and stacked pages on the left, the promotional
 * image on the right, with title and icon set first and _check_and_proceed called last. Both
 * images are looked up under the same ordered roots. start_reading_images may have begun reading
 * them on helper threads; pixmap_of then collects the result from the shared list of pending
 * reads, or else reads the file on the spot. A missing title, logo or promotional image leads to a
 * fallback, so the window still opens without them.
 */
#include "gui/views/launcher_window.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QResizeEvent>
#include <QStackedWidget>
#include <QStringList>
#include <QVBoxLayout>
#include <QWidget>
#include <exception>
#include <filesystem>
#include <future>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/fs/text_log.h"
#include "gui/views/app_context.h"
#include "gui/views/download_worker.h"
#include "gui/views/icon_search.h"
#include "gui/views/image_file.h"
#include "gui/views/message_box.h"
#include "gui/views/text_file.h"
#include "gui/widgets/fluent.h"

namespace fs = std::filesystem;

namespace velmora {
namespace {

// A bare root such as "/" and an empty path have no relative part and so no parent here. From
// "/opt/app" one can climb to "/opt" and then to "/"; the next step throws in parent_of.
bool has_parent(const fs::path& dir) { return dir.has_relative_path(); }

// One level up; throws when the path has no level left to climb.
fs::path parent_of(const fs::path& dir) {
    if (!has_parent(dir)) throw std::runtime_error("path has too few levels: " + native_path(dir));
    return dir.parent_path();
}

bool resource_dir_in_use(const AppContext& context) {
    return context.packaged && context.resource_dir.has_value() && !context.resource_dir->empty();
}

// The value of `name` in a main program's version file: the first line that
// holds the name and "=" gives the text after its first "=" up to the next
// one, trimmed, then stripped of quotation marks at both ends.
std::optional<QString> read_assignment(const QString& text, const QString& name) {
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (const QString& line : lines) {
        if (!line.contains(name) || !line.contains(QLatin1Char('='))) continue;
        // Section 1 is the text between the first and second "=". For APP_VERSION = "1.2" it is
        // the quoted 1.2, which the loops below reduce to 1.2; for a value "a=b" just a remains.
        QString value = line.section(QLatin1Char('='), 1, 1).trimmed();
        int begin = 0;
        int end = value.size();
        auto quote = [](QChar c) { return c == QLatin1Char('"') || c == QLatin1Char('\''); };
        while (begin < end && quote(value.at(begin))) ++begin;
        while (end > begin && quote(value.at(end - 1))) --end;
        // A value made of quotation marks alone, or nothing at all, gives an empty string here.
        // That still counts as found, unlike the nullopt below.
        return value.mid(begin, end - begin);
    }
    return std::nullopt;
}

std::optional<QString> title_from(const fs::path& version_file) {
    const auto text = read_utf8_file(version_file);
    if (!text) return std::nullopt;
    const auto name = read_assignment(*text, QStringLiteral("APP_NAME"));
    const auto version = read_assignment(*text, QStringLiteral("APP_VERSION"));
    if (!name || !version) return std::nullopt;
    // The two-argument form of arg fills both places in one pass, so a "%2" inside the name is not
    // replaced by the version.
    return QStringLiteral("%1 登录器 v%2").arg(*name, *version);
}

// The roots that the logo and the promotional image are looked up in, in
// order; a root that cannot be formed is left out.
std::vector<fs::path> image_roots(const AppContext& context) {
    std::vector<fs::path> roots;
    const fs::path dir = resolved_launcher_dir(context);
    try {
        // Each root has its own try block, so one that fails does not cost the others. For the
        // directory "/a" the grandparent throws and is left out, while "/" is still added next.
        // The order is grandparent before parent, the reverse of the icon search.
        roots.push_back(parent_of(parent_of(dir)));
    } catch (const std::exception&) {
    }
    try {
        roots.push_back(parent_of(dir));
    } catch (const std::exception&) {
    }
    try {
        roots.push_back(fs::current_path());
    } catch (const std::exception&) {
    }
    try {
        if (resource_dir_in_use(context)) roots.push_back(*context.resource_dir);
    } catch (const std::exception&) {
    }
    return roots;
}

// An error while asking, such as a denied folder, counts as "no file" instead of throwing, and so
// does a directory of that name.
bool file_exists(const fs::path& file) {
    std::error_code ec;
    return fs::is_regular_file(file, ec);
}

fs::path logo_file() {
    for (const fs::path& base : image_roots(app_context())) {
        fs::path file = base / "assets" / "logo.png";
        if (file_exists(file)) return file;
    }
    return {};
}

// Earlier names win within one root. The root counts for more than the name, though: a logo.svg in
// the first root comes before a login_side.png in the second.
const char* const promotional_names[] = {"login_side.png", "login_side.jpg", "ad.png",  "ad.jpg",
                                         "logo.png",       "logo.jpg",       "logo.svg"};

// The promotional image files that exist, in the order they are tried.
std::vector<fs::path> promotional_candidates() {
    std::vector<fs::path> files;
    for (const fs::path& base : image_roots(app_context())) {
        for (const char* name : promotional_names) {
            fs::path file = base / "assets" / name;
            if (file_exists(file)) files.push_back(std::move(file));
        }
    }
    return files;
}

// The future comes from std::async, so destroying an entry whose read is unfinished waits for that
// read to end.
struct ImageRead {
    fs::path file;
    std::future<QImage> image;
};

// The reads that start-up began, until a window takes them.
std::vector<ImageRead>& pending_reads() {
    static std::vector<ImageRead> reads;
    return reads;
}

// The image read ahead for file when there is one, else the file read now.
QPixmap pixmap_of(const fs::path& file) {
    std::vector<ImageRead>& reads = pending_reads();
    for (auto read = reads.begin(); read != reads.end(); ++read) {
        if (read->file != file) continue;
        // Waits if the helper thread is still reading. A future gives its result once, so the
        // entry is removed, and a later request for the same file reads it again.
        QImage image = read->image.get();
        reads.erase(read);
        // The helper threads produce a QImage because QPixmap belongs to the GUI thread; the
        // conversion is made here.
        return QPixmap::fromImage(std::move(image));
    }
    return QPixmap::fromImage(read_image_file(file));
}

}  // namespace

LauncherWindow::LauncherWindow(QWidget* parent) : QMainWindow(parent) {
    _apply_title();
    _search_window_icon();
    setFixedSize(kSize);

    auto* central = new QWidget(this);
    setCentralWidget(central);
    auto* root = new QHBoxLayout(central);
    root->setContentsMargins(24, 0, 0, 0);
    root->setSpacing(16);
    auto* leftCard = new QWidget(central);
    auto* left = new QVBoxLayout(leftCard);
    left->setContentsMargins(12, 100, 12, 12);
    left->setSpacing(12);
    auto* logoTop = new QLabel(leftCard);
    logoTop->setObjectName(QStringLiteral("logoTop"));
    logoTop->setAlignment(Qt::AlignCenter);

    _set_logo(logoTop);

    left->addWidget(logoTop, 0, Qt::AlignHCenter);

    // The page builders put their pages into stack, so it has to exist first. The order of the
    // calls gives the indices 0, 1 and 2 that the handlers pass to setCurrentIndex.
    stack = new QStackedWidget(leftCard);
    _create_login_page();
    _create_register_page();
    _create_download_page();

    download_thread = nullptr;

    left->addWidget(stack, 1);
    root->addWidget(leftCard, 2);

    rightHost = new QLabel(central);
    rightHost->setObjectName(QStringLiteral("rightHost"));
    rightHost->setAlignment(Qt::AlignCenter);
    rightHost->setStyleSheet(QStringLiteral("QLabel{border-radius:0px; background:transparent;}"));
    // The label stretches the pixmap to its own size, which is why _render_right_pix hands over
    // the unscaled original.
    rightHost->setScaledContents(true);

    _set_promotional_image();

    root->addWidget(rightHost, 3);
    root->setStretchFactor(leftCard, 2);
    root->setStretchFactor(rightHost, 3);

    // Left to the end so that it finds the pages and both halves of the window in place.
    _check_and_proceed();
}

LauncherWindow::~LauncherWindow() = default;

void LauncherWindow::_apply_title() {
    const AppContext& context = app_context();
    std::vector<fs::path> locations = context.version_file_locations;
    if (locations.empty()) {
        // The locations are worked out on a copy, which leaves the shared context as it was.
        AppContext copy = context;
        establish_version_file_locations(copy);
        locations = copy.version_file_locations;
    }
    std::optional<QString> title;
    // The sub-path is the outer loop, so a qt_app/version.py in a later location is preferred to a
    // plain version.py in an earlier one.
    for (const fs::path& sub : {fs::path("qt_app") / "version.py", fs::path("version.py")}) {
        try {
            for (const fs::path& location : locations) {
                const fs::path file = location / sub;
                if (!file_exists(file)) continue;
                title = title_from(file);
                // The first existing file settles this sub-path even if it yields no title; the
                // search then goes on with the next sub-path, not the next location.
                break;
            }
        } catch (...) {
            title.reset();
        }
        if (title) break;
    }
    setWindowTitle(title.value_or(QStringLiteral("Velmora 登录器")));
}

void LauncherWindow::_search_window_icon() {
    IconSearch search;
    search.tag = "[LauncherWindow] ";
    search.traceback = "window icon search";
    // tag refers into search itself, so search must stay in place until run_icon_search has
    // returned. An exception outside the two try blocks is logged by that function.
    search.roots = [&tag = search.tag](const AppContext& context, std::vector<std::string>& lines) {
        const fs::path dir = resolved_launcher_dir(context);
        std::vector<fs::path> roots;
        try {
            roots.push_back(parent_of(dir));
            lines.push_back(tag + "Added base 1: " + native_path(roots.back()));
        } catch (const std::exception& e) {
            lines.push_back(tag + "Error adding base 1: " + e.what());
        }
        try {
            roots.push_back(parent_of(parent_of(dir)));
            lines.push_back(tag + "Added base 2: " + native_path(roots.back()));
        } catch (const std::exception& e) {
            lines.push_back(tag + "Error adding base 2: " + e.what());
        }
        return roots;
    };
    search.set_icon = [this](const QIcon& icon) { setWindowIcon(icon); };
    textlog::write_lines(icon_debug_log_path(), run_icon_search(search), textlog::Mode::Append);
}

void LauncherWindow::_set_logo(QLabel* logoTop) {
    try {
        std::optional<QPixmap> logo;
        const fs::path file = logo_file();
        if (!file.empty()) {
            logo = pixmap_of(file);
        }
        if (logo && !logo->isNull()) {
            // 90 pixels of the layout, drawn from as many device pixels as
            // the screen has, so the logo stays sharp when scaled.
            const qreal ratio = logoTop->devicePixelRatioF();
            // At a ratio of 1.5 the logo is scaled to 135 device pixels, and setting the ratio
            // makes it take up 90 in the layout.
            QPixmap scaled = logo->scaledToHeight(qRound(90 * ratio), Qt::SmoothTransformation);
            scaled.setDevicePixelRatio(ratio);
            logoTop->setPixmap(scaled);
        } else {
            logoTop->setText(QString());
        }
    } catch (...) {
    }
}

void LauncherWindow::start_reading_images() {
    std::vector<ImageRead>& reads = pending_reads();
    reads.clear();
    auto read_ahead = [&reads](const fs::path& file) {
        // The async policy starts the read now; the default one may put it off until get(). The
        // path is captured by value because the caller's may be gone before the thread ends.
        reads.push_back(ImageRead{file, std::async(std::launch::async, [file] { return read_image_file(file); })});
    };
    try {
        const fs::path logo = logo_file();
        if (!logo.empty()) read_ahead(logo);
        const std::vector<fs::path> files = promotional_candidates();
        // Just the first candidate is read ahead; if it does not decode, the window reads the next
        // ones itself. When it is also the logo, the file gets two entries, since each of the two
        // users takes one.
        if (!files.empty()) read_ahead(files.front());
    } catch (...) {
        // Drops what was started, after waiting for it; the window then reads the files itself.
        reads.clear();
    }
}

void LauncherWindow::_set_promotional_image() {
    try {
        for (const fs::path& file : promotional_candidates()) {
            QPixmap pix = pixmap_of(file);
            // A file that exists but does not decode is passed over for the next candidate.
            if (pix.isNull()) continue;
            _rightPix = pix;
            _render_right_pix();
            return;
        }
        rightHost->setText(QStringLiteral("未找到宣传图"));
    } catch (...) {
        rightHost->setText(QStringLiteral("宣传图加载失败"));
    }
}

// NOLINTNEXTLINE(readability-make-member-function-const): it sets the window's image
void LauncherWindow::_render_right_pix() {
    try {
        // resizeEvent calls this as well, possibly with no image loaded, so both cases return
        // quietly.
        if (_rightPix.isNull() || !rightHost) return;
        rightHost->setPixmap(_rightPix);
        std::cout << "[Launcher Right Image] 原图大小: " << _rightPix.width() << "x" << _rightPix.height() << std::endl;
    } catch (const std::exception& e) {
        std::cout << "渲染右侧图片失败: " << e.what() << std::endl;
    } catch (...) {
        std::cout << "渲染右侧图片失败: unknown failure" << std::endl;
    }
}

void LauncherWindow::resizeEvent(QResizeEvent* event) {
    QMainWindow::resizeEvent(event);
    _render_right_pix();
}

void LauncherWindow::_show_success(const QString& message) {
    show_message(this, QStringLiteral("成功"), message, fluent::MessageKind::Success);
}

void LauncherWindow::_show_error(const QString& message) {
    show_message(this, QStringLiteral("错误"), message, fluent::MessageKind::Error);
}

}  // namespace velmora
