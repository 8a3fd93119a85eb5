// The guard against typing mistakes on Validate: values that are possible
// to store but unlikely to be a real measurement are asked about first.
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

// False when the systolic is not above the diastolic or a value lies outside
// its limits. An empty value is no mistake: the measurement may be completed later.
bool Plausible(const TMesure& m);

} // namespace kardilog
