/*
 * Lays out the printed measurement list as bands stacked down an A4 page, all in millimetres, and
 * draws it through a QPainter. Printing and the page image share one layout loop, Paint, which
 * keeps the running height y, starts a new page when the next band would not fit, and draws the
 * page items and column header again there. The callers differ only in the painter, its
 * resolution, what a page break does and whether one page or all of them are drawn. Pages are
 * counted from 1.
 */
#include "logbook/ImpressionListe.h"

#include "logbook/Artwork.h"
#include "logbook/Graphiques.h"
#include "logbook/Mesures.h"
#include "logbook/Notes.h"

#include <QPageLayout>
#include <QPagedPaintDevice>
#include <QPainter>
#include <QPrinter>

namespace kardilog {

namespace {

// Page geometry in millimetres.
constexpr double kMargin = 10.0;
constexpr double kTitleBand = 49.5;
constexpr double kHeaderBand = 14.8;
constexpr double kDetailBand = 6.3;
// A measurement's note: under its values, from the date to the pulse, in
// lines of kNoteLine; the band grows by as many.
constexpr double kNoteLeft = 46.6, kNoteWidth = 180.2 - 46.6, kNoteLine = 4.2;

// Shared by the line breaking in NoteLines and the drawing in DetailBand. Both must use the same
// font, or lines broken to fit the width would be drawn wider or narrower than measured.
QFont NoteFont() {
    QFont f(QStringLiteral("Liberation Sans"));
    f.setPointSizeF(9);
    f.setItalic(true);
    return f;
}

// Called once to size a band and again to draw it, so it must give the same lines both times for
// the same measurement. An empty note gives no line, and the band keeps its plain height.
QStringList NoteLines(const TMesure& m) {
    return m.Note.isEmpty() ? QStringList() : LignesDeNote(m.Note, NoteFont(), kNoteWidth);
}
// Bands end above the two footer lines of the page (top 268.6 mm): a band
// allowed down to the bottom margin would print its values over them.
constexpr double kBandsBottom = 268.6;

// Turns millimetres from the paper's top left corner into device units. At 254 dpi, Unit is 10, so
// a 6.3 mm band is 63 units high. Font sizes stay in points and are scaled by the paint device
// itself.
class TBandPainter {
  public:
    TBandPainter(QPainter& p, double dpi) : P(p), Unit(dpi / 25.4) {}

