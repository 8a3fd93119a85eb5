/*
 * Builds, draws, saves and prints the charts. SetupChart gives a new chart its look and comes
 * before the series are added, since its legend setting acts only on later ones; AddBars3D and
 * AddMark then put in objects that the chart owns. On screen a TChart draws late: a resize or
 * Redraw marks its layers stale, and the next paint draws them. Saving and printing do not use
 * those layers, as toPainter lays the chart out again for the image or the page. The save dialog
 * and the printer choice each give way to a hook when one is set.
 */
#include "logbook/Graphiques.h"

#include "logbook/Fichiers.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QImage>
#include <QPainter>
#include <QPrinter>
#include <QPrinterInfo>
#include <QStandardPaths>
#include <QTimer>
#include <qcustomplot.h>

namespace kardilog {

// Both start empty, which tests as false, so the dialog and the system's printer are used until
// something is assigned.
std::function<QString(const QString&)> SaveDialogHook;
std::function<void(const std::function<void(QPrinter&)>&)> PrinterHook;

QString DataFolder() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
           QStringLiteral("/Kardilog");
}

namespace {

class TBars3D : public QCPBars {
  public:
    TBars3D(QCPAxis* key, QCPAxis* value, double depth) : QCPBars(key, value), Depth(depth) {}

  protected:
    void draw(QCPPainter* painter) override {
        if (!mKeyAxis || !mValueAxis) return;
        // A gradient has no single colour, so its last stop stands for the bar.
        const QColor face = brush().gradient() && !brush().gradient()->stops().isEmpty()
                                ? brush().gradient()->stops().last().second
                                : brush().color();
        painter->setPen(Qt::NoPen);
        for (auto it = mDataContainer->constBegin(); it != mDataContainer->constEnd(); ++it) {
            const QRectF bar = getBarRect(it->key, it->value);
            // A bar 40 pixels wide with a depth of 25 gives d = 10 and an offset of (10, -10);
            // pixel y grows downwards, so that is up and to the right.
            const double d = bar.width() * Depth / 100;
            const QPointF off(d, -d);
            // The top face, then the right one, drawn behind the bar's front.
            painter->setBrush(face.lighter(115));
            painter->drawPolygon(QPolygonF(
                {bar.topLeft(), bar.topRight(), bar.topRight() + off, bar.topLeft() + off}));
            painter->setBrush(face);
            painter->drawPolygon(QPolygonF({bar.topRight(), bar.bottomRight(),
                                            bar.bottomRight() + off, bar.topRight() + off}));
        }
        // The fronts come after the faces of all bars, so that a side face reaching into the next
        // bar is covered by that bar's front.
        QCPBars::draw(painter);
    }

  private:
    double Depth;
};

} // namespace

TChart::TChart(QWidget* parent) : QCustomPlot(parent) {
    // The signal comes with every replot, whoever asks for it, so one called directly also spares
    // the next paint a drawing.
    connect(this, &QCustomPlot::beforeReplot, this, [this] { Stale = false; });
}

void TChart::Redraw() {
    Stale = true;
    update();
}

// The base class's handler would replot here, so it is not called; the viewport it would have set
// must still be set, or the next drawing keeps the old size.
void TChart::resizeEvent(QResizeEvent*) {
    setViewport(rect());
    Stale = true;
    update();
}

void TChart::paintEvent(QPaintEvent* e) {
    // The replot asks for one more paint, which finds the layers drawn.
    if (Stale) replot(rpQueuedRefresh);
    QCustomPlot::paintEvent(e);
}

QCPBars* AddBars3D(QCustomPlot* chart, double depthPercent) {
    return new TBars3D(chart->xAxis, chart->yAxis, depthPercent);
}

// The mark is a chain: the text hangs from the arrow's end and the end from its start, which alone
// has plot coordinates. The chart owns both items, so the pointers in TMark are good only as long
// as it lives.
TMark AddMark(QCustomPlot* chart, int arrowLength, const QColor& background, bool below) {
    TMark m;
    m.Arrow = new QCPItemLine(chart);
    m.Arrow->setPen(QPen(Qt::black));
    m.Arrow->start->setType(QCPItemPosition::ptPlotCoords);
    // The end hangs from the start, in pixels.
    m.Arrow->end->setParentAnchor(m.Arrow->start);
    // With a length of 20 the end is at (0, -20), above the point, or at (0, 20) when below; the
    // text is aligned to grow away from the point in both cases.
    m.Arrow->end->setCoords(0, below ? arrowLength : -arrowLength);
    m.Text = new QCPItemText(chart);
    QFont f(QStringLiteral("Liberation Sans"));
    f.setPixelSize(11);
    m.Text->setFont(f);
    m.Text->setBrush(background);
    m.Text->setPen(QPen(Qt::black));
    m.Text->setPadding(QMargins(3, 1, 3, 1));
    m.Text->position->setParentAnchor(m.Arrow->end);
    m.Text->position->setCoords(0, 0);
    m.Text->setPositionAlignment(Qt::AlignHCenter | (below ? Qt::AlignTop : Qt::AlignBottom));
    // A mark near the edge of the plot area may stick out of it instead of being cut.
    m.Text->setClipToAxisRect(false);
    m.Arrow->setClipToAxisRect(false);
    return m;
}

// Moving the start is enough, as the rest follows through the anchors. The change shows at the
// next replot, which is left to the caller.
void TMark::Set(double x, double y, const QString& text) {
    Arrow->start->setCoords(x, y);
    Text->setText(text);
}

void TMark::SetVisible(bool visible) {
    Arrow->setVisible(visible);
    Text->setVisible(visible);
}

