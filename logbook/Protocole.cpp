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

int Jour(const TMesure& m) {
    return static_cast<int>(std::floor(*m.Date));
}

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
    // In tenths of mmHg, as printed: 134.96 prints 135,0 and is hypertension.
    const long long s = std::llround(pas * 10), d = std::llround(pad * 10);
    auto rang = [](long long v, int elevee, int hypertension) {
        return v >= hypertension * 10 ? 2 : v >= elevee * 10 ? 1 : 0;
    };
    const int r = std::max(rang(s, kEleveeSystolique, kHypertensionSystolique),
                           rang(d, kEleveeDiastolique, kHypertensionDiastolique));
    return r == 2 ? TCategorie::Hypertension : r == 1 ? TCategorie::Elevee : TCategorie::NonElevee;
}

std::optional<bool> EstDuMatin(const QString& heure) {
    const QString t = heure.trimmed();
    QTime time = QTime::fromString(t, QStringLiteral("HH:mm:ss"));
    if (!time.isValid()) time = QTime::fromString(t, QStringLiteral("HH:mm"));
    if (!time.isValid()) return std::nullopt;
    return time.hour() < protocole::kHeureDuSoir;
}

TProtocole MoyenneProtocole(const std::vector<TMesure>& mesures) {
    using namespace protocole;
    TProtocole r;
    std::set<int> jours;
    for (const TMesure& m : mesures)
        if (m.Date && AvecPressions(m)) jours.insert(Jour(m));
    if (jours.empty()) {
        r.Raison = QStringLiteral("aucune mesure complète sur la période");
        return r;
    }
    // The most recent run of consecutive days, at most the preferred length.
    int fin = *jours.rbegin(), debut = fin;
    while (jours.count(debut - 1) && fin - debut + 1 < kJoursRecommandes)
        --debut;
    r.Debut = debut;
    r.Fin = fin;
    r.Jours = fin - debut + 1;
    std::vector<const TMesure*> gardees;
    std::map<int, std::pair<int, int>> seances; // day -> morning, evening readings
    for (const TMesure& m : mesures) {
        if (!m.Date || !AvecPressions(m)) continue;
        int j = Jour(m);
        if (j <= debut || j > fin) continue; // the first day is left out
        gardees.push_back(&m);
        if (auto matin = EstDuMatin(m.Heure)) ++(*matin ? seances[j].first : seances[j].second);
    }
    r.Moyennes = Moyenne(gardees);
    for (int j = debut + 1; j <= fin; ++j) {
        auto s = seances[j];
        if (s.first < kMesuresParSeance || s.second < kMesuresParSeance) ++r.JoursIncomplets;
        if (s.first == 0) ++r.JoursSansMatin;
        if (s.second == 0) ++r.JoursSansSoir;
    }
    r.SeancesCompletes = r.Jours > 1 && r.JoursIncomplets == 0;
    if (r.Jours < kJoursMinimum)
        r.Raison = QStringLiteral("moins de %1 jours consécutifs de mesure (%2)")
                       .arg(kJoursMinimum)
                       .arg(r.Jours);
    else if (r.Moyennes.Mesures < kMesuresMinimum)
        r.Raison = QStringLiteral("moins de %1 mesures une fois le premier jour exclu (%2)")
                       .arg(kMesuresMinimum)
                       .arg(r.Moyennes.Mesures);
    r.Rempli = r.Raison.isEmpty();
    return r;
}

TStatistiques Calculer(const std::vector<TMesure>& toutes, double debut, double fin) {
    TStatistiques s;
    s.Debut = std::floor(debut);
    s.Fin = std::floor(fin);
    for (const TMesure& m : toutes)
        if (m.Date && Jour(m) >= s.Debut && Jour(m) <= s.Fin) s.Mesures.push_back(m);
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
        if (m.Pouls) minmax(s.PoulsMin, s.PoulsMax, *m.Pouls);
    }
    s.JoursDeMesure = static_cast<int>(jours.size());
    s.Periode = Moyenne(tout);
    s.Matin = Moyenne(matin);
    s.Soir = Moyenne(soir);
    s.Protocole = MoyenneProtocole(s.Mesures);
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
    if (!passes.empty()) jours.swap(passes);
    auto it = jours.rbegin();
    int fin = *it, debut = fin;
    for (int n = 0; n < protocole::kJoursRecommandes && it != jours.rend(); ++n, ++it)
        debut = *it;
    return std::make_pair(double(debut), double(fin));
}

} // namespace kardilog
