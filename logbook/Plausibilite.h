// What the logbook stores and what it asks about first. A measurement that
// cannot be a reading (no date, a broken time, a pressure below 1) is refused
// with a reason, wherever it comes from (the window, the grid, an import); a
// measurement that is possible but unlikely to be a real one (a typing
// mistake, a mistyped year) is asked about before it is stored.
#pragma once

#include "logbook/Mesures.h"

#include <QString>

namespace kardilog {

inline const QString kQuestionPlausibilite =
    QStringLiteral("Ces valeurs semblent inhabituelles. Les enregistrer quand même ?");

// Limits of a plausible home measurement, inclusive.
constexpr int kPasMin = 50, kPasMax = 300;
constexpr int kPadMin = 30, kPadMax = 200;
constexpr int kPoulsMin = 25, kPoulsMax = 250;
// The first plausible day: 1 January 1900 (day numbers count from 30 December 1899).
constexpr double kPremierJourPlausible = 2;

// True for an empty time (none given) and for a complete valid one:
// HH:MM or HH:MM:SS, hours 00 to 23, minutes and seconds 00 to 59.
bool HeureValide(const QString& heure);

// Why the measurement cannot be stored, in French; empty when it can be:
// the date is missing, the time is not valid, or a pressure or the pulse is
// below 1.
QString RaisonRefus(const TMesure& m);

// False when the systolic is not above the diastolic, a value lies outside
// its limits, or the date is after `today` or before 1900. An empty value is
// no mistake: the measurement may be completed later.
bool Plausible(const TMesure& m, double today);
inline bool Plausible(const TMesure& m) {
    return Plausible(m, TodayDayNumber());
}

} // namespace kardilog
