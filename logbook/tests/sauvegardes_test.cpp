// The day's backups and their restore, driven through the real windows and
// the real program; what reaches the disk is read back with dbfread and
// checked with dbftool check.
#include "logbook/Aide.h"
#include "logbook/Echange.h"
#include "logbook/Messages.h"
#include "logbook/Programme.h"
#include "logbook/Sauvegardes.h"
#include "logbook_support.h"

#include "tests/support/fault_disk.h"

#include <QDialog>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>
#include <QtTest>

#include <cerrno>

using namespace kardilog;
using namespace kardilog::test;

namespace {

// The program's "today" for the tests in this process, set through AujourdhuiHook so that folder
// names and listed dates are known beforehand. Other days are counted from it: addDays(-1) is
// 2027-01-02, the date of the last row of kTrois.
const QDate kJour(2027, 1, 3);

// Returns an empty string when the table passes, otherwise the tool's own output. Callers compare
// with QString(), so a failed comparison prints what dbftool found wrong.
QString DbftoolCheck(const QString& table) {
    QProcess check;
    check.start(QStringLiteral(KARDILOG_DBFTOOL), {QStringLiteral("check"), table});
    if (!check.waitForFinished(30000)) return QStringLiteral("dbftool check did not finish");
    if (check.exitCode() == 0) return QString();
    return QStringLiteral("exit %1: ").arg(check.exitCode()) +
           QString::fromUtf8(check.readAllStandardOutput() + check.readAllStandardError());
}

// Entries of a folder, hidden ones included.
QStringList Entrees(const QString& dossier) {
    // Hidden entries matter because half-made copies and staging files have names starting with a
    // dot. A folder that does not exist also gives an empty list, so comparing with an empty
    // QStringList does not tell "empty" from "absent". The names come sorted, which the exact list
    // comparisons rely on.
    return QDir(dossier).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                                   QDir::Name);
}

// Two mornings and one evening. The evening of 02/01/2027 is left free, and both import tests add
// their measurement there.
const std::vector<TRow> kTrois = {{"01/01/2027", "08:00:00", 128, 82, 67},
                                  {"01/01/2027", "20:00:00", 141, 91, 72},
                                  {"02/01/2027", "08:00:00", 122, 79, 64}};

} // namespace

// Each test builds a fresh table in its own folder, acts through the windows, the backup functions
// or the program as a child process, then reads the files back from disk. Table, Folder, Errors,
// Answers and Questions are shared with the test session: Answers is filled before the click that
// asks, and Errors and Avis are checked after it.
class TestSauvegardes : public QObject, TTestSession {
    Q_OBJECT

    QStringList Avis;

    // Folder of one day's copy, for example ending in /2027-01-03 for kJour. It only builds the
    // path and creates nothing.
    QString Jour(const QDate& d) const {
        return DossierSauvegardes(Table) + u'/' + d.toString(QStringLiteral("yyyy-MM-dd"));
    }

