// The doctor's report, the exchange of measurements and the plausibility
// question: the statistics on hand-checked series, the CSV bytes, imports
// that must change nothing, the commands for scripts, and the PDF's text read
// back with pdftotext. What reaches the table file is checked on its bytes
// and with dbfread.
#include "engine/files/dbf_common.h"
#include "engine/files/dbf_pgfile.h"
#include "engine/files/dbf_str.h"
#include "logbook/Commandes.h"
#include "logbook/Courbes.h"
#include "logbook/Echange.h"
#include "logbook/Fichiers.h"
#include "logbook/Messages.h"
#include "logbook/Plausibilite.h"
#include "logbook/Programme.h"
#include "logbook/Protocole.h"
#include "logbook/Rapport.h"
#include "logbook_support.h"
#include "tests/support/fault_disk.h"

#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QSettings>
#include <QtTest>
#include <qcustomplot.h>

#include <csignal>
#include <cstring>
#include <deque>
#include <sys/resource.h>
#include <sys/stat.h>

using namespace kardilog;
using namespace kardilog::test;

namespace {

// A reading of a test series: day (0 = the series' first day), time, pressures.
struct TLecture {
    int Jour;
    const char* Heure;
    int Pas, Pad;
    // Pulse defaults to 70, so most series spell out the pressures alone. A reading without a
    // pulse must pass std::nullopt explicitly, since leaving the field out of the braces gives 70,
    // not a blank.
    std::optional<int> Pouls = 70;
};

// A function, not a constant: the day numbers need the logbook's own statics.
double Jour0() {
    // The text is day first: 7 December 2026. The result is dereferenced unchecked, which holds
    // because the text is a fixed valid date; a typo here would break each series that is built on
    // it.
    return *ParseDateText(QStringLiteral("07/12/2026"));
}

// Builds measurements in memory without touching a table, so the statistics can be tested alone.
// Input order is kept and nothing is sorted or checked. The note stays blank, and the times must
// be plain ASCII because they are read as Latin-1.
std::vector<TMesure> Serie(const std::vector<TLecture>& lectures) {
    std::vector<TMesure> out;
    for (const TLecture& l : lectures) {
        TMesure m;
        m.Date = Jour0() + l.Jour;
        m.Heure = QString::fromLatin1(l.Heure);
        m.Pas = l.Pas;
        m.Pad = l.Pad;
        m.Pouls = l.Pouls;
        out.push_back(m);
    }
    return out;
}

// Seven days, two readings in the morning and two in the evening. Day 1 is
// far higher than the rest: an average that kept it would show. Days 2 to 6
// sum 508/334 a day, day 7 is 12 mmHg higher on every reading, so the
// protocol average (days 2 to 7) is by hand: systolic (6 * 508 + 48) / 24 =
// 129.0, diastolic (6 * 334 + 48) / 24 = 85.5.
std::vector<TLecture> SemaineComplete() {
    std::vector<TLecture> s;
    for (int d = 0; d < 7; ++d) {
        // Added to both pressures of the seventh day: its four readings then sum 508 + 48 = 556
        // systolic and 334 + 48 = 382 diastolic, the figures that protocol_data and the gap rows
        // reuse.
        const int plus = d == 6 ? 12 : 0;
        if (d == 0) {
            s.push_back({d, "07:00:00", 180, 110});
            s.push_back({d, "07:05:00", 180, 110});
            s.push_back({d, "19:00:00", 180, 110});
            s.push_back({d, "19:05:00", 180, 110});
            continue;
        }
        s.push_back({d, "07:00:00", 130 + plus, 85 + plus});
        s.push_back({d, "07:05:00", 134 + plus, 86 + plus});
        s.push_back({d, "19:00:00", 120 + plus, 80 + plus});
        s.push_back({d, "19:05:00", 124 + plus, 83 + plus});
    }
    return s;
}

// What `dbftool check` says of a table: empty when it finds it sound (exit
// 0), else its exit code and everything it printed.
QString DbftoolCheck(const QString& table) {
    // A tool that can't start or runs past 30 seconds also gives a non-empty text, so a caller
    // that compares the result with QString() fails in those cases too and sees the reason in the
    // test log.
    QProcess check;
    check.start(QStringLiteral(KARDILOG_DBFTOOL), {QStringLiteral("check"), table});
    if (!check.waitForFinished(30000)) return QStringLiteral("dbftool check did not finish");
    if (check.exitCode() == 0) return QString();
    return QStringLiteral("exit %1: ").arg(check.exitCode()) +
           QString::fromUtf8(check.readAllStandardOutput() + check.readAllStandardError());
}

// A limit on the size of the files this process writes (RLIMIT_FSIZE, the
// soft limit only, as a quota or a full disk refuses growing writes), lifted
// at the end of the scope. The test program ignores SIGXFSZ, as the logbook
// does, so the write fails with EFBIG.
struct TLimiteDeTaille {
    // The limits found on entry, written back whole by the destructor.
    rlimit Avant{};
    explicit TLimiteDeTaille(rlim_t octets) {
        getrlimit(RLIMIT_FSIZE, &Avant);
        rlimit l = Avant;
        // The hard limit stays as it was, which is what lets an unprivileged process raise its
        // soft limit again at the end of the scope. Lowering the hard limit here could not be
        // undone.
        l.rlim_cur = octets;
        setrlimit(RLIMIT_FSIZE, &l);
    }
    // Runs on early returns too, such as the one a failed QCOMPARE makes. The limit belongs to the
    // whole process, so without this the tests that follow would fail to write their own files.
    ~TLimiteDeTaille() { setrlimit(RLIMIT_FSIZE, &Avant); }
    // Not copyable: a copy would lift the limit at the end of its own life, while the first object
    // still counts on it being in force.
    TLimiteDeTaille(const TLimiteDeTaille&) = delete;
    TLimiteDeTaille& operator=(const TLimiteDeTaille&) = delete;
};

// Hidden files are listed as well, so a temporary file left beside a target shows up when two
// listings are compared. Sorting by name makes the comparison independent of the order in which
// the file system returns entries.
QStringList Dossier(const QString& folder) {
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                                  QDir::Name);
}

} // namespace

// Qt Test runs each private slot once per row of the matching _data slot, with init and cleanup
// around every run. The tests work at three levels: calling the logbook's functions directly,
// clicking buttons of a window made by Start(), or running the real program through Kardilog().
// The window tests answer dialogs through the global hooks and the Answers queue, then read back
// Questions and Errors.
class TestRapport : public QObject, TTestSession {
    Q_OBJECT

