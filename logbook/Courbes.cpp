#include "logbook/Courbes.h"

#include "logbook/Artwork.h"
#include "logbook/Graphiques.h"
#include "logbook/Messages.h"
#include "logbook/Plausibilite.h"
#include "logbook/Principal.h"
#include "logbook/Protocole.h"

#include <QContextMenuEvent>
#include <QEventLoop>
#include <QKeyEvent>
#include <QPainter>
#include <QScreen>
#include <QToolTip>
#include <qcustomplot.h>

#include <algorithm>
#include <tuple>

namespace kardilog {

namespace {
// Marks are drawn for every point up to this count; beyond it the labels would
// cover the curves entirely and cost more than the curves themselves.
constexpr int kMaxMarks = 400;
// Value marks are drawn while at most this many points are in view.
constexpr int kMaxMarksInView = 100;

// Date labels one or more whole days apart, at midnight: a label between two
// days would repeat the date of the one before.
class TDayTicker : public QCPAxisTickerDateTime {
  protected:
    double getTickStep(const QCPRange& range) override {
        constexpr double kDay = 86400;
        return std::max(kDay, std::ceil(QCPAxisTickerDateTime::getTickStep(range) / kDay) * kDay);
    }
};

// The colours of the categories, in TCategorie's order, and of the dashed
// threshold lines (those of the doctor's report).
const QColor kCouleursCategories[] = {QColor(0, 150, 70), QColor(230, 140, 0), QColor(200, 30, 30)};
const QColor kCouleurSeuilSystolique(200, 40, 40), kCouleurSeuilDiastolique(220, 130, 20);

QString UneDecimale(double v) {
    return QString::number(v, 'f', 1).replace(u'.', u',');
}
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
    auto ticker = QSharedPointer<TDayTicker>::create();
    ticker->setDateTimeFormat(QStringLiteral("dd/MM/yyyy"));
    ticker->setDateTimeSpec(Qt::UTC); // the abscissae are local days and times, not instants
    ticker->setTickCount(12);
    DBChart1->xAxis->setTicker(ticker);
    // Sideways only: dragging scrolls through the days, the wheel zooms.
    DBChart1->setInteractions(QCP::iRangeDrag | QCP::iRangeZoom);
    DBChart1->axisRect()->setRangeDrag(Qt::Horizontal);
    DBChart1->axisRect()->setRangeZoom(Qt::Horizontal);
    // A right click on the chart closes the window as anywhere else.
    DBChart1->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(DBChart1, &QWidget::customContextMenuRequested, this, [this] { PopupMenu1Popup(); });
    // The value marks follow what is in view.
    connect(DBChart1->xAxis, qOverload<const QCPRange&>(&QCPAxis::rangeChanged), this,
            [this] { PlaceMarks(); });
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

    // The averages, in one line under the title.
    QFont moyennes(QStringLiteral("Liberation Sans"));
    moyennes.setPixelSize(12);
    Moyennes = new QCPTextElement(DBChart1, QString(), moyennes);
    Moyennes->setObjectName(QStringLiteral("moyennes"));
    Moyennes->setTextColor(QColor(0, 0, 128));
    Moyennes->setMargins(QMargins(0, 0, 0, 4));
    DBChart1->plotLayout()->insertRow(1);
    DBChart1->plotLayout()->addElement(1, 0, Moyennes);

    auto seuil = [this](int mmHg, const QColor& couleur) {
        auto* l = new QCPItemStraightLine(DBChart1);
        l->setPen(QPen(couleur, 1.5, Qt::DashLine));
        l->point1->setCoords(0, mmHg);
        l->point2->setCoords(1, mmHg);
        return l;
    };
    SeuilSystolique = seuil(protocole::kSeuilSystolique, kCouleurSeuilSystolique);
    SeuilDiastolique = seuil(protocole::kSeuilDiastolique, kCouleurSeuilDiastolique);

