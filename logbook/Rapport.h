// The doctor's report: an A4 PDF in French summarising the home measurements
// of a period (identity, averages, the average of each home protocol with its
// category, the share at or above the home threshold, extremes, a chart and
// the table of measurements).
#pragma once

#include "logbook/Protocole.h"

#include <QDate>
#include <QImage>
#include <QString>

#include <functional>
#include <optional>
#include <vector>

class QPagedPaintDevice;
class QPainter;
class QWidget;

namespace kardilog {

struct TIdentite {
    QString Nom, Prenom, Naissance; // Naissance as dd/mm/yyyy, or blank
};

// Age in whole years on `jour` for a birth date dd/mm/yyyy; empty otherwise.
std::optional<int> Age(const QString& naissance, const QDate& jour);

// The report's request: the period (day numbers, inclusive) and the file.
struct TDemandeRapport {
    double Debut = 0, Fin = 0;
    QString Fichier;
};

class TRapport {
  public:
    // `protocoles`: the home protocols whose averages the report gives, in
    // this order.
    TRapport(TIdentite identite, TStatistiques stats,
             std::vector<TTypeProtocole> protocoles = {TTypeProtocole::France223,
                                                       TTypeProtocole::Esh2021});
    // Pages the report takes.
    int Pages() const;
    // Writes the PDF (A4 portrait); throws std::runtime_error naming the file.
    void Ecrire(const QString& fichier) const;
    // Lays the report out on a paged device; returns the pages printed.
    int PeindreSur(QPagedPaintDevice& device) const;
    // One page as an image at the given resolution (for the screenshots).
    QImage Page(int page, double dpi) const;

    const TStatistiques& Statistiques() const { return Stats; }

  private:
    void Peindre(QPainter& p, double dpi, const std::function<void()>& nouvellePage,
                 int seulement) const;
    TIdentite Identite;
    TStatistiques Stats;
    std::vector<TTypeProtocole> Protocoles;
};

// The proposed file name: Rapport-NOM-Prénom-AAAA-MM-JJ.pdf in the data folder.
QString NomDeRapportPropose(const TIdentite& identite, const QDate& jour);

// The report's dialog: period (default: the last 7 days that hold
// measurements; "Toute la période" as a choice) and the file name. Empty
// when cancelled. ReportDialogHook, when set, answers it (tests).
std::optional<TDemandeRapport> DemanderRapport(QWidget* owner, const TDemandeRapport& propose,
                                               double premierJour, double dernierJour);
extern std::function<std::optional<TDemandeRapport>(const TDemandeRapport& proposed)>
    ReportDialogHook;

// The window action "Rapport pour le médecin".
void ActionRapport(QWidget* owner, TMesureTable& table, const TIdentite& identite);

} // namespace kardilog