    struct TResultat {
        // Code is the exit code, or -1 when the program crashed or did not end in time. As -1
        // differs from the 0, 1 and 2 that the tests expect, either case fails the comparison.
        int Code;
        QString Sortie, Erreurs;
    };
    // `program`: another program that runs the logbook's (a shell that sets a limit first).
    TResultat Kardilog(const QStringList& args, const QString& lang = QStringLiteral("C"),
                       const QString& program = QStringLiteral(KARDILOG_PROGRAM)) {
        // The child inherits the environment of the test, with the data folder redirected to this
        // test's temporary directory so that it works on the table the test has just filled.
        // LC_ALL is set together with LANG because it overrides the other locale variables a
        // developer's machine may define.
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_DATA_HOME"), Dir->path());
        env.insert(QStringLiteral("LC_ALL"), lang);
        env.insert(QStringLiteral("LANG"), lang);
        p.setProcessEnvironment(env);
        p.start(program, args);
        // After 60 seconds the result is -1 with empty texts. The local QProcess is then
        // destroyed, which kills a child that still runs.
        if (!p.waitForFinished(60000)) return {-1, {}, {}};
        return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1,
                QString::fromUtf8(p.readAllStandardOutput()),
                QString::fromUtf8(p.readAllStandardError())};
    }
    // The -layout option keeps the columns of a table on one line, which the row patterns of the
    // report tests depend on, and the final "-" sends the text to standard output. If the tool
    // can't run the result is empty, so the searches for expected text fail.
    static QString Pdftotext(const QString& pdf) {
        QProcess t;
        t.start(QStringLiteral("pdftotext"), {QStringLiteral("-layout"), pdf, QStringLiteral("-")});
        t.waitForFinished(30000);
        return QString::fromUtf8(t.readAllStandardOutput());
    }
    // Gives -1 when pdfinfo prints no page count, for instance because the file is missing or is
    // not a PDF. That value matches no expected number of pages.
    static int PdfPages(const QString& pdf) {
        QProcess info;
        info.start(QStringLiteral("pdfinfo"), {pdf});
        info.waitForFinished(30000);
        auto m = QRegularExpression(QStringLiteral("Pages:\\s+(\\d+)"))
                     .match(QString::fromUtf8(info.readAllStandardOutput()));
        return m.hasMatch() ? m.captured(1).toInt() : -1;
    }

  private slots:
    void init() {
        BeginTest();
        // The hooks are globals holding lambdas that capture locals of a test by reference.
        // Clearing them here and again in cleanup keeps a later test from calling one whose
        // captured variables are gone.
        OpenDialogHook = nullptr;
        ReportDialogHook = nullptr;
        ColumnDialogHook = nullptr;
    }
    void cleanup() {
        EndTest();
        OpenDialogHook = nullptr;
        ReportDialogHook = nullptr;
        ColumnDialogHook = nullptr;
    }

    // ---- statistics

    // Both home protocols on hand-checked series: France 2-2-3 counts every
    // reading of the series, ESH 2021 leaves its first day out.
    void protocol_data() {
        // The protocol travels as an int and is cast back in protocol(). The "jours" column counts
        // the days of the series, including a first day that ESH leaves out, whereas "mesures"
        // counts the readings that enter the average: a full week gives ESH 7 days but 24
        // readings, and France 7 days and 28.
        QTest::addColumn<std::vector<TLecture>>("serie");
        QTest::addColumn<int>("type");
        QTest::addColumn<bool>("rempli");
        QTest::addColumn<int>("jours");
        QTest::addColumn<int>("mesures");
        QTest::addColumn<double>("pas");
        QTest::addColumn<double>("pad");
        QTest::addColumn<QString>("raison");
        const int fr = int(TTypeProtocole::France223), esh = int(TTypeProtocole::Esh2021);
        // France: every reading of SemaineComplete, day 1 (4 x 180/110) included:
        // systolic (720 + 5 * 508 + 556) / 28, diastolic (440 + 5 * 334 + 382) / 28.
        const double pasFr = (720 + 5 * 508 + 556) / 28.0, padFr = (440 + 5 * 334 + 382) / 28.0;
        QTest::newRow("ESH, 7 days, day 1 left out")
            << SemaineComplete() << esh << true << 7 << 24 << 129.0 << 85.5 << QString();
        QTest::newRow("France, 7 days, every reading")
            << SemaineComplete() << fr << true << 7 << 28 << pasFr << padFr << QString();
        // Shifting the week by one day makes room for an earlier reading on day 0. The run is then
        // eight consecutive days, so its length has to be cut to seven, and the expected figures
        // stay those of the unshifted week. Were the 90/60 reading kept, France would count 29
        // readings instead of 28.
        auto huit = SemaineComplete();
        for (TLecture& l : huit)
            ++l.Jour;
        // An eighth, earlier day: the series is the last 7 days, so the
        // old first day is out of it and the new first day (180/110) is left out.
        huit.insert(huit.begin(), TLecture{0, "08:00:00", 90, 60});
        QTest::newRow("ESH, longer run: its last 7 days")
            << huit << esh << true << 7 << 24 << 129.0 << 85.5 << QString();
        QTest::newRow("France, longer run: its last 7 days")
            << huit << fr << true << 7 << 28 << pasFr << padFr << QString();
        // The guideline's shortest series: 3 days, 2 + 2 readings each.
        std::vector<TLecture> trois;
        // Systolic is 120, 122 and 124 on the three days. France averages all twelve readings to
        // 122; ESH drops the first day and averages the other eight to 123. ESH therefore fails on
        // the number of readings although the number of days is enough.
        for (int d = 0; d < 3; ++d)
            for (const char* h : {"07:00:00", "07:05:00", "19:00:00", "19:05:00"})
                trois.push_back({d, h, 120 + 2 * d, 80});
        QTest::newRow("France, 3 days of 4 readings")
            << trois << fr << true << 3 << 12 << 122.0 << 80.0 << QString();
        QTest::newRow("ESH, 3 days of 4 readings")
            << trois << esh << false << 3 << 8 << 123.0 << 80.0
            << QStringLiteral("moins de 12 mesures une fois le premier jour exclu (8)");
        // Both shortfalls apply here, too few days and too few readings, and the expected reason
        // names the days: that check comes first. ESH keeps one reading of the two once the first
        // day is out, yet still reports two days.
        for (int type : {fr, esh})
            QTest::newRow(type == fr ? "France, two days only" : "ESH, two days only")
                << Serie_({{0, "07:00:00", 130, 80}, {1, "07:00:00", 130, 80}}) << type << false
                << 2 << (type == fr ? 2 : 1) << 130.0 << 80.0
                << QStringLiteral("moins de 3 jours consécutifs de mesure (2)");
        // France averages 130, 130 and 140 to 400 / 3 and the diastolic to 250 / 3. ESH drops the
        // first reading and gets (130 + 140) / 2 = 135 and (80 + 90) / 2 = 85. The averages are
        // still filled in when the protocol is not met, so the rows check them.
        const auto peu =
            Serie_({{0, "07:00:00", 130, 80}, {1, "07:00:00", 130, 80}, {2, "19:00:00", 140, 90}});
        QTest::newRow("France, 3 days, too few readings")
            << peu << fr << false << 3 << 3 << 400 / 3.0 << 250 / 3.0
            << QStringLiteral("moins de 12 mesures (3)");
        QTest::newRow("ESH, 3 days, too few readings")
            << peu << esh << false << 3 << 2 << 135.0 << 85.0
            << QStringLiteral("moins de 12 mesures une fois le premier jour exclu (2)");
        // A gap: the most recent run (days 5 and 6) is what counts.
        auto trou = SemaineComplete();
        // Day 4 is taken out, which leaves the runs 0 to 3 and 5 to 6. The later run counts even
        // though the earlier one is longer.
        trou.erase(
            std::remove_if(trou.begin(), trou.end(), [](const TLecture& l) { return l.Jour == 4; }),
            trou.end());
        // Of days 5 and 6, ESH drops day 5 and averages day 6 alone: 556 / 4 = 139 and 382 / 4 =
        // 95.5. France keeps both days, (508 + 556) / 8 = 133 and (334 + 382) / 8 = 89.5.
        QTest::newRow("ESH, a gap breaks the run")
            << trou << esh << false << 2 << 4 << 139.0 << 95.5
            << QStringLiteral("moins de 3 jours consécutifs");
        QTest::newRow("France, a gap breaks the run")
            << trou << fr << false << 2 << 8 << (508 + 556) / 8.0 << (334 + 382) / 8.0
            << QStringLiteral("moins de 3 jours consécutifs");
    }
    // Gives a braced list its vector type. The << that fills a test row is a template and can't
    // deduce a type from bare braces, so the list has to pass through a typed parameter first.
    static std::vector<TLecture> Serie_(std::vector<TLecture> l) { return l; }
    void protocol() {
        QFETCH(std::vector<TLecture>, serie);
        QFETCH(int, type);
        QFETCH(bool, rempli);
        QFETCH(int, jours);
        QFETCH(int, mesures);
        QFETCH(double, pas);
        QFETCH(double, pad);
        QFETCH(QString, raison);
        // Serie() turns the readings into measurements, and the protocol is then computed on them
        // without any table. The enum value is rebuilt from the int of the row.
        TProtocole p = MoyenneProtocole(Serie(serie), TTypeProtocole(type));
        QCOMPARE(p.Rempli, rempli);
        QCOMPARE(p.Jours, jours);
        QCOMPARE(p.Moyennes.Mesures, mesures);
        // QCOMPARE on doubles allows for rounding in the last digits, so thirds such as 400 / 3.0
        // can be compared without a tolerance of our own.
        QCOMPARE(p.Moyennes.Pas, pas);
        QCOMPARE(p.Moyennes.Pad, pad);
        // Matched by its beginning: the gap rows stop before the count in brackets, and the full
        // text goes to the log on a failure.
        QVERIFY2(p.Raison.startsWith(raison), qPrintable(p.Raison));
        if (rempli) QVERIFY(p.SeancesCompletes);
        // A category only for an average the protocol gives.
        QCOMPARE(p.Categorie.has_value(), rempli);
        // The expected category is worked out from the expected averages, not from the ones in p,
        // so a wrong average can't hide behind a category that matches it.
        if (rempli) QCOMPARE(*p.Categorie, Categorie(pas, pad));
    }

    // The home equivalents of the categories: the higher of the two
    // pressures decides, on the average as the report prints it.
    void categories_data() {
        QTest::addColumn<double>("pas");
        QTest::addColumn<double>("pad");
        QTest::addColumn<QString>("categorie");
        // The rows sit on both sides of 120/70 and 135/85. The average is rounded to one decimal
        // before it is compared: 119.96 is under 120 but is printed 120,0 and so counts as
        // "élevée", while 119.94 is printed 119,9 and stays "non élevée". Otherwise a report could
        // show 120,0 next to a category that contradicts it.
        const struct {
            const char* nom;
            double pas, pad;
            const char* categorie;
        } cas[] = {
            {"119/69", 119, 69, "non élevée"},
            {"119.94/69.94, printed 119,9/69,9", 119.94, 69.94, "non élevée"},
            {"119.96 printed 120,0", 119.96, 60, "élevée"},
            {"120 systolic alone", 120, 60, "élevée"},
            {"70 diastolic alone", 100, 70, "élevée"},
            {"134.9/84.9", 134.9, 84.9, "élevée"},
            {"134.96 printed 135,0", 134.96, 60, "hypertension"},
            {"135 systolic alone", 135, 60, "hypertension"},
            {"85 diastolic alone", 110, 85, "hypertension"},
            {"diastolic decides", 60, 95, "hypertension"},
            {"systolic decides", 150, 65, "hypertension"},
        };
        // The category names carry accents, hence the conversion from UTF-8; the row names are
        // handed to Qt Test as they are.
        for (const auto& c : cas)
            QTest::newRow(c.nom) << c.pas << c.pad << QString::fromUtf8(c.categorie);
    }
    void categories() {
        QFETCH(double, pas);
        QFETCH(double, pad);
        QFETCH(QString, categorie);
        QCOMPARE(NomDeCategorie(Categorie(pas, pad)), categorie);
    }

    void periodStatistics() {
        // Morning ends at 12:00; the threshold is 135 systolic OR 85
        // diastolic, at or above; a reading without both pressures is in the
        // count of measurements but not in the averages or the share.
        TMesure sansPad;
        // A reading on day 1 with 200 systolic and no diastolic. The value is higher than the
        // others of the period, so it would show at once in the average, the maximum or the share
        // above the threshold if it were counted there.
        sansPad.Date = Jour0() + 1;
        sansPad.Heure = QStringLiteral("09:00:00");
        sansPad.Pas = 200;
        std::vector<TMesure> ms = Serie({{0, "11:59:59", 135, 70, 60},
                                         {0, "12:00:00", 120, 85, std::nullopt},
                                         {1, "08:00:00", 134, 84, 80},
                                         {3, "20:00:00", 100, 60, 50},
                                         {9, "08:00:00", 250, 150, 90}}); // outside the period
        // Placed before the 08:00 reading of the same day, so the input is deliberately not in
        // time order.
        ms.insert(ms.begin() + 2, sansPad);
        // Both ends of the period are inclusive: the reading at 20:00 on day 3 counts and the one
        // on day 9 does not. That leaves five measurements on days 0, 1 and 3, four of them with
        // both pressures.
        TStatistiques s = Calculer(ms, Jour0(), Jour0() + 3);
        QCOMPARE(s.Mesures.size(), size_t(5));
        QCOMPARE(s.JoursDeMesure, 3);
        QCOMPARE(s.Periode.Mesures, 4);
        // 135/70 reaches the threshold by its systolic and 120/85 by its diastolic. 134/84 misses
        // both by one, and the 200 without a diastolic is not considered.
        QCOMPARE(s.AuDessusDuSeuil, 2);
        QCOMPARE(s.Periode.Pas, (135 + 120 + 134 + 100) / 4.0);
        // The reading at 12:00 has no pulse. It still enters the average of the pressures, but the
        // pulse is divided by the three readings that have one.
        QCOMPARE(*s.Periode.Pouls, (60 + 80 + 50) / 3.0);
        QCOMPARE(s.Matin.Mesures, 2); // 11:59:59 and 08:00
        QCOMPARE(s.Matin.Pas, (135 + 134) / 2.0);
        QCOMPARE(s.Soir.Mesures, 2); // 12:00 and 20:00
        QCOMPARE(*s.PasMin, 100);
        // Neither the 200 without a diastolic nor the 250 outside the period is the maximum, so
        // the extremes follow the same selection as the averages.
        QCOMPARE(*s.PasMax, 135);
        QCOMPARE(*s.PadMax, 85);
        QCOMPARE(*s.PoulsMin, 50);
        // The default period: the last 7 days that hold measurements.
        auto d = PeriodeParDefaut(Serie({{0, "08:00", 1, 1},
                                         {2, "08:00", 1, 1},
                                         {3, "08:00", 1, 1},
                                         {5, "08:00", 1, 1},
                                         {6, "08:00", 1, 1},
                                         {8, "08:00", 1, 1},
                                         {9, "08:00", 1, 1},
                                         {20, "08:00", 1, 1}}),
                                  Jour0() + 20);
        // The series has readings on eight days: 0, 2, 3, 5, 6, 8, 9 and 20. Counting back seven
        // days that hold readings from day 20 ends at day 2, although the span covers nineteen
        // calendar days.
        QVERIFY(d);
        QCOMPARE(d->first, Jour0() + 2);
        QCOMPARE(d->second, Jour0() + 20);
        // The age goes up on the birthday itself, 71 on 11 March and 72 on 12 March. The blank
        // date mask, slashes with spaces, gives no age rather than an error.
        QCOMPARE(Age(QStringLiteral("12/03/1954"), QDate(2026, 3, 11)), std::optional<int>(71));
        QCOMPARE(Age(QStringLiteral("12/03/1954"), QDate(2026, 3, 12)), std::optional<int>(72));
        QCOMPARE(Age(QStringLiteral("  /  /    "), QDate(2026, 3, 12)), std::optional<int>());
    }

    // ---- CSV

    void exportBytes_data() {
        // The expected text is written byte by byte to pin the mark at the start, the separators
        // and the line ends. The literals break after "\xA9" on purpose: a hexadecimal escape
        // takes in all the hex digits that follow, so an "e" directly behind it would become part
        // of the escape.
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QByteArray>("expected");
        // With a decimal comma the columns are split by ";", so the time "8;15" needs quotes. A
        // text starting with "=" gets an apostrophe in front so that a spreadsheet does not run it
        // as a formula. Derived columns: 128 - 82 = 46 and (128 + 2 * 82) / 3 = 97.3; the reading
        // with a systolic alone leaves both blank.
        QTest::newRow("French") << "fr_FR"
                                << QByteArray(
                                       "\xEF\xBB\xBF"
                                       "Date;Heure;Systolique;Diastolique;Pouls;Pression "
                                       "puls\xC3\xA9"
                                       "e;Pression moyenne;Note\r\n"
                                       "2026-12-14;08:15:00;128;82;67;46;97,3;bras gauche\r\n"
                                       "2026-12-15;\"8;15\";122;;;;;\r\n"
                                       "2026-12-16;'=1+1;120;80;60;40;93,3;\"'=assis; "
                                       "\"\"vertige\"\"\"\r\n");
        // A comma as decimal mark: ';' splits the columns there too.
        QTest::newRow("German") << "de_DE"
                                << QByteArray(
                                       "\xEF\xBB\xBF"
                                       "Date;Heure;Systolique;Diastolique;Pouls;Pression "
                                       "puls\xC3\xA9"
                                       "e;Pression moyenne;Note\r\n"
                                       "2026-12-14;08:15:00;128;82;67;46;97,3;bras gauche\r\n"
                                       "2026-12-15;\"8;15\";122;;;;;\r\n"
                                       "2026-12-16;'=1+1;120;80;60;40;93,3;\"'=assis; "
                                       "\"\"vertige\"\"\"\r\n");
        // With a decimal point the separator is a comma. The time "8;15" then needs no quotes,
        // while the note is still quoted because it contains quote marks, which are doubled
        // inside.
        QTest::newRow("English") << "en_GB"
                                 << QByteArray(
                                        "\xEF\xBB\xBF"
                                        "Date,Heure,Systolique,Diastolique,Pouls,Pression "
                                        "puls\xC3\xA9"
                                        "e,Pression moyenne,Note\r\n"
                                        "2026-12-14,08:15:00,128,82,67,46,97.3,bras gauche\r\n"
                                        "2026-12-15,8;15,122,,,,,\r\n"
                                        "2026-12-16,'=1+1,120,80,60,40,93.3,\"'=assis; "
                                        "\"\"vertige\"\"\"\r\n");
    }
    void exportBytes() {
        QFETCH(QString, locale);
        QFETCH(QByteArray, expected);
        InitTable(Folder);
        // The notes of a formula and of a quote are written as the time is.
        AddRows(Folder, {{"14/12/2026", "08:15:00", 128, 82, 67, false, "bras gauche"},
                         {"14/12/2026", "09:00:00", 150, 90, 70, true, "supprimée"},
                         {"15/12/2026", "8;15", 122, std::nullopt, std::nullopt},
                         {"16/12/2026", "=1+1", 120, 80, 60, false, "=assis; \"vertige\""}});
        // The rows were added through a separate helper, so the export reads them from the file as
        // it would in the program. The locale is passed in explicitly, which makes the result
        // independent of the locale the test runs in.
        TMesureTable t(false);
        t.Open(Table.toStdString());
        const QString out = Dir->path() + QStringLiteral("/out.csv");
        // The result is the number of measurements written: three of the four records, the deleted
        // one being left out.
        QCOMPARE(ExporterMesures(t, out, QLocale(locale)), 3);
        QCOMPARE(Contenu(out), expected);
    }

    // Deleted records (among the first, between, last) are left out, blank
    // values stay empty columns, and the bytes are those the export wrote
    // when it gathered every measurement in memory before writing.
    void exportSkipsDeletedRecordsAndKeepsBlanks() {
        InitTable(Folder);
        // Nine records, three of them deleted. Among the six others are one with no value at all,
        // one with pressures but no time, and one with a diastolic and no systolic, so that each
        // kind of blank is seen in the output.
        AddRows(Folder, {{"01/01/2027", "06:00:00", 139, 89, 69, true},
                         {"", "", std::nullopt, std::nullopt, std::nullopt},
                         {"01/01/2027", "", 130, 85, std::nullopt},
                         {"02/01/2027", "07:00:00", 140, 90, 70, true},
                         {"", "07:30:00", std::nullopt, 90, 72},
                         {"04/01/2027", "a\"b", 125, 80, 66},
                         {"05/01/2027", " 9:00", 126, 81, 67},
                         {"06/01/2027", "+9", 0, 0, 0},
                         {"07/01/2027", "08:00:00", 150, 95, 75, true}});
        TMesureTable t(false);
        t.Open(Table.toStdString());
        const QString out = Dir->path() + QStringLiteral("/out.csv");
        QCOMPARE(ExporterMesures(t, out, QLocale(QStringLiteral("fr_FR"))), 6);
        // A record with no value still makes a line, seven separators for eight columns. Zero is a
        // value and not a blank: 0/0 gives a pulse pressure of 0 and a mean of 0,0. The leading
        // space of " 9:00" is dropped, "+9" gets the same apostrophe as "=", and 130/85 gives 45
        // and (130 + 170) / 3 = 100,0.
        QCOMPARE(Contenu(out), QByteArray("\xEF\xBB\xBF"
                                          "Date;Heure;Systolique;Diastolique;Pouls;Pression "
                                          "puls\xC3\xA9"
                                          "e;Pression moyenne;Note\r\n"
                                          ";;;;;;;\r\n"
                                          "2027-01-01;;130;85;;45;100,0;\r\n"
                                          ";07:30:00;;90;72;;;\r\n"
                                          "2027-01-04;\"a\"\"b\";125;80;66;45;95,0;\r\n"
                                          "2027-01-05;9:00;126;81;67;45;96,0;\r\n"
                                          "2027-01-06;'+9;0;0;0;0;0,0;\r\n"));
    }

    // A table whose text is far longer than one piece of the conversion:
    // every measurement once, in entry order, the text whole.
    void exportOfALongTableHasEveryLine() {
        InitTable(Folder);
        const int count = 3000;
        const double first = *ParseDateText(QStringLiteral("01/01/2020"));
        {
            // This table lives in its own block so that it is closed, and its records are in the
            // file, before the export opens the table again.
            TMesureTable t(false);
            t.Open(Table.toStdString());
            int i = 0;
            // AppendAll asks the callback for one measurement at a time until it returns false,
            // and it returns how many were appended. The count is also passed in as the last
            // argument. The index i is captured by reference and advances on each call.
            QCOMPARE(t.AppendAll(
                         [&](TMesure& m) {
                             if (i == count) return false;
                             m.Date = first + i;
                             // The accented letter takes two bytes in UTF-8 and the lines vary in
                             // length, so the places where the conversion cuts the text fall at
                             // varied positions, possibly inside a character.
                             m.Heure = QStringLiteral("é%1").arg(i % 7); // two UTF-8 bytes
                             m.Pas = 100 + i % 90;
                             m.Pad = 60 + i % 40;
                             // Every third measurement has no pulse and every 500th has a note, so
                             // blank and filled columns alternate along the whole file.
                             m.Pouls = i % 3 ? std::optional<int>(50 + i % 50) : std::nullopt;
                             if (i % 500 == 0) m.Note = QStringLiteral("n%1").arg(i);
                             ++i;
                             return true;
                         },
                         count),
                     count);
        }
        TMesureTable t(false);
        t.Open(Table.toStdString());
        const QString out = Dir->path() + QStringLiteral("/out.csv");
        QCOMPARE(ExporterMesures(t, out, QLocale(QStringLiteral("en_GB"))), count);
        QString expected = QStringLiteral("\uFEFFDate,Heure,Systolique,Diastolique,Pouls,Pression "
                                          "pulsée,Pression moyenne,Note\r\n");
        for (int i = 0; i < count; ++i) {
            const int pas = 100 + i % 90, pad = 60 + i % 40;
            expected += QStringLiteral("%1,é%2,%3,%4,%5,%6,%7,%8\r\n")
                            .arg(QDate(2020, 1, 1).addDays(i).toString(Qt::ISODate))
                            .arg(i % 7)
                            .arg(pas)
                            .arg(pad)
                            .arg(i % 3 ? QString::number(50 + i % 50) : QString())
                            .arg(pas - pad)
                            .arg((pas + 2.0 * pad) / 3.0, 0, 'f', 1)
                            .arg(i % 500 == 0 ? QStringLiteral("n%1").arg(i) : QString());
        }
        const QByteArray bytes = Contenu(out);
        // Guards the test itself: at 98304 bytes or less the text might fit in too few pieces to
        // show a fault at their joints, and the comparison below would prove little.
        QVERIFY(bytes.size() > 3 * 32 * 1024);
        QCOMPARE(bytes, expected.toUtf8());
    }

    void importForms_data() {
        QTest::addColumn<QByteArray>("csv");
        QTest::addColumn<QStringList>("mesures"); // date|heure|pas|pad|pouls
        // The measurements in their normal form: date day first, time with seconds, and nothing
        // after the last bar when the pulse is blank. Most rows below write these same two in
        // different ways.
        const QStringList deux{"14/12/2026|08:15:00|128|82|67", "15/12/2026|20:40:30|141|91|"};
        // The columns the export calculates, pulse pressure and mean pressure, are recognised as
        // extra and ignored when the file comes back.
        QTest::newRow("our export, French")
            << QByteArray("\xEF\xBB\xBF"
                          "Date;Heure;Systolique;Diastolique;Pouls;Pression pulsée;Pression "
                          "moyenne\r\n2026-12-14;08:15:00;128;82;67;46;97,3\r\n"
                          "2026-12-15;20:40:30;141;91;;50;107,7\r\n")
            << deux;
        // The blank line at the end is skipped and does not count as a record with too few fields.
        // A time without seconds is completed to 08:15:00.
        QTest::newRow("short names, comma, day first, HH:MM")
            << QByteArray("DATE,HEURE,PAS,PAD,POULS\n14/12/2026,08:15,128,82,67\n"
                          "15/12/2026,20:40:30,141,91,\n\n")
            << deux;
        // Columns are found by name and not by position. The quoted notes hold what would
        // otherwise end a field or a record: doubled quote marks, commas and a line break. A whole
        // number written 91.0 is accepted as 91.
        QTest::newRow("English names, other order, extra column, quotes")
            << QByteArray("Note,Pulse,Systolic,Diastolic,Time,Date\n"
                          "\"said \"\"hello\"\", then, left\",67,128,82,08:15,2026-12-14\n"
                          "\"two\nlines\",,\"141\",91.0,20:40:30,2026-12-15\n")
            << deux;
        // What spreadsheets write: one-digit day, month and hour.
        QTest::newRow("one-digit day, month and hour")
            << QByteArray("Date;Heure;PAS;PAD;Pouls\n8/1/2026;8:30;128;82;67\n"
                          "2026-1-9;7:30:00;141;91;\n")
            << QStringList{"08/01/2026|08:30:00|128|82|67", "09/01/2026|07:30:00|141|91|"};
        // "Texte Unicode": UTF-16 little-endian with its mark, tab-separated.
        const QString unicode = QStringLiteral("Date\tHeure\tSystolique\tDiastolique\tPouls\r\n"
                                               "14/12/2026\t08:15\t128\t82\t67\r\n"
                                               "15/12/2026\t20:40:30\t141\t91\t\r\n");
        // Encodes the same text with or without the byte order mark. The row without a mark
        // requires the reader to recognise UTF-16 from the bytes themselves.
        auto utf16 = [&](QStringConverter::Encoding e, bool marque) {
            QStringEncoder enc(e, marque ? QStringConverter::Flag::WriteBom
                                         : QStringConverter::Flag::Default);
            return QByteArray(enc(unicode));
        };
        QTest::newRow("UTF-16 LE with its mark, tabs")
            << utf16(QStringConverter::Utf16LE, true) << deux;
        QTest::newRow("UTF-16 LE without a mark")
            << utf16(QStringConverter::Utf16LE, false) << deux;
        QTest::newRow("UTF-16 BE with its mark") << utf16(QStringConverter::Utf16BE, true) << deux;
        // The byte E9 followed by a letter is not valid UTF-8, so the text is read as Latin-1. The
        // pulse pressure column must not be taken for the pulse, which is why the expected pulse
        // is blank although 46 is in the file. Without a time column the time stays blank too.
        QTest::newRow("no time column, Latin-1 header")
            << QByteArray("date;systolique;diastolique;pression puls\xE9"
                          "e\n2026-12-14;128;82;46\n")
            << QStringList{"14/12/2026||128|82|"};
        // What cuffs and trackers write.
        QTest::newRow("dotted dates, units")
            << QByteArray("Date;Heure;Systolique;Diastolique;Pouls\n"
                          "14.12.2026;08:15;128 mmHg;82 mmHg;67 bpm\n"
                          "15.12.2026;20:40:30;141mmHg;91 MMHG;\n")
            << deux;
        // With no time column, the time is taken from the date cell, whether the date is written
        // year first or day first.
        QTest::newRow("the time in the date column")
            << QByteArray("Date,Systolic,Diastolic,Pulse,Remarque\n"
                          "2026-12-14 08:15,128,82,67,bras gauche\n"
                          "15/12/2026 20:40:30,141,91,,\n")
            << deux;
        // When both are present the time column wins: 07:00:00 in the date cell is overridden by
        // 08:15. On the second line the time column is blank, so 20:40:30 comes from the date
        // cell.
        QTest::newRow("date-time with a T, the time column first")
            << QByteArray("Date;Heure;PAS;PAD;Pouls\n2026-12-14T07:00:00;08:15;128;82;67 bat/min\n"
                          "2026-12-15T20:40:30;;141;91;\n")
            << deux;
    }
    void importForms() {
        QFETCH(QByteArray, csv);
        QFETCH(QStringList, mesures);
        TApercuImport a = AnalyserCsv(csv, {});
        // Refused lines go into the same list as the measurements. A file that should be accepted
        // but is not then fails with the line number and the reason in the log, not just a missing
        // entry.
        QStringList got;
        for (const TLigneRefusee& r : a.Refusees)
            got << QStringLiteral("refused %1: %2").arg(r.Ligne).arg(r.Raison);
        auto n = [](const std::optional<int>& v) { return v ? QString::number(*v) : QString(); };
        for (const TMesure& m : a.AAjouter)
            got << DateText(*m.Date) + u'|' + m.Heure + u'|' + n(m.Pas) + u'|' + n(m.Pad) + u'|' +
                       n(m.Pouls);
        QCOMPARE(got, mesures);
    }

    void importRefusals() {
        // Every line is checked, each refusal with its line number (a quoted
        // line break counts: the record after it starts two lines further).
        const QByteArray csv = "Date;Heure;PAS;PAD;Pouls\n"
                               "2026-12-14;08:15;128;82;67\n"
                               "2026-02-30;08:15;128;82;67\n"
                               "\"14/12/2026\n\";08:15;128;82;67\n"
                               "2026-12-14;8h15;128;82;67\n"
                               "2026-12-14;08:15;12a;82;67\n"
                               "2026-12-14;08:15;128;1000;67\n"
                               "2026-12-14;08:15;128;82\n"
                               ";08:15;128;82;67\n"
                               "2026-12-14;08:15;-5;82;67\n"
                               "2026-12-14;08:15;0;82;67\n"
                               "2026-12-14;08:15;128;0;67\n"
                               "2026-12-14;08:15;128;82;0\n"
                               "2026-12-14;8:5;128;82;67\n"
                               "2026-12-14 8h15;;128;82;67\n"
                               "31.02.2026;08:15;128;82;67\n"
                               "2026-12-14;08:15;128 bpm;82;67\n"
                               "2026-12-14;08:15;128;82;67 mmHg\n"
                               "2026-12-14;\"08:15;128;82;67\n";
        TApercuImport a = AnalyserCsv(csv, {});
        QStringList got;
        for (const TLigneRefusee& r : a.Refusees)
            got << QStringLiteral("%1 %2").arg(r.Ligne).arg(r.Raison);
        QCOMPARE(got,
                 (QStringList{"3 date invalide « 2026-02-30 »", "6 heure invalide « 8h15 »",
                              "7 systolique invalide « 12a »",
                              "8 diastolique hors limites « 1000 »", "9 4 champs au lieu de 5",
                              "10 date manquante", "11 systolique invalide « -5 »",
                              // What the window refuses to store.
                              "12 La pression systolique doit valoir au moins 1.",
                              "13 La pression diastolique doit valoir au moins 1.",
                              "14 Le pouls doit valoir au moins 1.", "15 heure invalide « 8:5 »",
                              "16 heure invalide « 8h15 »", "17 date invalide « 31.02.2026 »",
                              "18 systolique invalide « 128 bpm »", "19 pouls invalide « 67 mmHg »",
                              "20 guillemet non fermé"}));
        // One refused line is enough to block the import of the whole file, however many good
        // lines it has.
        QVERIFY(!a.Importable());
        // Files that are no measurement files at all.
        for (const char* bad :
             {"", "Date;Heure;Pouls\n2026-12-14;08:15;67\n", "\"Date;Systolique;Diastolique\n"}) {
            // An empty text, a header without the two pressures, and a header whose quote is not
            // closed each raise an exception. There are no columns to check lines against, so
            // these can't be reported as refused lines. Reaching QFAIL means that the text was
            // accepted.
            try {
                AnalyserCsv(QByteArray(bad), {});
                QFAIL(bad);
            } catch (const std::runtime_error&) {
            }
        }
    }

    // The plain forms (YYYY-MM-DD, HH:MM[:SS], digits) are read before the
    // general rules; at their edges they must say what those rules say.
    void importPlainFormsAtTheirEdges() {
        // Leading zeros are dropped, so 0128 is 128 and 000999 is 999, while 001000 is over the
        // limit because of its value, not its length. 24:00, minute 60 and second 60 are refused,
        // as are year 0 and month 13. 29 February passes for the leap year 2024.
        const QByteArray csv = "Date;Heure;PAS;PAD;Pouls\n"
                               "2026-12-14;23:59:59;0128;082;067\n"
                               "2026-12-14;24:00;128;82;67\n"
                               "2026-12-14;08:60;128;82;67\n"
                               "2026-12-14;08:15:60;128;82;67\n"
                               "0000-01-01;08:15;128;82;67\n"
                               "2026-13-01;08:15;128;82;67\n"
                               "2024-02-29;00:00;999;1;1\n"
                               "2026-12-14;08:15;000999;82;67\n"
                               "2026-12-14;08:15;001000;82;67\n"
                               "2026-12-14;08:15;\xD9\xA1\xD9\xA2\xD9\xA8;82;67\n"
                               "2026-1-4;8:15;128;82;67\n";
        TApercuImport a = AnalyserCsv(csv, {});
        QStringList got;
        for (const TLigneRefusee& r : a.Refusees)
            got << QStringLiteral("%1 %2").arg(r.Ligne).arg(r.Raison);
        auto n = [](const std::optional<int>& v) { return v ? QString::number(*v) : QString(); };
        for (const TMesure& m : a.AAjouter)
            got << DateText(*m.Date) + u'|' + m.Heure + u'|' + n(m.Pas) + u'|' + n(m.Pad) + u'|' +
                       n(m.Pouls);
        QCOMPARE(got, (QStringList{
                          "3 heure invalide « 24:00 »", "4 heure invalide « 08:60 »",
                          "5 heure invalide « 08:15:60 »", "6 date invalide « 0000-01-01 »",
                          "7 date invalide « 2026-13-01 »", "10 systolique hors limites « 001000 »",
                          QStringLiteral("11 systolique invalide « \u0661\u0662\u0668 »"),
                          "14/12/2026|23:59:59|128|82|67", "29/02/2024|00:00:00|999|1|1",
                          "14/12/2026|08:15:00|999|82|67", "04/01/2026|08:15:00|128|82|67"}));
    }

    // A header that is not recognised: the columns as the patient chose
    // them; lines that hold no measurement are listed and left out, they do
    // not stop the import.
    void importWithChosenColumns_data() {
        QTest::addColumn<QByteArray>("csv");
        QTest::addColumn<TColonnes>("choix");
        QTest::addColumn<QStringList>("lu"); // measurements, then "ignored" lines
        // Columns are numbered from 0. This choice keeps date and time in separate columns and
        // leaves the combined date-time column unset.
        TColonnes separees;
        separees.Date = 0;
        separees.Heure = 1;
        separees.Pas = 2;
        separees.Pad = 3;
        separees.Pouls = 4;
        separees.Note = 5;
        QTest::newRow("date and time apart, a cuff's German header")
            << QByteArray("Datum;Zeit;SYS;DIA;Puls;Bemerkung\r\n"
                          "14.12.2026;08:15;128 mmHg;82 mmHg;67 bpm;\r\n"
                          "15.12.2026;20:40:30;141 mmHg;91 mmHg;;Arrhythmie\r\n")
            << separees
            << QStringList{"14/12/2026|08:15:00|128|82|67", "15/12/2026|20:40:30|141|91|"};
        // Here one column holds both date and time, so Date and Heure stay unset. The order of the
        // columns in the file does not matter to the choice.
        TColonnes dateHeure;
        dateHeure.DateHeure = 3;
        dateHeure.Pas = 0;
        dateHeure.Pad = 1;
        dateHeure.Pouls = 2;
        QTest::newRow("one date-time column, last")
            << QByteArray("Sys,Dia,HR,Measured at\n128,82,72 bpm,03/12/2026 08:15:00\n"
                          "130,84,70,2026-12-03 20:15\n")
            << dateHeure
            << QStringList{"03/12/2026|08:15:00|128|82|72", "03/12/2026|20:15:00|130|84|70"};
        // Of the three lines set aside, the blank one and the repeated header have no number in
        // them, and the "Average" line has numbers but no date. They are ignored and not refused,
        // so the two real measurements can still be imported.
        QTest::newRow("lines that hold no measurement")
            << QByteArray("Sys,Dia,HR,Measured at\n"
                          "128,82,72,03/12/2026 08:15:00\n"
                          ",,,\n"
                          "Sys,Dia,HR,Measured at\n"
                          "129,83,71,Average\n"
                          "130,84,70,2026-12-03 20:15\n")
            << dateHeure
            << QStringList{"03/12/2026|08:15:00|128|82|72", "03/12/2026|20:15:00|130|84|70",
                           "ignored 3: aucune valeur, ce n'est pas une mesure",
                           "ignored 4: aucune valeur, ce n'est pas une mesure",
                           "ignored 5: « Average » n'est pas une date, ce n'est pas une mesure"};
    }
    void importWithChosenColumns() {
        QFETCH(QByteArray, csv);
        QFETCH(TColonnes, choix);
        QFETCH(QStringList, lu);
        // Not recognised by its names: no import without a choice.
        const TEnteteCsv e = LireEntete(csv);
        // Each row of this test must have a header that the reader can't place by name. Otherwise
        // the import without a choice would succeed and the chosen columns would not be what is
        // tested.
        QVERIFY(!e.Reconnues);
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, AnalyserCsv(csv, {}));
        TApercuImport a = AnalyserCsv(csv, {}, choix);
        QStringList got;
        for (const TLigneRefusee& r : a.Refusees)
            got << QStringLiteral("refused %1: %2").arg(r.Ligne).arg(r.Raison);
        auto n = [](const std::optional<int>& v) { return v ? QString::number(*v) : QString(); };
        for (const TMesure& m : a.AAjouter)
            got << DateText(*m.Date) + u'|' + m.Heure + u'|' + n(m.Pas) + u'|' + n(m.Pad) + u'|' +
                       n(m.Pouls);
        for (const TLigneRefusee& r : a.Ignorees)
            got << QStringLiteral("ignored %1: %2").arg(r.Ligne).arg(r.Raison);
        // The expected list has no "refused" entry, so a line that moved from ignored to refused
        // would show here with its reason.
        QCOMPARE(got, lu);
        QVERIFY(a.Importable());
        // A choice that is not this file's.
        TColonnes large = choix;
        // Index 9 is beyond the columns of each of the test files. A choice kept from a different
        // file has to be rejected as a whole and not read as a blank pulse.
        large.Pouls = 9;
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, AnalyserCsv(csv, {}, large));
        TColonnes sansPad = choix;
        // -1 means that no column was chosen. Both pressures are required, so a choice without the
        // diastolic raises.
        sansPad.Pad = -1;
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, AnalyserCsv(csv, {}, sansPad));
    }

    // The window's import of a file whose header it does not know: the
    // patient says which column is what in the real dialog, the preview
    // follows, and the choice is proposed again for a file with the same
    // header, by the window and by the command line.
    void importAsksForTheColumnsAndKeepsTheChoice() {
        InitTable(Folder);
        const QString csv = Dir->path() + QStringLiteral("/brassard.csv");
        Ecrire(csv, "Nr;Datum;Zeit;Werte;Diast.;Puls;Bemerkung\n"
                    "1;14.12.2026;08:15;128 mmHg;82 mmHg;67 bpm;\n"
                    "2;14.12.2026;20:40;141 mmHg;91 mmHg;72 bpm;Arrhythmie\n"
                    ";;;;;;\n");
        auto p = Start();
        // Stands in for the system's file dialog and returns the path that the patient would have
        // picked.
        OpenDialogHook = [&](const QString&) { return csv; };
        // Counts how often the column dialog opened, to tell "asked again" from "not asked".
        int vus = 0;
        // The dialog names its lists colonne0, colonne1 and so on, one per column of the file. The
        // lookup gives null past the last one, and that is what ends the loop in roles below.
        auto liste = [](QDialog& d, int i) {
            return d.findChild<QComboBox*>(QStringLiteral("colonne%1").arg(i));
        };
        auto roles = [&](QDialog& d) {
            QStringList r;
            for (int i = 0; liste(d, i); ++i)
                r << liste(d, i)->currentText();
            return r;
        };
        // The first time: the names are guessed where they can be ("Werte" is
        // not), "&Continuer" waits for the systolic; "Nr" is left out.
        ColumnDialogHook = [&](QDialog& d) {
            ++vus;
            auto* continuer = d.findChild<QPushButton*>(QStringLiteral("continuer"));
            QCOMPARE(roles(d),
                     (QStringList{"—", "Date", "Heure", "—", "Diastolique", "Pouls", "—"}));
            QVERIFY(!continuer->isEnabled());
            QVERIFY(d.findChild<QLabel*>(QStringLiteral("etat"))
                        ->text()
                        .contains(QStringLiteral("la systolique")));
            // Naming the systolic completes the required columns and enables the button. The note
            // is optional and is set here so that the second part can see it proposed again.
            liste(d, 3)->setCurrentIndex(liste(d, 3)->findText(QStringLiteral("Systolique")));
            liste(d, 6)->setCurrentIndex(liste(d, 6)->findText(QStringLiteral("Note")));
            QVERIFY(continuer->isEnabled());
            QTest::mouseClick(continuer, Qt::LeftButton);
        };
        // The answer to the question that follows the column dialog: append the measurements.
        Answers.assign({true});
        QTest::mouseClick(p->Form1->Image19, Qt::LeftButton);
        QCOMPARE(Errors, QStringList());
        QCOMPARE(vus, 1);
        QCOMPARE(Questions,
                 QStringList{QStringLiteral("2 mesures à ajouter.\n"
                                            "1 ligne sans mesure laissée de côté :\n"
                                            "  Ligne 4 : aucune valeur, ce n'est pas une mesure\n"
                                            "Ajouter ces mesures à la table ?")});
        QCOMPARE(ReadWithDbfread(Table),
                 (QStringList{"2026-12-14|08:15:00|128|82|67", "2026-12-14|20:40:00|141|91|72"}));

        // Another file with the same header: the kept choice is proposed;
        // choosing a date-time elsewhere takes the date and the time away.
        Ecrire(csv, "Nr;Datum;Zeit;Werte;Diast.;Puls;Bemerkung\n"
                    "3;15.12.2026;08:00;125 mmHg;80 mmHg;66 bpm;\n");
        // Emptied so that the check after the cancelled dialog sees just the questions of this
        // second import.
        Questions.clear();
        ColumnDialogHook = [&](QDialog& d) {
            ++vus;
            QCOMPARE(roles(d), (QStringList{"—", "Date", "Heure", "Systolique", "Diastolique",
                                            "Pouls", "Note"}));
            // A combined date-time excludes separate date and time columns, so choosing it on the
            // first column resets the two others to "—". The column had been "—" in the kept
            // choice.
            liste(d, 0)->setCurrentIndex(liste(d, 0)->findText(QStringLiteral("Date et heure")));
            QCOMPARE(roles(d), (QStringList{"Date et heure", "—", "—", "Systolique", "Diastolique",
                                            "Pouls", "Note"}));
            // Cancelled: nothing read, nothing written, the kept choice unchanged.
            QTest::mouseClick(d.findChild<QPushButton*>(QStringLiteral("annuler")), Qt::LeftButton);
        };
        QTest::mouseClick(p->Form1->Image19, Qt::LeftButton);
        QCOMPARE(vus, 2);
        QCOMPARE(Questions, QStringList());
        QCOMPARE(HeaderRecordCount(Table), 2);
        // The window is gone before the command runs, so the command is not sharing the table. The
        // choice it uses must therefore come from what was stored, not from the live window.
        p.reset();

        // The command line takes the kept choice.
        TResultat r = Kardilog({QStringLiteral("--import-csv"), csv, QStringLiteral("--yes")});
        QVERIFY2(r.Code == 0, qPrintable(r.Erreurs));
        QVERIFY2(r.Sortie.startsWith(QStringLiteral("1 mesure(s) importée(s)")),
                 qPrintable(r.Sortie));
        // Had the cancelled dialog been kept, the first column "Nr" would be the date-time and
        // this line could not have been read. The stored date proves that the earlier choice is
        // still in force.
        QCOMPARE(ReadWithDbfread(Table).last(), QStringLiteral("2026-12-15|08:00:00|125|80|66"));
        // A header nobody chose columns for.
        Ecrire(csv, "Nr;Tag;Zeit;Werte;Diast.\n1;15.12.2026;08:00;125;80\n");
        r = Kardilog({QStringLiteral("--import-csv"), csv, QStringLiteral("--yes")});
        QCOMPARE(r.Code, 1);
        QVERIFY2(r.Erreurs.contains(QStringLiteral("Choisissez ses colonnes une fois dans la "
                                                   "fenêtre")),
                 qPrintable(r.Erreurs));
        QCOMPARE(HeaderRecordCount(Table), 3);
    }

    void exportThenImportGivesTheSameMeasurements_data() {
        // The locale decides the separator and the decimal mark that the command writes. The file
        // has to come back unchanged under either.
        QTest::addColumn<QString>("lang");
        QTest::newRow("French locale") << "fr_FR.UTF-8";
        QTest::newRow("C locale") << "C";
    }
    void exportThenImportGivesTheSameMeasurements() {
        QFETCH(QString, lang);
        InitTable(Folder);
        // The fourth record has a date and no values, and it must survive the round trip. The
        // third is deleted and must not be in the file. The records are not in date order, so the
        // final comparison also checks that the order of entry is kept.
        AddRows(Folder, {{"14/12/2026", "08:15:00", 128, 82, 67},
                         {"14/12/2026", "20:40:00", 141, 91, std::nullopt},
                         {"15/12/2026", "08:00:00", 150, 95, 70, true},
                         {"16/12/2026", "", std::nullopt, std::nullopt, std::nullopt},
                         {"13/12/2026", "07:59:59", 99, 60, 250}});
        const QString csv = Dir->path() + QStringLiteral("/m.csv");
        TResultat r = Kardilog({QStringLiteral("--export-csv"), csv}, lang);
        QCOMPARE(r.Code, 0);
        // A script gets exactly one line on standard output.
        QCOMPARE(r.Sortie.count(u'\n'), 1);
        QVERIFY2(r.Sortie.startsWith(QStringLiteral("4 mesure(s) exportée(s)")),
                 qPrintable(r.Sortie));
        QStringList before = ReadWithDbfread(Table);
        // dbfread lists deleted records with a leading "*". They are removed because the export
        // leaves them out and the imported table will not have them.
        before.removeIf([](const QString& l) { return l.startsWith(u'*'); });

        // Into an empty table.
        QVERIFY(QFile::remove(Table));
        QVERIFY(QFile::remove(Folder + QStringLiteral("/Kardilog.mdx")));
        InitTable(Folder);
        r = Kardilog({QStringLiteral("--import-csv"), csv}, lang);
        QCOMPARE(r.Code, 0);
        // Without --yes the command reads the file and succeeds, but nothing is written.
        QCOMPARE(HeaderRecordCount(Table), 0); // without --yes: the preview only
        r = Kardilog({QStringLiteral("--import-csv"), csv, QStringLiteral("--yes")}, lang);
        QCOMPARE(r.Code, 0);
        QVERIFY2(r.Sortie.startsWith(QStringLiteral("4 mesure(s) importée(s), 0 doublon")),
                 qPrintable(r.Sortie));
        QCOMPARE(HeaderRecordCount(Table), 4);
        QCOMPARE(ReadWithDbfread(Table), before);
        // The DATE tag holds every appended record.
        QCOMPARE(DbftoolCheck(Table), QString());
        // Once more: every line is now a duplicate.
        r = Kardilog({QStringLiteral("--import-csv"), csv, QStringLiteral("--yes")}, lang);
        QCOMPARE(r.Code, 0);
        QVERIFY2(r.Sortie.startsWith(QStringLiteral("0 mesure(s) importée(s), 4 doublon")),
                 qPrintable(r.Sortie));
        QCOMPARE(HeaderRecordCount(Table), 4);
    }

    // The command line's import holds the table alone when it can (the DATE
    // tag then filled in bulk); with the window open it shares the table,
    // and the window shows the new measurements once it looks again.
    void theCommandLineImportSharesATableTheWindowHasOpen() {
        InitTable(Folder);
        AddRows(Folder, {{"14/12/2026", "08:15:00", 128, 82, 67}});
        const QString csv = Dir->path() + QStringLiteral("/in.csv");
        QByteArray lignes = "Date;Heure;PAS;PAD;Pouls\n";
        // Fifty measurements, one a day from 1 January 2027, all within that year, so that
        // changing the year below gives fifty new dates.
        for (int i = 0; i < 50; ++i)
            lignes += QDate(2027, 1, 1).addDays(i).toString(u"yyyy-MM-dd").toLatin1() +
                      ";08:00;120;80;60\n";
        Ecrire(csv, lignes);
        // The first pass runs with the window open on the table, the second without. Both must end
        // with the same kind of result in the file.
        for (bool fenetre : {true, false}) {
            auto p = fenetre ? Start() : nullptr;
            TResultat r = Kardilog({QStringLiteral("--import-csv"), csv, QStringLiteral("--yes")});
            QVERIFY2(r.Code == 0, qPrintable(r.Erreurs));
            if (p) {
                // The window doesn't learn of the other program's records until it looks.
                // RefreshIfChanged must report a change, and the row count goes from 1 to 51.
                QVERIFY(p->Form1->Dbf1.RefreshIfChanged());
                QCOMPARE(p->Form1->Dbf1.RowCount(), 51);
            }
            p.reset();
            // Moves the lines to 2028 in place. The second import would otherwise find fifty
            // duplicates and append nothing.
            Ecrire(csv, lignes.replace("2027-", "2028-"));
        }
        // 1 record from the start and 50 from each pass.
        QCOMPARE(HeaderRecordCount(Table), 101);
        QCOMPARE(ReadWithDbfread(Table).size(), 101);
        QCOMPARE(DbftoolCheck(Table), QString());
    }

    void aBadLineRefusesTheWholeImport() {
        InitTable(Folder);
        AddRows(Folder, {{"14/12/2026", "08:15:00", 128, 82, 67}});
        // The index is kept for comparison as well, since a refused import must not have entered
        // keys for records it then did not write.
        const QByteArray table = Contenu(Table), index = Contenu(Folder + "/Kardilog.mdx");
        const QString csv = Dir->path() + QStringLiteral("/bad.csv");
        Ecrire(csv, "Date;Heure;Systolique;Diastolique;Pouls\n2026-12-15;08:00;120;80;60\n"
                    "2026-12-16;08:00;120;80;60;\n2026-12-17;08:00;120;80;60\n");
        // The command.
        TResultat r = Kardilog({QStringLiteral("--import-csv"), csv, QStringLiteral("--yes")});
        QCOMPARE(r.Code, 1);
        QVERIFY2(r.Erreurs.contains(QStringLiteral("ligne 3 : 6 champs au lieu de 5")),
                 qPrintable(r.Erreurs));
        QCOMPARE(Contenu(Table), table);
        // The window: the preview shows the refusal and cannot be accepted.
        {
            auto p = Start();
            OpenDialogHook = [&](const QString& folder) {
                // QCOMPARE contains a plain "return;", which does not compile in a lambda that
                // returns a value. Wrapping it in a lambda without a result gets round that; a
                // failed check is still recorded.
                [&] { QCOMPARE(folder, Folder); }();
                return csv;
            };
            // A yes is ready although no question should come. If the window did ask, the import
            // would go on and the row count and byte comparisons below would fail.
            Answers.assign({true});
            QTest::mouseClick(p->Form1->Image19, Qt::LeftButton);
            QCOMPARE(Questions, QStringList());
            QCOMPARE(Errors.size(), 1);
            QVERIFY2(Errors[0].contains(QStringLiteral("Ligne 3 : 6 champs au lieu de 5")),
                     qPrintable(Errors[0]));
            QCOMPARE(p->Form1->Dbf1.RowCount(), 1);
        }
        QCOMPARE(Contenu(Table), table);
        QCOMPARE(Contenu(Folder + "/Kardilog.mdx"), index);
        QCOMPARE(ReadWithDbfread(Table), QStringList{"2026-12-14|08:15:00|128|82|67"});
    }

    // A disk that fills up part-way through an import (the growing write
    // that finds no room moving nothing, or the bytes up to where the room
    // ends), at every write of the import in turn: the
    // import raises, says that nothing was imported and why, and the table
    // file is byte for byte what it was; the DATE tag still holds exactly
    // the records, and dbfread reads the same measurements. The import
    // makes the DATE tag grow by a block (its 85th key), so the full disk
    // also refuses the index file more room.
    void aDiskFailureDuringTheImportTakesItBack() {
        InitTable(Folder);
        std::vector<TRow> rows = {{"14/11/2026", "08:15:00", 128, 82, 67},
                                  {"14/11/2026", "20:40:00", 141, 91, std::nullopt, true},
                                  {"15/11/2026", "08:00:00", 150, 95, 70}};
        // 79 more records on separate days bring the table to 82, deleted one included. The five
        // measurements that are imported bring it to 87.
        for (int i = 0; i < 79; ++i)
            rows.push_back({QDate(2026, 1, 1).addDays(i).toString(QStringLiteral("dd/MM/yyyy")),
                            "08:00:00", 120, 80, 60});
        AddRows(Folder, rows);
        const QString mdx = Folder + QStringLiteral("/Kardilog.mdx");
        // The starting state of both files, written back before each attempt so that a failure at
        // one write can't affect the next attempt.
        const QByteArray table0 = Contenu(Table), index0 = Contenu(mdx);
        const QStringList lues = ReadWithDbfread(Table);
        const std::vector<TMesure> nouvelles = Serie({{0, "07:00:00", 130, 85},
                                                      {0, "19:00:00", 120, 80},
                                                      {1, "07:00:00", 131, 86, std::nullopt},
                                                      {2, "07:00:00", 132, 87},
                                                      {3, "07:00:00", 133, 88}});
        for (bool court : {false, true}) {
            // The failing write moves forward by one on each turn. The loop has no end condition
            // of its own: it stops at the first attempt that succeeds because the import made
            // fewer writes than the number armed.
            for (int panne = 1;; ++panne) {
                const QString cas = QStringLiteral("disk full at write %1%2")
                                        .arg(panne)
                                        .arg(court ? ", part of it written" : "");
                Ecrire(Table, table0);
                Ecrire(mdx, index0);
                QByteArray avant;
                QString message;
                {
                    // Declared before the table, so the table is destroyed first and its last
                    // operations still go through this disk. Beyond the block the disk works
                    // normally again, which the checks below rely on.
                    kt::TFaultDisk disk;
                    TMesureTable t(false);
                    t.Open(Table.toStdString());
                    avant = Contenu(Table); // the open stamps the header's date
                    // Armed after the opening, so that the writes counted are those of the import
                    // and not the ones made to open the table.
                    disk.Arm(kt::fkWrite, panne);
                    disk.FullDisk = true;
                    disk.ShortWrites = court;
                    try {
                        QCOMPARE(AjouterMesures(t, nouvelles), int(nouvelles.size()));
                    } catch (const std::exception& e) {
                        message = QString::fromStdString(e.what());
                    }
                    // An exception and a failed write must go together. A failure that was
                    // swallowed, or an error with no failure behind it, both break the test.
                    QVERIFY2(message.isEmpty() == (disk.Failures() == 0), qPrintable(cas));
                    t.Close();
                }
                if (message.isEmpty()) break; // fewer writes: every point was tried
                // Stops the search if failures never cease, for instance if an import kept failing
                // after its writes had all been tried.
                QVERIFY2(panne < 500, qPrintable(cas));
                QVERIFY2(message.startsWith(
                             QStringLiteral("Import interrompu, aucune mesure n'est importée : ")),
                         qPrintable(cas + u' ' + message));
                QVERIFY2(message.endsWith(RaisonSysteme(ENOSPC) + u'.'),
                         qPrintable(cas + u' ' + message));
                // Compared with the bytes taken after the opening and not with table0, because the
                // opening itself may change the date in the header.
                QVERIFY2(Contenu(Table) == avant, qPrintable(cas));
                QCOMPARE(HeaderRecordCount(Table), 82);
                QCOMPARE(ReadWithDbfread(Table), lues);
                const QString faults = DbftoolCheck(Table);
                QVERIFY2(faults.isEmpty(), qPrintable(cas + u' ' + faults));
            }
        }
        // The import goes through once the disk is sound, and grew the index.
        QCOMPARE(HeaderRecordCount(Table), 87);
        QVERIFY(Contenu(mdx).size() > index0.size());
    }

    // The program's import under a file size limit (ulimit -f, as a quota or
    // a full disk would refuse the growing writes): the write past the limit
    // fails with EFBIG instead of the signal killing the program half-way,
    // so the import is taken back and says why. Limits a little above the
    // files, so that the table or the DATE tag meets it first.
    void theImportUnderAFileSizeLimitTakesItBack_data() {
        QTest::addColumn<int>("marge");
        QTest::newRow("1 block of room") << 1;
        QTest::newRow("4 blocks of room") << 4;
        QTest::newRow("16 blocks of room") << 16;
    }
    void theImportUnderAFileSizeLimitTakesItBack() {
        QFETCH(int, marge);
        InitTable(Folder);
        // Sixty records make files large enough that the limit can be set just above them.
        std::vector<TRow> rows;
        for (int i = 0; i < 60; ++i)
            rows.push_back({QDate(2026, 1, 1).addDays(i).toString(QStringLiteral("dd/MM/yyyy")),
                            "08:00:00", 120, 80, 60});
        AddRows(Folder, rows);
        const QString mdx = Folder + QStringLiteral("/Kardilog.mdx");
        const QByteArray table0 = Contenu(Table), index0 = Contenu(mdx);
        const QStringList lues = ReadWithDbfread(Table);
        const QString csv = Dir->path() + QStringLiteral("/grand.csv");
        QByteArray lignes = "Date;Heure;PAS;PAD;Pouls\n";
        // 3000 measurements, four a day at 06:00, 07:00, 08:00 and 09:00, over 750 days. That is
        // far more than the largest margin can hold, so the limit is met in each row of the data.
        for (int i = 0; i < 3000; ++i)
            lignes += QDate(2027, 1, 1).addDays(i / 4).toString(u"yyyy-MM-dd").toLatin1() + ";0" +
                      QByteArray::number(6 + i % 4) + ":00;130;85;70\n";
        Ecrire(csv, lignes);
        // 512-byte units.
        const qsizetype plusGrand = std::max(table0.size(), index0.size());
        const QString commande =
            QStringLiteral("ulimit -f %1; exec \"$0\" --import-csv \"$1\" --yes")
                .arg((plusGrand + 511) / 512 + marge);
        TResultat r =
            Kardilog({QStringLiteral("-c"), commande, QStringLiteral(KARDILOG_PROGRAM), csv},
                     QStringLiteral("C"), QStringLiteral("/bin/sh"));
        QCOMPARE(r.Code, 1);
        QVERIFY2(r.Erreurs.contains(
                     QStringLiteral("Import interrompu, aucune mesure n'est importée : ")),
                 qPrintable(r.Erreurs));
        // The system's own reason must reach the patient, and it must be the file size limit
        // rather than some other failure.
        QVERIFY2(r.Erreurs.contains(RaisonSysteme(EFBIG)), qPrintable(r.Erreurs));
        QVERIFY(Contenu(Table) == table0);
        QCOMPARE(HeaderRecordCount(Table), 60);
        QCOMPARE(ReadWithDbfread(Table), lues);
        QCOMPARE(DbftoolCheck(Table), QString());
        // Without the limit the same import goes through.
        r = Kardilog({QStringLiteral("--import-csv"), csv, QStringLiteral("--yes")});
        // The same file goes in whole, so the refusal came from the limit and not from the data:
        // 60 + 3000 records.
        QCOMPARE(r.Code, 0);
        QCOMPARE(HeaderRecordCount(Table), 3060);
    }

    void importSkipsDuplicatesAndAsks_data() {
        QTest::addColumn<bool>("oui");
        QTest::newRow("&Oui appends") << true;
        QTest::newRow("&Non changes nothing") << false;
    }
    void importSkipsDuplicatesAndAsks() {
        QFETCH(bool, oui);
        InitTable(Folder);
        AddRows(Folder,
                {{"14/12/2026", "08:15:00", 128, 82, 67}, {"14/12/2026", "20:40:00", 141, 91, 72}});
        const QByteArray before = Contenu(Table);
        const QString csv = Dir->path() + QStringLiteral("/in.csv");
        // Line 2 is the first record (HH:MM against the stored HH:MM:SS, a
        // different pulse: same date, time and pressures); line 3 differs by
        // one mmHg; line 4 is the second record with its date day first.
        Ecrire(csv, "Date,Heure,PAS,PAD,Pouls\n2026-12-14,08:15,128,82,99\n"
                    "2026-12-14,08:15,128,83,67\n14/12/2026,20:40:00,141,91,72\n"
                    "2026-12-15,08:00,119,78,64\n");
        auto p = Start();
        OpenDialogHook = [&](const QString&) { return csv; };
        // The row of the data decides whether the patient accepts. The question must be the same
        // in both cases.
        Answers.assign({oui});
        QTest::mouseClick(p->Form1->Image19, Qt::LeftButton);
        QCOMPARE(Errors, QStringList());
        QCOMPARE(Questions.size(), 1);
        // The whole text is compared because it is what the patient decides on: how many will be
        // added, and which lines are left out with their numbers in the file. The times are shown
        // with seconds even where the file had none.
        QCOMPARE(Questions[0], QStringLiteral("2 mesures à ajouter.\n"
                                              "2 doublons ignorés (déjà dans la table) :\n"
                                              "  Ligne 2 : 14/12/2026 08:15:00 128/82\n"
                                              "  Ligne 4 : 14/12/2026 20:40:00 141/91\n"
                                              "Ajouter ces mesures à la table ?"));
        if (!oui) {
            // Not just the count but the bytes must be the same after a no.
            QCOMPARE(Contenu(Table), before);
            return;
        }
        QCOMPARE(p->Form1->Dbf1.RowCount(), 4);
        QCOMPARE(HeaderRecordCount(Table), 4);
        // The stored pulse of the first record stays 67: the duplicate line with 99 does not
        // update it. The line with 83 differs in its diastolic and is a measurement of its own.
        QCOMPARE(ReadWithDbfread(Table),
                 (QStringList{"2026-12-14|08:15:00|128|82|67", "2026-12-14|20:40:00|141|91|72",
                              "2026-12-14|08:15:00|128|83|67", "2026-12-15|08:00:00|119|78|64"}));
    }

    void importWaitsForTheMeasurementBeingTyped() {
        InitTable(Folder);
        auto p = Start();
        const QString csv = Dir->path() + QStringLiteral("/in.csv");
        Ecrire(csv, "Date;PAS;PAD\n2026-12-15;119;78\n");
        OpenDialogHook = [&](const QString&) { return csv; };
        // Starts a new measurement, which leaves the form in editing mode. The import that follows
        // must refuse before it asks anything, and the entry being typed must survive it.
        QTest::mouseClick(p->Form1->Image5, Qt::LeftButton); // Nouveau
        QTest::mouseClick(p->Form1->Image19, Qt::LeftButton);
        QCOMPARE(Errors, QStringList{"Validez ou annulez d'abord la mesure en cours."});
        QVERIFY(p->Form1->EditingMode());
        QCOMPARE(HeaderRecordCount(Table), 0);
    }

    void chartButtonsColumn() {
        // The three new buttons continue the column under "Aide"; the five
        // before them stay where they were, and the last one ends above the
        // chart's bottom edge (198 + 290).
        InitTable(Folder);
        auto p = Start();
        TForm1& f = *p->Form1;
        // The buttons are 24 pixels high and follow each other every 26 pixels, from 278 to 460.
        // Adding one more at this step would put it at 486, past the end of the chart.
        const struct {
            TImage* image;
            int top;
            const char* hint;
        } buttons[] = {{f.Image15, 278, "Copier"},
                       {f.Image12, 304, "Enregistrer"},
                       {f.Image13, 330, "Imprimer"},
                       {f.Image14, 356, "Afficher"},
                       {f.Image16, 382, "Aide"},
                       {f.Image17, 408, "Rapport pour le médecin"},
                       {f.Image18, 434, "Exporter les mesures"},
                       {f.Image19, 460, "Importer des mesures"}};
        for (const auto& b : buttons) {
            QCOMPARE(b.image->geometry(), QRect(384, b.top, 24, 24));
            QCOMPARE(b.image->toolTip(), QString::fromUtf8(b.hint));
            QCOMPARE(b.image->cursor().shape(), Qt::PointingHandCursor);
            QVERIFY(b.image->isVisible());
            QVERIFY(!b.image->pixmap().isNull());
        }
        // QRect::bottom() is top + height - 1 on both sides: 460 + 24 - 1 = 483 for the button and
        // 198 + 290 - 1 = 487 for the chart.
        QVERIFY(f.Image19->geometry().bottom() < f.DBChart1->geometry().bottom());
        QCOMPARE(f.DBChart1->geometry(), QRect(24, 198, 353, 290));
        QCOMPARE(f.PrintDBGrid1->geometry(), QRect(412, 119, 365, 369));
    }

    // ---- the plausibility question on Validate

    // What can be stored at all, and when a date is asked about.
    void storableRules_data() {
        QTest::addColumn<QString>("heure");
        QTest::addColumn<bool>("valid");
        // A blank time is valid, since the time of a measurement is optional. A time that is given
        // needs two digits in each part, with or without seconds.
        for (const char* h : {"", "  ", "08:15", "00:00", "23:59", "08:15:00", "23:59:59"})
            QTest::newRow(h) << QString::fromLatin1(h) << true;
        // "8:30" is refused here although a CSV import accepts it. The import completes it to
        // 08:30:00 first, and this rule applies to the text as it would be stored.
        for (const char* h : {"0815", "9", "9::", "08:15:", "25:61:00", "24:00", "12:60", "8:30",
                              "08:15:60", "08-15", "08:15:0", "ab:cd"})
            QTest::newRow(h) << QString::fromLatin1(h) << false;
    }
    void storableRules() {
        QFETCH(QString, heure);
        QFETCH(bool, valid);
        QCOMPARE(HeureValide(heure), valid);
        // A measurement that is correct in all but the time, so that RaisonRefus must agree with
        // HeureValide on each row.
        TMesure m;
        m.Date = 46000;
        m.Heure = heure;
        m.Pas = 120;
        m.Pad = 80;
        m.Pouls = 70;
        QCOMPARE(RaisonRefus(m).isEmpty(), valid);
        if (!valid) return;
        // Goes over the three values through pointers to members. Each is spoiled on a fresh copy,
        // so a refusal can be due to that one value alone. Zero is refused as well as a negative
        // number.
        for (auto TMesure::*p : {&TMesure::Pas, &TMesure::Pad, &TMesure::Pouls})
            for (int v : {0, -5}) {
                TMesure bad = m;
                bad.*p = v;
                QVERIFY(!RaisonRefus(bad).isEmpty());
            }
        TMesure sansDate = m;
        sansDate.Date.reset();
        QCOMPARE(RaisonRefus(sansDate), QStringLiteral("La date de la mesure manque."));
        // A date after today or before 1900 is asked about, not refused.
        QVERIFY(Plausible(m, 46000));
        QVERIFY(!Plausible(m, 45999));
        // Days are counted from 30 December 1899, so day 1 is 31 December 1899, just before the
        // limit of 1900. It can be stored, but not without a question.
        m.Date = 1;
        QVERIFY(RaisonRefus(m).isEmpty());
        QVERIFY(!Plausible(m, 46000));
    }

    void plausibility_data() {
        // The rows put each limit on both sides: a systolic of 49 and 301 asks while 50 and 300 do
        // not, a diastolic of 29 and 201 asks while 200 does not, and a pulse of 24 asks while 25
        // does not. A systolic equal to or below the diastolic asks too. A blank value is not
        // compared with anything.
        QTest::addColumn<std::optional<int>>("pas");
        QTest::addColumn<std::optional<int>>("pad");
        QTest::addColumn<std::optional<int>>("pouls");
        QTest::addColumn<bool>("asks");
        const std::optional<int> none;
        QTest::newRow("80/120 swapped")
            << std::optional(80) << std::optional(120) << std::optional(70) << true;
        QTest::newRow("equal") << std::optional(90) << std::optional(90) << none << true;
        QTest::newRow("systolic 301") << std::optional(301) << std::optional(90) << none << true;
        QTest::newRow("systolic 49") << std::optional(49) << std::optional(30) << none << true;
        QTest::newRow("diastolic 29") << std::optional(100) << std::optional(29) << none << true;
        QTest::newRow("diastolic 201") << std::optional(250) << std::optional(201) << none << true;
        QTest::newRow("pulse 251")
            << std::optional(120) << std::optional(80) << std::optional(251) << true;
        QTest::newRow("pulse 24") << std::optional(120) << std::optional(80) << std::optional(24)
                                  << true;
        QTest::newRow("limits") << std::optional(300) << std::optional(200) << std::optional(25)
                                << false;
        QTest::newRow("120/80") << std::optional(120) << std::optional(80) << std::optional(70)
                                << false;
        QTest::newRow("empty pressures") << none << none << none << false;
        QTest::newRow("systolic only") << std::optional(50) << none << none << false;
    }
    void plausibility() {
        QFETCH(std::optional<int>, pas);
        QFETCH(std::optional<int>, pad);
        QFETCH(std::optional<int>, pouls);
        QFETCH(bool, asks);
        InitTable(Folder);
        auto p = Start();
        TForm1& f = *p->Form1;
        // The no comes first and the yes second, on the same entry in the same window. This shows
        // that a refusal leaves the entry usable: the second click stores what was typed before
        // the first. Rows without a question need one pass.
        for (bool answer : {false, true}) {
            if (!asks && !answer) continue;
            Questions.clear();
            // On the second pass the form is still in editing mode, so the entry is neither
            // started nor filled again.
            if (!f.EditingMode()) {
                QTest::mouseClick(f.Image5, Qt::LeftButton);
                TMesure m = f.Dbf1.Current();
                m.Pas = pas;
                m.Pad = pad;
                m.Pouls = pouls;
                // Sets the values through the table and not through the edit fields. The date and
                // time proposed for a new measurement are kept, since m starts as a copy of the
                // current one.
                f.Dbf1.SetValue(m);
            }
            Answers.assign({answer});
            QTest::mouseClick(f.Image6, Qt::LeftButton);
            QCOMPARE(Questions, asks ? QStringList{kQuestionPlausibilite} : QStringList());
            if (asks && !answer) {
                // "&Non": still typing, nothing written.
                QVERIFY(f.EditingMode());
                // The table must still be inserting, not merely the form showing itself as
                // editing; otherwise the next validation would have nothing to store.
                QCOMPARE(f.Dbf1.State(), TMesureTable::dsInsert);
                QCOMPARE(HeaderRecordCount(Table), 0);
                QCOMPARE(f.Dbf1.Current().Pas, pas);
            } else {
                QVERIFY(!f.EditingMode());
                QCOMPARE(HeaderRecordCount(Table), 1);
            }
        }
        // The question is pinned word for word here, because the comparisons above use the same
        // constant and would follow any change to it.
        QCOMPARE(
            kQuestionPlausibilite,
            QStringLiteral("Ces valeurs semblent inhabituelles. Les enregistrer quand même ?"));
    }

    // Lines that are possible but unlikely (a date after today or before
    // 1900, swapped pressures) and lines repeated within the file are listed
    // with their line numbers before anything is written; "&Oui" appends
    // them, "&Non" writes nothing.
    // An import killed part-way (kill -9) is all or nothing too: the next
    // opener for writing takes it back whole, keeping the measurements from
    // before it, while an opener during the import takes nothing back.
    void aKilledImportIsTakenBackWhole_data() {
        QTest::addColumn<QString>("programme");
        QTest::newRow("kardilog --import-csv --yes") << QStringLiteral(KARDILOG_PROGRAM);
        QTest::newRow("dbftool import") << QStringLiteral(KARDILOG_DBFTOOL);
    }
    void aKilledImportIsTakenBackWhole() {
        QFETCH(QString, programme);
        InitTable(Folder);
        AddRows(Folder, {{"14/11/2026", "08:15:00", 128, 82, 67},
                         {"14/11/2026", "20:40:00", 141, 91, std::nullopt, true},
                         {"15/11/2026", "08:00:00", 150, 95, 70}});
        const QStringList lues = ReadWithDbfread(Table);
        const QString csv = Dir->path() + QStringLiteral("/grand.csv");
        QByteArray lignes = "DATE,HEURE,PAS,PAD,POULS\n";
        // 100000 measurements keep the program busy long enough to be caught in the middle of its
        // writing. Four a day at different hours make each date and time distinct.
        for (int i = 0; i < 100000; ++i)
            lignes += QDate(1990, 1, 1).addDays(i / 4).toString(u"yyyy-MM-dd").toLatin1() + ",0" +
                      QByteArray::number(6 + i % 4) + ":00:00,130,85,70\n";
        Ecrire(csv, lignes);
        // Reads the size from the file system without opening the table, as an opening for writing
        // would itself act on the import. Gives -1 when the file can't be read.
        auto taille = [&] {
            struct stat st;
            return ::stat(QFile::encodeName(Table).constData(), &st) == 0 ? st.st_size : -1;
        };
        const qint64 avant = taille();
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_DATA_HOME"), Dir->path());
        p.setProcessEnvironment(env);
        // The two programs take different arguments for the same work: dbftool is given the
        // table's path, while the logbook finds its table through the data folder set above.
        p.start(programme,
                programme.endsWith(QLatin1String("dbftool"))
                    ? QStringList{QStringLiteral("import"), Table, csv}
                    : QStringList{QStringLiteral("--import-csv"), csv, QStringLiteral("--yes")});
        QVERIFY(p.waitForStarted());
        // Some thousands of records in: a writer that opens now finds the
        // import running (its header lock held) and takes nothing back.
        auto attendre = [&](qint64 octets) {
            // Waits until the table has grown by the given number of bytes since the start. It
            // also ends when the program stops or after 60 seconds, so a failed import can't hang
            // the test. The short waitForFinished is both the pause and what lets QProcess notice
            // that the child has ended.
            QElapsedTimer montre;
            montre.start();
            while (taille() < avant + octets && p.state() == QProcess::Running &&
                   montre.elapsed() < 60000)
                p.waitForFinished(1);
        };
        attendre(2000 * 30);
        // The import holds a lock that this opening will ask for. With the normal delay the test
        // would sit waiting while the import runs to its end; with 50 it gives up soon. The
        // default is shared by the tables of this process, so the old value is put back
        // afterwards.
        const int32_t attente = dbf::TPagedFile::DefaultLockTimeout();
        dbf::TPagedFile::SetDefaultLockTimeout(50);
        {
            TMesureTable pendant;
            pendant.Open(Table.toStdString());
        }
        dbf::TPagedFile::SetDefaultLockTimeout(attente);
        const qint64 ouvert = taille();
        // attendre counts from the size at the start, so the growth already seen is added: the
        // wait ends 60000 bytes beyond the size noted after the other opening.
        attendre(ouvert - avant + 2000 * 30);
        p.kill();
        p.waitForFinished();
        // If the import had finished before the kill, there would be nothing to take back and the
        // checks below would not test it.
        QCOMPARE(p.exitStatus(), QProcess::CrashExit); // killed before its end
        QVERIFY(taille() > ouvert);                    // the import went on after the other open
        // Thousands of records went in. A kill can cut the import's last
        // gathered write short, so the file may end in a part of a record
        // until the next opener takes the import back: only its size is read.
        QVERIFY(taille() > avant + 4000 * 30);

        // The next opener for writing.
        {
            TMesureTable t;
            t.Open(Table.toStdString());
            // Two rows are visible while the header counts three records, because the deleted one
            // from before the import is still in the file.
            QCOMPARE(t.RowCount(), 2);
        }
        QCOMPARE(HeaderRecordCount(Table), 3);
        QCOMPARE(ReadWithDbfread(Table), lues);
        QCOMPARE(DbftoolCheck(Table), QString());
        QCOMPARE(Contenu(Table).mid(16, 8), QByteArray(8, '\0'));
    }

    // The file is read in blocks, twice, never whole: a text that turns out
    // not to be UTF-8 past the first block is read as Latin-1 from its start,
    // and a quoted field that spans two blocks is one field (its line break
    // counts for the line numbers after it).
    void importReadsTheFileInBlocks() {
        InitTable(Folder);
        const QString csv = Dir->path() + QStringLiteral("/blocs.csv");
        QByteArray lignes = "Date;Heure;PAS;PAD;Pouls;Note\n";
        int n = 0;
        while (lignes.size() < 65400)
            lignes += QDate(1990, 1, 1).addDays(n++).toString(u"yyyy-MM-dd").toLatin1() +
                      ";08:00;120;80;60;\n";
        const int ligneNote = n + 2;
        // The note's line break falls past the first block of 64 KiB.
        lignes += "2027-06-01;08:00;121;81;61;\"une note" + QByteArray(160, '.') +
                  "\nsur deux lignes\"\n";
        lignes += "Moyenne caf\xE9;;130;85;;\n"; // Latin-1, far past the first block
        lignes += "2027-06-02;08:00;122;82;62;\n";
        // Checks the layout that the test depends on: if a line above changed its length, the
        // field might no longer lie across the end of the block.
        QVERIFY(lignes.indexOf("une note") < 65536 && lignes.indexOf("sur deux") > 65536);
        Ecrire(csv, lignes);
        TResultat r = Kardilog({QStringLiteral("--import-csv"), csv, QStringLiteral("--yes")});
        QVERIFY2(r.Code == 0, qPrintable(r.Erreurs));
        // The n plain lines, the one with the note and the last one. The "Moyenne" line has values
        // but no date and is left out.
        QVERIFY2(r.Sortie.startsWith(QStringLiteral("%1 mesure(s) importée(s)").arg(n + 2)),
                 qPrintable(r.Sortie));
        // The note takes two lines of the file, so the next record is two lines further. The
        // accent in the message shows that the byte E9 was read as Latin-1.
        QVERIFY2(r.Erreurs.contains(
                     QStringLiteral("ligne %1 : laissée de côté, « Moyenne café » n'est pas une "
                                    "date, ce n'est pas une mesure")
                         .arg(ligneNote + 2)),
                 qPrintable(r.Erreurs));
        const QStringList lues = ReadWithDbfread(Table);
        QCOMPARE(lues.size(), n + 2);
        QCOMPARE(lues.last(), QStringLiteral("2027-06-02|08:00:00|122|82|62"));
        // Index n is the record after the n plain ones, so the measurement with the long note is
        // stored once and in its place.
        QCOMPARE(lues[n], QStringLiteral("2027-06-01|08:00:00|121|81|61"));
    }

    // What the preview counted is what the import appends: a file changed
    // between the two readings is refused whole, the table as it was.
    void aFileChangedAfterItsPreviewIsNotImported_data() {
        QTest::addColumn<QByteArray>("apres");
        // Each row holds the file as it will be at the second reading. The cases differ from the
        // preview by a value with the same count, by a count too high or too low, and by a line
        // that no longer passes.
        const QByteArray entete = "Date;Heure;PAS;PAD;Pouls\n";
        QTest::newRow("a value changed")
            << entete + "2026-12-15;08:00;120;80;60\n2026-12-16;08:00;121;80;60\n";
        QTest::newRow("a line added")
            << entete + "2026-12-15;08:00;120;80;60\n2026-12-16;08:00;120;80;60\n"
                        "2026-12-17;08:00;120;80;60\n";
        QTest::newRow("a line taken away") << entete + "2026-12-15;08:00;120;80;60\n";
        QTest::newRow("a line now refused")
            << entete + "2026-12-15;08:00;120;80;60\n2026-12-16;08:00;abc;80;60\n";
        // An empty text stands for a file that is removed; the test tells the two apart by
        // isEmpty().
        QTest::newRow("the file gone") << QByteArray();
    }
    void aFileChangedAfterItsPreviewIsNotImported() {
        QFETCH(QByteArray, apres);
        InitTable(Folder);
        AddRows(Folder, {{"14/12/2026", "08:15:00", 128, 82, 67}});
        const QString csv = Dir->path() + QStringLiteral("/in.csv");
        Ecrire(csv, "Date;Heure;PAS;PAD;Pouls\n2026-12-15;08:00;120;80;60\n"
                    "2026-12-16;08:00;120;80;60\n");
        const QStringList lues = ReadWithDbfread(Table);
        TMesureTable t(false);
        t.Open(Table.toStdString());
        // The preview keeps what it counted and is handed to ImporterApercu after the file has
        // been replaced. It is this call that has to notice the difference.
        const TApercuImport a = AnalyserFichier(t, csv);
        QCOMPARE(a.AAjouter.size(), size_t(2));
        if (apres.isEmpty())
            QVERIFY(QFile::remove(csv));
        else
            Ecrire(csv, apres);
        // Taken with the table open and before the import, so that a change made by the opening is
        // not mistaken for one made by the import.
        const QByteArray avant = Contenu(Table);
        QString message;
        try {
            ImporterApercu(t, a);
        } catch (const std::exception& e) {
            message = QString::fromStdString(e.what());
        }
        // If nothing was raised the message is empty and this check fails, so an import that went
        // through unnoticed is caught here as well.
        QVERIFY2(
            message.startsWith(apres.isEmpty()
                                   ? QStringLiteral("Impossible de lire le fichier « %1 »").arg(csv)
                                   : QStringLiteral("Import interrompu, aucune mesure n'est "
                                                    "importée : le fichier a changé depuis "
                                                    "son aperçu")),
            qPrintable(message));
        QCOMPARE(t.RowCount(), 1);
        t.Close();
        QCOMPARE(Contenu(Table), avant);
        QCOMPARE(ReadWithDbfread(Table), lues);
        QCOMPARE(DbftoolCheck(Table), QString());
    }

    // A preview lists the first thousand lines of each kind and counts the
    // others: a file of many lines that hold no measurement (or that are all
    // in the table already) is shown in a few lines.
    void thePreviewListsAThousandLinesOfEachKind() {
        QByteArray csv = "Date;Heure;PAS;PAD;Pouls\n2026-12-15;08:00;120;80;60\n";
        std::vector<TMesure> existantes;
        // After the header and one new measurement, each turn adds an empty line at 3 + 2i and a
        // line already in the table at 4 + 2i.
        for (int i = 0; i < 1200; ++i) {
            csv += ";;;;\n";
            const QDate d = QDate(2000, 1, 1).addDays(i);
            csv += d.toString(u"yyyy-MM-dd").toLatin1() + ";09:00;130;85;70\n";
            TMesure m;
            // The table's day numbers count from 30 December 1899. The existing measurements have
            // no pulse while the lines have 70, which does not keep them from being duplicates.
            m.Date = QDate(1899, 12, 30).daysTo(d);
            m.Heure = QStringLiteral("09:00:00");
            m.Pas = 130;
            m.Pad = 85;
            existantes.push_back(m);
        }
        const TApercuImport a = AnalyserCsv(csv, existantes);
        // size() is the full number of lines, while going through the list yields the first
        // thousand. Code that needs the number must use size() and not count the entries.
        QCOMPARE(a.Ignorees.size(), size_t(1200));
        QCOMPARE(a.Doublons.size(), size_t(1200));
        QCOMPARE(a.AAjouter.size(), size_t(1));
        QCOMPARE(std::distance(a.Ignorees.begin(), a.Ignorees.end()), 1000);
        // The thousandth empty line is i = 999, at 3 + 2 * 999 = 2001.
        QCOMPARE(a.Ignorees[999].Ligne, 2001);
        const QStringList t = TexteApercu(a).split(u'\n');
        QCOMPARE(t.count(QStringLiteral("  … et 200 autre(s)")), 2);
        QVERIFY(t.contains(QStringLiteral("1200 doublons ignorés (déjà dans la table) :")));
        QVERIFY(t.contains(QStringLiteral("  Ligne 2002 : 26/09/2002 09:00:00 130/85")));
        QVERIFY(!t.contains(QStringLiteral("  Ligne 2004 : 27/09/2002 09:00:00 130/85")));
        // One line for the measurement to add, then for each of the two kinds a heading, a
        // thousand entries and the count of the others, and the question at the end: 2006 lines.
        QCOMPARE(t.size(), 1 + 1 + 1000 + 1 + 1 + 1000 + 1 + 1);
    }

    void importListsUnusualAndRepeatedLinesFirst_data() {
        QTest::addColumn<bool>("oui");
        QTest::newRow("&Non writes nothing") << false;
        QTest::newRow("&Oui appends them") << true;
    }
    void importListsUnusualAndRepeatedLinesFirst() {
        QFETCH(bool, oui);
        InitTable(Folder);
        AddRows(Folder, {{"14/12/2026", "08:15:00", 128, 82, 67}});
        const QByteArray before = Contenu(Table);
        const QString csv = Dir->path() + QStringLiteral("/in.csv");
        Ecrire(csv, "Date;Heure;PAS;PAD;Pouls\n"
                    "2026-12-14;08:15;128;82;67\n"
                    "2072-12-27;08:00;120;80;60\n"
                    "1899-12-31;08:00;120;80;60\n"
                    "2026-12-20;8:00;80;120;60\n"
                    "2026-12-21;08:00;125;81;66\n"
                    "2026-12-21;08:00:00;125;81;70\n"
                    "2026-12-22;08:00;126;82;66\n");
        const QString apercu = QStringLiteral("6 mesures à ajouter.\n"
                                              "3 mesures inhabituelles à vérifier (date ou "
                                              "valeurs) :\n"
                                              "  Ligne 3 : 27/12/2072 08:00:00 120/80\n"
                                              "  Ligne 4 : 31/12/1899 08:00:00 120/80\n"
                                              "  Ligne 5 : 20/12/2026 08:00:00 80/120\n"
                                              "1 ligne répétée dans le fichier :\n"
                                              "  Ligne 7 : 21/12/2026 08:00:00 125/81 (comme la "
                                              "ligne 6)\n"
                                              "1 doublon ignoré (déjà dans la table) :\n"
                                              "  Ligne 2 : 14/12/2026 08:15:00 128/82\n"
                                              "Ajouter ces mesures à la table ?");
        // The command without --yes lists them and writes nothing.
        TResultat r = Kardilog({QStringLiteral("--import-csv"), csv});
        QCOMPARE(r.Code, 0);
        // The command sends these remarks to standard error and still ends with 0, because none of
        // them is a refusal.
        for (const char* l : {"ligne 3 : mesure inhabituelle", "ligne 4 : mesure inhabituelle",
                              "ligne 5 : mesure inhabituelle", "ligne 7 : répète la ligne 6"})
            QVERIFY2(r.Erreurs.contains(QString::fromUtf8(l)), qPrintable(r.Erreurs));
        QCOMPARE(Contenu(Table), before);

        auto p = Start();
        OpenDialogHook = [&](const QString&) { return csv; };
        Answers.assign({oui});
        QTest::mouseClick(p->Form1->Image19, Qt::LeftButton);
        QCOMPARE(Errors, QStringList());
        QCOMPARE(Questions, QStringList{apercu});
        if (!oui) {
            QCOMPARE(HeaderRecordCount(Table), 1);
            QCOMPARE(p->Form1->Dbf1.RowCount(), 1);
            return;
        }
        // The yes appends the unusual and the repeated lines as well. The two measurements of 21
        // December are both stored, each with its own pulse.
        QCOMPARE(ReadWithDbfread(Table),
                 (QStringList{"2026-12-14|08:15:00|128|82|67", "2072-12-27|08:00:00|120|80|60",
                              "1899-12-31|08:00:00|120|80|60", "2026-12-20|08:00:00|80|120|60",
                              "2026-12-21|08:00:00|125|81|66", "2026-12-21|08:00:00|125|81|70",
                              "2026-12-22|08:00:00|126|82|66"}));
        QCOMPARE(DbftoolCheck(Table), QString());
    }

    // ---- the files the logbook writes

    // Every file the program writes is replaced whole or not at all: with a
    // file size limit the write fails part-way, the patient is told in
    // French (exit 1 on the command line, nothing claims success), the old
    // file keeps its bytes and nothing half-written is left beside it;
    // without the limit the same action writes the whole file.
    void everyWrittenFileIsWholeOrTheOldOne_data() {
        // Names the writer in two parts: the beginning tells the export from the report, and the
        // ending tells whether a window is needed. The test reads both, so a new row must keep to
        // this form.
        QTest::addColumn<QString>("ecrivain");
        QTest::addColumn<QString>("extension");
        QTest::newRow("CSV export, command line") << "export command"
                                                  << "csv";
        QTest::newRow("report, command line") << "report command"
                                              << "pdf";
        QTest::newRow("CSV export, window") << "export window"
                                            << "csv";
        QTest::newRow("report, window") << "report window"
                                        << "pdf";
        QTest::newRow("chart bitmap, main window") << "main bitmap"
                                                   << "bmp";
        QTest::newRow("chart bitmap, curves window") << "curves bitmap"
                                                     << "bmp";
    }
    void everyWrittenFileIsWholeOrTheOldOne() {
        QFETCH(QString, ecrivain);
        QFETCH(QString, extension);
        InitTable(Folder);
        std::vector<TRow> rows;
        for (int i = 0; i < 30; ++i)
            rows.push_back({QDate(2026, 12, 1).addDays(i).toString(QStringLiteral("dd/MM/yyyy")),
                            "08:00:00", 120 + i, 80, 70});
        AddRows(Folder, rows);
        // The target lies in the data folder beside the table, so the listing of that folder also
        // shows a temporary file that the writer might leave.
        const QString cible = Folder + QStringLiteral("/sortie.") + extension;
        Ecrire(cible, "old\n");
        const QStringList dossier = Dossier(Folder);
        const QString echec = QStringLiteral("Impossible d'écrire le fichier « %1 » : %2.")
                                  .arg(cible, RaisonSysteme(EFBIG));
        // Stays empty for the two command cases, and ecrire below uses that to choose between
        // running the program and clicking a button.
        std::unique_ptr<TProgramme> p;
        if (ecrivain.endsWith(QLatin1String("window")) ||
            ecrivain.endsWith(QLatin1String("bitmap")))
            p = Start();
        SaveDialogHook = [&](const QString&) { return cible; };
        // Accepts the report as it was proposed and changes nothing but the file.
        ReportDialogHook = [&](const TDemandeRapport& d) -> std::optional<TDemandeRapport> {
            TDemandeRapport r = d;
            r.Fichier = cible;
            return r;
        };
        // Runs the writer, under a limit of 512 bytes or without; returns
        // what it told the patient when it failed.
        auto ecrire = [&](bool limite) -> QString {
            if (!p) {
                const QString option = ecrivain.startsWith(QLatin1String("export"))
                                           ? QStringLiteral("--export-csv")
                                           : QStringLiteral("--report");
                // One unit of ulimit -f is 512 bytes, less than any of the files written here. The
                // text before exec is left out when there is no limit, and exec makes the exit
                // code that of the program.
                const QString commande =
                    QStringLiteral("%1exec \"$0\" %2 \"$1\"")
                        .arg(limite ? QStringLiteral("ulimit -f 1; ") : QString(), option);
                TResultat r = Kardilog(
                    {QStringLiteral("-c"), commande, QStringLiteral(KARDILOG_PROGRAM), cible},
                    QStringLiteral("C"), QStringLiteral("/bin/sh"));
                if (r.Code == 0) return QString();
                // Wrapped in a lambda without a result because the enclosing one returns a text,
                // which the "return;" inside QCOMPARE would not allow.
                [&] {
                    QCOMPARE(r.Code, 1);
                    QCOMPARE(r.Sortie, QString());
                }();
                return r.Erreurs.trimmed();
            }
            Errors.clear();
            {
                // The limit starts at emplace and ends with this block, so it covers the click and
                // nothing else. Without a limit the optional stays empty.
                std::optional<TLimiteDeTaille> l;
                if (limite) l.emplace(512);
                TImage* bouton = ecrivain == QLatin1String("export window")   ? p->Form1->Image18
                                 : ecrivain == QLatin1String("report window") ? p->Form1->Image17
                                 : ecrivain == QLatin1String("main bitmap")   ? p->Form1->Image12
                                                                            : p->CourbeForm->Image2;
                QTest::mouseClick(bouton, Qt::LeftButton);
            }
            return Errors.join(u'\n');
        };
        const QString dit = ecrire(true);
        // The command puts its own name in front of the message; the window shows the message
        // alone.
        QVERIFY2(dit == echec || dit == QStringLiteral("kardilog: ") + echec, qPrintable(dit));
        QCOMPARE(Contenu(cible), QByteArray("old\n"));
        QCOMPARE(Dossier(Folder), dossier);

        QCOMPARE(ecrire(false), QString());
        // After a success too the folder holds the same names as before, so the file used on the
        // way has been moved into place or removed.
        QCOMPARE(Dossier(Folder), dossier);
        const QByteArray ecrit = Contenu(cible);
        if (extension == QLatin1String("csv")) {
            QVERIFY(ecrit.startsWith("\xEF\xBB\xBF"
                                     "Date"));
            // The header and one line for each of the 30 measurements. A file that was cut short
            // would have fewer line ends.
            QCOMPARE(ecrit.count("\r\n"), 31);
        } else if (extension == QLatin1String("pdf")) {
            QVERIFY(ecrit.startsWith("%PDF-"));
            // The end marker is checked together with the beginning because a PDF cut part-way
            // would still start correctly.
            QVERIFY(ecrit.trimmed().endsWith("%%EOF"));
            QVERIFY(Pdftotext(cible).contains(QStringLiteral("Rapport d'automesure tensionnelle")));
        } else {
            QImage image;
            QVERIFY(image.loadFromData(ecrit, "BMP"));
            QVERIFY(image.width() > 300);
        }
    }

    // The names proposed from the patient's identity are one plain file
    // name in the data folder, whatever the name holds.
    void proposedNamesStayInTheDataFolder_data() {
        QTest::addColumn<QString>("nom");
        QTest::addColumn<QString>("prenom");
        QTest::addColumn<QString>("bitmap"); // the bitmap's proposed name, when checked whole
        // Dots at the start and separators become "_", while ".." in the middle stays, as it is
        // harmless inside a single file name. "../../../X" thus begins with three underscores: two
        // for the dots and one for the slash.
        QTest::newRow("folders above") << "../../../X"
                                       << "y/z"
                                       << "___.._.._X y_z.bmp";
        QTest::newRow("backslashes, control characters")
            << "..\\..\\X" << QStringLiteral("a\tb\x01") << "__\\..\\X a_b_.bmp";
        QTest::newRow("a hidden name") << ".BASHRC"
                                       << ""
                                       << "_BASHRC .bmp";
        // Each "É" takes two bytes in UTF-8, so the name alone is 600 bytes. The exact result is
        // left open by the empty third column, and the length is checked in bytes.
        QTest::newRow("300 characters") << QString(300, u'É') << "Jean" << QString();
    }
    void proposedNamesStayInTheDataFolder() {
        QFETCH(QString, nom);
        QFETCH(QString, prenom);
        QFETCH(QString, bitmap);
        // The expected text of the second row is written with backslashes where the separators
        // were, and they are turned into "_" here, giving "___.._X a_b_.bmp".
        bitmap.replace(QStringLiteral("\\"), QStringLiteral("_"));
        InitTable(Folder);
        AddRows(Folder, {{"14/12/2026", "08:15:00", 128, 82, 67}});
        auto p = Start();
        p->Form1->EditNOM->setText(nom);
        p->Form1->EditPRENOM->setText(prenom);
        QStringList proposes;
        // Notes the proposed name and returns an empty one, as a cancelled dialog does, so nothing
        // is written by the four clicks.
        SaveDialogHook = [&](const QString& propose) {
            proposes << propose;
            return QString();
        };
        ReportDialogHook = [&](const TDemandeRapport& d) {
            proposes << d.Fichier;
            return std::optional<TDemandeRapport>();
        };
        // The order of the buttons fixes the order of the proposals: two bitmaps, the CSV file and
        // the report. The list of extensions below follows it.
        for (TImage* b :
             {p->Form1->Image12, p->CourbeForm->Image2, p->Form1->Image18, p->Form1->Image17})
            QTest::mouseClick(b, Qt::LeftButton);
        QCOMPARE(Errors, QStringList());
        QCOMPARE(proposes.size(), 4);
        const char* extensions[] = {".bmp", ".bmp", ".csv", ".pdf"};
        for (int i = 0; i < 4; ++i) {
            const QFileInfo f(proposes[i]);
            const QString n = f.fileName();
            // Joining the folder and the bare file name must give back the whole proposal, so
            // nothing in the patient's name can add a folder in between.
            QVERIFY2(proposes[i] == Folder + u'/' + n, qPrintable(proposes[i]));
            QVERIFY2(!n.startsWith(u'.') && !n.contains(u'\\'), qPrintable(n));
            for (QChar c : n)
                QVERIFY2(c.category() != QChar::Other_Control, qPrintable(n));
            QVERIFY2(n.endsWith(QLatin1String(extensions[i])), qPrintable(n));
            QVERIFY2(n.toUtf8().size() <= 255, qPrintable(n));
        }
        if (!bitmap.isEmpty()) QCOMPARE(QFileInfo(proposes[0]).fileName(), bitmap);
    }

    // ---- what the patient reads

    void patientMessagesAreFrench_data() {
        QTest::addColumn<std::shared_ptr<std::exception>>("erreur");
        QTest::addColumn<QString>("message");
        // Wraps each exception with its own type. Stored as a plain std::exception it would be
        // sliced and lose its error code and text, and the message depends on both.
        auto e = [](auto x) {
            return std::shared_ptr<std::exception>(std::make_shared<decltype(x)>(x));
        };
        QTest::newRow("record locked")
            << e(dbf::EDbfError(dbf::STRING_RECORD_LOCKED, dbf::TDbfErrorCode::RecordLocked))
            << "La mesure ou la table est occupée par un autre programme ou une autre fenêtre "
               "(une modification, un import) : réessayez dans un instant.";
        QTest::newRow("key violation")
            << e(dbf::EDbfError("Key violation.", dbf::TDbfErrorCode::KeyViolation))
            << "Une mesure de la table porte déjà cette clé : la modification n'est pas "
               "enregistrée.";
        QTest::newRow("read-only")
            << e(dbf::EDbfError(dbf::STRING_NEED_WRITE_ACCESS, dbf::TDbfErrorCode::ReadOnly))
            << "Le fichier de mesures est ouvert en lecture seule : il ne peut pas être modifié.";
        QTest::newRow("damaged file")
            << e(dbf::EDbfError(dbf::STRING_INVALID_DBF_FILE, dbf::TDbfErrorCode::Damaged))
            << "Le fichier de mesures est endommagé : ce n'est pas "
               "une table lisible.";
        // The text before the colon is the name of a component in the program, which means nothing
        // to the patient and is cut off.
        QTest::newRow("the framework's, without the component's name")
            << e(rtl::EDatabaseError("Dbf1: Enregistrement non trouvé"))
            << "Enregistrement non trouvé";
        // The path is taken out of the English message and put into the French one, so the patient
        // still learns which file is meant.
        QTest::newRow("a file that is not there")
            << e(rtl::Exception("Open: file not found: \"/d/Kardilog.dbf\"."))
            << "Le fichier « /d/Kardilog.dbf » est introuvable : le journal des mesures n'a pas "
               "pu être ouvert.";
        QTest::newRow("the logbook's own")
            << e(std::runtime_error("Aucune mesure datée.")) << "Aucune mesure datée.";
    }
    void patientMessagesAreFrench() {
        QFETCH(std::shared_ptr<std::exception>, erreur);
        QFETCH(QString, message);
        QCOMPARE(MessagePourLePatient(*erreur), message);
    }

    void aWriteErrorSaysWhyInFrench() {
        // The engine's write error carries its code; the reason is that of
        // the failed write, told in French.
        const QString m = MessagePourLePatient(dbf::EDbfWriteError(dbf::STRING_WRITE_ERROR));
        QVERIFY2(m.startsWith(QStringLiteral("L'enregistrement sur le disque a échoué")),
                 qPrintable(m));
        // The write error gets its code from its type alone, whatever its text; a plain error
        // without a code counts as Other.
        QCOMPARE(dbf::EDbfWriteError("x").Code(), dbf::TDbfErrorCode::WriteFailed);
        QCOMPARE(dbf::EDbfError("x").Code(), dbf::TDbfErrorCode::Other);
    }

    void qtDialogsSpeakFrench() {
        // Loaded by InitialiseApplication (main below): the file dialog and
        // the standard buttons.
        QCOMPARE(QCoreApplication::translate("QFileDialog", "Look in:"),
                 QStringLiteral("Voir dans :"));
        const QString remplacer = QCoreApplication::translate(
            "QFileDialog", "%1 already exists.\nDo you want to replace it?");
        QVERIFY2(remplacer.contains(QStringLiteral("existe")), qPrintable(remplacer));
        QCOMPARE(QCoreApplication::translate("QPlatformTheme", "Save"),
                 QStringLiteral("Enregistrer"));
    }

    // ---- the report

    void reportPdfReadsBack_data() {
        QTest::addColumn<int>("semaines");
        QTest::addColumn<int>("pages");
        QTest::newRow("one week") << 1 << 2;
        QTest::newRow("the full week, then a short one") << 2 << 2;
    }
    void reportPdfReadsBack() {
        QFETCH(int, semaines);
        QFETCH(int, pages);
        InitTable(Folder);
        std::vector<TRow> rows;
        for (const TLecture& l : SemaineComplete())
            rows.push_back(
                {DateText(Jour0() + l.Jour), QString::fromLatin1(l.Heure), l.Pas, l.Pad, l.Pouls});
        // Days 9 and 10 come after two empty days. The last run is then two days long, so neither
        // protocol is met although the full week before it would meet both.
        if (semaines == 2) // two more days after a gap: the protocol is not met in them
            for (int d : {9, 10})
                rows.push_back({DateText(Jour0() + d), "08:00:00", 150, 95, 80});
        AddRows(Folder, rows);
        {
            // The identity is stored as the window would have left it: name, first name and birth
            // date. The block matters: QSettings writes its values out when it is destroyed, and
            // the program started below is another process that reads them from storage.
            QSettings s;
            s.setValue(QStringLiteral("SOFTWARE/Talvenix/Kardilog1"), QStringLiteral("DUPONT"));
            s.setValue(QStringLiteral("SOFTWARE/Talvenix/Kardilog2"), QStringLiteral("Marie"));
            s.setValue(QStringLiteral("SOFTWARE/Talvenix/Kardilog3"), QStringLiteral("12/03/1954"));
        }
        const QString pdf = Dir->path() + QStringLiteral("/rapport.pdf");
        QStringList args{QStringLiteral("--report"), pdf};
        if (semaines == 1)
            args << QStringLiteral("--from") << QStringLiteral("2026-12-07")
                 << QStringLiteral("--to") << QStringLiteral("2026-12-13");
        TResultat r = Kardilog(args);
        QVERIFY2(r.Code == 0, qPrintable(r.Erreurs));
        QCOMPARE(r.Sortie.count(u'\n'), 1);
        QVERIFY2(PdfPages(pdf) == pages, qPrintable(r.Sortie));
        const QString t = Pdftotext(pdf);
        // Worked out from today's date, so that the expected age stays right as years pass.
        const int age = *Age(QStringLiteral("12/03/1954"), QDate::currentDate());
        QVERIFY2(t.contains(QStringLiteral("Patient : DUPONT Marie")), qPrintable(t));
        QVERIFY(t.contains(QStringLiteral("12/03/1954 (%1 ans)").arg(age)));
        QVERIFY(
            t.contains(QStringLiteral("Ce rapport résume des mesures de la pression artérielle "
                                      "prises à domicile ; il ne constitue pas un diagnostic.")));
        QVERIFY(t.contains(QStringLiteral("page 2 / 2")));
        // Looks for a row of the printed table. Each space in the values matches any run of
        // blanks, because pdftotext pads the columns with a varying number of them.
        auto row = [&](const QString& label, const char* values) {
            QRegularExpression re(label + QStringLiteral("\\s+") +
                                  QString::fromUtf8(values).replace(u' ', QStringLiteral("\\s+")));
            QVERIFY2(re.match(t).hasMatch(), qPrintable(label));
        };
        const QString plat = t.simplified(); // paragraphs wrap
        // Said once whatever the series: the categories and who reads them.
        QVERIFY2(plat.contains(QStringLiteral(
                     "non élevée sous 120/70 mmHg ; élevée de 120 à 134 mmHg de systolique ou de "
                     "70 à 84 mmHg de diastolique ; hypertension à partir de 135/85 mmHg ; la plus "
                     "élevée des deux pressions décide. Cette catégorie aide à la lecture : son "
                     "interprétation revient au médecin.")),
                 qPrintable(plat));
        QVERIFY(plat.contains(QStringLiteral("Le titre du graphique de la fenêtre principale "
                                             "classe une seule mesure ; les catégories de ce "
                                             "rapport portent sur les moyennes.")));
        if (semaines == 1) {
            QVERIFY(t.contains(QStringLiteral("du 07/12/2026 au 13/12/2026 — 7 jour(s) de mesure, "
                                              "28 mesure(s)")));
            // Hand-checked: see SemaineComplete. France counts every reading
            // (the same 28 as the whole period), ESH leaves day 1 out.
            row(QStringLiteral("Protocole France 2-2-3"), "136,3 89,0 70,0 28 hypertension");
            // ESH: 3096 / 24 = 129.0 is below 135, but 2052 / 24 = 85.5 reaches 85, so the
            // diastolic decides the category.
            row(QStringLiteral("Protocole ESH 2021"), "129,0 85,5 70,0 24 hypertension");
            // Whole period, 28 readings: systolic (720 + 6 * 508 + 48) / 28 = 136.29,
            // diastolic (440 + 6 * 334 + 48) / 28 = 89.0.
            row(QStringLiteral("Toute la période"), "136,3 89,0 70,0 28");
            QVERIFY(plat.contains(
                QStringLiteral("Protocole France 2-2-3 : série du 07/12/2026 au 13/12/2026 (7 "
                               "jours), toutes les mesures comptent, 28 mesures retenues.")));
            QVERIFY(plat.contains(
                QStringLiteral("Protocole ESH 2021 : série du 07/12/2026 au 13/12/2026 (7 jours), "
                               "premier jour exclu, 24 mesures retenues.")));
            // At or above 135/85: day 1 (4), the 85/86 mornings of days 2-6
            // (10), every reading of day 7 (4).
            QVERIFY(t.contains(QStringLiteral("18 sur 28 (64,3 %)")));
            QVERIFY(t.contains(QStringLiteral("systolique 120 – 180 mmHg")));
        } else {
            // The default period: the last 7 days with measurements (days 2 to 10).
            QVERIFY(t.contains(QStringLiteral("du 09/12/2026 au 17/12/2026")));
            for (const char* nom : {"France 2-2-3", "ESH 2021"}) {
                QVERIFY2(plat.contains(QStringLiteral("La période ne remplit pas le protocole %1 : "
                                                      "moins de 3 jours consécutifs de mesure (2).")
                                           .arg(QString::fromUtf8(nom))),
                         nom);
                // A protocol that is not met prints dashes and a count of 0 in its row, so no
                // average that does not qualify can be read from the report. The reason is given
                // in the text below the table.
                row(QStringLiteral("Protocole %1").arg(QString::fromUtf8(nom)),
                    "— — — 0 non rempli");
            }
        }
    }

    // The guideline's shortest series (3 days, 2 + 2 readings) meets France
    // 2-2-3 and not ESH 2021, whose first day is left out; --protocol
    // restricts the report to one of them.
    void reportProtocolChoice_data() {
        QTest::addColumn<QString>("protocole");
        QTest::addColumn<bool>("france");
        QTest::addColumn<bool>("esh");
        QTest::newRow("both by default") << QString() << true << true;
        QTest::newRow("--protocol fr") << QStringLiteral("fr") << true << false;
        QTest::newRow("--protocol esh") << QStringLiteral("esh") << false << true;
    }
    void reportProtocolChoice() {
        QFETCH(QString, protocole);
        QFETCH(bool, france);
        QFETCH(bool, esh);
        InitTable(Folder);
        std::vector<TRow> rows;
        // 124, 125 and 126 systolic with 74, 75 and 76 diastolic average 125/75. France keeps
        // twelve readings, just enough; ESH keeps eight once the first day is out.
        for (int d = 0; d < 3; ++d)
            for (const char* h : {"07:00:00", "07:05:00", "19:00:00", "19:05:00"})
                rows.push_back({DateText(Jour0() + d), h, 124 + d, 74 + d, 70});
        AddRows(Folder, rows);
        const QString pdf = Dir->path() + QStringLiteral("/rapport.pdf");
        QStringList args{QStringLiteral("--report"), pdf};
        if (!protocole.isEmpty()) args << QStringLiteral("--protocol") << protocole;
        TResultat r = Kardilog(args);
        QVERIFY2(r.Code == 0, qPrintable(r.Erreurs));
        const QString t = Pdftotext(pdf), plat = t.simplified();
        // France: 12 readings, 125/75: "élevée".
        QCOMPARE(QRegularExpression(QStringLiteral("Protocole France 2-2-3\\s+125,0\\s+75,0\\s+"
                                                   "70,0\\s+12\\s+élevée"))
                     .match(t)
                     .hasMatch(),
                 france);
        QCOMPARE(plat.contains(QStringLiteral("Protocole France 2-2-3 : série du 07/12/2026 au "
                                              "09/12/2026 (3 jours), toutes les mesures comptent, "
                                              "12 mesures retenues.")),
                 france);
        QCOMPARE(QRegularExpression(QStringLiteral("Protocole ESH 2021\\s+—\\s+—\\s+—\\s+0\\s+non "
                                                   "rempli"))
                     .match(t)
                     .hasMatch(),
                 esh);
        QCOMPARE(plat.contains(QStringLiteral("La période ne remplit pas le protocole ESH 2021 : "
                                              "moins de 12 mesures une fois le premier jour exclu "
                                              "(8).")),
                 esh);
        // The name alone must also be absent when the protocol was not asked for, so that no
        // heading or remark about it is left in the text.
        QCOMPARE(plat.contains(QStringLiteral("Protocole ESH")), esh);
        QCOMPARE(plat.contains(QStringLiteral("Protocole France")), france);
        // The per-reading bold stays what it was: no reading reaches 135/85.
        QVERIFY(t.contains(QStringLiteral("0 sur 12 (0,0 %)")));
    }

    void reportFromTheWindow() {
        InitTable(Folder);
        AddRows(Folder,
                {{"14/12/2026", "08:15:00", 128, 82, 67}, {"15/12/2026", "20:40:00", 141, 91, 72}});
        auto p = Start();
        p->Form1->EditNOM->setText(QStringLiteral("MARTIN"));
        p->Form1->EditPRENOM->setText(QStringLiteral("Éloïse"));
        const QString pdf = Dir->path() + QStringLiteral("/r.pdf");
        // Keeps the request as the window proposed it, to be checked after the click, while the
        // hook sends the report itself to another file.
        std::optional<TDemandeRapport> seen;
        ReportDialogHook = [&](const TDemandeRapport& d) -> std::optional<TDemandeRapport> {
            seen = d;
            TDemandeRapport r = d;
            r.Fichier = pdf;
            return r;
        };
        QTest::mouseClick(p->Form1->Image17, Qt::LeftButton);
        QCOMPARE(Errors, QStringList());
        QVERIFY(seen);
        // The accents of the first name stay in the proposed file name, and the date is the day
        // the report is made, not that of a measurement.
        QCOMPARE(seen->Fichier, Folder + QStringLiteral("/Rapport-MARTIN-Éloïse-%1.pdf")
                                             .arg(QDate::currentDate().toString(Qt::ISODate)));
        QCOMPARE(DateText(seen->Debut), QStringLiteral("14/12/2026"));
        QCOMPARE(DateText(seen->Fin), QStringLiteral("15/12/2026"));
        QCOMPARE(PdfPages(pdf), 1);
        QVERIFY(Pdftotext(pdf).contains(QStringLiteral("Patient : MARTIN Éloïse")));
        // Cancelled: nothing written.
        QVERIFY(QFile::remove(pdf));
        // An empty optional is how the dialog reports that it was cancelled.
        ReportDialogHook = [](const TDemandeRapport&) { return std::optional<TDemandeRapport>(); };
        QTest::mouseClick(p->Form1->Image17, Qt::LeftButton);
        QVERIFY(!QFile::exists(pdf));
    }

    // The report's words say what the measurements show: evening-only
    // readings, nothing at or above the threshold, a birth date that cannot
    // be one, a name longer than the page; the table lists the readings by
    // date and time whatever order they were entered in.
    void reportWording_data() {
        QTest::addColumn<QString>("naissance");
        QTest::addColumn<QString>("ligne");
        QTest::newRow("no birth date")
            << "  /  /    " << QStringLiteral("Date de naissance : non renseignée");
        QTest::newRow("no such date")
            << "99/99/9999" << QStringLiteral("Date de naissance : 99/99/9999 (date invalide)");
        QTest::newRow("a date to come")
            << "01/01/2090" << QStringLiteral("Date de naissance : 01/01/2090 (date invalide)");
    }
    void reportWording() {
        QFETCH(QString, naissance);
        QFETCH(QString, ligne);
        InitTable(Folder);
        // Seven days, two evening readings each, entered last day first.
        std::vector<TRow> rows;
        // Both the days and the two times within a day are entered backwards, so a table in order
        // of entry would fail the check at the end.
        for (int d = 6; d >= 0; --d)
            for (const char* h : {"19:05:00", "19:00:00"})
                rows.push_back({DateText(Jour0() + d), h, 120 + d, 80, 70});
        AddRows(Folder, rows);
        {
            QSettings s;
            // The name is long enough to run over the line of the page many times. It is printed
            // cut, with an ellipsis.
            s.setValue(QStringLiteral("SOFTWARE/Talvenix/Kardilog1"), QString(300, u'N'));
            s.setValue(QStringLiteral("SOFTWARE/Talvenix/Kardilog2"), QStringLiteral("Marie"));
            s.setValue(QStringLiteral("SOFTWARE/Talvenix/Kardilog3"), naissance);
        }
        const QString pdf = Dir->path() + QStringLiteral("/rapport.pdf");
        TResultat r = Kardilog({QStringLiteral("--report"), pdf});
        QVERIFY2(r.Code == 0, qPrintable(r.Erreurs));
        const QString t = Pdftotext(pdf);
        QVERIFY2(t.contains(ligne), qPrintable(t));
        const QString plat = t.simplified(); // the paragraph wraps
        // Two wordings are possible, one for no morning reading at all and one for some days
        // without. With evening readings alone the first must appear and the second must not.
        QVERIFY(plat.contains(QStringLiteral("Aucun de ces jours ne compte de mesure le matin")));
        QVERIFY(!plat.contains(QStringLiteral("Certains jours")));
        // The systolic goes from 120 to 126 with a diastolic of 80, below the threshold
        // throughout. Nothing is printed in bold, so the sentence that explains the bold must be
        // missing too.
        QVERIFY(t.contains(QStringLiteral("0 sur 14 (0,0 %)")));
        QVERIFY(!t.contains(QStringLiteral("en gras")));
        // The name is cut on its line, not run over the page.
        const QRegularExpression patient(QStringLiteral("Patient : (N+)…"));
        const auto m = patient.match(t);
        QVERIFY2(m.hasMatch(), qPrintable(t.left(600)));
        QVERIFY(m.captured(1).size() < 120);
        QVERIFY(!t.contains(QString(150, u'N')));
        // The table: by date, then time.
        QStringList lignes;
        // Matches a line that starts with a date, a time and a number. That is the form of a
        // reading in the table, and dates elsewhere in the text have no such sequence after them.
        const QRegularExpression rangee(
            QStringLiteral("(?m)^\\s*(\\d\\d/\\d\\d/\\d{4})\\s+(\\d\\d:\\d\\d:\\d\\d)\\s+\\d+"));
        for (auto it = rangee.globalMatch(t); it.hasNext();) {
            const auto x = it.next();
            // Rewritten year first, so that sorting the texts puts them in order of time. In the
            // day-first form the sort would compare days before months.
            lignes << QDate::fromString(x.captured(1), QStringLiteral("dd/MM/yyyy"))
                              .toString(Qt::ISODate) +
                          u' ' + x.captured(2);
        }
        QCOMPARE(lignes.size(), 14);
        QStringList triees = lignes;
        triees.sort();
        QCOMPARE(lignes, triees);
    }

    // A reading with a mistyped year does not stretch the report's default
    // period: it ends at the last day up to today that holds measurements.
    void defaultPeriodEndsAtToday() {
        InitTable(Folder);
        std::vector<TRow> rows;
        // The 21 days run from 7 to 27 December 2026, and the last seven of them start on the
        // 21st. The reading of 2072 has the same day and month, as a mistyped year would.
        for (int d = 0; d < 21; ++d)
            rows.push_back({DateText(Jour0() + d), "08:00:00", 125, 80, 70});
        rows.push_back({"27/12/2072", "08:00:00", 125, 80, 70});
        AddRows(Folder, rows);
        const QString pdf = Dir->path() + QStringLiteral("/rapport.pdf");
        TResultat r = Kardilog({QStringLiteral("--report"), pdf});
        QVERIFY2(r.Code == 0, qPrintable(r.Erreurs));
        QVERIFY2(r.Sortie.contains(QStringLiteral("du 21/12/2026 au 27/12/2026")),
                 qPrintable(r.Sortie));
        QVERIFY(Pdftotext(pdf).contains(QStringLiteral("du 21/12/2026 au 27/12/2026")));
        // Every reading after the day the report is made: the last 7 days
        // that hold readings, as before.
        std::vector<TMesure> futures = Serie({{0, "08:00", 120, 80}, {3, "08:00", 120, 80}});
        // The reference day is before both readings. With nothing up to that day, the period falls
        // back to the days that exist, from the first reading to the last.
        const auto d = PeriodeParDefaut(futures, Jour0() - 1);
        QVERIFY(d);
        QCOMPARE(d->first, Jour0());
        QCOMPARE(d->second, Jour0() + 3);
    }

    void commandLineErrors_data() {
        // Two exit codes are told apart: 2 when the command line itself is wrong, such as an
        // option that does not belong to the command or a date that is not year first, and 1 when
        // the command is correct but the file can't be read or written.
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("code");
        QTest::newRow("no file") << QStringList{"--export-csv"} << 2;
        QTest::newRow("two commands") << QStringList{"--export-csv", "a", "--report", "b"} << 2;
        QTest::newRow("--yes elsewhere") << QStringList{"--export-csv", "a", "--yes"} << 2;
        QTest::newRow("bad date") << QStringList{"--report", "a.pdf", "--from", "14/12/2026"} << 2;
        QTest::newRow("unknown protocol")
            << QStringList{"--report", "a.pdf", "--protocol", "jnc"} << 2;
        QTest::newRow("--protocol elsewhere")
            << QStringList{"--export-csv", "a.csv", "--protocol", "fr"} << 2;
        QTest::newRow("from after to")
            << QStringList{"--report", "a.pdf", "--from", "2026-12-15", "--to", "2026-12-14"} << 2;
        QTest::newRow("missing import file")
            << QStringList{"--import-csv", "/nonexistent/x.csv"} << 1;
        QTest::newRow("unwritable export")
            << QStringList{"--export-csv", "/nonexistent/x.csv"} << 1;
    }
    void commandLineErrors() {
        QFETCH(QStringList, args);
        QFETCH(int, code);
        InitTable(Folder);
        AddRows(Folder, {{"14/12/2026", "08:15:00", 128, 82, 67}});
        const QByteArray before = Contenu(Table);
        // The arguments are given to the real program. Each error must be told with the program's
        // name in front and must leave the table's bytes alone, as scripts count on.
        TResultat r = Kardilog(args);
        QCOMPARE(r.Code, code);
        QVERIFY(r.Erreurs.contains(QStringLiteral("kardilog: ")));
        QCOMPARE(Contenu(Table), before);
    }
};

// The moc file is included after main because the class with Q_OBJECT is declared in this .cpp and
// not in a header; without it the class's meta-object code would be missing when linking.
int main(int argc, char** argv) {
    return RunLogbookTests<TestRapport>(argc, argv, false);
}

#include "rapport_test.moc"
