/*
 * Produces the doctor's report: asks for a period and a file, computes the statistics and paints
 * them as a PDF or as page images. ActionRapport drives it, from the table's rows through
 * DemanderRapport and Calculer to TRapport::Ecrire. Ecrire and Page both end in Peindre, which
 * lays the rows out with Mise and has a TPeintre draw each page. Mise works from the row heights
 * that Hauteurs predicts, so Tableau has to advance by the same amounts. Positions are in
 * millimetres and become device pixels through u. Failures are thrown to the caller.
 */
#include "logbook/Rapport.h"

#include "logbook/Echange.h"
#include "logbook/Fichiers.h"
#include "logbook/Graphiques.h"
#include "logbook/Notes.h"
#include "logbook/Principal.h"

#include <QBuffer>
#include <QCheckBox>
#include <QDate>
#include <QDateEdit>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFile>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPdfWriter>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace kardilog {

std::function<std::optional<TDemandeRapport>(const TDemandeRapport&)> ReportDialogHook;

namespace {

// Day 0 of the day numbers: 45000 is 15/03/2023.
const QDate kDayZero(1899, 12, 30);

QDate JourEnDate(double jour) {
    return kDayZero.addDays(static_cast<qint64>(std::floor(jour)));
}

double DateEnJour(const QDate& d) {
    return static_cast<double>(kDayZero.daysTo(d));
}

// One decimal, as Categorie rounds before it compares, so the printed figure and the category
// agree: 134.96 prints 135,0. The comma replaces the point that QString::number writes in any
// locale.
QString Decimal(double v) {
    return QString::number(v, 'f', 1).replace(u'.', u',');
}

// The page, in millimetres: A4 portrait with 15 mm margins.
constexpr double kGauche = 15, kLargeur = 180, kBasUtile = 279, kPied = 286;
constexpr double kHauteurLigne = 5.2;
// Where the first measurement row is drawn; Peindre puts the header one kHauteurLigne higher, at
// 210.8 on the first page and 15.8 on the others.
constexpr double kDebutTableauPage1 = 216, kDebutTableauSuite = 21;
constexpr double kColonnes[] = {28, 20, 24, 24, 20, 30, 34}; // sum: kLargeur

// One page's share of the measurements. Premiere equals Fin on a page without rows, as when the
// closing line alone is carried over.
struct TPage {
    int Premiere = 0, Fin = 0; // rows [Premiere, Fin)
    bool Conclusion = false;   // the closing line goes on this page
};

QFont Police(double points, bool gras);

// A measurement's note goes under its row, from the time column to the
// right edge, in lines of kHauteurNote.
constexpr double kHauteurNote = 3.8;
// Has to follow kColonnes[0], or the notes no longer start under the time column.
constexpr double kGaucheNote = kGauche + 28; // the date column's width
constexpr double kLargeurNote = kGauche + kLargeur - kGaucheNote - 1;

QFont PoliceNote() {
    QFont f = Police(7.5, false);
    f.setItalic(true);
    return f;
}

// Hauteurs counts these lines and Tableau draws them, so both get the same cut. An empty note
// gives no line; the label is part of the text that is measured.
QStringList LignesDeLaNote(const TMesure& m) {
    return m.Note.isEmpty()
               ? QStringList()
               : LignesDeNote(QStringLiteral("Note : ") + m.Note, PoliceNote(), kLargeurNote - 1);
}

// The height of each measurement's row: its line and its note's.
std::vector<double> Hauteurs(const std::vector<TMesure>& mesures) {
    // A note of two lines makes a row of 5.2 + 2 x 3.8 = 12.8 mm.
    std::vector<double> h;
    h.reserve(mesures.size());
    for (const TMesure& m : mesures)
        h.push_back(kHauteurLigne + kHauteurNote * LignesDeLaNote(m).size());
    return h;
}

// Fills pages row by row until the closing line has found a place. With one-line rows the first
// page starts counting at 221.2 mm: nine rows end at 268 and leave the 10 mm the closing line
// needs before 279; ten end at 273.2, so the line moves to a second page that has the table header
// and no rows. No measurements at all still give one page.
std::vector<TPage> Mise(const std::vector<double>& hauteurs) {
    std::vector<TPage> pages;
    const int lignes = static_cast<int>(hauteurs.size());
    int row = 0;
    double haut = kDebutTableauPage1;
    for (;;) {
        TPage p;
        p.Premiere = row;
        double apres = haut + kHauteurLigne; // the header row
        while (row < lignes) {
            // The 1e-9 absorbs the rounding of repeated additions for a row that ends right at
            // kBasUtile. Without the row forced onto later pages, one taller than a page would
            // never be placed and the loop would not end.
            const double h = hauteurs[static_cast<size_t>(row)];
            // A page after the first takes at least one row, however tall.
            if (apres + h > kBasUtile + 1e-9 && (row > p.Premiere || haut == kDebutTableauPage1))
                break;
            apres += h;
            ++row;
        }
        p.Fin = row;
        if (row == lignes && apres + 10 <= kBasUtile) p.Conclusion = true;
        pages.push_back(p);
        if (p.Conclusion) break;
        haut = kDebutTableauSuite;
    }
    return pages;
}

QFont Police(double points, bool gras = false) {
    QFont f(QStringLiteral("Liberation Sans"));
    f.setPointSizeF(points);
    f.setBold(gras);
    return f;
}

// What a protocol's line of the report says: the series it averaged, or
// plainly why the period does not meet it and what it asks for.
QString PhraseDuProtocole(const TProtocole& pr) {
    using namespace protocole;
    const bool france = pr.Type == TTypeProtocole::France223;
    const QString nom = NomDuProtocole(pr.Type);
    if (!pr.Rempli) {
        if (france)
            return QStringLiteral(
                       "La période ne remplit pas le protocole %1 : %2. Il demande deux "
                       "mesures le matin et deux le soir sur %3 à %4 jours consécutifs ; "
                       "toutes comptent, au moins %5.")
                .arg(nom, pr.Raison)
                .arg(kFranceJoursMinimum)
                .arg(kJoursMaximum)
                .arg(kFranceMesuresMinimum);
        return QStringLiteral("La période ne remplit pas le protocole %1 : %2. Il demande des "
                              "mesures sur au moins %3 jours consécutifs, de préférence %4, deux "
                              "le matin et deux le soir ; le premier jour est exclu et il doit "
                              "rester au moins %5 mesures.")
            .arg(nom, pr.Raison)
            .arg(kEshJoursMinimum)
            .arg(kEshJoursRecommandes)
            .arg(kEshMesuresMinimum);
    }
    // Reached when Rempli is true, and MoyenneProtocole sets Debut and Fin before that, so both
    // can be dereferenced. The %4 days include the first one, also where ESH 2021 leaves its
    // readings out.
    QString phrase =
        QStringLiteral("Protocole %1 : série du %2 au %3 (%4 jours), %5, %6 mesures retenues.")
            .arg(nom, JourEnDate(*pr.Debut).toString(QStringLiteral("dd/MM/yyyy")),
                 JourEnDate(*pr.Fin).toString(QStringLiteral("dd/MM/yyyy")))
            .arg(pr.Jours)
            .arg(france ? QStringLiteral("toutes les mesures comptent")
                        : QStringLiteral("premier jour exclu"))
            .arg(pr.Moyennes.Mesures);
    const QString demande =
        QStringLiteral("le protocole en demande deux le matin et deux le soir.");
    // The more telling cases come first: days without a morning reading are incomplete too, so
    // testing JoursIncomplets earlier would hide them. With 7 days kept and 7 without a morning,
    // the first sentence is used. A met protocol keeps at least two days, so 0 == 0 cannot match.
    if (pr.JoursSansMatin == pr.JoursRetenus)
        phrase += QStringLiteral(" Aucun de ces jours ne compte de mesure le matin ; ") + demande;
    else if (pr.JoursSansSoir == pr.JoursRetenus)
        phrase += QStringLiteral(" Aucun de ces jours ne compte de mesure le soir ; ") + demande;
    else if (pr.JoursIncomplets > 0)
        phrase += QStringLiteral(" %1 jour(s) sur %2 ne comptent pas deux mesures le matin et "
                                 "deux le soir.")
                      .arg(pr.JoursIncomplets)
                      .arg(pr.JoursRetenus);
    return phrase;
}

} // namespace