    // The points over the lines, in the colour of their reading's category,
    // and a line under the averages that says what the colours and the
    // dashes are (the chart keeps no legend).
    auto* cle = new QCPLayoutGrid;
    DBChart1->plotLayout()->insertRow(2);
    DBChart1->plotLayout()->addElement(2, 0, cle);
    cle->setColumnSpacing(0);
    auto mot = [&](const QString& texte, const QColor& couleur) {
        auto* t = new QCPTextElement(DBChart1, texte, small);
        t->setTextColor(couleur);
        t->setMargins(QMargins(6, 0, 6, 2));
        cle->addElement(0, cle->columnCount(), t);
    };
    cle->addElement(0, 0, new QCPLayoutElement(DBChart1)); // centres the words
    for (int k = 0; k < 3; ++k) {
        QCPGraph* g = DBChart1->addGraph();
        const QColor& couleur = kCouleursCategories[k];
        g->setName(NomDeCategorie(static_cast<TCategorie>(k)));
        g->setLineStyle(QCPGraph::lsNone);
        g->setScatterStyle(QCPScatterStyle(QCPScatterStyle::ssDisc, couleur, couleur, 7));
        Categories[k] = g;
        mot(QStringLiteral("● ") + g->name(), couleur);
    }
    mot(QStringLiteral("- - seuils de l'automesure %1 et %2 mmHg")
            .arg(protocole::kSeuilSystolique)
            .arg(protocole::kSeuilDiastolique),
        QColor(110, 110, 110));
    cle->addElement(0, cle->columnCount(), new QCPLayoutElement(DBChart1));
    for (int col = 1; col + 1 < cle->columnCount(); ++col)
        cle->setColumnStretchFactor(col, 0.01); // the words as wide as they are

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
        } catch (const db::EAbort&) {
        } catch (const std::exception& e) {
            ShowError(this, MessagePourLePatient(e));
        }
    };
    connect(Image1, &TImage::clicked, this, [=] { guard(&TCourbeForm::Image1Click); });
    connect(Image2, &TImage::clicked, this, [=] { guard(&TCourbeForm::Image2Click); });

    // A reading's note on hover.
    DBChart1->setMouseTracking(true);
    connect(DBChart1, &QCustomPlot::mouseMove, this, [this](QMouseEvent* e) {
        const QString texte = TexteAuPoint(e->pos());
        if (texte.isEmpty())
            QToolTip::hideText();
        else
            QToolTip::showText(DBChart1->mapToGlobal(e->pos()), texte, DBChart1);
    });

    // Opened once; read again each time the window is shown. Its notes are
    // only read: the main window writes them.
    Dbf1.SetNotesEnLecture(true);
    Dbf1.Open(tableFile.toStdString());
    setFocusPolicy(Qt::StrongFocus);

    if (QScreen* s = QGuiApplication::primaryScreen())
        move(s->geometry().center() - QPoint(width() / 2, height() / 2));
}

double TCourbeForm::Abscisse(double dayNumber, const QString& heure) {
    // Day 25569 is 1 January 1970. A time that is not HH:MM[:SS] counts as midnight.
    double seconds = 0;
    const QString h = heure.trimmed();
    if (HeureValide(h) && !h.isEmpty())
        seconds = h.left(2).toInt() * 3600 + h.mid(3, 2).toInt() * 60 +
                  (h.size() == 8 ? h.mid(6, 2).toInt() : 0);
    return (std::floor(dayNumber) - 25569) * 86400 + seconds;
}

QString TCourbeForm::TexteDesMoyennes(const std::vector<TMesure>& mesures, double aujourdhui) {
    QStringList parts;
    for (int jours : {7, 30}) {
        const TMoyennes m = Calculer(mesures, aujourdhui - (jours - 1), aujourdhui).Periode;
        QString t = QStringLiteral("%1 derniers jours ").arg(jours);
        if (m.Mesures == 0)
            t += QStringLiteral("aucune mesure");
        else
            t += QStringLiteral("%1/%2 mmHg (%3 mesure%4)")
                     .arg(UneDecimale(m.Pas), UneDecimale(m.Pad), QString::number(m.Mesures),
                          m.Mesures > 1 ? QStringLiteral("s") : QString());
        parts << t;
    }
    return QStringLiteral("Moyennes : ") + parts.join(QStringLiteral(" · "));
}

