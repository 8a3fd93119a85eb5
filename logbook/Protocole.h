// What the doctor's report computes from home measurements: averages over a
// period, for the morning and the evening, the average by the home
// measurement protocol, the share of measurements at or above the home
// threshold, minimum and maximum. The thresholds and the protocol are kept
// here, in one place.
#pragma once

#include "logbook/Mesures.h"

#include <QString>

#include <optional>
#include <vector>

namespace kardilog {

// Source: European Society of Hypertension 2021 practice guidelines for office
// and out-of-office blood pressure measurement. Home blood pressure: a
// reading is at or above the hypertension threshold when the systolic is at
// least 135 mmHg or the diastolic at least 85 mmHg. The home measurement
// protocol: measurements on at least 3 and preferably 7 consecutive days, two
// readings in the morning and two in the evening; the first day is left out
// and the average of the remaining readings is used, at least 12 of them.
namespace protocole {
constexpr int kSeuilSystolique = 135; // mmHg
constexpr int kSeuilDiastolique = 85; // mmHg
constexpr int kJoursMinimum = 3;      // consecutive days of measurement
constexpr int kJoursRecommandes = 7;  // the series the protocol prefers
constexpr int kMesuresMinimum = 12;   // readings left once the first day is left out
constexpr int kMesuresParSeance = 2;  // readings in the morning and in the evening
constexpr int kHeureDuSoir = 12;      // measurements from 12:00 on are evening ones

// The categories of a reading or an average. Source: European Society of
// Cardiology 2024 guidelines for the management of elevated blood pressure
// and hypertension, their home equivalents: "non élevée" below 120/70 mmHg,
// "élevée" from 120 to 134 systolic or 70 to 84 diastolic, "hypertension"
// from 135/85; the higher category of the two pressures decides.
constexpr int kEleveeSystolique = 120, kEleveeDiastolique = 70;
constexpr int kHypertensionSystolique = 135, kHypertensionDiastolique = 85;
} // namespace protocole

enum class TCategorie { NonElevee, Elevee, Hypertension };
// "non élevée", "élevée", "hypertension".
QString NomDeCategorie(TCategorie c);
// The category of a reading or an average, taken on the value as the report
// prints it (one decimal), so that a printed 135,0 is never called "élevée".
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
    bool Rempli = false;
    QString Raison;                   // why the period does not meet it (empty when it does)
    std::optional<double> Debut, Fin; // the days the series covers, first day included
    int Jours = 0;                    // days of the series, first day included
    bool SeancesCompletes = false;    // two readings morning and evening on every day used
    // Of the days used (the series without its first day): those short of
    // two morning and two evening readings, and those with no morning and
    // with no evening reading at all.
    int JoursIncomplets = 0, JoursSansMatin = 0, JoursSansSoir = 0;
    TMoyennes Moyennes; // over the days after the first
};

struct TStatistiques {
    std::vector<TMesure> Mesures; // the period's measurements, by date and time
    double Debut = 0, Fin = 0;    // the period, day numbers inclusive
    int JoursDeMesure = 0;
    TMoyennes Periode, Matin, Soir;
    TProtocole Protocole;
    // Measurements whose systolic is at least 135 or diastolic at least 85.
    int AuDessusDuSeuil = 0;
    std::optional<int> PasMin, PasMax, PadMin, PadMax, PoulsMin, PoulsMax;
};

// The statistics of the measurements dated within [debut, fin], listed by
// date and time (measurements of one moment in entry order; a time that
// cannot be read goes first in its day). Measurements without a date are left out; those without
// both pressures count in the table and the number of measurements but not in the averages.
TStatistiques Calculer(const std::vector<TMesure>& toutes, double debut, double fin);

// The protocol average over a period's measurements: the most recent run of
// consecutive measurement days (its last 7 days when longer), the first day
// left out.
TProtocole MoyenneProtocole(const std::vector<TMesure>& mesures);

// The default period of the report: the last 7 days up to `aujourdhui` that
// hold measurements (from the earliest of them to the latest), so that a
// mistyped year in the future does not stretch it; when every measurement is
// dated after `aujourdhui`, the last 7 days that hold measurements. Empty
// without dated measurements.
std::optional<std::pair<double, double>> PeriodeParDefaut(const std::vector<TMesure>& toutes,
                                                          double aujourdhui);

} // namespace kardilog
