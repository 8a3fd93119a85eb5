// The printed list of measurements: an A4 portrait page in millimetres with
// 10 mm margins, a title band with the patient identity on the first page, a
// column header band on every page, one detail band per live measurement in
// the table's order, and the page items (the picture strip down the left
// side, two footer lines) on every page.
#pragma once

#include <QImage>
#include <QString>

#include <functional>

class QPagedPaintDevice;
class QPrinter;
class QPainter;

namespace kardilog {

class TMesureTable;

class TQuickReportImageListe {
  public:
    explicit TQuickReportImageListe(TMesureTable& table) : Dbf1(table) {}

    // The identity captions; they keep the last identity between prints.
    QString QRLabel18 = QStringLiteral("Nom");
    QString QRLabel19 = QStringLiteral("Prénom");
    QString QRLabel20 = QStringLiteral("Date de naissance");

    // Prints on the default printer without a dialog; nothing without one.
    void Print();
    // Lays the report out on any paged device (a printer, a PDF file).
    // Returns the number of pages printed.
    int PrintTo(QPagedPaintDevice& device);
    // One page drawn into an image of an A4 page at the given resolution.
    QImage RenderPage(int page, double dpi);

  private:
    // Paints every page; newPage is called between pages and returns false
    // to stop. Returns the number of pages begun.
    int Paint(QPainter& painter, double dpi, const std::function<bool()>& newPage, int onlyPage);
    TMesureTable& Dbf1;
};

} // namespace kardilog