void TCourbeForm::LoadSeries() {
    if (SeriesLoaded) return;
    SeriesLoaded = isVisible();
    // The table as it is now, read in one walk; its live dated records in the
    // order of the DATE tag (date, then entry), the time of day breaking
    // ties within a day. A record without a date has no place on the axis.
    Dbf1.Refresh();
    struct TPoint {
        double X;
        size_t Entry;
        double Pas, Pad;
        size_t Mesure; // in `mesures`
    };
    std::vector<TPoint> points;
    points.reserve(static_cast<size_t>(Dbf1.RowCount()));
    std::vector<TMesure> mesures;
    mesures.reserve(static_cast<size_t>(Dbf1.RowCount()));
    // Each reading with its note (ForEachLive gives it).
    Dbf1.ForEachLive([&](int row, const TMesure& m) {
        if (!m.Date) return;
        points.push_back({Abscisse(*m.Date, m.Heure), static_cast<size_t>(row),
                          m.Pas ? *m.Pas : qQNaN(), m.Pad ? *m.Pad : qQNaN(), mesures.size()});
        mesures.push_back(m);
    });
    std::sort(points.begin(), points.end(), [](const TPoint& a, const TPoint& b) {
        return std::tie(a.X, a.Entry) < std::tie(b.X, b.Entry);
    });
    const int n = static_cast<int>(points.size());
    QVector<double> keys, pas, pad;
    keys.reserve(n);
    pas.reserve(n);
    pad.reserve(n);
    QVector<double> categoryKeys[3], categoryValues[3];
    Lectures.clear();
    Lectures.reserve(points.size());
    for (const TPoint& p : points) {
        Lectures.push_back({p.X, p.Mesure});
        keys << p.X;
        pas << p.Pas;
        pad << p.Pad;
        if (std::isnan(p.Pas) || std::isnan(p.Pad)) continue; // no category without both
        const int k = static_cast<int>(Categorie(p.Pas, p.Pad));
        categoryKeys[k] << p.X << p.X;
        categoryValues[k] << p.Pas << p.Pad;
    }
    for (int k = 0; k < 3; ++k)
        Categories[k]->setData(categoryKeys[k], categoryValues[k], true);
    Moyennes->setText(TexteDesMoyennes(mesures, TodayDayNumber()));
    Vues = std::move(mesures);
    // Two-pixel lines read better; for long series they cost far more to draw
    // than they give, so those keep one pixel.
    const int width = n <= kMaxMarks ? 2 : 1;
    Series1->setPen(QPen(Series1->pen().color(), width));
    Series2->setPen(QPen(Series2->pen().color(), width));
    Series1->setData(keys, pas, true);
    Series2->setData(keys, pad, true);
    // The last 30 days first, half a day of room on each side.
    constexpr double kDay = 86400;
    First = n ? keys.front() : 0;
    Last = n ? keys.back() : 0;
    DBChart1->xAxis->setRange(std::max(First, Last - kJoursVisibles * kDay) - kDay / 2,
                              Last + kDay / 2);
    double top = 10, bottom = 1e9;
    for (int i = 0; i < n; ++i) {
        if (!std::isnan(pas[i])) top = std::max(top, pas[i]), bottom = std::min(bottom, pas[i]);
        if (!std::isnan(pad[i])) top = std::max(top, pad[i]), bottom = std::min(bottom, pad[i]);
    }
    if (bottom > top) bottom = 0;
    // Both thresholds always in view.
    top = std::max(top, double(protocole::kSeuilSystolique));
    bottom = std::min(bottom, double(protocole::kSeuilDiastolique));
    DBChart1->yAxis->setRange(std::max(0.0, bottom - 20), top + 25);
    PlaceMarks();
    // Drawn at its next paint; the bitmap and the print draw for themselves.
    DBChart1->Redraw();
}