// Completed years on `jour`: born 15/06/1960, 63 on 14/06/2024 and 64 the day after. Someone born
// on 29 February gains a year on 1 March in common years. Empty for an unreadable date or one
// after `jour`.
std::optional<int> Age(const QString& naissance, const QDate& jour) {
    QDate n = QDate::fromString(naissance.trimmed(), QStringLiteral("dd/MM/yyyy"));
    if (!n.isValid() || n > jour) return std::nullopt;
    int age = jour.year() - n.year();
    if (jour.month() < n.month() || (jour.month() == n.month() && jour.day() < n.day())) --age;
    return age;
}

TRapport::TRapport(TIdentite identite, TStatistiques stats, std::vector<TTypeProtocole> protocoles)
    : Identite(std::move(identite)), Stats(std::move(stats)), Protocoles(std::move(protocoles)) {}

int TRapport::Pages() const {
    return static_cast<int>(Mise(Hauteurs(Stats.Mesures)).size());
}

void TRapport::Ecrire(const QString& fichier) const {
    // QPdfWriter reports no error of its own: the document is made in
    // memory, then written whole (EcrireFichier checks every step).
    QBuffer pdf;
    pdf.open(QIODevice::WriteOnly);
    QPdfWriter w(&pdf);
    w.setTitle(QStringLiteral("Rapport pour le médecin"));
    w.setCreator(QStringLiteral("Kardilog 1.3"));
    w.setPageSize(QPageSize(QPageSize::A4));
    w.setPageOrientation(QPageLayout::Portrait);
    // No margins on the device: the coordinates already hold the 15 mm, and a device margin would
    // be added to them.
    w.setPageMargins(QMarginsF(0, 0, 0, 0), QPageLayout::Millimeter);
    w.setResolution(300);
    // PeindreSur ends its painter, which completes the document in the buffer; the data is read
    // after that.
    PeindreSur(w);
    if (pdf.data().isEmpty())
        throw std::runtime_error(
            QStringLiteral("Impossible de produire le rapport « %1 ».").arg(fichier).toStdString());
    EcrireFichier(fichier, pdf.data());
}