    struct TResultat {
        int Code;
        QString Sortie, Erreurs;
    };
    // Runs the real program as a child process on this test's data, by pointing XDG_DATA_HOME at
    // the test folder for the child alone. The hooks set in init() live in this process and do not
    // reach it, so the child uses the real date.
    TResultat Kardilog(const QStringList& args) {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_DATA_HOME"), Dir->path());
        p.setProcessEnvironment(env);
        p.start(QStringLiteral(KARDILOG_PROGRAM), args);
        // False on a time-out and also when the program could not be started. The -1 then fails
        // the caller's comparison of Code.
        if (!p.waitForFinished(60000)) return {-1, {}, {}};
        // An exit code means something only after a normal exit, so a crash is turned into -1 and
        // cannot pass for a 0.
        return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1,
                QString::fromUtf8(p.readAllStandardOutput()),
                QString::fromUtf8(p.readAllStandardError())};
    }

  private slots:
    void init() {
        BeginTest();
        Avis.clear();
        // The hook captures this object and outlives the test body, which is why cleanup() sets it
        // back to null.
        AvisHook = [this](const QString& t) { Avis << t; };
        AujourdhuiHook = [] { return kJour; };
    }
    void cleanup() {
        EndTest();
        AvisHook = nullptr;
        AujourdhuiHook = nullptr;
    }

    // ---- the day's backup

    void firstChangeOfTheDayIsBackedUp_data() {
        QTest::addColumn<QString>("change");
        QTest::newRow("Valider") << QStringLiteral("valider");
        QTest::newRow("grid post") << QStringLiteral("grille");
        QTest::newRow("Supprimer") << QStringLiteral("supprimer");
        QTest::newRow("import") << QStringLiteral("import");
    }
    // One body for the four ways of changing the table. Each must make the day's copy before its
    // first write, and only then.
    void firstChangeOfTheDayIsBackedUp() {
        QFETCH(QString, change);
        InitTable(Folder);
        AddRows(Folder, kTrois);
        const QStringList avant = ReadWithDbfread(Table);
        auto p = Start();
        TForm1& f = *p->Form1;
        QVERIFY(!QFileInfo::exists(DossierSauvegardes(Table))); // opening changes nothing
        // Called three times with a different value, 131, 133 then 135, so that each call is a
        // real change. A QCOMPARE that fails inside the lambda leaves only the lambda; the test is
        // still marked as failed.
        auto changer = [&](int pas) {
            if (change == QLatin1String("valider")) {
                QTest::mouseClick(f.Image5, Qt::LeftButton);
                TMesure m = f.Dbf1.Current();
                m.Pas = pas;
                m.Pad = 80;
                m.Pouls = 60;
                f.Dbf1.SetValue(m);
                Answers.assign({true, true}); // in case a question asks
                QTest::mouseClick(f.Image6, Qt::LeftButton);
            } else if (change == QLatin1String("grille")) {
                // A value typed into the first row, posted by moving to the next.
                f.PrintDBGrid1->setFocus();
                // Goes back to the first row first, because the previous call left the table on
                // the second one.
                f.Dbf1.MoveTo(0);
                TMesure m = f.Dbf1.Current();
                m.Pas = pas;
                f.Dbf1.SetValue(m);
                f.Dbf1.MoveTo(1);
            } else if (change == QLatin1String("supprimer")) {
                f.Dbf1.MoveTo(0);
                Answers.assign({true});
                QTest::mouseClick(f.Image8, Qt::LeftButton);
            } else {
                TMesure m;
                m.Date = *ParseDateText(QStringLiteral("02/01/2027"));
                m.Heure = QStringLiteral("20:00:00");
                m.Pas = pas;
                m.Pad = 80;
                // The later calls add a row with the same date and time but another systolic
                // value, and each is still expected to count as one row added.
                QCOMPARE(AjouterMesures(f.Dbf1, {m}), 1);
            }
        };
        changer(131);
        QVERIFY2(Errors.isEmpty(), qPrintable(Errors.join(u'\n')));
        QVERIFY2(Avis.isEmpty(), qPrintable(Avis.join(u'\n')));
        const QString copie = Jour(kJour) + QStringLiteral("/Kardilog.dbf");
        // The copy is the table before the change, whole and sound; the
        // table holds the change.
        QCOMPARE(Entrees(Jour(kJour)),
                 QStringList({"Kardilog.cpg", "Kardilog.dbf", "Kardilog.mdx"}));
        QCOMPARE(ReadWithDbfread(copie), avant);
        QCOMPARE(DbftoolCheck(copie), QString());
        const QStringList apres = ReadWithDbfread(Table);
        // Shows that the change did reach the disk; otherwise a copy equal to the old table would
        // prove nothing about the order of copy and change.
        QVERIFY(apres != avant);
        // Exactly one folder, so no staging folder was left beside the day's copy.
        QCOMPARE(Entrees(DossierSauvegardes(Table)), QStringList({"2027-01-03"}));
        // A second change the same day leaves the day's copy alone.
        const QByteArray jour1 = Contenu(copie);
        changer(133);
        // Compared byte for byte: remaking the copy would bring in the first change and differ.
        QVERIFY(Contenu(copie) == jour1);
        // The next day's first change copies the table as it is then.
        const QStringList veille = ReadWithDbfread(Table);
        // The date moves on while the program stays open, so the day must be looked up at each
        // change and not once at the start.
        AujourdhuiHook = [] { return kJour.addDays(1); };
        changer(135);
        QCOMPARE(ReadWithDbfread(Jour(kJour.addDays(1)) + QStringLiteral("/Kardilog.dbf")), veille);
        QCOMPARE(Entrees(DossierSauvegardes(Table)), QStringList({"2027-01-03", "2027-01-04"}));
        QVERIFY(Errors.isEmpty() && Avis.isEmpty());
    }

    // The limit counts the daily copies alone. A copy made by a restore is neither counted nor
    // removed, while a leftover half-made folder is cleared away.
    void lastThirtyCopiesAreKept() {
        InitTable(Folder);
        AddRows(Folder, kTrois);
        // A copy a killed program left half-made, and a restore's copy.
        const QString racine = DossierSauvegardes(Table);
        QVERIFY(QDir().mkpath(racine + QStringLiteral("/.2026-12-01.abcdef")));
        QVERIFY(QDir().mkpath(racine + QStringLiteral("/2026-11-30_101500_avant_restauration")));
        // Makes the copies of 2027-01-03 to 2027-02-03, two more than are kept.
        for (int i = 0; i < 32; ++i)
            QVERIFY(SauvegarderLe(Table, kJour.addDays(i)));
        // False means that the day already has its copy and nothing was made, which is not an
        // error.
        QVERIFY(!SauvegarderLe(Table, kJour.addDays(31))); // there already
        const QStringList restes = Entrees(racine);
        // Thirty daily copies plus the restore's one. The copies for i = 0 and 1 are gone, so the
        // oldest day left is kJour + 2, 2027-01-05.
        QCOMPARE(restes.size(), 31);
        QCOMPARE(restes.first(), QStringLiteral("2026-11-30_101500_avant_restauration"));
        QCOMPARE(restes[1], kJour.addDays(2).toString(Qt::ISODate));
        QCOMPARE(restes.last(), kJour.addDays(31).toString(Qt::ISODate));
    }

    void aCopyThatFailsTheCheckIsNotKept() {
        InitTable(Folder);
        AddRows(Folder, kTrois);
        // A header that counts more records than the file holds.
        QByteArray b = Contenu(Table);
        // Byte 4 is the low byte of the record count in a dBASE header. Here 3 becomes 8 while the
        // file still holds three records.
        b[4] = char(b[4] + 5);
        Ecrire(Table, b);
        QString message;
        // If nothing is thrown, message stays empty and the startsWith check below fails, so a
        // missing error cannot go unnoticed.
        try {
            SauvegarderLe(Table, kJour);
        } catch (const std::exception& e) {
            message = QString::fromUtf8(e.what());
        }
        QVERIFY2(message.startsWith(QStringLiteral("la copie ne passe pas la vérification")),
                 qPrintable(message));
        QCOMPARE(Entrees(DossierSauvegardes(Table)), QStringList());
        // The check must leave the patient's own file as it found it, even a damaged one.
        QVERIFY(Contenu(Table) == b);
    }

    void companionsAreCopied() {
        InitTable(Folder);
        AddRows(Folder, kTrois);
        // Content written by the test, so that the comparison below proves this very file was
        // copied and not made anew.
        Ecrire(Folder + QStringLiteral("/Kardilog.cpg"), "1252\n");
        // Its name begins with the table's name but is not that name plus an extension. It must
        // stay out of the copy, so matching on the prefix alone would fail here.
        Ecrire(Folder + QStringLiteral("/Kardilogue.dbf"), "another table");
        QVERIFY(SauvegarderLe(Table, kJour));
        QCOMPARE(Entrees(Jour(kJour)),
                 QStringList({"Kardilog.cpg", "Kardilog.dbf", "Kardilog.mdx"}));
        QVERIFY(Contenu(Jour(kJour) + QStringLiteral("/Kardilog.cpg")) == "1252\n");
        QVERIFY(Contenu(Jour(kJour) + QStringLiteral("/Kardilog.mdx")) ==
                Contenu(Folder + QStringLiteral("/Kardilog.mdx")));
    }

    // A copy that cannot be made never stops the patient's change: it goes
    // on, and the patient is told once that the day has no backup.
    void aFailedBackupWarnsAndTheChangeGoesOn_data() {
        QTest::addColumn<QString>("panne");
        QTest::newRow("backup folder cannot be made") << QStringLiteral("dossier");
        QTest::newRow("disk full") << QStringLiteral("disque");
    }
    void aFailedBackupWarnsAndTheChangeGoesOn() {
        QFETCH(QString, panne);
        InitTable(Folder);
        AddRows(Folder, kTrois);
        // The window is opened before the failure is set up, so that the start itself is not
        // disturbed and only the deletions meet it.
        auto p = Start();
        TForm1& f = *p->Form1;
        std::unique_ptr<kt::TFaultDisk> disk;
        QString raison;
        if (panne == QLatin1String("dossier")) {
            // Where the folder should be stands a file: nothing can be made there.
            Ecrire(DossierSauvegardes(Table), "x");
            raison = QStringLiteral("n'est pas un dossier");
        } else {
            // Writes that grow a file fail; a deletion grows none.
            disk = std::make_unique<kt::TFaultDisk>();
            disk->FullDisk = true;
            disk->FailOnward = true;
            // Armed from the first write on, so the copy has no chance to succeed at either
            // deletion.
            disk->Arm(kt::fkWrite, 1);
            raison = RaisonSysteme(ENOSPC);
        }
        // Two changes on the same day: both try without a backup, yet only one notice may be
        // shown. After the first deletion, row 0 is another measurement.
        for (int i = 0; i < 2; ++i) {
            f.Dbf1.MoveTo(0);
            Answers.assign({true});
            QTest::mouseClick(f.Image8, Qt::LeftButton);
        }
        // The faulty disk goes away before the checks read the files back.
        disk.reset();
        QVERIFY2(Errors.isEmpty(), qPrintable(Errors.join(u'\n')));
        QCOMPARE(Avis.size(), 1);
        QVERIFY2(Avis[0].startsWith(QStringLiteral("La sauvegarde du jour n'a pas pu être faite")),
                 qPrintable(Avis[0]));
        QVERIFY2(Avis[0].contains(raison), qPrintable(Avis[0]));
        QVERIFY2(Avis[0].contains(QStringLiteral("Votre modification est faite sans elle")),
                 qPrintable(Avis[0]));
        // Both deletions reached the file; no half-made copy is left.
        const QStringList lues = ReadWithDbfread(Table);
        // A deleted record stays in the file with a mark, which the reading shows as a leading
        // asterisk. Two such lines mean both deletions were written.
        QCOMPARE(lues.filter(QRegularExpression(QStringLiteral("^\\*"))).size(), 2);
        QCOMPARE(DbftoolCheck(Table), QString());
        // In the other case a plain file stands at this path, so there is no folder to look into.
        if (panne == QLatin1String("disque"))
            QCOMPARE(Entrees(DossierSauvegardes(Table)), QStringList());
        QCOMPARE(Entrees(Folder).filter(QRegularExpression(QStringLiteral("^\\."))), QStringList());
    }

    // ---- the list and the restore

    void theWindowListsAndRestores() {
        InitTable(Folder);
        AddRows(Folder, kTrois);
        // Copied under the day before kJour while the table has three rows. The fourth is added
        // after it, so copy and table can be told apart by count as well as by content.
        QVERIFY(SauvegarderLe(Table, kJour.addDays(-1)));
        const QStringList jour1 = ReadWithDbfread(Table);
        AddRows(Folder, {{"03/01/2027", "08:00:00", 150, 95, 70}});
        auto p = Start();
        TForm1& f = *p->Form1;
        QCOMPARE(f.GridModel->rowCount(), 4);
        const QStringList actuelles = ReadWithDbfread(Table);
        // A copy that fails the check is listed as such and cannot be chosen.
        const QString abimee = Jour(kJour.addDays(-5));
        QVERIFY(QDir().mkpath(abimee));
        Ecrire(abimee + QStringLiteral("/Kardilog.dbf"), "not a table");

        // The dialog is built but not run, so the test can drive its widgets directly without a
        // modal loop. The test owns it.
        std::unique_ptr<QDialog> d(f.Sauvegardes->CreerDialogue());
        auto* liste = d->findChild<QTreeWidget*>(QStringLiteral("ListeSauvegardes"));
        QVERIFY(liste);
        QCOMPARE(liste->topLevelItemCount(), 2);
        // Newest first: the copy of 02/01/2027 comes before the damaged one of 29/12/2026. The
        // columns are the copy's day, its number of measurements, the date of the last one and the
        // result of the check.
        QTreeWidgetItem* bonne = liste->topLevelItem(0);
        QCOMPARE(bonne->text(0), QStringLiteral("02/01/2027"));
        QCOMPARE(bonne->text(1), QStringLiteral("3"));
        QCOMPARE(bonne->text(2), QStringLiteral("02/01/2027"));
        QCOMPARE(bonne->text(3), QStringLiteral("vérifiée"));
        QCOMPARE(liste->topLevelItem(1)->text(0), QStringLiteral("29/12/2026"));
        QVERIFY(liste->topLevelItem(1)->text(3) != QStringLiteral("vérifiée"));
        QVERIFY(!(liste->topLevelItem(1)->flags() & Qt::ItemIsSelectable));

        auto* restaurer = d->findChild<QPushButton*>(QStringLiteral("BoutonRestaurer"));
        // Stays disabled until a sound copy is chosen, so a restore cannot start with nothing
        // selected.
        QVERIFY(!restaurer->isEnabled());
        liste->setCurrentItem(bonne);
        QVERIFY(restaurer->isEnabled());
        // "&Non" changes nothing.
        Answers.assign({false});
        restaurer->click();
        QCOMPARE(Questions.size(), 1);
        QVERIFY2(Questions[0].contains(QStringLiteral("sauvegarde du 02/01/2027 (3 mesure(s))")),
                 qPrintable(Questions[0]));
        // After a refusal the table still has its four rows.
        QCOMPARE(ReadWithDbfread(Table), actuelles);
        Answers.assign({true});
        restaurer->click();
        QVERIFY2(Errors.isEmpty(), qPrintable(Errors.join(u'\n')));
        QCOMPARE(ReadWithDbfread(Table), jour1);
        QCOMPARE(DbftoolCheck(Table), QString());
        // The window shows the restored table, and edits it.
        QCOMPARE(f.GridModel->rowCount(), 3);
        // The restore replaces the files under two open tables, the main window's and the curve
        // window's. Both must be open again afterwards.
        QVERIFY(f.Dbf1.Active());
        QVERIFY(p->CourbeForm->Dbf1.Active());
        // The replaced files are a copy of their own, listed and restorable.
        QCOMPARE(Avis.size(), 1);
        QVERIFY2(Avis[0].startsWith(QStringLiteral("La sauvegarde du 02/01/2027 est restaurée.")),
                 qPrintable(Avis[0]));
        const std::vector<TSauvegarde> toutes = ListerSauvegardes(Table);
        // The two copies from before, plus the one the restore made of the files it replaced. It
        // is looked up by its flag and not by its place in the list.
        QCOMPARE(toutes.size(), size_t(3));
        const auto g = std::find_if(toutes.begin(), toutes.end(),
                                    [](const TSauvegarde& s) { return s.AvantRestauration; });
        QVERIFY(g != toutes.end());
        const TSauvegarde& gardee = *g;
        QVERIFY2(gardee.Libelle.endsWith(QStringLiteral("(avant restauration)")),
                 qPrintable(gardee.Libelle));
        QCOMPARE(gardee.Mesures, 4);
        // An empty Defaut is how a copy that passed the check is told from a damaged one.
        QCOMPARE(gardee.Defaut, QString());
        QCOMPARE(ReadWithDbfread(gardee.Dossier + QStringLiteral("/Kardilog.dbf")), actuelles);
        QCOMPARE(Entrees(Folder).filter(QRegularExpression(QStringLiteral("^\\."))), QStringList());
    }

    void theKeyAndTheHelpPageOpenTheWindow() {
        InitTable(Folder);
        AddRows(Folder, kTrois);
        QVERIFY(SauvegarderLe(Table, kJour));
        auto p = Start();
        TForm1& f = *p->Form1;
        QStringList vus;
        // Must be called before the action that opens the window: that action blocks in the
        // dialog's own event loop, and the zero timer fires inside it. reject() then ends the loop
        // and lets the test go on.
        auto fermer = [&] {
            QTimer::singleShot(0, [&] {
                auto* d = qobject_cast<QDialog*>(QApplication::activeModalWidget());
                // With no window open, vus stays empty and the comparison after the action fails.
                if (!d) return;
                vus << d->windowTitle();
                if (auto* l = d->findChild<QTreeWidget*>(QStringLiteral("ListeSauvegardes")))
                    vus << l->topLevelItem(0)->text(0);
                d->reject();
            });
        };
        fermer();
        QTest::keyClick(f.PrintDBGrid1, Qt::Key_R, Qt::ControlModifier);
        QCOMPARE(vus, QStringList({"Restaurer une sauvegarde", "03/01/2027"}));
        vus.clear();
        f.Image16Click();
        QVERIFY(
            f.Aide()->Browser->toPlainText().contains(QStringLiteral("Restaurer une sauvegarde")));
        fermer();
        emit f.Aide()->Browser->anchorClicked(QUrl(QStringLiteral("kardilog:restaurer")));
        QCOMPARE(vus, QStringList({"Restaurer une sauvegarde", "03/01/2027"}));
        // The help's own links still lead to their pages.
        emit f.Aide()->Browser->anchorClicked(QUrl(QStringLiteral("sauvegardes.html")));
        QVERIFY(
            f.Aide()->Browser->source().toString().endsWith(QStringLiteral("sauvegardes.html")));
        f.Aide()->hide();
    }

    void restoreIsRefusedWhileAnotherProgramHasTheTable() {
        InitTable(Folder);
        AddRows(Folder, kTrois);
        QVERIFY(SauvegarderLe(Table, kJour));
        AddRows(Folder, {{"03/01/2027", "08:00:00", 150, 95, 70}});
        const QByteArray avant = Contenu(Table);
        const QStringList dossiers = Entrees(DossierSauvegardes(Table));
        QString message;
        {
            // Holds the table open until the end of this block. The second restore below works
            // only because the block has closed it.
            TMesureTable autre; // another program, writing
            autre.Open(Table.toStdString());
            try {
                Restaurer(Table, kJour.toString(Qt::ISODate));
            } catch (const std::exception& e) {
                message = QString::fromUtf8(e.what());
            }
        }
        QVERIFY2(message.startsWith(QStringLiteral("Le fichier de mesures est ouvert par un autre "
                                                   "programme")),
                 qPrintable(message));
        QVERIFY(Contenu(Table) == avant);
        // A refused restore makes no copy of the current files either, since nothing is about to
        // be replaced.
        QCOMPARE(Entrees(DossierSauvegardes(Table)), dossiers);
        // Once it is closed, the restore goes through.
        QVERIFY(!Restaurer(Table, kJour.toString(Qt::ISODate)).isEmpty());
        // Back to the three rows of the copy; the row added after it is gone.
        QCOMPARE(ReadWithDbfread(Table).size(), 3);
    }

    // Whichever write or sync fails, the table is as it was (or restored
    // whole) and no staging file is left beside it.
    void aFailingRestoreLeavesTheTable() {
        InitTable(Folder);
        AddRows(Folder, kTrois);
        QVERIFY(SauvegarderLe(Table, kJour));
        AddRows(Folder, {{"03/01/2027", "08:00:00", 150, 95, 70}});
        const QByteArray table0 = Contenu(Table);
        const QByteArray index0 = Contenu(Folder + QStringLiteral("/Kardilog.mdx"));
        const QByteArray copie = Contenu(Jour(kJour) + QStringLiteral("/Kardilog.dbf"));
        // Fails the first write or sync, then the second, and so on. If a restore needs n of them,
        // passes 1 to n fail and pass n + 1 meets no failure and ends the loop. Each failed pass
        // must leave the files as before, so the next one starts from the same state.
        for (int panne = 1;; ++panne) {
            const QString cas = QStringLiteral("failure at operation %1").arg(panne);
            QString message;
            {
                kt::TFaultDisk disk;
                disk.Arm(kt::fkWrite | kt::fkSync, panne);
                try {
                    Restaurer(Table, kJour.toString(Qt::ISODate));
                } catch (const std::exception& e) {
                    message = QString::fromUtf8(e.what());
                }
                // Every failure is reported: none lets the restore go on.
                QVERIFY2(message.isEmpty() == (disk.Failures() == 0), qPrintable(cas));
            }
            QCOMPARE(Entrees(Folder).filter(QRegularExpression(QStringLiteral("^\\."))),
                     QStringList());
            if (message.isEmpty()) break;
            // A bound on the loop, in case the restore never gets through.
            QVERIFY2(panne < 50, qPrintable(cas));
            QVERIFY2(message.startsWith(QStringLiteral("La restauration de la sauvegarde du "
                                                       "03/01/2027 a échoué, les mesures sont "
                                                       "comme avant")),
                     qPrintable(cas + u' ' + message));
            QVERIFY2(Contenu(Table) == table0, qPrintable(cas));
            QVERIFY2(Contenu(Folder + QStringLiteral("/Kardilog.mdx")) == index0, qPrintable(cas));
        }
        // After the one pass without a failure, the table is the copy byte for byte.
        QVERIFY(Contenu(Table) == copie);
        QCOMPARE(DbftoolCheck(Table), QString());
    }

    // A rename that fails after the index was replaced puts the index back.
    void aFailingRenamePutsBackWhatWasReplaced() {
        InitTable(Folder);
        AddRows(Folder, kTrois);
        Ecrire(Folder + QStringLiteral("/Kardilog.cpg"), "1252\n");
        QVERIFY(SauvegarderLe(Table, kJour));
        // The copy has a code page file but the table's folder no longer does, so the restore has
        // to put one in place.
        QFile::remove(Folder + QStringLiteral("/Kardilog.cpg"));
        // Makes the current table differ from the copy. Without this row, a table put back and a
        // table restored would look the same.
        AddRows(Folder, {{"03/01/2027", "08:00:00", 150, 95, 70}});
        // The code page file cannot be renamed over a folder of its name.
        QVERIFY(QDir().mkpath(Folder + QStringLiteral("/Kardilog.cpg/x")));
        const QByteArray table0 = Contenu(Table);
        const QByteArray index0 = Contenu(Folder + QStringLiteral("/Kardilog.mdx"));
        QString message;
        try {
            Restaurer(Table, kJour.toString(Qt::ISODate));
        } catch (const std::exception& e) {
            message = QString::fromUtf8(e.what());
        }
        QVERIFY2(message.contains(QStringLiteral("Kardilog.cpg » ne peut pas être remplacé")),
                 qPrintable(message));
        QVERIFY(Contenu(Table) == table0);
        // The index had already been replaced when the rename failed, so equality here shows that
        // it was put back.
        QVERIFY(Contenu(Folder + QStringLiteral("/Kardilog.mdx")) == index0);
        QCOMPARE(DbftoolCheck(Table), QString());
        QCOMPARE(Entrees(Folder).filter(QRegularExpression(QStringLiteral("^\\."))), QStringList());
    }

    void restoreRemovesACompanionTheCopyHasNot() {
        InitTable(Folder);
        AddRows(Folder, kTrois);
        QVERIFY(SauvegarderLe(Table, kJour));
        // A memo file the copy has not: it would stand beside the restored table.
        Ecrire(Folder + QStringLiteral("/Kardilog.dbt"), "stray memo");
        const QString garde = Restaurer(Table, kJour.toString(Qt::ISODate));
        QVERIFY(!QFileInfo::exists(Folder + QStringLiteral("/Kardilog.dbt")));
        // The stray file is moved into the restore's own copy and not lost: garde is that copy's
        // folder name.
        QVERIFY(Contenu(DossierSauvegardes(Table) + u'/' + garde +
                        QStringLiteral("/Kardilog.dbt")) == "stray memo");
        // The full content of the folder, hidden names included, so a leftover staging file would
        // show up here.
        QCOMPARE(Entrees(Folder),
                 QStringList({"Kardilog.cpg", "Kardilog.dbf", "Kardilog.mdx", "Sauvegardes"}));
    }

    // ---- the command line

    void commandLine() {
        InitTable(Folder);
        AddRows(Folder, kTrois);
        // Having no backup is a normal answer: exit code 0 and a sentence, not an error.
        TResultat r = Kardilog({QStringLiteral("--list-backups")});
        QCOMPARE(r.Code, 0);
        QCOMPARE(r.Sortie, QStringLiteral("Aucune sauvegarde.\n"));
        QVERIFY(SauvegarderLe(Table, kJour.addDays(-1)));
        const QStringList jour1 = ReadWithDbfread(Table);
        AddRows(Folder, {{"03/01/2027", "08:00:00", 150, 95, 70}});
        QVERIFY(SauvegarderLe(Table, kJour));
        const QString abimee = Jour(kJour.addDays(-2));
        QVERIFY(QDir().mkpath(abimee));
        // A true copy first, damaged afterwards in its header alone: the count goes from 4 to 9.
        // The program must find this by checking the records, since the file still looks like a
        // table.
        QVERIFY(QFile::copy(Jour(kJour) + QStringLiteral("/Kardilog.dbf"),
                            abimee + QStringLiteral("/Kardilog.dbf")));
        QVERIFY(QFile::copy(Jour(kJour) + QStringLiteral("/Kardilog.mdx"),
                            abimee + QStringLiteral("/Kardilog.mdx")));
        // A header that counts more records than the file holds.
        QByteArray b = Contenu(abimee + QStringLiteral("/Kardilog.dbf"));
        b[4] = char(b[4] + 5);
        Ecrire(abimee + QStringLiteral("/Kardilog.dbf"), b);

        r = Kardilog({QStringLiteral("--list-backups")});
        QCOMPARE(r.Code, 0);
        const QStringList lignes = r.Sortie.split(u'\n', Qt::SkipEmptyParts);
        QCOMPARE(lignes.size(), 3);
        QCOMPARE(lignes[0],
                 QStringLiteral("2027-01-03  4 mesure(s)  dernière mesure : 03/01/2027  vérifiée"));
        QCOMPARE(lignes[1],
                 QStringLiteral("2027-01-02  3 mesure(s)  dernière mesure : 02/01/2027  vérifiée"));
        QVERIFY2(lignes[2].startsWith(QStringLiteral("2027-01-01")) &&
                     lignes[2].contains(QStringLiteral("copie endommagée")),
                 qPrintable(lignes[2]));

        const QByteArray avant = Contenu(Table);
        // The exit codes follow one rule: 0 for a run that only says what it would do, 1 for a
        // restore that cannot be done, 2 for wrong arguments.
        struct TCas {
            QStringList Args;
            int Code;
            QString Texte; // in the output or the errors
        } cas[] = {
            {{"--restore", "2027-01-02"}, 0, "rien n'est remplacé sans --yes"},
            {{"--restore", "2027-01-01", "--yes"}, 1, "ne peut pas être restaurée"},
            {{"--restore", "2026-06-01", "--yes"}, 1, "Il n'y a pas de sauvegarde « 2026-06-01 »"},
            {{"--restore", "../../etc", "--yes"}, 1, "n'est pas le nom d'une sauvegarde"},
            {{"--restore"}, 2, "--restore demande une valeur"},
            {{"--list-backups", "--yes"}, 2, "--yes va avec"},
        };
        for (const TCas& c : cas) {
            r = Kardilog(c.Args);
            QVERIFY2(r.Code == c.Code, qPrintable(c.Args.join(u' ') + u' ' + r.Erreurs));
            // Both streams are joined because a refusal and a plain answer need not be printed to
            // the same one.
            QVERIFY2((r.Sortie + r.Erreurs).contains(c.Texte),
                     qPrintable(c.Args.join(u' ') + u' ' + r.Sortie + r.Erreurs));
            // Checked after each case, the one with exit code 0 included: without --yes nothing
            // may be replaced.
            QVERIFY(Contenu(Table) == avant);
        }
        r = Kardilog(
            {QStringLiteral("--restore"), QStringLiteral("2027-01-02"), QStringLiteral("--yes")});
        QCOMPARE(r.Code, 0);
        QVERIFY2(
            r.Sortie.startsWith(QStringLiteral("Sauvegarde 2027-01-02 restaurée (3 mesure(s)) ; "
                                               "les fichiers remplacés sont gardés dans ")),
            qPrintable(r.Sortie));
        // The same copy as in the first case, now with --yes, brings back the three rows.
        QCOMPARE(ReadWithDbfread(Table), jour1);
        QCOMPARE(DbftoolCheck(Table), QString());
    }

    void commandLineImportIsBackedUp() {
        InitTable(Folder);
        AddRows(Folder, kTrois);
        const QStringList avant = ReadWithDbfread(Table);
        const QString csv = Dir->path() + QStringLiteral("/m.csv");
        // One measurement for the free evening of 02/01, so the table grows from three rows to
        // four.
        Ecrire(csv, "Date;Heure;Systolique;Diastolique;Pouls\r\n2027-01-02;20:00;130;80;66\r\n");
        TResultat r = Kardilog({QStringLiteral("--import-csv"), csv, QStringLiteral("--yes")});
        QCOMPARE(r.Code, 0);
        // The real date and not kJour: the import ran in a child process, where AujourdhuiHook is
        // not set.
        const QString jour = DossierSauvegardes(Table) + u'/' +
                             QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd"));
        QCOMPARE(ReadWithDbfread(jour + QStringLiteral("/Kardilog.dbf")), avant);
        QCOMPARE(ReadWithDbfread(Table).size(), 4);
    }
};

int main(int argc, char** argv) {
    return RunLogbookTests<TestSauvegardes>(argc, argv, false);
}
#include "sauvegardes_test.moc"