QString TCourbeForm::TexteAuPoint(const QPoint& pixel) const {
    constexpr double kPres = 8; // pixels
    const TMesure* meilleur = nullptr;
    double distance = kPres * kPres;
    const double x0 = DBChart1->xAxis->pixelToCoord(pixel.x() - kPres);
    const double x1 = DBChart1->xAxis->pixelToCoord(pixel.x() + kPres);
    auto debut = std::lower_bound(Lectures.begin(), Lectures.end(), x0,
                                  [](const TLecture& l, double x) { return l.X < x; });
    for (auto l = debut; l != Lectures.end() && l->X <= x1; ++l) {
        const double dx = DBChart1->xAxis->coordToPixel(l->X) - pixel.x();
        const TMesure& m = Vues[l->Mesure];
        for (const std::optional<int>& v : {m.Pas, m.Pad}) {
            if (!v) continue;
            const double dy = DBChart1->yAxis->coordToPixel(*v) - pixel.y();
            if (dx * dx + dy * dy <= distance) {
                distance = dx * dx + dy * dy;
                meilleur = &m;
            }
        }
    }
    if (!meilleur) return {};
    // Made when asked: the curves of tens of thousands of readings make none.
    const TMesure& m = *meilleur;
    auto n = [](const std::optional<int>& v) {
        return v ? QString::number(*v) : QStringLiteral("-");
    };
    QString texte = QStringLiteral("%1 %2 : %3/%4 mmHg")
                        .arg(DateText(*m.Date), m.Heure.trimmed(), n(m.Pas), n(m.Pad));
    if (m.Pouls) texte += QStringLiteral(", pouls %1").arg(*m.Pouls);
    if (!m.Note.isEmpty()) texte += QStringLiteral("\nNote : ") + m.Note;
    return texte;
}

void TCourbeForm::PlaceMarks() {
    for (QCPAbstractItem* item : Marks)
        DBChart1->removeItem(item);
    Marks.clear();
    const QCPRange r = DBChart1->xAxis->range();
    auto pas = Series1->data(), pad = Series2->data();
    auto from = pas->findBegin(r.lower, false), to = pas->findEnd(r.upper, false);
    if (to - from > kMaxMarksInView) return;
    auto d = pad->findBegin(r.lower, false);
    for (auto s = from; s != to; ++s, ++d) {
        // Systolic marks above their points (arrow 20), diastolic ones below (8).
        auto mark = [this](int arrow, const QColor& background, bool below, double x, double y) {
            TMark m = AddMark(DBChart1, arrow, background, below);
            m.Set(x, y, QString::number(y));
            Marks.push_back(m.Arrow);
            Marks.push_back(m.Text);
        };
        if (!std::isnan(s->value)) mark(20, QColor(255, 255, 185), false, s->key, s->value);
        if (!std::isnan(d->value)) mark(8, Qt::white, true, d->key, d->value);
    }
}

void TCourbeForm::Scroll(double fraction) {
    QCPRange r = DBChart1->xAxis->range();
    const double by = r.size() * fraction;
    // Not beyond the measurements by more than the visible width.
    const double lo = std::clamp(r.lower + by, First - r.size() / 2, Last - r.size() / 2);
    DBChart1->xAxis->setRange(lo, lo + r.size());
    DBChart1->replot();
}

void TCourbeForm::Zoom(double factor) {
    DBChart1->xAxis->scaleRange(factor, DBChart1->xAxis->range().upper);
    DBChart1->replot();
}

void TCourbeForm::keyPressEvent(QKeyEvent* e) {
    switch (e->key()) {
    case Qt::Key_Escape:
        PopupMenu1Popup();
        break;
    case Qt::Key_Left:
        Scroll(-0.5);
        break;
    case Qt::Key_Right:
        Scroll(0.5);
        break;
    case Qt::Key_Plus:
        Zoom(0.5);
        break;
    case Qt::Key_Minus:
        Zoom(2);
        break;
    case Qt::Key_Home: // every measurement at once
        DBChart1->xAxis->setRange(First - 43200, Last + 43200);
        DBChart1->replot();
        break;
    default:
        QWidget::keyPressEvent(e);
        return;
    }
    e->accept();
}

int TCourbeForm::PointCount() {
    LoadSeries();
    return Series1->dataCount();
}

void TCourbeForm::showEvent(QShowEvent* e) {
    SeriesLoaded = false;
    QWidget::showEvent(e);
    LoadSeries();
    setFocus();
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
    SeriesLoaded = false;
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