// Paints all pages and returns their number. The device starts with a page open, hence the count
// from 1 and a newPage for each further page alone.
int TRapport::PeindreSur(QPagedPaintDevice& device) const {
    QPainter p(&device);
    if (!p.isActive()) throw std::runtime_error("Impossible de dessiner le rapport.");
    int pages = 1;
    Peindre(
        p, device.logicalDpiY(),
        [&] {
            device.newPage();
            ++pages;
        },
        0);
    p.end();
    return pages;
}

// One page as an image, counted from 1; a number past the last leaves it white. At 96 dpi it is
// 793 by 1122 pixels, the fractions cut off.
QImage TRapport::Page(int page, double dpi) const {
    QImage img(static_cast<int>(210 / 25.4 * dpi), static_cast<int>(297 / 25.4 * dpi),
               QImage::Format_RGB32);
    // Set before the painter starts: point sizes are scaled by the image's own resolution, and
    // without this the text would not match positions computed from dpi.
    img.setDotsPerMeterX(static_cast<int>(dpi / 0.0254));
    img.setDotsPerMeterY(static_cast<int>(dpi / 0.0254));
    img.fill(Qt::white);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    Peindre(
        p, dpi, [] {}, page);
    return img;
}

namespace {

// The columns of the averages on the first page, in millimetres (sum: kLargeur).
constexpr double kColonnesMoyennes[] = {52, 24, 24, 20, 20, 40};

QString Nombre(const std::optional<int>& v) {
    return v ? QString::number(*v) : QString();
}

// "minimum – maximum", or a dash when there is none.
QString Etendue(const std::optional<int>& a, const std::optional<int>& b) {
    // b is read without a test because Calculer sets a minimum and its maximum together.
    return a ? QStringLiteral("%1 – %2").arg(*a).arg(*b) : QStringLiteral("—");
}

// The chart's scale: days across `Zone`, pressures up it.
struct TEchelle {
    QRectF Zone;
    int Bas, Haut; // mmHg at the bottom and the top
    double X0, X1; // the days at the left and the right
    // X and Y divide by the spans, which must not be 0. Graphique sees to it, given Fin not before
    // Debut, with one day more than the period and a range of at least 60 to 160. On that range
    // 135 lies three quarters up.
    double X(double jour) const { return Zone.left() + (jour - X0) / (X1 - X0) * Zone.width(); }
    double Y(double v) const {
        return Zone.bottom() - (v - Bas) / double(Haut - Bas) * Zone.height();
    }
};

// The painting of one report, piece by piece, each at its place in
// millimetres from the top left of the page.
class TPeintre {
  public:
    // Keeps references to all but the resolution, so the painter, identity, statistics and
    // protocols must outlive it. At 300 dpi u is about 11.8 pixels.
    TPeintre(QPainter& p, double dpi, const TIdentite& identite, const TStatistiques& stats,
             const std::vector<TTypeProtocole>& protocoles)
        : p(p), u(dpi / 25.4), Identite(identite), s(stats), Protocoles(protocoles) {}
    // The first page above the table: identity and period, the averages,
    // the paragraphs under them and the chart.
    void PremierePage();
    // The table of measurements of a page from `y` on, its header first;
    // returns the bottom of its last row.
    double Tableau(const TPage& pg, double y);
    // The closing line when it goes on this page, and the footer.
    void Pied(const TPage& pg, double y, int numero, size_t pages);

  private:
    // The step from millimetres to device pixels; a rectangle that has been through it must not go
    // through again.
    QRectF R(double x, double y, double w, double h) const {
        return QRectF(x * u, y * u, w * u, h * u);
    }
    void texte(double x, double y, double w, double h, const QString& t, const QFont& f,
               int align = Qt::AlignLeft | Qt::AlignVCenter) {
        p.setFont(f);
        p.drawText(R(x, y, w, h), align | Qt::TextWordWrap, t);
    }
    void EnTete();
    // The averages, the protocols' with their category; returns the top of
    // their last line.
    double Moyennes();
    // `m` is null for a protocol that is not met.
    void LigneDeMoyennes(const QString& nom, const TMoyennes* m, const QString& categorie,
                         double yl);
    // The paragraphs from `yp` on, each as high as its text; returns the
    // bottom of the last.
    double Paragraphes(double yp);
    void Paragraphe(double& yp, const QString& t, const QFont& f, bool gras = false);
    // The chart: systolic and diastolic over the period, the two
    // thresholds, in the room left above the table from `haut` on.
    void Graphique(double haut);
    void Axes(const TEchelle& e, const QRectF& cadre);
    void Courbes(const TEchelle& e);
    void Legende(double haut);