    QRectF Mm(double left, double top, double width, double height) const {
        return QRectF(left * Unit, top * Unit, width * Unit, height * Unit);
    }
    void Text(double left, double top, double width, double height, const QString& text,
              double points, bool bold, Qt::Alignment align) {
        QFont f(QStringLiteral("Liberation Sans"));
        f.setPointSizeF(points);
        f.setBold(bold);
        P.setFont(f);
        P.setPen(Qt::black);
        // Texts are not clipped to their box: a label grows with its text.
        P.drawText(Mm(left, top, width, height), align | Qt::AlignTop | Qt::TextDontClip, text);
    }
    void Rule(double left, double top, double width, double height) {
        P.fillRect(Mm(left, top, width, height), QColor(128, 128, 128));
    }
    QPainter& P;
    double Unit;
};

// Positions here are absolute on the page, whereas the band functions add kMargin to theirs.
void PageItems(TBandPainter& b) {
    QRectF box = b.Mm(10.1, 10.1, 37.6, 273.8);
    QImage strip = art::PrintStrip(static_cast<int>(37.6 * 8), static_cast<int>(273.8 * 8));
    // The strip, rendered at 8 pixels per millimetre, is fitted inside its box without distortion
    // and centred there.
    QSizeF s = QSizeF(strip.size()).scaled(box.size(), Qt::KeepAspectRatio);
    b.P.drawImage(QRectF(box.center() - QPointF(s.width() / 2, s.height() / 2), s), strip);
    b.Text(46.6, 268.6, 135.7, 5.0,
           QStringLiteral("Kardilog : carnet de surveillance tensionnelle"), 12, false,
           Qt::AlignHCenter);
    b.Text(46.6, 274.1, 135.7, 5.0, QStringLiteral("Version 1.3"), 12, false, Qt::AlignHCenter);
}

void TitleBand(TBandPainter& b, double y, const TQuickReportImageListe& r) {
    const double x = kMargin;
    b.Rule(x + 44.5, y + 8.5, 137.8, 0.5);
    b.Text(x + 68.0, y + 10.6, 92.3, 9.8, QStringLiteral("Surveillance tensionnelle"), 24, false,
           Qt::AlignHCenter);
    b.Rule(x + 44.5, y + 21.7, 137.8, 0.5);
    b.Text(x + 46.6, y + 27.3, 38.4, 5.0, QStringLiteral("Nom"), 10, false, Qt::AlignLeft);
    b.Text(x + 46.6, y + 33.6, 38.4, 5.0, QStringLiteral("Prénom"), 10, false, Qt::AlignLeft);
    b.Text(x + 46.6, y + 40.0, 38.4, 5.0, QStringLiteral("Date de naissance"), 10, false,
           Qt::AlignLeft);
    b.Text(x + 112.2, y + 27.3, 68.0, 5.0, r.QRLabel18, 10, true, Qt::AlignRight);
    b.Text(x + 112.2, y + 33.6, 68.0, 5.0, r.QRLabel19, 10, true, Qt::AlignRight);
    b.Text(x + 141.8, y + 40.0, 38.4, 5.0, r.QRLabel20, 10, true, Qt::AlignRight);
}

void HeaderBand(TBandPainter& b, double y) {
    const double x = kMargin;
    b.Text(x + 10.6, y + 6.3, 7.9, 5.0, QStringLiteral("N°"), 10, true, Qt::AlignRight);
    b.Text(x + 46.6, y + 2.1, 32.0, 5.0, QStringLiteral("Date"), 10, true, Qt::AlignLeft);
    b.Text(x + 80.4, y + 2.1, 21.4, 5.0, QStringLiteral("Heure"), 10, true, Qt::AlignLeft);
    b.Text(x + 103.7, y + 2.1, 25.7, 5.0, QStringLiteral("Systolique"), 10, true, Qt::AlignRight);
    b.Text(x + 131.2, y + 2.1, 25.7, 5.0, QStringLiteral("Diastolique"), 10, true, Qt::AlignRight);
    b.Text(x + 158.8, y + 2.1, 21.4, 5.0, QStringLiteral("Pouls"), 10, true, Qt::AlignRight);
    b.Text(x + 105.8, y + 6.9, 23.5, 5.0, QStringLiteral("mmHg"), 10, false, Qt::AlignRight);
    b.Text(x + 133.3, y + 6.9, 23.5, 5.0, QStringLiteral("mmHg"), 10, false, Qt::AlignRight);
    b.Text(x + 163.0, y + 6.9, 17.2, 5.0, QStringLiteral("bat/min"), 10, false, Qt::AlignRight);
}

void DetailBand(TBandPainter& b, double y, const TMesure& m) {
    const double x = kMargin;
    // A missing value prints as a blank, so it cannot be mistaken for a measured 0.
    auto num = [](const std::optional<int>& v) { return v ? QString::number(*v) : QString(); };
    b.Text(x + 46.6, y + 0.5, 32.0, 4.8, m.Date ? DateText(*m.Date) : QString(), 10, false,
           Qt::AlignLeft);
    b.Text(x + 80.4, y + 0.5, 21.4, 4.8, m.Heure, 10, false, Qt::AlignLeft);
    b.Text(x + 103.7, y + 0.5, 25.7, 4.8, num(m.Pas), 10, false, Qt::AlignRight);
    b.Text(x + 131.2, y + 0.5, 25.7, 4.8, num(m.Pad), 10, false, Qt::AlignRight);
    b.Text(x + 158.8, y + 0.5, 21.4, 4.8, num(m.Pouls), 10, false, Qt::AlignRight);
    // The note starts 0.8 mm before the plain band ends, close under its values. With two lines
    // the band is 6.3 + 2 * 4.2 = 14.7 mm high and the last line ends at 13.9, which keeps the
    // same 0.8 mm free before the next band.
    double top = y + kDetailBand - 0.8;
    for (const QString& line : NoteLines(m)) {
        b.P.setFont(NoteFont());
        b.P.setPen(QColor(60, 60, 60));
        b.P.drawText(b.Mm(x + kNoteLeft, top, kNoteWidth, kNoteLine),
                     Qt::AlignLeft | Qt::AlignTop | Qt::TextDontClip, line);
        top += kNoteLine;
    }
}

} // namespace

void TQuickReportImageListe::Print() {
    WithDefaultPrinter([this](QPrinter& p) { PrintTo(p); });
}

int TQuickReportImageListe::PrintTo(QPagedPaintDevice& device) {
    // Margins are zero because the layout's coordinates already include the 10 mm margin; a device
    // margin would shift everything a second time.
    device.setPageLayout(QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Portrait,
                                     QMarginsF(0, 0, 0, 0), QPageLayout::Millimeter));
    if (auto* printer = dynamic_cast<QPrinter*>(&device)) {
        printer->setFullPage(true);
        printer->setCopyCount(1);
        printer->setDuplex(QPrinter::DuplexNone);
        printer->setPrintRange(QPrinter::AllPages);
        printer->setPaperSource(QPrinter::Auto);
        printer->setDocName(QStringLiteral(" Aperçu avant impression"));
    }
    QPainter painter;
    if (!painter.begin(&device)) return 0; // printer not ready: nothing, no message
    // With -1 every page is drawn, and a failed newPage ends the report at the pages already
    // begun.
    int pages = Paint(
        painter, device.logicalDpiY(), [&] { return device.newPage(); }, -1);
    painter.end();
    return pages;
}

