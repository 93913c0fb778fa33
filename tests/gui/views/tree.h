#pragma once
// A launcher tree in a temporary directory for the frame and start-up tests:
// base/g (grandparent) / p (parent) / bin (launcher_dir), base/res (resource
// directory) and base/cwd (the current directory while a test runs).

#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QString>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "core/fs/text_log.h"
#include "gui/views/app_context.h"
#include "gui/views/icon_search.h"
#include "test_env.h"
#include "test_files.h"

namespace testtree {

namespace fs = std::filesystem;

// A valid image of the given size; the format follows the file's suffix.
inline void write_image(const fs::path& file, int width, int height) {
    fs::create_directories(file.parent_path());
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(QColor(0x1F, 0x6F, 0xEB));
    const std::string ext = file.extension().u8string();
    if (ext == ".svg") {
        velmora::test::write_file(file, "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(width) +
                                            "\" height=\"" + std::to_string(height) +
                                            "\"><rect width=\"100%\" height=\"100%\" "
                                            "fill=\"#1F6FEB\"/></svg>");
        return;
    }
    const char* format = ext == ".jpg" ? "JPG" : ext == ".ico" ? "ICO" : "PNG";
    image.save(QString::fromStdString(file.u8string()), format);
}

inline void write_damaged(const fs::path& file) { velmora::test::write_file(file, "\x89PNG this is not an image"); }

class Tree {
    velmora::test::TempDir dir_;

public:
    Tree() {
        base = fs::canonical(dir_.path());
        g = base / "g";
        p = g / "p";
        bin = p / "bin";
        res = base / "res";
        cwd = base / "cwd";
        temp = base / "temp";
        for (const auto& dir : {bin, res, cwd, temp}) fs::create_directories(dir);
        old_cwd_ = fs::current_path();
        fs::current_path(cwd);
        use(false, false);
    }
    ~Tree() {
        std::error_code ec;
        fs::current_path(old_cwd_, ec);
    }
    Tree(const Tree&) = delete;
    Tree& operator=(const Tree&) = delete;

    // Points app_context() at this tree.
    void use(bool packaged, bool with_resource_dir) {
        velmora::AppContext context;
        context.launcher_dir = bin;
        context.packaged = packaged;
        if (with_resource_dir) context.resource_dir = res;
        velmora::app_context() = context;
    }

    fs::path log_file() const { return temp / "velmora_launcher_icon_debug.log"; }

    // Replaces {B}, {G}, {P}, {BIN}, {R} with this tree's native paths.
    std::string expand(std::string text) const {
        const std::vector<std::pair<std::string, fs::path>> keys = {
            {"{BIN}", bin}, {"{B}", base}, {"{G}", g}, {"{P}", p}, {"{R}", res}};
        for (const auto& [key, path] : keys) {
            const std::string value = velmora::native_path(path);
            for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
                text.replace(at, key.size(), value);
        }
        return text;
    }
    std::vector<std::string> expand(const std::vector<std::string>& lines) const {
        std::vector<std::string> out;
        for (const auto& line : lines) out.push_back(expand(line));
        return out;
    }

    fs::path base, g, p, bin, res, cwd, temp;

private:
    fs::path old_cwd_;
};

inline std::string joined(const std::vector<std::string>& lines) { return velmora::textlog::join_lines(lines, "\n"); }

// A case of an icon search: the tree arranged, the build, the lines logged, and
// whether an icon of its own that is not null was set.
struct IconCase {
    const char* name;
    std::function<void(Tree&)> arrange;
    bool packaged;
    bool resource_dir;
    std::vector<std::string> lines;
    bool icon_set;
};
inline void PrintTo(const IconCase& c, std::ostream* os) { *os << c.name; }

inline void ico_and_png_in_p(Tree& t) {
    write_image(t.p / "assets" / "icio.ico", 32, 32);
    write_image(t.p / "assets" / "icio.png", 32, 32);
}

// The lines of an icon search after it found icon: the find, the load and the setting.
inline std::vector<std::string> found_icon(const std::string& tag, const std::string& icon, bool null_icon = false) {
    return {tag + "    FOUND icon: " + icon, tag + "Attempting to load icon: " + icon,
            tag + "QIcon created, isNull: " + (null_icon ? "True" : "False"),
            tag + "setWindowIcon called successfully"};
}

}  // namespace testtree

inline std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
