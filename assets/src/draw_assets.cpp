// Draws the launcher's art into the assets folder: the logo (rendered from
// logo.svg), the window icon in PNG and ICO form, and the promotional image.
// Build and run with assets/src/draw_assets.sh.

#include <QApplication>
#include <QBuffer>
#include <QFile>
#include <QFont>
#include <QFontDatabase>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QSvgRenderer>
#include <QtEndian>
#include <cmath>
#include <cstdio>

namespace {

// Gives a square image of the given side, redrawn from the vector each time, so each icon size
// comes out sharp instead of being scaled from a larger bitmap.
QImage renderSvg(QSvgRenderer& svg, int size) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    // A new QImage starts with uninitialised pixels, so without this fill whatever the drawing
    // leaves uncovered would hold garbage.
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
    // Without a target rectangle the drawing is fitted to the whole square, so a logo that is not
    // square would be stretched.
    svg.render(&p);
    return image;
}

QByteArray pngBytes(const QImage& image) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// An ICO file whose entries are PNG streams (read by Windows Vista and later
// and by Qt's ICO plugin).
bool writeIco(const QString& file, const QVector<QImage>& images) {
    QByteArray out;
    // ICO fields are little-endian; converting explicitly gives the same file on any host.
    auto u16 = [&out](quint16 v) {
        char b[2];
        qToLittleEndian(v, b);
        out.append(b, 2);
    };
    auto u32 = [&out](quint32 v) {
        char b[4];
        qToLittleEndian(v, b);
        out.append(b, 4);
    };
    // Encoded before anything is written, because each directory entry must state its stream's
    // length and offset ahead of the data.
    QVector<QByteArray> streams;
    for (const QImage& image : images) streams.push_back(pngBytes(image));
    u16(0);
    u16(1);
    u16(static_cast<quint16>(images.size()));
    // The first stream starts after the 6-byte header and one 16-byte entry per image: seven
    // images give 6 + 112 = 118.
    quint32 offset = 6 + 16 * images.size();
    for (int i = 0; i < images.size(); ++i) {
        const int size = images[i].width();
        // The field is one byte, and the format reads 0 as 256. The width also serves as the
        // height, so images must be square.
        out.append(char(size >= 256 ? 0 : size));
        out.append(char(size >= 256 ? 0 : size));
        out.append(char(0));
        out.append(char(0));
        u16(1);
        u16(32);
        u32(static_cast<quint32>(streams[i].size()));
        u32(offset);
        offset += streams[i].size();
    }
    // Must keep the order of the entries above, since their offsets were summed in that order.
    for (const QByteArray& s : streams) out.append(s);
    QFile f(file);
    return f.open(QIODevice::WriteOnly) && f.write(out) == out.size();
}

// Leaves the painter with no pen and a gradient brush, which later drawing inherits unless it sets
// its own.
void glow(QPainter& p, QPointF centre, qreal radius, QColor colour) {
    QRadialGradient g(centre, radius);
    QColor clear = colour;
    clear.setAlpha(0);
    g.setColorAt(0, colour);
    // Alpha halves before the midpoint and reaches zero at the rim, so no edge shows: 150 falls to
    // 75 at 0.45 of the radius.
    g.setColorAt(0.45, QColor(colour.red(), colour.green(), colour.blue(), colour.alpha() / 2));
    g.setColorAt(1, clear);
    p.setPen(Qt::NoPen);
    p.setBrush(g);
    p.drawEllipse(centre, radius, radius);
}

// A soft ribbon: a band between two wave lines across the picture.
void ribbon(QPainter& p, int w, int h, qreal baseY, qreal amp, qreal phase, qreal thick, QColor a, QColor b) {
    QPainterPath path;
    const int steps = 120;
    // The waves make 1.3 and 2.55 cycles across the width; together they stray at most 1.35 times
    // amp from the base, 81 pixels for amp 60.
    auto y = [&](qreal x, qreal shift) {
        const qreal t = x / w;
        return baseY + shift + amp * std::sin(t * 2.6 * M_PI + phase) +
               amp * 0.35 * std::sin(t * 5.1 * M_PI + phase * 1.7);
    };
    path.moveTo(0, y(0, 0));
    for (int i = 1; i <= steps; ++i) path.lineTo(w * qreal(i) / steps, y(w * qreal(i) / steps, 0));
    // The lower edge runs back from right to left so that the outline closes into a band without
    // crossing itself. Thickness swells from 55% at the ends to 100% in the middle: 82.5 to 150
    // pixels for thick 150.
    for (int i = steps; i >= 0; --i) {
        const qreal x = w * qreal(i) / steps;
        const qreal t = qreal(i) / steps;
        path.lineTo(x, y(x, thick * (0.55 + 0.45 * std::sin(t * M_PI))));
    }
    path.closeSubpath();
    QLinearGradient g(0, 0, w, h * 0.3);
    g.setColorAt(0, a);
    g.setColorAt(1, b);
    p.setPen(Qt::NoPen);
    p.setBrush(g);
    p.drawPath(path);
}