    QPainter& p;
    const double u; // device pixels per millimetre
    const TIdentite& Identite;
    const TStatistiques& s;
    const std::vector<TTypeProtocole>& Protocoles;
};

void TPeintre::PremierePage() {
    EnTete();
    // Moyennes returns the top of its last line, so 8 is that line's 6 mm and a gap of 2. With two
    // protocols the last line is at 81 and the paragraphs begin at 89.
    const double yp = Paragraphes(Moyennes() + 8);
    // The chart ends at a fixed height above the table, so longer paragraphs make it shorter; it
    // starts at 120 mm at the earliest.
    Graphique(std::max(yp + 1, 120.0));
}

void TPeintre::EnTete() {
    texte(kGauche, 12, kLargeur, 10, QStringLiteral("Rapport d'automesure tensionnelle"),
          Police(16, true));
    p.setPen(QPen(QColor(80, 80, 160), 0.5 * u));
    p.drawLine(QPointF(kGauche * u, 23 * u), QPointF((kGauche + kLargeur) * u, 23 * u));
    p.setPen(Qt::black);
    QString patient = (Identite.Nom + u' ' + Identite.Prenom).trimmed();
    if (patient.isEmpty()) patient = QStringLiteral("non renseigné");
    // One line: a name longer than the page is cut with an ellipsis.
    p.setFont(Police(11, true));
    texte(kGauche, 25, kLargeur, 6,
          p.fontMetrics().elidedText(QStringLiteral("Patient : ") + patient, Qt::ElideRight,
                                     static_cast<int>(kLargeur * u)),
          Police(11, true));
    QString naissance = Identite.Naissance.trimmed();
    QString ligneAge;
    // A date left as bare separators counts as not given; without removing the slashes it would
    // print as invalid.
    const bool blanche = QString(naissance).remove(u'/').trimmed().isEmpty();
    if (blanche)
        ligneAge = QStringLiteral("Date de naissance : non renseignée");
    else if (auto a = Age(naissance, QDate::currentDate()))
        ligneAge = QStringLiteral("Date de naissance : %1 (%2 ans)").arg(naissance).arg(*a);
    else
        ligneAge = QStringLiteral("Date de naissance : %1 (date invalide)").arg(naissance);
    texte(kGauche, 31, kLargeur, 6, ligneAge, Police(10));
    const QString du = JourEnDate(s.Debut).toString(QStringLiteral("dd/MM/yyyy"));
    const QString au = JourEnDate(s.Fin).toString(QStringLiteral("dd/MM/yyyy"));
    // Counts every measurement of the period, those without both pressures included, so it can
    // exceed the number in the averages.
    texte(kGauche, 37, kLargeur, 6,
          QStringLiteral("Période : du %1 au %2 — %3 jour(s) de mesure, %4 mesure(s)")
              .arg(du, au)
              .arg(s.JoursDeMesure)
              .arg(s.Mesures.size()),
          Police(10));
    texte(kGauche, 43, kLargeur, 5,
          QStringLiteral("Rapport établi le %1")
              .arg(QDate::currentDate().toString(QStringLiteral("dd/MM/yyyy"))),
          Police(8));
}

double TPeintre::Moyennes() {
    const double* cols = kColonnesMoyennes;
    const char* tetes[] = {
        "Moyennes (mmHg ; bat/min)", "Systolique", "Diastolique", "Pouls", "Mesures", "Catégorie"};
    double x = kGauche, yt = 51;
    p.fillRect(R(kGauche, yt, kLargeur, 6), QColor(225, 228, 245));
    for (int c = 0; c < 6; ++c) {
        texte(x + 1, yt, cols[c] - 2, 6, QString::fromUtf8(tetes[c]), Police(8.5, true),
              (c ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter);
        x += cols[c];
    }
    double yl = 57;
    LigneDeMoyennes(QStringLiteral("Toute la période"), &s.Periode, QString(), yl);
    LigneDeMoyennes(QStringLiteral("Matin (avant 12 h)"), &s.Matin, QString(), yl += 6);
    LigneDeMoyennes(QStringLiteral("Soir (à partir de 12 h)"), &s.Soir, QString(), yl += 6);
    // MoyenneProtocole can fill an average even when the protocol is not met; the null pointer
    // keeps that partial figure off the page.
    for (TTypeProtocole type : Protocoles) {
        const TProtocole& pr = s.Protocole(type);
        LigneDeMoyennes(
            QStringLiteral("Protocole ") + NomDuProtocole(type), pr.Rempli ? &pr.Moyennes : nullptr,
            pr.Categorie ? NomDeCategorie(*pr.Categorie) : QStringLiteral("non rempli"), yl += 6);
    }
    return yl;
}

void TPeintre::LigneDeMoyennes(const QString& nom, const TMoyennes* m, const QString& categorie,
                               double yl) {
    const double* cols = kColonnesMoyennes;
    // What is printed without data: dashes and a count of 0. The pulse keeps its dash when there
    // are pressures but no pulse.
    QString v[5] = {QStringLiteral("—"), QStringLiteral("—"), QStringLiteral("—"),
                    QStringLiteral("0"), categorie};
    if (m && m->Mesures > 0) {
        v[0] = Decimal(m->Pas);
        v[1] = Decimal(m->Pad);
        if (m->Pouls) v[2] = Decimal(*m->Pouls);
        v[3] = QString::number(m->Mesures);
    }
    double xl = kGauche;
    texte(xl + 1, yl, cols[0] - 2, 6, nom, Police(9));
    xl += cols[0];
    for (int c = 0; c < 5; ++c) {
        texte(xl + 1, yl, cols[c + 1] - 2, 6, v[c], Police(9, c == 4),
              Qt::AlignRight | Qt::AlignVCenter);
        xl += cols[c + 1];
    }
    p.setPen(QPen(QColor(190, 190, 190), 0.2 * u));
    p.drawLine(QPointF(kGauche * u, (yl + 6) * u), QPointF((kGauche + kLargeur) * u, (yl + 6) * u));
    p.setPen(Qt::black);
}

void TPeintre::Paragraphe(double& yp, const QString& t, const QFont& f, bool gras) {
    QFont ff = f;
    ff.setBold(gras);
    p.setFont(ff);
    // Measured with the font set just above, since the height of the wrapped text decides where
    // the next paragraph starts. The height comes back in device pixels, so it is divided by u;
    // 1.2 mm is the gap.
    const QRectF r = p.boundingRect(R(kGauche, yp, kLargeur, 40),
                                    Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, t);
    p.drawText(R(kGauche, yp, kLargeur, 40), Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, t);
    yp += r.height() / u + 1.2;
}

double TPeintre::Paragraphes(double yp) {
    for (TTypeProtocole type : Protocoles)
        Paragraphe(yp, PhraseDuProtocole(s.Protocole(type)), Police(9));
    // Each arg call replaces the lowest marker left, at all its places, so the order of the calls
    // matters and %1 and %2 are filled twice. The upper ends of "élevée" are one below
    // hypertension: 134 and 84.
    Paragraphe(yp,
               QStringLiteral(
                   "Catégorie de chaque moyenne de protocole, selon les équivalents à domicile "
                   "des recommandations 2024 de la Société européenne de cardiologie : non élevée "
                   "sous %1/%2 mmHg ; élevée de %1 à %3 mmHg de systolique ou de %2 à %4 mmHg de "
                   "diastolique ; hypertension à partir de %5/%6 mmHg ; la plus élevée des deux "
                   "pressions décide. Cette catégorie aide à la lecture : son interprétation "
                   "revient au médecin.")
                   .arg(protocole::kEleveeSystolique)
                   .arg(protocole::kEleveeDiastolique)
                   .arg(protocole::kHypertensionSystolique - 1)
                   .arg(protocole::kHypertensionDiastolique - 1)
                   .arg(protocole::kHypertensionSystolique)
                   .arg(protocole::kHypertensionDiastolique),
               Police(8));
    Paragraphe(yp,
               QStringLiteral("Le titre du graphique de la fenêtre principale classe une "
                              "seule mesure ; les catégories de ce rapport portent sur "
                              "les moyennes."),
               Police(8));
    yp += 1;

    // Measurements with both pressures, the ones Calculer can count as at or above the threshold.
    // 3 of 12 prints "3 sur 12 (25,0 %)"; with none the percentage is left out, which avoids
    // dividing by 0.
    const int complets = s.Periode.Mesures;
    QString seuil = QStringLiteral("Mesures à %1/%2 mmHg ou plus (seuil de l'automesure) : "
                                   "%3 sur %4")
                        .arg(protocole::kSeuilSystolique)
                        .arg(protocole::kSeuilDiastolique)
                        .arg(s.AuDessusDuSeuil)
                        .arg(complets);
    if (complets > 0)
        seuil += QStringLiteral(" (%1 %)").arg(Decimal(100.0 * s.AuDessusDuSeuil / complets));
    if (s.AuDessusDuSeuil > 0) seuil += QStringLiteral(", en gras dans le tableau");
    Paragraphe(yp, seuil, Police(10), true);
    Paragraphe(yp,
               QStringLiteral("Minimum – maximum : systolique %1 mmHg ; diastolique %2 "
                              "mmHg ; pouls %3 bat/min")
                   .arg(Etendue(s.PasMin, s.PasMax), Etendue(s.PadMin, s.PadMax),
                        Etendue(s.PoulsMin, s.PoulsMax)),
               Police(9));
    // The French source appears with its protocol; the ESH 2021 one is cited in all cases, as the
    // 135/85 threshold comes from it too.
    QStringList sources;
    if (std::count(Protocoles.begin(), Protocoles.end(), TTypeProtocole::France223))
        sources << protocole::kSourceFrance;
    sources << protocole::kSourceEsh << protocole::kSourceCategories;
    Paragraphe(yp, QStringLiteral("Sources : ") + sources.join(QStringLiteral(" ; ")) + u'.',
               Police(7));
    return yp;
}

void TPeintre::Graphique(double haut) {
    const double bas = kDebutTableauPage1 - 8;
    const QRectF cadre = R(kGauche, haut, kLargeur, bas - haut);
    TEchelle e;
    // Room inside the frame for the labels: 12 mm on the left for pressures, 8 on the right for
    // the thresholds, 6 above for the legend and 8 below for the days.
    e.Zone = R(kGauche + 12, haut + 6, kLargeur - 20, bas - haut - 14);
    p.setPen(QPen(QColor(120, 120, 120), 0.25 * u));
    p.setBrush(Qt::NoBrush);
    p.drawRect(cadre);
    // The scale covers 60 to 160 and widens by tens, leaving 10 mmHg or more beyond the reading
    // unless 0 stops it: a lowest diastolic of 52 gives (42 / 10) * 10 = 40, a highest systolic of
    // 172 gives (191 / 10) * 10 = 190.
    int lo = 60, hi = 160;
    if (s.PadMin) lo = std::min(lo, (*s.PadMin - 10) / 10 * 10);
    if (s.PasMax) hi = std::max(hi, (*s.PasMax + 19) / 10 * 10);
    e.Bas = std::max(0, lo);
    e.Haut = hi;
    e.X0 = s.Debut;
    // One day past the end, so that the last day has its full width for readings up to midnight; a
    // one-day period would otherwise have no width.
    e.X1 = s.Fin + 1;
    Axes(e, cadre);
    Courbes(e);
    Legende(haut);
}

// The grid lines with their values and days, the axes, the thresholds.
void TPeintre::Axes(const TEchelle& e, const QRectF& cadre) {
    const QRectF& zone = e.Zone;
    const int lo = e.Bas, hi = e.Haut;
    const double x0 = e.X0, x1 = e.X1;
    p.setFont(Police(7));
    // Starts at the first multiple of 20 not below lo: 50 gives (69 / 20) * 20 = 60.
    for (int v = (lo + 19) / 20 * 20; v <= hi; v += 20) {
        p.setPen(QPen(QColor(225, 225, 225), 0.2 * u));
        p.drawLine(QPointF(zone.left(), e.Y(v)), QPointF(zone.right(), e.Y(v)));
        p.setPen(Qt::black);
        p.drawText(QRectF(cadre.left(), e.Y(v) - 2 * u, 10 * u, 4 * u),
                   Qt::AlignRight | Qt::AlignVCenter, QString::number(v));
    }
    const int jours = static_cast<int>(x1 - x0);
    // Rounded up so that ten days at most are labelled: 7 days give a step of 1, 31 days a step of
    // 4 and 8 labels.
    const int pas = std::max(1, (jours + 9) / 10);
    for (int j = 0; j < jours; j += pas) {
        p.setPen(QPen(QColor(225, 225, 225), 0.2 * u));
        p.drawLine(QPointF(e.X(x0 + j), zone.top()), QPointF(e.X(x0 + j), zone.bottom()));
        p.setPen(Qt::black);
        p.drawText(
            QRectF(e.X(x0 + j), zone.bottom() + 0.5 * u, e.X(x0 + j + pas) - e.X(x0 + j), 4 * u),
            Qt::AlignHCenter | Qt::AlignTop, JourEnDate(x0 + j).toString(QStringLiteral("dd/MM")));
    }
    p.setPen(QPen(Qt::black, 0.3 * u));
    p.drawLine(zone.bottomLeft(), zone.bottomRight());
    p.drawLine(zone.bottomLeft(), zone.topLeft());
    // Both thresholds fall inside the scale, which reaches from 60 or lower to 160 or higher. The
    // value is written to the right of Zone, in the space Graphique left there.
    auto seuilLigne = [&](int v, const QColor& c) {
        p.setPen(QPen(c, 0.35 * u, Qt::DashLine));
        p.drawLine(QPointF(zone.left(), e.Y(v)), QPointF(zone.right(), e.Y(v)));
        p.setPen(c);
        p.drawText(QRectF(zone.right() + 0.8 * u, e.Y(v) - 2 * u, 8 * u, 4 * u),
                   Qt::AlignLeft | Qt::AlignVCenter, QString::number(v));
    };
    seuilLigne(protocole::kSeuilSystolique, QColor(200, 40, 40));
    seuilLigne(protocole::kSeuilDiastolique, QColor(220, 130, 20));
}

// The two curves through the complete measurements in time order.
void TPeintre::Courbes(const TEchelle& e) {
    struct TPoint {
        double x;
        int pas, pad;
    };
    std::vector<TPoint> points;
    for (const TMesure& m : s.Mesures) {
        if (!m.Pas || !m.Pad) continue;
        // A time that does not parse as HH:mm:ss puts the point at midday; 18:00:00 gives 0.75.
        double frac = 0.5;
        QTime t = QTime::fromString(m.Heure.trimmed(), QStringLiteral("HH:mm:ss"));
        if (t.isValid()) frac = t.msecsSinceStartOfDay() / 86400000.0;
        points.push_back({std::floor(*m.Date) + frac, *m.Pas, *m.Pad});
    }
    // Sorted again although s.Mesures is in order: Calculer puts an unreadable time first in its
    // day, while here it stands at midday. The sort is stable, so equal moments keep their order.
    std::stable_sort(points.begin(), points.end(),
                     [](const TPoint& a, const TPoint& b) { return a.x < b.x; });
    p.save();
    // One millimetre wider than Zone, so that dots of 0.7 mm radius on its edge stay whole.
    // p.restore() takes the clip off; without that the legend and the table would be cut away.
    p.setClipRect(e.Zone.adjusted(-u, -u, u, u));
    auto courbe = [&](const QColor& c, bool systolique) {
        QPolygonF poly;
        for (const TPoint& pt : points)
            poly << QPointF(e.X(pt.x), e.Y(systolique ? pt.pas : pt.pad));
        p.setPen(QPen(c, 0.45 * u, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.setBrush(Qt::NoBrush);
        p.drawPolyline(poly);
        p.setBrush(c);
        p.setPen(Qt::NoPen);
        // Past 200 points the line is drawn without dots. A single measurement makes no line, so
        // its dot is all that shows.
        if (points.size() <= 200)
            for (const QPointF& q : poly)
                p.drawEllipse(q, 0.7 * u, 0.7 * u);
    };
    courbe(QColor(40, 60, 160), true);
    courbe(QColor(0, 140, 140), false);
    p.restore();
}

// The colours repeat those given to courbe and have to change with them.
void TPeintre::Legende(double haut) {
    p.setFont(Police(8));
    p.setPen(QColor(40, 60, 160));
    p.drawText(R(kGauche + 12, haut + 0.5, 60, 5), Qt::AlignLeft | Qt::AlignVCenter,
               QStringLiteral("— Systolique"));
    p.setPen(QColor(0, 140, 140));
    p.drawText(R(kGauche + 40, haut + 0.5, 60, 5), Qt::AlignLeft | Qt::AlignVCenter,
               QStringLiteral("— Diastolique"));
    p.setPen(QColor(110, 110, 110));
    // The text spells out 135 and 85, so it has to follow kSeuilSystolique and kSeuilDiastolique.
    // Its box ends at 187 mm, the right edge of Zone.
    p.drawText(R(kGauche + 72, haut + 0.5, 100, 5), Qt::AlignRight | Qt::AlignVCenter,
               QStringLiteral("Tirets : seuils de l'automesure 135 et 85 mmHg"));
    p.setPen(Qt::black);
}

// `y` is the top of the header. What is added to it for each row equals that row's height in
// Hauteurs; a change to one without the other makes pages overflow or fall short.
double TPeintre::Tableau(const TPage& pg, double y) {
    const char* tetes[] = {"Date",  "Heure",           "Systolique",      "Diastolique",
                           "Pouls", "Pression pulsée", "Pression moyenne"};
    p.fillRect(R(kGauche, y, kLargeur, kHauteurLigne), QColor(225, 228, 245));
    double x = kGauche;
    for (int c = 0; c < 7; ++c) {
        texte(x + 1, y, kColonnes[c] - 2, kHauteurLigne, QString::fromUtf8(tetes[c]),
              Police(8, true), (c < 2 ? Qt::AlignLeft : Qt::AlignRight) | Qt::AlignVCenter);
        x += kColonnes[c];
    }
    y += kHauteurLigne;
    for (int r = pg.Premiere; r < pg.Fin; ++r) {
        const TMesure& m = s.Mesures[static_cast<size_t>(r)];
        const bool complet = m.Pas && m.Pad;
        const QString v[7] = {m.Date ? DateText(*m.Date) : QString(),
                              m.Heure.trimmed(),
                              Nombre(m.Pas),
                              Nombre(m.Pad),
                              Nombre(m.Pouls),
                              complet ? QString::number(m.Pap()) : QString(),
                              complet ? QString::number(m.Pam()) : QString()};
        // The test Calculer uses for AuDessusDuSeuil, so the bold rows match the printed share.
        // One pressure is enough to set both cells in bold: 138/80 does.
        const bool haut = complet && (*m.Pas >= protocole::kSeuilSystolique ||
                                      *m.Pad >= protocole::kSeuilDiastolique);
        x = kGauche;
        for (int c = 0; c < 7; ++c) {
            texte(x + 1, y, kColonnes[c] - 2, kHauteurLigne, v[c],
                  Police(8, haut && (c == 2 || c == 3)),
                  (c < 2 ? Qt::AlignLeft : Qt::AlignRight) | Qt::AlignVCenter);
            x += kColonnes[c];
        }
        y += kHauteurLigne;
        // Cut as the layout cut it, each line drawn whole.
        for (const QString& ligne : LignesDeLaNote(m)) {
            p.setFont(PoliceNote());
            // Drawn without word wrap, so a line cannot split again and take more height than was
            // counted; -0.6 brings the note closer to its row.
            p.drawText(R(kGaucheNote, y - 0.6, kLargeurNote, kHauteurNote),
                       Qt::AlignLeft | Qt::AlignVCenter | Qt::TextDontClip, ligne);
            y += kHauteurNote;
        }
        p.setPen(QPen(QColor(210, 210, 210), 0.15 * u));
        p.drawLine(QPointF(kGauche * u, y * u), QPointF((kGauche + kLargeur) * u, y * u));
        p.setPen(Qt::black);
    }
    return y;
}

void TPeintre::Pied(const TPage& pg, double y, int numero, size_t pages) {
    // Begins 3 mm below the table and is 6 high: 9 of the 10 mm Mise kept free.
    if (pg.Conclusion)
        texte(kGauche, y + 3, kLargeur, 6,
              QStringLiteral("Ce rapport résume des mesures de la pression artérielle prises à "
                             "domicile ; il ne constitue pas un diagnostic."),
              Police(9, true));
    p.setPen(QColor(90, 90, 90));
    texte(
        kGauche, kPied, kLargeur, 5,
        QStringLiteral("Kardilog — Rapport pour le médecin — page %1 / %2").arg(numero).arg(pages),
        Police(7), Qt::AlignHCenter | Qt::AlignVCenter);
}

} // namespace

// With `seulement` at 0 all pages are painted, with nouvellePage called between them; another
// value paints that page number alone and never calls it, which is why Page passes an empty
// function.
void TRapport::Peindre(QPainter& p, double dpi, const std::function<void()>& nouvellePage,
                       int seulement) const {
    TPeintre peintre(p, dpi, Identite, Stats, Protocoles);
    const std::vector<TPage> pages = Mise(Hauteurs(Stats.Mesures));
    for (size_t pi = 0; pi < pages.size(); ++pi) {
        const int numero = static_cast<int>(pi) + 1;
        if (seulement == 0 && pi > 0) nouvellePage();
        if (seulement != 0 && numero != seulement) continue;
        p.setPen(Qt::black);
        double y = kDebutTableauSuite - kHauteurLigne;
        if (pi == 0) {
            peintre.PremierePage();
            y = kDebutTableauPage1 - kHauteurLigne;
        }
        // The table of measurements, its header on every page.
        y = peintre.Tableau(pages[pi], y);
        peintre.Pied(pages[pi], y, numero, pages.size());
    }
}

// Blank names are left out, so no double hyphen appears. The typed names pass through
// NomDeFichierPropre before they join the folder path; the folder does not.
QString NomDeRapportPropose(const TIdentite& id, const QDate& jour) {
    QString nom = QStringLiteral("Rapport");
    for (const QString& part : {id.Nom.trimmed(), id.Prenom.trimmed()})
        if (!part.isEmpty()) nom += u'-' + part;
    nom += u'-' + jour.toString(QStringLiteral("yyyy-MM-dd"));
    return DataFolder() + u'/' + NomDeFichierPropre(nom, QStringLiteral(".pdf"));
}

// Empty when the dialog is cancelled or the file name is blank. premierJour and dernierJour serve
// the "Toute la période" box alone; the hook is not given them.
std::optional<TDemandeRapport> DemanderRapport(QWidget* owner, const TDemandeRapport& propose,
                                               double premierJour, double dernierJour) {
    if (ReportDialogHook) return ReportDialogHook(propose);
    QDialog d(owner);
    d.setWindowTitle(QStringLiteral("Rapport pour le médecin"));
    auto* v = new QVBoxLayout(&d);
    auto* form = new QFormLayout;
    auto* du = new QDateEdit(JourEnDate(propose.Debut), &d);
    auto* au = new QDateEdit(JourEnDate(propose.Fin), &d);
    for (QDateEdit* e : {du, au}) {
        e->setDisplayFormat(QStringLiteral("dd/MM/yyyy"));
        e->setCalendarPopup(true);
    }
    auto* tout = new QCheckBox(QStringLiteral("Toute la période"), &d);
    // Ticking the box writes the dates into the fields, so they are read the same way in both
    // cases. Unticking enables the fields and leaves those dates.
    QObject::connect(tout, &QCheckBox::toggled, &d, [=](bool on) {
        du->setEnabled(!on);
        au->setEnabled(!on);
        if (on) {
            du->setDate(JourEnDate(premierJour));
            au->setDate(JourEnDate(dernierJour));
        }
    });
    auto* fichier = new QLineEdit(propose.Fichier, &d);
    fichier->setMinimumWidth(360);
    auto* parcourir = new QPushButton(QStringLiteral("Parcourir…"), &d);
    // Captures by reference hold because exec() returns before this function's variables go. An
    // empty choice keeps the path already typed.
    QObject::connect(parcourir, &QPushButton::clicked, &d, [&] {
        QString f = ChoisirFichierAEnregistrer(
            &d, fichier->text(), QStringLiteral("Documents PDF (*.pdf)"), QStringLiteral("pdf"));
        if (!f.isEmpty()) fichier->setText(f);
    });
    auto* ligneFichier = new QHBoxLayout;
    ligneFichier->addWidget(fichier);
    ligneFichier->addWidget(parcourir);
    form->addRow(QStringLiteral("Du"), du);
    form->addRow(QStringLiteral("Au"), au);
    form->addRow(QString(), tout);
    form->addRow(QStringLiteral("Fichier"), ligneFichier);
    v->addLayout(form);
    auto* boutons = new QDialogButtonBox(&d);
    QPushButton* creer =
        boutons->addButton(QStringLiteral("&Créer le rapport"), QDialogButtonBox::AcceptRole);
    boutons->addButton(QStringLiteral("&Annuler"), QDialogButtonBox::RejectRole);
    creer->setDefault(true);
    QObject::connect(boutons, &QDialogButtonBox::accepted, &d, &QDialog::accept);
    QObject::connect(boutons, &QDialogButtonBox::rejected, &d, &QDialog::reject);
    v->addWidget(boutons);
    if (d.exec() != QDialog::Accepted || fichier->text().trimmed().isEmpty()) return std::nullopt;
    TDemandeRapport r;
    // Dates entered the wrong way round are exchanged, so Fin is never before Debut, as Calculer
    // and the chart's scale need.
    r.Debut = DateEnJour(std::min(du->date(), au->date()));
    r.Fin = DateEnJour(std::max(du->date(), au->date()));
    r.Fichier = fichier->text().trimmed();
    return r;
}

void ActionRapport(QWidget* owner, TMesureTable& table, const TIdentite& identite) {
    std::vector<TMesure> toutes;
    table.ForEachLive([&](int, const TMesure& m) { toutes.push_back(m); });
    auto periode = PeriodeParDefaut(toutes, TodayDayNumber());
    if (!periode) throw std::runtime_error("Aucune mesure datée : le rapport serait vide.");
    // "Toute la période" reaches back to the first dated measurement but ends where the proposed
    // period does, so measurements dated after today stay out when there are others dated up to
    // today.
    double premier = periode->first, dernier = periode->second;
    for (const TMesure& m : toutes)
        if (m.Date) premier = std::min(premier, std::floor(*m.Date));
    TDemandeRapport propose{periode->first, periode->second,
                            NomDeRapportPropose(identite, QDate::currentDate())};
    auto demande = DemanderRapport(owner, propose, premier, dernier);
    if (!demande) return;
    // Calculer filters again with the dates asked for, which can leave no measurement; the report
    // then has one page with an empty table.
    TRapport(identite, Calculer(toutes, demande->Debut, demande->Fin)).Ecrire(demande->Fichier);
}

} // namespace kardilog