void SetupChart(QCustomPlot* chart, const QString& title, double marginTopPercent) {
    // A new chart queues a replot of itself. Ours are set up before their
    // window shows and replot at their first resize, when it does: the queued
    // one would only draw the chart a second time before the first paint.
    if (chart->testAttribute(Qt::WA_PendingResizeEvent))
        QCoreApplication::removePostedEvents(chart, QEvent::MetaCall);
    chart->setBackground(Qt::white);
    chart->setInteractions(QCP::Interactions());
    // No legend is ever shown, so the series stay out of it: the hidden
    // legend is laid out all the same, and each item in it measures its name.
    chart->legend->setVisible(false);
    chart->setAutoAddPlottableToLegend(false);
    // The axis rectangle holds row 0 of a new chart; the inserted row moves it down and frees the
    // cell for the title.
    chart->plotLayout()->insertRow(0);
    QFont f(QStringLiteral("Liberation Sans"));
    f.setPixelSize(19);
    auto* t = new QCPTextElement(chart, title, f);
    t->setObjectName(QStringLiteral("title"));
    t->setTextColor(QColor(0, 0, 128)); // navy
    // The margin is taken from the height at this moment and does not follow later resizes: 5 % of
    // 400 pixels stays 20.
    t->setMargins(QMargins(0, static_cast<int>(chart->height() * marginTopPercent / 100), 0, 4));
    chart->plotLayout()->addElement(0, 0, t);
    // Left axis: no axis line, no grid, no minor ticks, inner ticks of 1.
    QCPAxis* left = chart->yAxis;
    left->setBasePen(Qt::NoPen);
    left->grid()->setVisible(false);
    left->setSubTicks(false);
    left->setTickLength(1, 0);
    chart->xAxis->grid()->setVisible(false);
    chart->xAxis->setSubTicks(false);
    chart->axisRect()->setBackground(Qt::white);
}

QImage ChartImage(QCustomPlot* chart) {
    QImage img(chart->size(), QImage::Format_RGB32);
    img.fill(Qt::white);
    QCPPainter p(&img);
    chart->toPainter(&p, chart->width(), chart->height());
    p.end();
    return img;
}

QString ProposedBitmapName(const QString& nom, const QString& prenom) {
    return NomDeFichierPropre(nom + u' ' + prenom, QStringLiteral(".bmp"));
}

void SaveChartBitmap(QWidget* owner, QCustomPlot* chart, const QString& proposed) {
    QString path = DataFolder() + u'/' + proposed;
    QString chosen;
    if (SaveDialogHook) {
        chosen = SaveDialogHook(path);
    } else {
        QFileDialog dialog(owner->window(), QString(), path,
                           QStringLiteral(" Images Bitmaps (*.BMP)"));
        dialog.setOption(QFileDialog::DontUseNativeDialog);
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        dialog.setDefaultSuffix(QStringLiteral("bmp"));
        dialog.setOption(QFileDialog::DontConfirmOverwrite); // an existing file is replaced
        QWidget* w = owner->window();
        // The timer fires in the event loop that exec runs, when the dialog is already up: an
        // owner at (200, 100) puts it at (345, 235).
        QTimer::singleShot(0, &dialog, [&dialog, w] { dialog.move(w->x() + 145, w->y() + 135); });
        if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty())
            chosen = dialog.selectedFiles().first();
    }
    if (chosen.isEmpty()) return;
    // The image is encoded in memory first, so a failure there leaves an existing file untouched.
    QBuffer bmp;
    bmp.open(QIODevice::WriteOnly);
    if (!ChartImage(chart).save(&bmp, "BMP"))
        throw std::runtime_error(
            QStringLiteral("Impossible de produire l'image « %1 ».").arg(chosen).toStdString());
    EcrireFichier(chosen, bmp.data());
}

void PrintChart(QCustomPlot* chart, QPrinter& printer) {
    const QPageLayout::Orientation before = printer.pageLayout().orientation();
    // Its destructor puts the orientation back on each way out, also when the painter cannot begin
    // or drawing throws.
    struct Restore {
        QPrinter& p;
        QPageLayout::Orientation o;
        ~Restore() { p.setPageOrientation(o); }
    } restore{printer, before};
    printer.setPageOrientation(QPageLayout::Landscape);
    printer.setFullPage(true);
    QCPPainter p;
    if (!p.begin(&printer)) return;
    const QRect page = printer.pageLayout().fullRectPixels(printer.resolution());
    // Full page mode puts the origin at the paper's corner, so the margins count from its edge. A
    // page of 7000 x 5000 pixels gives an area at (420, 250) of 6160 x 4500; at 600 dpi the scale
    // is 6.25 and the chart is laid out as 985 x 720.
    const QRect area(page.width() * 6 / 100, page.height() * 5 / 100, page.width() * 88 / 100,
                     page.height() * 90 / 100);
    // Not proportional: the chart is laid out for the whole area.
    const double scale = printer.resolution() / 96.0;
    // Moved before scaling, so that the offset counts in printer pixels.
    p.translate(area.topLeft());
    p.scale(scale, scale);
    p.setMode(QCPPainter::pmVectorized);
    p.setMode(QCPPainter::pmNoCaching);
    chart->toPainter(&p, static_cast<int>(area.width() / scale),
                     static_cast<int>(area.height() / scale));
    p.end();
}

// The printer lives only during the call, so print must not keep the reference.
void WithDefaultPrinter(const std::function<void(QPrinter&)>& print) {
    if (PrinterHook) {
        PrinterHook(print);
        return;
    }
    // No printer installed, or the default one not usable: nothing, no message.
    if (QPrinterInfo::defaultPrinter().isNull()) return;
    QPrinter printer(QPrinterInfo::defaultPrinter(), QPrinter::HighResolution);
    if (!printer.isValid()) return;
    print(printer);
}

} // namespace kardilog