// Layers are painted back to front, so the order of the calls decides what covers what.
QImage promotional(QSvgRenderer& svg, const QString& family) {
    const int w = 1312, h = 1360;  // twice the 656 x 680 image area beside the login card
    QImage image(w, h, QImage::Format_ARGB32_Premultiplied);
    QPainter p(&image);
    p.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform | QPainter::TextAntialiasing);

    QLinearGradient sky(0, 0, w * 0.6, h);
    sky.setColorAt(0, QColor(0x0A, 0x17, 0x3D));
    sky.setColorAt(0.45, QColor(0x10, 0x2E, 0x86));
    sky.setColorAt(0.8, QColor(0x1F, 0x4F, 0xD6));
    sky.setColorAt(1, QColor(0x4A, 0x3B, 0xD8));
    // Covers every pixel with an opaque colour, which is why the image needs no earlier fill.
    p.fillRect(image.rect(), sky);

    glow(p, {w * 0.82, h * 0.16}, w * 0.55, QColor(0x6A, 0x3D, 0xF0, 150));
    glow(p, {w * 0.12, h * 0.88}, w * 0.50, QColor(0x1F, 0x9F, 0xFF, 120));
    glow(p, {w * 0.55, h * 0.58}, w * 0.35, QColor(0x3B, 0x8B, 0xFF, 90));

    // A fine dot grid that fades out towards the bottom.
    for (int gy = 60; gy < h; gy += 44) {
        for (int gx = 40; gx < w; gx += 44) {
            const qreal fade = 1.0 - qreal(gy) / h;
            // The dots have no outline because glow left the pen off. Alpha is 27 in the first row
            // and 6 at gy 720; below about gy 1112 it truncates to 0.
            p.setBrush(QColor(255, 255, 255, int(30 * fade * fade)));
            p.drawEllipse(QPointF(gx, gy), 2.2, 2.2);
        }
    }

    ribbon(p, w, h, h * 0.77, 60, 0.3, 150, QColor(0x3B, 0x8B, 0xFF, 90), QColor(0xB0, 0x8C, 0xFF, 60));
    ribbon(p, w, h, h * 0.83, 50, 1.9, 120, QColor(0x6A, 0x3D, 0xF0, 80), QColor(0x5C, 0xD6, 0xFF, 70));
    ribbon(p, w, h, h * 0.89, 36, 3.4, 90, QColor(0xFF, 0xFF, 0xFF, 40), QColor(0x8F, 0xB8, 0xFF, 30));

    // Rings around the mark.
    const QPointF centre(w * 0.5, h * 0.38);
    for (int i = 0; i < 3; ++i) {
        // Clears the gradient brush left by the ribbons, which would otherwise fill the rings.
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(QColor(255, 255, 255, 46 - i * 12), 2.0));
        const qreal r = 250 + i * 90;
        p.drawEllipse(centre, r, r);
    }
    glow(p, centre, 300, QColor(0x5C, 0x9D, 0xFF, 110));

    const int mark = 300;
    // Soft shadow under the mark.
    glow(p, centre + QPointF(0, 40), mark * 0.75, QColor(0, 0, 30, 120));
    // Drawn at 600 pixels and smoothly reduced to 300 for finer edges.
    const QImage logo = renderSvg(svg, mark * 2).scaled(mark, mark, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    p.drawImage(QPointF(centre.x() - mark / 2.0, centre.y() - mark / 2.0), logo);

    QFont title(family);
    // Sized in pixels, so the title does not vary with the screen's resolution.
    title.setPixelSize(150);
    title.setWeight(QFont::Bold);
    title.setLetterSpacing(QFont::PercentageSpacing, 104);
    p.setFont(title);
    p.setPen(QColor(255, 255, 255));
    const QRectF titleRect(0, centre.y() + mark / 2.0 + 70, w, 190);
    p.drawText(titleRect, Qt::AlignHCenter | Qt::AlignTop, QStringLiteral("Velmora"));

    QLinearGradient bar(w * 0.5 - 120, 0, w * 0.5 + 120, 0);
    bar.setColorAt(0, QColor(0x5C, 0xD6, 0xFF));
    bar.setColorAt(1, QColor(0xB0, 0x8C, 0xFF));
    // The white pen of the title would otherwise outline the bar.
    p.setPen(Qt::NoPen);
    p.setBrush(bar);
    p.drawRoundedRect(QRectF(w * 0.5 - 120, titleRect.top() + 215, 240, 10), 5, 5);

    // Painting must finish before the image is converted; RGB32 then drops the alpha channel,
    // which JPEG cannot store.
    p.end();
    return image.convertToFormat(QImage::Format_RGB32);
}

}  // namespace

int main(int argc, char** argv) {
    // Must exist before the font database is queried or text is drawn.
    QApplication app(argc, argv);
    if (argc < 3) {
        std::fprintf(stderr, "usage: draw_assets <logo.svg> <assets dir>\n");
        return 2;
    }
    QSvgRenderer svg(QString::fromLocal8Bit(argv[1]));
    if (!svg.isValid()) return 1;
    const QString dir = QString::fromLocal8Bit(argv[2]);

    QString family = QStringLiteral("Noto Sans CJK SC");
    if (!QFontDatabase().families().contains(family)) family = QStringLiteral("DejaVu Sans");

    bool ok = renderSvg(svg, 360).save(dir + "/logo.png");
    // The save stands left of && so that it still runs after an earlier failure; any failure makes
    // the exit status 1.
    ok = renderSvg(svg, 256).save(dir + "/icio.png") && ok;
    QVector<QImage> sizes;
    for (int s : {16, 24, 32, 48, 64, 128, 256}) sizes.push_back(renderSvg(svg, s));
    ok = writeIco(dir + "/icio.ico", sizes) && ok;
    // As JPEG the soft gradients take a tenth of the bytes of a PNG and decode in a few milliseconds.
    ok = promotional(svg, family).save(dir + "/login_side.jpg", "JPEG", 90) && ok;
    return ok ? 0 : 1;
}
