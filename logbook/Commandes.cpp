/*
 * Turns a command line into one run of an export, import, report, backup listing or restore, and
 * its result into an exit status. ExecuterCommande reads the whole argument list, then checks that
 * the options suit the command, and only then calls the one function that does the work. That
 * function finds the measurement table through TableFileName, prints its summary and returns 0 or
 * 1. Failures travel up as exceptions: UsageError becomes status 2 with the usage text, other
 * standard exceptions become status 1. EstUneCommande scans the raw arguments separately, so a new
 * command word has to be added both there and in the parser.
 */
#include "logbook/Commandes.h"

#include "logbook/Echange.h"
#include "logbook/Messages.h"
#include "logbook/Principal.h"
#include "logbook/Programme.h"
#include "logbook/Rapport.h"
#include "logbook/Sauvegardes.h"

#include <QDate>
#include <QFileInfo>

#include <cmath>
#include <cstdio>
#include <exception>
#include <stdexcept>

namespace kardilog {

namespace {

// Printed on standard output for --help and on standard error after a UsageError.
const char kUsage[] =
    "usage : kardilog --export-csv FICHIER\n"
    "        kardilog --import-csv FICHIER [--yes]\n"
    "        kardilog --report FICHIER.pdf [--from AAAA-MM-JJ] [--to AAAA-MM-JJ]\n"
    "                 [--protocol fr|esh]\n"
    "        kardilog --list-backups\n"
    "        kardilog --restore AAAA-MM-JJ [--yes]  (sans --yes : la vérification seule)\n";

// Marks a mistake in the command line, as opposed to a failure of the work itself; the type alone
// decides between status 2 and status 1.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Writes UTF-8 whatever the locale. The temporary byte array lives until fprintf returns, so the
// pointer stays valid for the call.
void Ligne(std::FILE* f, const QString& t) {
    std::fprintf(f, "%s\n", t.toUtf8().constData());
}

// Counts whole days from 30 December 1899, the numbering the readings' dates use: 1900-01-01 gives
// 2 and 1970-01-01 gives 25569. A date that does not parse, such as 2024-02-30, is a UsageError
// naming the option.
double Jour(const QString& iso, const char* option) {
    QDate d = QDate::fromString(iso, QStringLiteral("yyyy-MM-dd"));
    if (!d.isValid()) throw UsageError(std::string(option) + " demande une date AAAA-MM-JJ");
    return static_cast<double>(QDate(1899, 12, 30).daysTo(d));
}

int Exporter(const QString& fichier) {
    TMesureTable t(false);
    t.Open(TableFileName().toStdString());
    int n = ExporterMesures(t, fichier);
    Ligne(stdout, QStringLiteral("%1 mesure(s) exportée(s) vers %2").arg(n).arg(fichier));
    return 0;
}

int Importer(const QString& fichier, bool oui) {
    TMesureTable t(false);
    t.Open(TableFileName().toStdString(), true);
    // The day's backup before the import, as in the window; one that fails
    // is said and the import goes on.
    t.AvantModification = TSauvegardeDuJour(TableFileName(), [](const QString& texte) {
        Ligne(stderr, QStringLiteral("kardilog: ") + texte);
    });
    TApercuImport a = AnalyserFichier(t, fichier);
    // A single refused line stops the whole import, even with --yes. Every refusal is listed
    // first, so the user can correct the file in one go.
    if (!a.Refusees.empty()) {
        for (const TLigneRefusee& r : a.Refusees)
            Ligne(stderr, QStringLiteral("kardilog: %1: ligne %2 : %3")
                              .arg(fichier)
                              .arg(r.Ligne)
                              .arg(r.Raison));
        Ligne(stdout, QStringLiteral("Import refusé : %1 ligne(s) refusée(s), rien n'est écrit")
                          .arg(a.Refusees.size()));
        return 1;
    }
    // The lines the patient should look at: listed before the choice, and
    // again with --yes, which is the choice made.
    for (const auto& [ligne, m] : a.Inhabituelles)
        Ligne(stderr, QStringLiteral("kardilog: %1: ligne %2 : mesure inhabituelle à vérifier")
                          .arg(fichier)
                          .arg(ligne));
    // Lines left aside and repeated lines are reported but do not stop the import. They go to
    // standard error, which leaves standard output to the summary.
    for (const TLigneRefusee& r : a.Ignorees)
        Ligne(stderr, QStringLiteral("kardilog: %1: ligne %2 : laissée de côté, %3")
                          .arg(fichier)
                          .arg(r.Ligne)
                          .arg(r.Raison));
    for (const TLigneRepetee& r : a.Repetees)
        Ligne(stderr, QStringLiteral("kardilog: %1: ligne %2 : répète la ligne %3")
                          .arg(fichier)
                          .arg(r.Ligne)
                          .arg(r.Premiere));
    // The preview ends with 0, while refused lines have already ended with 1, so a script can test
    // a file by its status before running again with --yes.
    if (!oui) {
        Ligne(stdout, QStringLiteral("%1 mesure(s) à importer, %2 doublon(s) ignoré(s) ; rien "
                                     "n'est écrit sans --yes")
                          .arg(a.AAjouter.size())
                          .arg(a.Doublons.size()));
        return 0;
    }
    // Works from the same analysis that was just reported, not from a second reading of the file
    // here.
    int n = ImporterApercu(t, a);
    Ligne(stdout, QStringLiteral("%1 mesure(s) importée(s), %2 doublon(s) ignoré(s)")
                      .arg(n)
                      .arg(a.Doublons.size()));
    return 0;
}

int Rapport(const QString& fichier, std::optional<double> du, std::optional<double> au,
            const std::vector<TTypeProtocole>& protocoles) {
    TMesureTable t(false);
    t.Open(TableFileName().toStdString());
    std::vector<TMesure> toutes;
    t.ForEachLive([&](int, const TMesure& m) { toutes.push_back(m); });
    auto defaut = PeriodeParDefaut(toutes, TodayDayNumber());
    if (!defaut) throw std::runtime_error("Aucune mesure datée : le rapport serait vide.");
    double premier = defaut->first, dernier = defaut->second;
    // Widens the start to the earliest dated reading, which may lie before the default period. The
    // floor drops any time of day, so the bound is a whole day; undated readings are skipped.
    for (const TMesure& m : toutes)
        if (m.Date) premier = std::min(premier, std::floor(*m.Date));
    // With neither option the default period stands. With only --to, the report starts at the
    // earliest reading; with only --from, it runs to the end of the default period. For example,
    // --to 2024-03-31 alone covers everything from the first dated reading to that day.
    double debut = du ? *du : (au ? premier : defaut->first);
    double fin = au ? *au : (du ? dernier : defaut->second);
    // Checked only now because a missing bound comes from the readings. Equal days pass, giving a
    // report of one day.
    if (debut > fin) throw UsageError("--from est après --to");
    const QString k = QStringLiteral("SOFTWARE/Talvenix");
    TIdentite id{ReadRegistryString(k, QStringLiteral("Kardilog1")),
                 ReadRegistryString(k, QStringLiteral("Kardilog2")),
                 ReadRegistryString(k, QStringLiteral("Kardilog3"))};
    TRapport r(id, Calculer(toutes, debut, fin), protocoles);
    r.Ecrire(fichier);
    Ligne(stdout, QStringLiteral("Rapport écrit : %1 (%2 page(s), %3 mesure(s) du %4 au %5)")
                      .arg(fichier)
                      .arg(r.Pages())
                      .arg(r.Statistiques().Mesures.size())
                      .arg(DateText(debut), DateText(fin)));
    return 0;
}

// An empty Defaut means the copy passed its check; otherwise its text takes the place of
// "vérifiée".
QString LigneDeSauvegarde(const TSauvegarde& s) {
    return QStringLiteral("%1  %2 mesure(s)  dernière mesure : %3  %4")
        .arg(s.Nom)
        .arg(s.Mesures)
        .arg(s.DerniereDate ? DateText(*s.DerniereDate) : QStringLiteral("aucune"))
        .arg(s.Defaut.isEmpty() ? QStringLiteral("vérifiée") : s.Defaut);
}

// Returns 0 even when a listed copy has a defect, unlike the check of a single copy in
// RestaurerLaSauvegarde, which returns 1.
int ListerLesSauvegardes() {
    const std::vector<TSauvegarde> toutes = ListerSauvegardes(TableFileName());
    for (const TSauvegarde& s : toutes)
        Ligne(stdout, LigneDeSauvegarde(s));
    if (toutes.empty()) Ligne(stdout, QStringLiteral("Aucune sauvegarde."));
    return 0;
}

int RestaurerLaSauvegarde(const QString& nom, bool oui) {
    const QString table = TableFileName();
    const TSauvegarde s = VerifierSauvegarde(DossierSauvegardes(table) + u'/' + nom, table);
    if (!oui) {
        // Tells a name with no folder apart from a copy that exists but has a defect, so that a
        // mistyped date gets a plain message.
        if (!QFileInfo(s.Dossier).isDir())
            throw std::runtime_error(
                QStringLiteral("Il n'y a pas de sauvegarde « %1 ».").arg(nom).toStdString());
        Ligne(stdout, LigneDeSauvegarde(s));
        if (!s.Defaut.isEmpty()) return 1;
        Ligne(stdout, QStringLiteral("rien n'est remplacé sans --yes"));
        return 0;
    }
    // Restaurer receives the name, not the result of the check above; s only supplies the count
    // for the summary. An empty garde leaves out the part about the replaced files.
    const QString garde = Restaurer(table, nom);
    Ligne(stdout, QStringLiteral("Sauvegarde %1 restaurée (%2 mesure(s))%3")
                      .arg(nom)
                      .arg(s.Mesures)
                      .arg(garde.isEmpty() ? QString()
                                           : QStringLiteral(" ; les fichiers remplacés sont "
                                                            "gardés dans %1")
                                                 .arg(garde)));
    return 0;
}

} // namespace

// Starts at 1 to pass over the program name. Options such as --yes or --from do not count as
// commands by themselves.
bool EstUneCommande(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const QByteArray a(argv[i]);
        if (a == "--export-csv" || a == "--import-csv" || a == "--report" || a == "--help" ||
            a == "--list-backups" || a == "--restore")
            return true;
    }
    return false;
}

