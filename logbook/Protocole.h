// What the doctor's report computes from home measurements: averages over a
// period, for the morning and the evening, the average by each home
// measurement protocol with the category of that average, the share of
// measurements at or above the home threshold, minimum and maximum. The
// thresholds, the protocols, the categories and their sources are kept here,
// in one place.
#pragma once

#include "logbook/Mesures.h"

#include <QString>

#include <optional>
#include <vector>

namespace kardilog {

namespace protocole {

// The home threshold of one reading. Source: European Society of
// Hypertension 2021 practice guidelines for office and out-of-office blood
// pressure measurement: a home reading is at or above the hypertension
// threshold when the systolic is at least 135 mmHg or the diastolic at least
// 85 mmHg.
constexpr int kSeuilSystolique = 135; // mmHg
constexpr int kSeuilDiastolique = 85; // mmHg

// Both home protocols take two readings in the morning and two in the
// evening, on consecutive days, and the average of the series; they differ
// in whether the first day counts. The series is the most recent run of
// consecutive days that hold readings, its last kJoursMaximum days when
// longer.
constexpr int kMesuresParSeance = 2; // readings in the morning and in the evening
constexpr int kHeureDuSoir = 12;     // measurements from 12:00 on are evening ones
constexpr int kJoursMaximum = 7;     // the longest series either protocol takes

// France 2-2-3. Source: Comité français de lutte contre l'hypertension
// artérielle and Fondation de recherche sur l'hypertension artérielle,
// promoted since December 2024: two readings in the morning (before
// breakfast and medication) and two in the evening (before bed), on at least
// 3 consecutive days and up to 7; every reading counts, at least 12.
constexpr int kFranceJoursMinimum = 3;
constexpr int kFranceMesuresMinimum = 12;

// ESH 2021. Source: European Society of Hypertension 2021 practice
// guidelines (above): readings on at least 3 and preferably 7 consecutive
// days, two in the morning and two in the evening; the first day is left out
// and the average of the remaining readings is used, at least 12 of them.
constexpr int kEshJoursMinimum = 3;
constexpr int kEshJoursRecommandes = 7;
constexpr int kEshMesuresMinimum = 12;

// The categories of an average. Source: European Society of Cardiology 2024
// guidelines for the management of elevated blood pressure and hypertension,
// their home equivalents: "non élevée" below 120/70 mmHg, "élevée" from 120
// to 134 systolic or 70 to 84 diastolic, "hypertension" from 135/85; the
// higher category of the two pressures decides.
constexpr int kEleveeSystolique = 120, kEleveeDiastolique = 70;
constexpr int kHypertensionSystolique = 135, kHypertensionDiastolique = 85;

inline const QString kSourceFrance = QStringLiteral(
    "France 2-2-3 : Comité français de lutte contre l'hypertension artérielle et Fondation de "
    "recherche sur l'hypertension artérielle (décembre 2024)");
inline const QString kSourceEsh = QStringLiteral(
    "ESH 2021 et seuil de 135/85 mmHg : recommandations pratiques 2021 de la Société européenne "
    "d'hypertension pour la mesure de la pression artérielle au cabinet et hors du cabinet");
inline const QString kSourceCategories = QStringLiteral(
    "catégories : équivalents à domicile des recommandations 2024 de la Société européenne de "
    "cardiologie pour la prise en charge de la pression artérielle élevée et de l'hypertension");

} // namespace protocole

enum class TTypeProtocole { France223, Esh2021 };
// "France 2-2-3", "ESH 2021".
QString NomDuProtocole(TTypeProtocole type);

enum class TCategorie { NonElevee, Elevee, Hypertension };
// "non élevée", "élevée", "hypertension".
QString NomDeCategorie(TCategorie c);
// The category of an average, taken on the value as the report prints it
// (one decimal), so that a printed 135,0 is never called "élevée".
TCategorie Categorie(double pas, double pad);

// Whether a measurement taken at `heure` (HH:MM or HH:MM:SS) is a morning one;
// a time that cannot be read counts as neither.
std::optional<bool> EstDuMatin(const QString& heure);

struct TMoyennes {
    int Mesures = 0; // measurements with both pressures
    double Pas = 0, Pad = 0;
    std::optional<double> Pouls; // over the measurements that have a pulse
};

struct TProtocole {
    TTypeProtocole Type = TTypeProtocole::Esh2021;
    bool Rempli = false;
    QString Raison;                   // why the period does not meet it (empty when it does)
    std::optional<double> Debut, Fin; // the days the series covers, first day included
    int Jours = 0;                    // days of the series, first day included
    int JoursRetenus = 0;             // the days whose readings count
    bool SeancesCompletes = false;    // two readings morning and evening on every day used
    // Of the days whose readings count: those short of two morning and two
    // evening readings, and those with no morning and with no evening
    // reading at all.
    int JoursIncomplets = 0, JoursSansMatin = 0, JoursSansSoir = 0;
    TMoyennes Moyennes; // over the readings that count
    // The category of the average; empty when the protocol is not met.
    std::optional<TCategorie> Categorie;
};

struct TStatistiques {
    std::vector<TMesure> Mesures; // the period's measurements, by date and time
    double Debut = 0, Fin = 0;    // the period, day numbers inclusive
    int JoursDeMesure = 0;
    TMoyennes Periode, Matin, Soir;
    TProtocole France, Esh;
    // Measurements whose systolic is at least 135 or diastolic at least 85.
    int AuDessusDuSeuil = 0;
    std::optional<int> PasMin, PasMax, PadMin, PadMax, PoulsMin, PoulsMax;

    const TProtocole& Protocole(TTypeProtocole t) const {
        return t == TTypeProtocole::France223 ? France : Esh;
    }
};

// The statistics of the measurements dated within [debut, fin], listed by
// date and time (measurements of one moment in entry order; a time that
// cannot be read goes first in its day). Measurements without a date are left out; those without
// both pressures count in the table and the number of measurements but not in the averages.
TStatistiques Calculer(const std::vector<TMesure>& toutes, double debut, double fin);

// A protocol's average over a period's measurements: the most recent run of
// consecutive measurement days (its last 7 days when longer); France 2-2-3
// counts every reading of it, ESH 2021 leaves its first day out.
TProtocole MoyenneProtocole(const std::vector<TMesure>& mesures, TTypeProtocole type);

// The default period of the report: the last 7 days up to `aujourdhui` that
// hold measurements (from the earliest of them to the latest), so that a
// mistyped year in the future does not stretch it; when every measurement is
// dated after `aujourdhui`, the last 7 days that hold measurements. Empty
// without dated measurements.
std::optional<std::pair<double, double>> PeriodeParDefaut(const std::vector<TMesure>& toutes,
                                                          double aujourdhui);

} // namespace kardilog
