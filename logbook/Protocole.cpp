/*
 * Turns a list of measurements into the figures of the doctor's report. Calculer keeps the
 * period's measurements, sorts them, splits them with EstDuMatin and averages each group with
 * Moyenne; it then gives the sorted list to MoyenneProtocole once per protocol, which finds its
 * series of days and asks Categorie for the category when the protocol is met. PeriodeParDefaut
 * works apart, on the dates alone, to propose a period. Nothing is kept between calls, and the
 * pointer lists made on the way refer to vectors that must stay unchanged meanwhile.
 */
#include "logbook/Protocole.h"

#include <QTime>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

namespace kardilog {

namespace {

bool AvecPressions(const TMesure& m) {
    return m.Pas.has_value() && m.Pad.has_value();
}

// The whole day number: 45000.75 gives 45000. Date must hold a value, so callers test it first.
int Jour(const TMesure& m) {
    return static_cast<int>(std::floor(*m.Date));
}

// The pulse has its own divisor: 120/80 with pulse 60 and 130/84 without give 125, 82 and 60. A
// measurement lacking a pressure is skipped, pulse included. With none left Pas and Pad stay 0, so
// test Mesures before reading them.
TMoyennes Moyenne(const std::vector<const TMesure*>& ms) {
    TMoyennes r;
    double pas = 0, pad = 0, pouls = 0;
    int nPouls = 0;
    for (const TMesure* m : ms) {
        if (!AvecPressions(*m)) continue;
        ++r.Mesures;
        pas += *m->Pas;
        pad += *m->Pad;
        if (m->Pouls) {
            pouls += *m->Pouls;
            ++nPouls;
        }
    }
    if (r.Mesures > 0) {
        r.Pas = pas / r.Mesures;
        r.Pad = pad / r.Mesures;
    }
    if (nPouls > 0) r.Pouls = pouls / nPouls;
    return r;
}

} // namespace

std::optional<bool> EstDuMatin(const QString& heure) {
    const QString t = heure.trimmed();
    QTime time = QTime::fromString(t, QStringLiteral("HH:mm:ss"));
    if (!time.isValid()) time = QTime::fromString(t, QStringLiteral("HH:mm"));
    if (!time.isValid()) return std::nullopt;
    return time.hour() < protocole::kHeureDuSoir;
}

QString NomDuProtocole(TTypeProtocole type) {
    return type == TTypeProtocole::France223 ? QStringLiteral("France 2-2-3")
                                             : QStringLiteral("ESH 2021");
}

QString NomDeCategorie(TCategorie c) {
    switch (c) {
    case TCategorie::NonElevee:
        return QStringLiteral("non élevée");
    case TCategorie::Elevee:
        return QStringLiteral("élevée");
    case TCategorie::Hypertension:
        break;
    }
    return QStringLiteral("hypertension");
}

TCategorie Categorie(double pas, double pad) {
    using namespace protocole;
    // On the value as the report prints it (one decimal): 134.96 prints
    // 135,0 and is hypertension, whatever its binary rounding.
    auto imprime = [](double v) { return QString::number(v, 'f', 1).toDouble(); };
    // Rank 0, 1 or 2 for one pressure; the larger rank decides, so 128/86 ranks 1 and 2 and is
    // hypertension.
    auto rang = [](double v, int elevee, int hypertension) {
        return v >= hypertension ? 2 : v >= elevee ? 1 : 0;
    };
    const int r = std::max(rang(imprime(pas), kEleveeSystolique, kHypertensionSystolique),
                           rang(imprime(pad), kEleveeDiastolique, kHypertensionDiastolique));
    return r == 2 ? TCategorie::Hypertension : r == 1 ? TCategorie::Elevee : TCategorie::NonElevee;
}

TProtocole MoyenneProtocole(const std::vector<TMesure>& mesures, TTypeProtocole type) {
    using namespace protocole;
    const bool france = type == TTypeProtocole::France223;
    const int joursMinimum = france ? kFranceJoursMinimum : kEshJoursMinimum;
    const int mesuresMinimum = france ? kFranceMesuresMinimum : kEshMesuresMinimum;
    TProtocole r;
    r.Type = type;
    std::set<int> jours;
    for (const TMesure& m : mesures)
        if (m.Date && AvecPressions(m)) jours.insert(Jour(m));
    if (jours.empty()) {
        r.Raison = QStringLiteral("aucune mesure complète sur la période");
        return r;
    }
    // The most recent run of consecutive days, at most the longest series.
    int fin = *jours.rbegin(), debut = fin;
    // Days 10, 11, 13, 14, 15 give 13 to 15, since 12 is missing; nine days in a row stop at
    // seven.
    while (jours.count(debut - 1) && fin - debut + 1 < kJoursMaximum)
        --debut;
    r.Debut = debut;
    r.Fin = fin;
    r.Jours = fin - debut + 1;
    // ESH 2021 leaves the first day out; France 2-2-3 counts every reading.
    const int premier = france ? debut : debut + 1;
    // A one-day series under ESH 2021 has premier after fin: no day is kept, which
    // SeancesCompletes has to test for.
    r.JoursRetenus = fin - premier + 1;
    std::vector<const TMesure*> gardees;
    std::map<int, std::pair<int, int>> seances; // day -> morning, evening readings
    for (const TMesure& m : mesures) {
        if (!m.Date || !AvecPressions(m)) continue;
        int j = Jour(m);
        if (j < premier || j > fin) continue;
        gardees.push_back(&m);
        // A reading whose time cannot be read still enters the average, but no session, so its day
        // may count as incomplete.
        if (auto matin = EstDuMatin(m.Heure)) ++(*matin ? seances[j].first : seances[j].second);
    }
    r.Moyennes = Moyenne(gardees);
    for (int j = premier; j <= fin; ++j) {
        auto s = seances[j];
        if (s.first < kMesuresParSeance || s.second < kMesuresParSeance) ++r.JoursIncomplets;
        if (s.first == 0) ++r.JoursSansMatin;
        if (s.second == 0) ++r.JoursSansSoir;
    }
    r.SeancesCompletes = r.JoursRetenus > 0 && r.JoursIncomplets == 0;
    // Days are tested before readings, and one reason is given. Three days of four readings meet
    // France 2-2-3 with 12; ESH 2021 keeps 8 of them and needs a fourth day. Incomplete sessions
    // do not prevent Rempli.
    if (r.Jours < joursMinimum)
        r.Raison = QStringLiteral("moins de %1 jours consécutifs de mesure (%2)")
                       .arg(joursMinimum)
                       .arg(r.Jours);
    else if (r.Moyennes.Mesures < mesuresMinimum)
        r.Raison =
            (france ? QStringLiteral("moins de %1 mesures (%2)")
                    : QStringLiteral("moins de %1 mesures une fois le premier jour exclu (%2)"))
                .arg(mesuresMinimum)
                .arg(r.Moyennes.Mesures);
    r.Rempli = r.Raison.isEmpty();
    if (r.Rempli) r.Categorie = Categorie(r.Moyennes.Pas, r.Moyennes.Pad);
    return r;
}

TStatistiques Calculer(const std::vector<TMesure>& toutes, double debut, double fin) {
    TStatistiques s;
    s.Debut = std::floor(debut);
    s.Fin = std::floor(fin);
    for (const TMesure& m : toutes)
        if (m.Date && Jour(m) >= s.Debut && Jour(m) <= s.Fin) s.Mesures.push_back(m);
    // -1 puts an unreadable time before midnight's 0.
    auto seconde = [](const TMesure& m) {
        const QString t = m.Heure.trimmed();
        QTime time = QTime::fromString(t, QStringLiteral("HH:mm:ss"));
        if (!time.isValid()) time = QTime::fromString(t, QStringLiteral("HH:mm"));
        return time.isValid() ? time.msecsSinceStartOfDay() : -1;
    };
    std::stable_sort(s.Mesures.begin(), s.Mesures.end(), [&](const TMesure& a, const TMesure& b) {
        if (Jour(a) != Jour(b)) return Jour(a) < Jour(b);
        return seconde(a) < seconde(b);
    });
    std::set<int> jours;
    std::vector<const TMesure*> tout, matin, soir;
    // An empty bound takes the first value, so both bounds are set together.
    auto minmax = [](std::optional<int>& lo, std::optional<int>& hi, int v) {
        if (!lo || v < *lo) lo = v;
        if (!hi || v > *hi) hi = v;
    };
    for (const TMesure& m : s.Mesures) {
        jours.insert(Jour(m));
        tout.push_back(&m);
        if (auto am = EstDuMatin(m.Heure)) (*am ? matin : soir).push_back(&m);
        if (AvecPressions(m)) {
            if (*m.Pas >= protocole::kSeuilSystolique || *m.Pad >= protocole::kSeuilDiastolique)
                ++s.AuDessusDuSeuil;
            minmax(s.PasMin, s.PasMax, *m.Pas);
            minmax(s.PadMin, s.PadMax, *m.Pad);
        }
        // Counted even without both pressures, whereas Moyenne leaves such a pulse out.
        if (m.Pouls) minmax(s.PoulsMin, s.PoulsMax, *m.Pouls);
    }
    s.JoursDeMesure = static_cast<int>(jours.size());
    s.Periode = Moyenne(tout);
    s.Matin = Moyenne(matin);
    s.Soir = Moyenne(soir);
    // Only the period's measurements are passed, so a series cannot begin before s.Debut.
    s.France = MoyenneProtocole(s.Mesures, TTypeProtocole::France223);
    s.Esh = MoyenneProtocole(s.Mesures, TTypeProtocole::Esh2021);
    return s;
}

std::optional<std::pair<double, double>> PeriodeParDefaut(const std::vector<TMesure>& toutes,
                                                          double aujourdhui) {
    std::set<int> jours, passes;
    for (const TMesure& m : toutes)
        if (m.Date) {
            jours.insert(Jour(m));
            if (Jour(m) <= std::floor(aujourdhui)) passes.insert(Jour(m));
        }
    if (jours.empty()) return std::nullopt;
    // Days up to today win; future ones serve when there are no others. With days 100, 102, 104
    // and 9000 and today 105, the result is 100 to 104: gaps do not count towards the seven days.
    if (!passes.empty()) jours.swap(passes);
    auto it = jours.rbegin();
    int fin = *it, debut = fin;
    for (int n = 0; n < protocole::kJoursMaximum && it != jours.rend(); ++n, ++it)
        debut = *it;
    return std::make_pair(double(debut), double(fin));
}

} // namespace kardilog
