#include "logbook/Courbes.h"

#include "logbook/Artwork.h"
#include "logbook/Graphiques.h"
#include "logbook/Messages.h"
#include "logbook/Principal.h"

#include <QContextMenuEvent>
#include <QEventLoop>
#include <QPainter>
#include <QScreen>
#include <qcustomplot.h>

namespace kardilog {

namespace {
// Marks are drawn for every point up to this count; beyond it the labels would
// cover the curves entirely and cost more than the curves themselves.
constexpr int kMaxMarks = 400;
} // namespace

TCourbeForm::TCourbeForm(const QString& tableFile, TForm1* main) : QWidget(nullptr), Main(main) {
    setObjectName(QStringLiteral("CourbeForm"));
    setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
    setWindowModality(Qt::ApplicationModal);
    setFixedSize(792, 566);
    setAutoFillBackground(false);

    DBChart1 = new TChart(this);
    DBChart1->setObjectName(QStringLiteral("DBChart1"));
    DBChart1->setGeometry(1, 24, 776, 537);
    SetupChart(DBChart1, QStringLiteral("Courbe de pression artérielle"), 8);
    DBChart1->xAxis->setTickLabelRotation(90);
    QFont small(QStringLiteral("Liberation Sans"));
    small.setPixelSize(10);
    DBChart1->xAxis->setTickLabelFont(small);
    DBChart1->yAxis->setTickLabelFont(small);

    Series1 = DBChart1->addGraph();
    Series1->setName(QStringLiteral("SYSTOLIQUE"));
    Series1->setPen(QPen(QColor(80, 80, 160), 1)); // 10506320
    Series2 = DBChart1->addGraph();
    Series2->setName(QStringLiteral("DIASTOLIQUE"));
    Series2->setPen(QPen(QColor(0, 64, 128), 1)); // 8404992

    Panel1 = new QWidget(this);
    Panel1->setGeometry(568, 8, 220, 32);
    Panel1->setAutoFillBackground(true);
    Panel1->setPalette(QPalette(Qt::white));
    Image2 = new TImage(Panel1);
    Image2->setGeometry(130, 0, 32, 32);
    Image2->setPixmap(art::Button(art::TIcon::Save, 32));
    Image2->setToolTip(QStringLiteral("Enregistrer"));
    Image1 = new TImage(Panel1);
    Image1->setGeometry(168, 0, 32, 32);
    Image1->setPixmap(art::Button(art::TIcon::Print, 32));
    Image1->setToolTip(QStringLiteral("Imprimer"));
    auto guard = [this](void (TCourbeForm::*h)()) {
        try {
            (this->*h)();
        } catch (const std::exception& e) {
            ShowError(this, MessagePourLePatient(e));
        }
    };
    connect(Image1, &TImage::clicked, this, [=] { guard(&TCourbeForm::Image1Click); });
    connect(Image2, &TImage::clicked, this, [=] { guard(&TCourbeForm::Image2Click); });

    // Opened once and never refreshed: the curves hold the measurements present
    // at start-up.
    Dbf1.Open(tableFile.toStdString());
    StartRecords = Dbf1.ReadAllRecords();

    if (QScreen* s = QGuiApplication::primaryScreen())
        move(s->geometry().center() - QPoint(width() / 2, height() / 2));
}

void TCourbeForm::LoadSeries() {
    if (SeriesLoaded) return;
    SeriesLoaded = true;
    // The curves are the live measurements in the order of entry. Only the
    // pressures of every record are decoded; dates only under the labels.
    const size_t size = static_cast<size_t>(Dbf1.RecordBytes());
    const size_t count = size > 0 ? StartRecords.Size / size : 0;
    QVector<double> keys, pas, pad;
    keys.reserve(static_cast<qsizetype>(count));
    pas.reserve(static_cast<qsizetype>(count));
    pad.reserve(static_cast<qsizetype>(count));
    std::vector<const uint8_t*> live;
    live.reserve(count);
    for (size_t r = 0; r < count; ++r) {
        const uint8_t* rec = StartRecords.Data.get() + r * size;
        if (rec[0] == '*') continue;
        const TMesure m = Dbf1.Decode(rec, TMesureTable::mpPressures);
        keys << static_cast<double>(live.size() + 1);
        pas << (m.Pas ? *m.Pas : qQNaN());
        pad << (m.Pad ? *m.Pad : qQNaN());
        live.push_back(rec);
    }
    const int n = static_cast<int>(keys.size());
    auto ticker = QSharedPointer<QCPAxisTickerText>::create();
    // Point labels: the date under the points, as many as the axis can hold.
    const int step = std::max(1, n / 40);
    for (int i = 0; i < n; i += step) {
        const TMesure m = Dbf1.Decode(live[static_cast<size_t>(i)], TMesureTable::mpDate);
        ticker->addTick(i + 1, m.Date ? DateText(*m.Date) : QString());
    }
    // Two-pixel lines read better; for long series they cost far more to draw
    // than they give, so those keep one pixel.
    if (n <= kMaxMarks) {
        Series1->setPen(QPen(Series1->pen().color(), 2));
        Series2->setPen(QPen(Series2->pen().color(), 2));
    }
    Series1->setData(keys, pas, true);
    Series2->setData(keys, pad, true);
    DBChart1->xAxis->setTicker(ticker);
    DBChart1->xAxis->setRange(0.5, std::max(1, n) + 0.5);
    double top = 10, bottom = 1e9;
    for (int i = 0; i < n; ++i) {
        if (!std::isnan(pas[i])) top = std::max(top, pas[i]), bottom = std::min(bottom, pas[i]);
        if (!std::isnan(pad[i])) top = std::max(top, pad[i]), bottom = std::min(bottom, pad[i]);
    }
    if (bottom > top) bottom = 0;
    DBChart1->yAxis->setRange(std::max(0.0, bottom - 20), top + 25);
    if (n <= kMaxMarks) {
        for (int i = 0; i < n; ++i) {
            // Systolic marks above their points (arrow 20), diastolic ones below (8).
            if (!std::isnan(pas[i]))
                AddMark(DBChart1, 20, QColor(255, 255, 185), false)
                    .Set(i + 1, pas[i], QString::number(pas[i]));
            if (!std::isnan(pad[i]))
                AddMark(DBChart1, 8, Qt::white, true).Set(i + 1, pad[i], QString::number(pad[i]));
        }
    }
    // Drawn at its next paint; the bitmap and the print draw for themselves.
    DBChart1->Redraw();
    StartRecords = {};
}

int TCourbeForm::PointCount() {
    LoadSeries();
    return Series1->dataCount();
}

void TCourbeForm::showEvent(QShowEvent* e) {
    LoadSeries();
    QWidget::showEvent(e);
}

void TCourbeForm::ShowModal() {
    QEventLoop loop;
    connect(this, &TCourbeForm::hidden, &loop, &QEventLoop::quit);
    show();
    raise();
    activateWindow();
    loop.exec();
}

void TCourbeForm::Image1Click() {
    LoadSeries();
    // The framework's plain confirmation: centred on the screen.
    if (!ShowConfirmation(
            nullptr, QStringLiteral("Imprimer la courbe de surveillance tensionnelle ?         ")))
        return;
    WithDefaultPrinter([this](QPrinter& p) { PrintChart(DBChart1, p); });
}

void TCourbeForm::Image2Click() {
    LoadSeries();
    SaveChartBitmap(this, DBChart1,
                    ProposedBitmapName(Main ? Main->EditNOM->text() : QString(),
                                       Main ? Main->EditPRENOM->text() : QString()));
}

void TCourbeForm::PopupMenu1Popup() {
    hide();
}

void TCourbeForm::contextMenuEvent(QContextMenuEvent* e) {
    e->accept();
    PopupMenu1Popup();
}

void TCourbeForm::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), Qt::white);
    p.setPen(Qt::black);
    p.drawRect(rect().adjusted(0, 0, -1, -1));
}

} // namespace kardilog
