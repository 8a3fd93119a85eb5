/*
 * Requires the systolic to exceed the diastolic, then checks limits; 120 over 120 fails, 120 with
 * no diastolic passes.
 */
#include "logbook/Plausibilite.h"

namespace kardilog {

bool Plausible(const TMesure& m) {
    auto dans = [](const std::optional<int>& v, int lo, int hi) {
        return !v || (*v >= lo && *v <= hi);
    };
    if (m.Pas && m.Pad && *m.Pas <= *m.Pad) return false;
    return dans(m.Pas, kPasMin, kPasMax) && dans(m.Pad, kPadMin, kPadMax) &&
           dans(m.Pouls, kPoulsMin, kPoulsMax);
}

} // namespace kardilog