// The page number counts from 1; one past the last page gives a blank white image.
QImage TQuickReportImageListe::RenderPage(int page, double dpi) {
    QImage img(static_cast<int>(210 / 25.4 * dpi), static_cast<int>(297 / 25.4 * dpi),
               QImage::Format_RGB32);
    img.fill(Qt::white);
    // Set before the painter is opened: point sizes follow the image's resolution, so the text
    // would not match the millimetre layout without it.
    img.setDotsPerMeterX(static_cast<int>(dpi / 0.0254));
    img.setDotsPerMeterY(static_cast<int>(dpi / 0.0254));
    QPainter painter(&img);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    Paint(
        painter, dpi, [] { return true; }, page);
    return img;
}

int TQuickReportImageListe::Paint(QPainter& painter, double dpi,
                                  const std::function<bool()>& newPage, int onlyPage) {
    TBandPainter b(painter, dpi);
    // Pages other than onlyPage are laid out but not drawn.
    int pages = 1;
    // Reads pages by reference, so its answer changes as the loop moves to the next page.
    auto drawing = [&] { return onlyPage < 0 || onlyPage == pages; };
    if (drawing()) {
        PageItems(b);
        TitleBand(b, kMargin, *this);
        HeaderBand(b, kMargin + kTitleBand);
    }
    // The first page's details start at 10 + 49.5 + 14.8 = 74.3 mm. An empty table still gives
    // this one page, with its title and column headers.
    double y = kMargin + kTitleBand + kHeaderBand;
    // The table's order, deleted records skipped.
    const int rows = Dbf1.RowCount();
    for (int row = 0; row < rows; ++row) {
        // At returns the current row with its unposted edits, and an empty measurement, hence a
        // blank band, for a record that can no longer be read.
        const TMesure m = Dbf1.At(row);
        const double band = kDetailBand + kNoteLine * NoteLines(m).size();
        // Without notes, the first page holds 30 rows: they end at 74.3 + 30 * 6.3 = 263.3, and
        // one more would reach 269.6. Later pages start at 24.8 and hold 38. A band is never split
        // between pages.
        if (y + band > kBandsBottom) {
            // The wanted page is full, so the remaining rows need no layout.
            if (onlyPage >= 0 && pages >= onlyPage) break;
            if (onlyPage < 0 && !newPage()) break;
            // Counted before drawing() is asked, which must answer for the new page.
            ++pages;
            y = kMargin;
            if (drawing()) {
                PageItems(b);
                HeaderBand(b, y);
            }
            y += kHeaderBand;
        }
        if (drawing()) DetailBand(b, y, m);
        y += band;
    }
    return pages;
}

} // namespace kardilog
