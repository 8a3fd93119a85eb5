/*
 * Judges a measurement in two steps: RaisonRefus returns the first reason that bars it from
 * storage, then Plausible tells whether its values call for a question first.
 */
#include "logbook/Plausibilite.h"

#include <cmath>

namespace kardilog {

bool HeureValide(const QString& heure) {
    const QString h = heure.trimmed();
    if (h.isEmpty()) return true;
    // Only these two lengths go on, which keeps the fixed indexes below, up to 7, inside the
    // string.
    if (h.size() != 5 && h.size() != 8) return false;
    auto deux = [&](int at, int max) {
        if (!h[at].isDigit() || !h[at + 1].isDigit()) return false;
        return h[at].digitValue() * 10 + h[at + 1].digitValue() <= max;
    };
    if (h[2] != u':' || !deux(0, 23) || !deux(3, 59)) return false;
    return h.size() == 5 || (h[5] == u':' && deux(6, 59));
}

QString RaisonRefus(const TMesure& m) {
    // Tests presence, not value: day 0 passes here and fails in Plausible, being below 2.
    if (!m.Date) return QStringLiteral("La date de la mesure manque.");
    if (!HeureValide(m.Heure))
        return QStringLiteral("L'heure « %1 » n'est pas valide : elle s'écrit HH:MM ou HH:MM:SS "
                              "(heures de 00 à 23, minutes et secondes de 00 à 59).")
            .arg(m.Heure.trimmed());
    auto positif = [](const std::optional<int>& v) { return !v || *v >= 1; };
    if (!positif(m.Pas)) return QStringLiteral("La pression systolique doit valoir au moins 1.");
    if (!positif(m.Pad)) return QStringLiteral("La pression diastolique doit valoir au moins 1.");
    if (!positif(m.Pouls)) return QStringLiteral("Le pouls doit valoir au moins 1.");
    return {};
}

bool Plausible(const TMesure& m, double today) {
    auto dans = [](const std::optional<int>& v, int lo, int hi) {
        return !v || (*v >= lo && *v <= hi);
    };
    // Whole days are compared, so 45000.9 is not after a today of 45000.3.
    if (m.Date && (std::floor(*m.Date) > std::floor(today) || *m.Date < kPremierJourPlausible))
        return false;
    // Needs both pressures; an equal pair such as 80/80 fails too.
    if (m.Pas && m.Pad && *m.Pas <= *m.Pad) return false;
    return dans(m.Pas, kPasMin, kPasMax) && dans(m.Pad, kPadMin, kPadMax) &&
           dans(m.Pouls, kPoulsMin, kPoulsMax);
}

} // namespace kardilog
