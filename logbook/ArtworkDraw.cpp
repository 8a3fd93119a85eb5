/*
 * Paints the logbook's pictures with QPainter at the size asked for; Artwork.cpp calls in here
 * when its table has no picture of that size, and for the print strip at each call. Nearly
 * everything is placed as a fraction of the width or height, so one set of numbers serves
 * different sizes. The logo, About window, print strip and program icon share one heart routine,
 * while buttons are laid out on their own 48-unit grid. Nothing is kept between calls, but Qt
 * needs a running QGuiApplication before pixmaps or text can be used.
 */
#include "logbook/ArtworkDraw.h"

#include <QFont>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

#include <cmath>

namespace kardilog::art::draw {

namespace {

// The heart with its pulse line, the program's emblem, inside rect r.
void DrawHeart(QPainter& p, const QRectF& r, const QColor& fill) {
    // The outline is two mirrored curves, from the bottom tip up the left side to the notch at 25%
    // of the height, then down the right side back to the tip. The control points at -10% and 110%
    // lie outside r, yet the curve stays inside it, its left edge about 12% in.
    QPainterPath heart;
    const double x = r.x(), y = r.y(), w = r.width(), h = r.height();
    heart.moveTo(x + w / 2, y + h * 0.95);
    heart.cubicTo(x - w * 0.10, y + h * 0.45, x + w * 0.10, y - h * 0.05, x + w / 2, y + h * 0.25);
    heart.cubicTo(x + w * 0.90, y - h * 0.05, x + w * 1.10, y + h * 0.45, x + w / 2, y + h * 0.95);
    // The gradient's centre sits up and left of the middle, which puts the highlight there.
    QRadialGradient g(r.center() - QPointF(w * 0.15, h * 0.15), w * 0.7);
    g.setColorAt(0, fill.lighter(160));
    g.setColorAt(1, fill);
    p.setPen(QPen(fill.darker(150), std::max(1.0, w / 40)));
    p.setBrush(g);
    p.drawPath(heart);
    QPainterPath pulse;
    pulse.moveTo(x + w * 0.12, y + h * 0.52);
    pulse.lineTo(x + w * 0.35, y + h * 0.52);
    pulse.lineTo(x + w * 0.43, y + h * 0.30);
    pulse.lineTo(x + w * 0.53, y + h * 0.74);
    pulse.lineTo(x + w * 0.60, y + h * 0.45);
    pulse.lineTo(x + w * 0.88, y + h * 0.45);
    p.setPen(QPen(Qt::white, std::max(1.5, w / 16), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    // The pulse is an open path, and drawPath would fill it with the heart's gradient if the brush
    // stayed set. The painter's pen and brush are not restored on return, so callers must set
    // their own before drawing more.
    p.setBrush(Qt::NoBrush);
    p.drawPath(pulse);
}

// Declared ahead because Logo calls it before its definition, which sits in a reopened part of the
// same unnamed namespace.
void DrawLogo(QPixmap& pm, int w, int h);

QPixmap Blank(int w, int h) {
    QPixmap pm(w, h);
    // A new pixmap's pixels are undefined until filled; the transparent fill also gives it an
    // alpha channel.
    pm.fill(Qt::transparent);
    return pm;
}

} // namespace

QPixmap Logo(int w, int h) {
    QPixmap pm = Blank(w, h);
    DrawLogo(pm, w, h);
    return pm;
}

namespace {
void DrawLogo(QPixmap& pm, int w, int h) {
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    // The heart's box is a square with a 4-pixel margin, so h must exceed 8. With h = 60 it is 52
    // pixels wide, the letters are 36 pixels high and the text box starts at x = 64.
    DrawHeart(p, QRectF(4, 4, h - 8, h - 8), QColor(200, 20, 40));
    QFont f(QStringLiteral("Liberation Sans"));
    f.setPixelSize(h * 6 / 10);
    f.setBold(true);
    f.setItalic(true);
    p.setFont(f);
    QRectF text(h + 4, 0, w - h - 4, h);
    p.setPen(QColor(20, 20, 60, 160));
    // The shadow goes first, 3 pixels down and right, so that the bright text then covers all but
    // its edge.
    p.drawText(text.translated(3, 3), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("KARDILOG"));
    QLinearGradient g(0, 0, 0, h);
    g.setColorAt(0, QColor(255, 255, 255));
    g.setColorAt(1, QColor(255, 200, 120));
    // Text is painted with the pen's brush, so a gradient in the pen colours the letters from top
    // to bottom.
    p.setPen(QPen(QBrush(g), 1));
    p.drawText(text, Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("KARDILOG"));
}
} // namespace

QPixmap MainBackground(int w, int h) {
    QImage pm(w, h, QImage::Format_RGB32);
    QPainter p(&pm);
    // A vertical gradient: one colour per line, cheap to fill.
    QLinearGradient g(0, 0, 0, h);
    g.setColorAt(0, QColor(60, 60, 140));
    g.setColorAt(0.5, QColor(81, 81, 164));
    g.setColorAt(1, QColor(40, 40, 110));
    p.fillRect(pm.rect(), g);
    // A faint trace of pulse waves across the window.
    p.setRenderHint(QPainter::Antialiasing);
    // Thin cosmetic lines: a wide translucent path costs a window's worth of
    // stroking at every start.
    p.setPen(QPen(QColor(255, 255, 255, 40), 0));
    for (int row = 0; row < 3; ++row) {
        QPolygonF wave;
        double base = h * (0.3 + 0.25 * row);
        // Points are 4 pixels apart and the beat repeats every 160. Between phases 60 and 80 half
        // a sine lifts the line: at x = 68, dy = -30 * sin(0.4 pi), about -28.5, and negative is
        // up. The slow ripple has a period of about 188 pixels, so successive beats sit at
        // different heights.
        for (double x = 0; x < w; x += 4) {
            double phase = std::fmod(x, 160.0);
            double dy = phase > 60 && phase < 80 ? -30 * std::sin((phase - 60) / 20 * M_PI) : 0;
            wave << QPointF(x, base + dy + 4 * std::sin(x / 30));
        }
        p.drawPolyline(wave);
    }
    // The thin black frame of the window.
    p.setRenderHint(QPainter::Antialiasing, false);
    p.setPen(Qt::black);
    p.setBrush(Qt::NoBrush);
    // A one-pixel outline covers one column and one row more than the rectangle's size, hence the
    // -1: a width of 800 colours columns 0 to 799.
    p.drawRect(0, 0, w - 1, h - 1);
    p.end();
    return QPixmap::fromImage(pm);
}

QPixmap AboutBackground(int w, int h) {
    QPixmap pm(w, h);
    QPainter p(&pm);
    QLinearGradient g(0, 0, 0, h);
    g.setColorAt(0, QColor(168, 0, 0));
    g.setColorAt(1, QColor(90, 0, 0));
    p.fillRect(pm.rect(), g);
    p.setRenderHint(QPainter::Antialiasing);
    // Opacity applies to each drawing call separately. The white pulse therefore still shows on
    // the white heart: two layers of 12% give about 23% white.
    p.setOpacity(0.12);
    DrawHeart(p, QRectF(w - h * 0.9, h * 0.1, h * 0.8, h * 0.8), Qt::white);
    return pm;
}

QPixmap Button(TIcon icon, int s) {
    QPixmap pm = Blank(s, s);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    // Shapes below are given on a 48 x 48 grid and scaled by u: at s = 24, R(2, 2, 44, 44) becomes
    // a 22-pixel square at (1, 1).
    const double u = s / 48.0;
    auto R = [u](double x, double y, double w, double h) {
        return QRectF(x * u, y * u, w * u, h * u);
    };
    auto P = [u](double x, double y) { return QPointF(x * u, y * u); };
    // A rounded plate, coloured by the action's kind.
    QColor plate;
    switch (icon) {
    case TIcon::New:
    case TIcon::Validate:
        plate = QColor(40, 150, 60);
        break;
    case TIcon::Cancel:
    case TIcon::Delete:
    case TIcon::Quit:
        plate = QColor(190, 40, 40);
        break;
    case TIcon::Modify:
        plate = QColor(220, 150, 30);
        break;
    default:
        plate = QColor(40, 100, 190);
        break;
    }
    QLinearGradient g(0, 0, 0, s);
    g.setColorAt(0, plate.lighter(140));
    g.setColorAt(1, plate.darker(120));
    p.setPen(QPen(plate.darker(170), std::max(1.0, u)));
    p.setBrush(g);
    p.drawRoundedRect(R(2, 2, 44, 44), 9 * u, 9 * u);
    // This is the stroke an icon gets unless its case sets another pen. The brush is cleared with
    // it, or closed shapes would be filled with the plate's gradient.
    QPen ink(Qt::white, 4.5 * u, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(ink);
    p.setBrush(Qt::NoBrush);
    switch (icon) {
    case TIcon::New:
        p.drawLine(P(24, 12), P(24, 36));
        p.drawLine(P(12, 24), P(36, 24));
        break;
    case TIcon::Validate:
        p.drawPolyline(QPolygonF({P(12, 25), P(21, 34), P(37, 14)}));
        break;
    case TIcon::Cancel:
    case TIcon::Quit:
        if (icon == TIcon::Quit) {
            // Qt counts arcs in sixteenths of a degree, anticlockwise from three o'clock. Starting
            // at 120 and spanning 300 ends at 60, which leaves a gap at the top for the vertical
            // bar.
            p.drawArc(R(12, 12, 24, 24), 120 * 16, 300 * 16);
            p.drawLine(P(24, 9), P(24, 24));
        } else {
            p.drawLine(P(14, 14), P(34, 34));
            p.drawLine(P(34, 14), P(14, 34));
        }
        break;
    case TIcon::Modify:
        p.drawLine(P(14, 34), P(33, 15));
        p.setPen(QPen(Qt::white, 2.5 * u));
        p.drawLine(P(11, 37), P(16, 36));
        break;
    case TIcon::Delete:
        p.setPen(QPen(Qt::white, 3 * u, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.drawRect(R(15, 17, 18, 20));
        p.drawLine(P(12, 14), P(36, 14));
        p.drawLine(P(21, 11), P(27, 11));
        p.drawLine(P(21, 21), P(21, 33));
        p.drawLine(P(27, 21), P(27, 33));
        break;
    case TIcon::Copy:
        p.setPen(QPen(Qt::white, 3 * u));
        p.drawRect(R(12, 11, 16, 20));
        // Filled with the plate's colour so that the front sheet hides the corner of the one
        // behind it.
        p.setBrush(plate);
        p.drawRect(R(20, 18, 16, 20));
        break;
    case TIcon::Print:
        p.setPen(QPen(Qt::white, 3 * u, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.drawRect(R(16, 10, 16, 9));
        p.drawRoundedRect(R(10, 19, 28, 13), 2 * u, 2 * u);
        // Drawn last and filled, so the sheet coming out covers the lower edge of the printer's
        // body.
        p.setBrush(Qt::white);
        p.drawRect(R(16, 28, 16, 10));
        break;
    case TIcon::About:
        p.setBrush(Qt::white);
        p.setPen(Qt::NoPen);
        p.drawEllipse(R(21, 10, 6, 6));
        p.drawRoundedRect(R(21, 20, 6, 18), 2 * u, 2 * u);
        break;
    case TIcon::Save:
        p.setPen(QPen(Qt::white, 3 * u, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.drawRect(R(12, 12, 24, 24));
        p.setBrush(Qt::white);
        p.drawRect(R(17, 12, 14, 8));
        p.setBrush(Qt::NoBrush);
        p.drawRect(R(16, 26, 16, 10));
        break;
    case TIcon::Show:
        p.drawPolyline(QPolygonF({P(10, 34), P(18, 22), P(26, 28), P(38, 12)}));
        break;
    // The braces give the font its own scope; without them the later case labels would jump past
    // its initialisation, which C++ rejects.
    case TIcon::Help: {
        QFont f(QStringLiteral("Liberation Sans"));
        f.setPixelSize(static_cast<int>(32 * u));
        f.setBold(true);
        p.setFont(f);
        p.drawText(R(0, 0, 48, 48), Qt::AlignCenter, QStringLiteral("?"));
        break;
    }
    case TIcon::Report:
        // A page with a folded corner and the lines of a summary.
        p.setPen(QPen(Qt::white, 3 * u, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.drawPolygon(QPolygonF({P(13, 9), P(29, 9), P(36, 16), P(36, 39), P(13, 39)}));
        p.drawPolyline(QPolygonF({P(29, 9), P(29, 16), P(36, 16)}));
        p.drawLine(P(18, 22), P(31, 22));
        p.drawLine(P(18, 28), P(31, 28));
        p.drawLine(P(18, 34), P(26, 34));
        break;
    case TIcon::Export:
    case TIcon::Import: {
        // A tray with an arrow leaving it (export) or entering it (import).
        p.setPen(QPen(Qt::white, 3.5 * u, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.drawPolyline(QPolygonF({P(10, 28), P(10, 38), P(38, 38), P(38, 28)}));
        p.drawLine(P(24, 9), P(24, 30));
        if (icon == TIcon::Export)
            p.drawPolyline(QPolygonF({P(16, 17), P(24, 9), P(32, 17)}));
        else
            p.drawPolyline(QPolygonF({P(16, 22), P(24, 30), P(32, 22)}));
        break;
    }
    }
    return pm;
}

QImage PrintStrip(int w, int h) {
    QImage img(w, h, QImage::Format_RGB32);
    img.fill(Qt::white);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient g(0, 0, w, 0);
    g.setColorAt(0, QColor(81, 81, 164));
    g.setColorAt(1, QColor(200, 200, 235));
    // Only the left 55% is coloured, the rest stays white. The hearts are centred in that band,
    // each 0.2 w from its end: for 100 x 1000 they span y = 20 to 55 and 945 to 980.
    p.fillRect(QRectF(0, 0, w * 0.55, h), g);
    // A heart at each end, the name between them.
    for (double top : {w * 0.2, h - w * 0.55})
        DrawHeart(p, QRectF(w * 0.1, top, w * 0.35, w * 0.35), QColor(200, 20, 40));
    p.save();
    // Moving before turning keeps the anchor in page coordinates. After the turn by -90 degrees
    // the text reads upwards from 55% of the height, its baseline at 38% of the width, which keeps
    // the white letters on the coloured band.
    p.translate(w * 0.38, h * 0.55);
    p.rotate(-90);
    QFont f(QStringLiteral("Liberation Sans"));
    f.setPixelSize(std::max(8, w / 4));
    f.setBold(true);
    p.setFont(f);
    p.setPen(Qt::white);
    p.drawText(QPointF(0, 0), QStringLiteral("KARDILOG"));
    p.restore();
    return img;
}

QPixmap ProgramIcon(int size) {
    QPixmap pm = Blank(size, size);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    DrawHeart(p, QRectF(size * 0.05, size * 0.08, size * 0.9, size * 0.85), QColor(200, 20, 40));
    p.end();
    return pm;
}

} // namespace kardilog::art::draw