// Expects the arguments without the program name, since the element at index 0 is parsed like the
// others.
int ExecuterCommande(const QStringList& args) {
    try {
        QString commande, fichier;
        bool oui = false;
        std::optional<double> du, au;
        std::vector<TTypeProtocole> protocoles{TTypeProtocole::France223, TTypeProtocole::Esh2021};
        bool protocole = false;
        for (qsizetype i = 0; i < args.size(); ++i) {
            const QString& a = args[i];
            // Advances the loop's own index, so the value is not parsed as an argument. With
            // --report a.pdf --to 2024-03-31, the call at index 0 returns a.pdf and leaves i at 1,
            // and the loop goes on at --to. The reference a still names the option afterwards.
            auto valeur = [&]() -> QString {
                if (i + 1 >= args.size()) throw UsageError(a.toStdString() + " demande une valeur");
                return args[++i];
            };
            // Acts as soon as it is reached: later arguments are not looked at, but a mistake
            // before it is still reported.
            if (a == QLatin1String("--help")) {
                std::fputs(kUsage, stdout);
                return 0;
            }
            if (a == QLatin1String("--export-csv") || a == QLatin1String("--import-csv") ||
                a == QLatin1String("--report")) {
                if (!commande.isEmpty()) throw UsageError("une seule commande à la fois");
                commande = a;
                fichier = valeur();
            } else if (a == QLatin1String("--restore") || a == QLatin1String("--list-backups")) {
                if (!commande.isEmpty()) throw UsageError("une seule commande à la fois");
                commande = a;
                if (a == QLatin1String("--restore")) fichier = valeur();
            } else if (a == QLatin1String("--yes")) {
                oui = true;
            } else if (a == QLatin1String("--from")) {
                du = Jour(valeur(), "--from");
            } else if (a == QLatin1String("--to")) {
                au = Jour(valeur(), "--to");
            } else if (a == QLatin1String("--protocol")) {
                const QString v = valeur();
                // A flag is needed because protocoles already holds both protocols by default and
                // cannot show whether the option was given.
                if (protocole) throw UsageError("--protocol une seule fois");
                protocole = true;
                if (v == QLatin1String("fr"))
                    protocoles = {TTypeProtocole::France223};
                else if (v == QLatin1String("esh"))
                    protocoles = {TTypeProtocole::Esh2021};
                else
                    throw UsageError("--protocol demande fr ou esh");
            } else {
                throw UsageError("argument inconnu « " + a.toStdString() + " »");
            }
        }
        // These checks wait for the end of the loop because options may come before their command,
        // as in --yes --import-csv FICHIER.
        if (oui && commande != QLatin1String("--import-csv") &&
            commande != QLatin1String("--restore"))
            throw UsageError("--yes va avec --import-csv ou --restore");
        if ((du || au) && commande != QLatin1String("--report"))
            throw UsageError("--from et --to vont avec --report");
        if (protocole && commande != QLatin1String("--report"))
            throw UsageError("--protocol va avec --report");
        if (commande == QLatin1String("--export-csv")) return Exporter(fichier);
        if (commande == QLatin1String("--import-csv")) return Importer(fichier, oui);
        if (commande == QLatin1String("--list-backups")) return ListerLesSauvegardes();
        if (commande == QLatin1String("--restore")) return RestaurerLaSauvegarde(fichier, oui);
        // Whatever is left is taken to be --report, so a new command needs its own line above this
        // one.
        return Rapport(fichier, du, au, protocoles);
    } catch (const UsageError& e) {
        // This handler has to stay before the general one: UsageError is also a std::exception and
        // would otherwise end with status 1 and no usage text.
        std::fprintf(stderr, "kardilog: %s\n%s", e.what(), kUsage);
        return 2;
    } catch (const std::exception& e) {
        Ligne(stderr, QStringLiteral("kardilog: ") + MessagePourLePatient(e));
        return 1;
    }
}

} // namespace kardilog
