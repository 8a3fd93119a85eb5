// Entering and correcting measurements in the main window, as a patient does
// it: the one question asked before any store, the values the grid refuses,
// the table changed by other programs meanwhile, a data folder that cannot be
// written, and the curves window. What reaches the file is read back with
// dbfread.
#include "logbook/Courbes.h"
#include "logbook/Echange.h"
#include "logbook/GridModel.h"
#include "logbook/Plausibilite.h"
#include "logbook/Programme.h"
#include "logbook/Protocole.h"
#include "logbook_support.h"
#include "platform/rtl/rtl_classes.h"
#include "platform/rtl/rtl_sysutils.h"

#include <QFile>
#include <QLineEdit>
#include <QPrinter>
#include <QProcess>
#include <QScrollBar>
#include <QtTest>
#include <qcustomplot.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace kardilog;
using namespace kardilog::test;

namespace {

// What a run of the program gave back. Code stays -1 when the program did not start, ran out of
// time or crashed, so a check for exit code 0 or 1 fails in those cases instead of passing by
// accident.
struct TResultat {
    int Code = -1;
    QString Sortie, Erreurs;
};

// Runs `program args` with the test's data folder; `wrapper` goes in front
// (a shell that makes the data folder read-only first).
TResultat Lancer(const QString& dataHome, const QStringList& args,
                 const QStringList& wrapper = {}) {
    // The tests talk to the program from outside here: its data folder is chosen through
    // XDG_DATA_HOME in a copy of the environment, so the test's own process keeps its settings.
    // The "offscreen" platform lets it run without a display.
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_DATA_HOME"), dataHome);
    env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    p.setProcessEnvironment(env);
    QStringList all = wrapper;
    // The order matters: wrapper, then program, then its arguments. The first entry of the joined
    // list is what is started, so with an empty wrapper that is the program itself, and with one
    // it is the wrapper's command, which receives the program as an argument.
    all << QStringLiteral(KARDILOG_PROGRAM) << args;
    p.start(all.front(), all.mid(1));
    // Also taken when the process could not be started. The default TResultat has Code -1 and
    // empty texts; leaving the function destroys the QProcess, which kills a program still
    // running.
    if (!p.waitForFinished(60000)) return {};
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1,
            QString::fromUtf8(p.readAllStandardOutput()),
            QString::fromUtf8(p.readAllStandardError())};
}

std::vector<TRow> DixMesures() {
    // Ten morning readings of December 2026.
    std::vector<TRow> rows;
    // i = 1 gives 11/12/2026 with systolic 121 and i = 10 gives 20/12/2026 with 130. Every
    // systolic differs, so the tests can tell from it which measurement is at a row: grid row r
    // starts out holding 121 + r.
    for (int i = 1; i <= 10; ++i)
        rows.push_back({QStringLiteral("%1/12/2026").arg(10 + i), "08:00:00", 120 + i, 80, 70});
    return rows;
}

// The line ReadWithDbfread returns for measurement i of DixMesures, counted from 1: Ligne(4) is
// "2026-12-14|08:00:00|124|80|70". Lists count from 0, so it is compared with entry i - 1. The
// numbers must follow DixMesures if that changes.
QString Ligne(int i) {
    return QStringLiteral("2026-12-%1|08:00:00|%2|80|70").arg(10 + i).arg(120 + i);
}

} // namespace

// Most tests take the same path: InitTable and AddRows prepare the table in the test's folder,
// Start opens the main window on it, clicks and keys drive the window, and the file is then read
// back by a separate reader. Replies to questions are put in Answers before the action that asks;
// Questions and Errors collect what the window said. Both keep growing within a test until they
// are cleared, so the expected counts include earlier steps.
class TestSaisie : public QObject, TTestSession {
    Q_OBJECT

    void Click(QWidget* w) {
        // A hidden button fails the test here and is not clicked. The macro leaves just this
        // helper, so the calling test still runs its next lines after the failure is recorded.
        QVERIFY2(w->isVisible(), qPrintable(w->objectName()));
        QTest::mouseClick(w, Qt::LeftButton);
    }
    // A real click on a cell of the grid.
    void ClickCell(TForm1& f, int row, int column) {
        QTableView* grid = f.PrintDBGrid1;
        // visualRect answers in the coordinates of the viewport, which is why the click goes to
        // the viewport and not to the grid, whose own area includes the headers. The cell has to
        // be scrolled into view for the click to land on it.
        const QRect r = grid->visualRect(f.GridModel->index(row, column));
        QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, r.center());
    }
    // Runs `action` once `w` shows (a modal window started after this call);
    // hides it after 10 s whatever happens, so that a failing test ends.
    void WhenShown(QWidget* w, std::function<void()> action) {
        // The timer is a child of `w` and goes away with it. It fires inside the modal window's
        // own event loop, which is how `action` gets to run while the click that opened the window
        // has not yet returned.
        auto* poll = new QTimer(w);
        // Shared pointers, because the lambda below keeps running after this function has returned
        // and its copies must go on seeing the same clock and flag.
        auto started = std::make_shared<QElapsedTimer>();
        auto done = std::make_shared<bool>(false);
        started->start();
        connect(poll, &QTimer::timeout, w, [=] {
            // The flag is set before `action` runs: an action that processes events could let the
            // timer fire again, and would otherwise be started a second time.
            if (!*done && w->isVisible()) {
                *done = true;
                action();
            }
            // Polling goes on after the action has run. If the action did not close the window,
            // the hide below ends the modal loop after 10 s and the test can go on to fail on its
            // checks.
            if (started->elapsed() < 10000) return;
            poll->stop();
            poll->deleteLater();
            if (w->isVisible()) w->hide();
        });
        poll->start(10);
    }
    // Opens the cell's editor with F2, replaces its text by `keys` (nothing
    // typed: Delete) and commits it with Return. Returns the editor.
    QLineEdit* TypeInCell(TForm1& f, int row, int column, const QString& keys) {
        QTableView* grid = f.PrintDBGrid1;
        // F2 goes to the grid and opens the editor of the current cell, so focus and current index
        // must be set first. Moving the current index to another row also leaves the previous one,
        // which posts an edit pending there.
        grid->setFocus();
        grid->setCurrentIndex(f.GridModel->index(row, column));
        QTest::keyClick(grid, Qt::Key_F2);
        // An opened editor takes the focus. If the cell cannot be edited, the focus stays on the
        // grid, the cast gives null and the caller's QVERIFY fails.
        auto* line = qobject_cast<QLineEdit*>(QApplication::focusWidget());
        if (!line) return nullptr;
        // With the old text selected, the first key replaces it; without this, typing 19 into a
        // cell holding 123 would add to the old digits.
        line->selectAll();
        if (keys.isEmpty())
            QTest::keyClick(line, Qt::Key_Delete);
        else
            QTest::keyClicks(line, keys);
        // Return may take effect only once events are processed, so callers wait with QTRY for the
        // focus, the value or the error. The editor may be gone by then: use the returned pointer
        // as a sign that a cell editor opened, not to read from it.
        QTest::keyClick(line, Qt::Key_Return);
        return line;
    }

  private slots:
    void init() { BeginTest(); }
    void cleanup() {
        EndTest();
        // Both hooks are global and would otherwise act on the next test. A test's hook may also
        // refer to its local variables, which no longer exist here. Resetting them in cleanup
        // covers tests that stopped at a failed check, since Qt Test calls it then too.
        PrinterHook = nullptr;
        rtl::SetFileOpener(nullptr);
    }

    // ---- one question before every store

    void everyStoreAsksTheSameQuestion_data() {
        QTest::addColumn<bool>("nouveau"); // Nouveau, else Modifier of row 0
        QTest::addColumn<QString>("path");
        // Two ways to start editing times three ways to store gives six rows. The path texts are
        // compared again in the test body, where a text other than the first two means closing the
        // window, so a new path needs its own branch there.
        for (bool nouveau : {true, false})
            for (const char* path : {"valider", "autre ligne", "fermer la fenêtre"})
                QTest::newRow(qPrintable(QStringLiteral("%1, %2").arg(
                    nouveau ? "Nouveau" : "Modifier", QString::fromUtf8(path))))
                    << nouveau << QString::fromUtf8(path);
    }
    void everyStoreAsksTheSameQuestion() {
        QFETCH(bool, nouveau);
        QFETCH(QString, path);
        InitTable(Folder);
        AddRows(Folder, DixMesures());
        // The whole file as bytes: comparing with it later shows that neither a record nor the
        // header was touched.
        const QByteArray before = Contenu(Table);
        auto p = Start();
        TForm1& f = *p->Form1;
        // The buttons are known by their image names: Image5 is Nouveau, Image10 Modifier, Image6
        // Valider and Image4 Annuler. The other tests use the same ones.
        Click(nouveau ? f.Image5 : f.Image10);
        const int row = f.Dbf1.Row();
        // A systolic of 12: a digit missing.
        TMesure m = f.Dbf1.Current();
        // The diastolic and pulse are filled in as well, so that the new record ends in a known
        // "|12|80|70" that can be looked for in the file.
        m.Pas = 12;
        m.Pad = 80;
        m.Pouls = 70;
        f.Dbf1.SetValue(m);
        // Kept as a lambda because the same store is tried twice, first answered no, then yes.
        auto store = [&] {
            if (path == u"valider")
                Click(f.Image6);
            else if (path == u"autre ligne")
                ClickCell(f, row == 5 ? 6 : 5, TGridModel::cPas);
            else
                f.close();
        };
        Answers.assign({false});
        store();
        // Comparing the whole list proves both the wording and that it was asked once, not once by
        // the button and again by the table.
        QCOMPARE(Questions, QStringList{kQuestionPlausibilite});
        // "&Non": still in editing on its row, nothing written.
        QCOMPARE(f.Dbf1.State(), nouveau ? TMesureTable::dsInsert : TMesureTable::dsEdit);
        QCOMPARE(f.Dbf1.Row(), row);
        // The grid has to be back on the row too; after a refused click elsewhere, the table and
        // the grid could otherwise show different current rows.
        QCOMPARE(f.PrintDBGrid1->currentIndex().row(), row);
        QCOMPARE(f.Dbf1.Current().Pas, std::optional<int>(12));
        QVERIFY(f.EditingMode());
        QVERIFY(f.isVisible());
        QCOMPARE(Contenu(Table), before);
        QVERIFY(Errors.isEmpty());
        // The Modifier rows of the test end here, with a cancel instead of a yes. The steps after
        // this block are for Nouveau, where the record count goes from 10 to 11.
        if (!nouveau) {
            // Annuler still cancels: 121 stays.
            Click(f.Image4);
            QCOMPARE(ReadWithDbfread(Table)[0], Ligne(1));
            QVERIFY(!f.EditingMode());
            return;
        }
        Answers.assign({true});
        store();
        // The list was not cleared, so it holds the question answered no and the one answered yes.
        QCOMPARE(Questions.size(), 2);
        QVERIFY(f.Dbf1.State() != TMesureTable::dsInsert); // closed, or back to browse
        // A post through the grid ends the editing mode too.
        QVERIFY(!f.EditingMode());
        QCOMPARE(f.Label30->text(), QStringLiteral("Nouveau"));
        const QStringList rows = ReadWithDbfread(Table);
        QCOMPARE(rows.size(), 11);
        // Only the end is compared, because the test did not choose the date and time of the new
        // measurement.
        QVERIFY2(rows[10].endsWith(QStringLiteral("|12|80|70")), qPrintable(rows[10]));
    }

    void aPostFromTheGridAsksAndEndsTheEditingMode() {
        // An edit started in the grid, posted by leaving the row.
        InitTable(Folder);
        AddRows(Folder, DixMesures());
        auto p = Start();
        TForm1& f = *p->Form1;
        // Row 2 holds 123, the third of DixMesures. No button is involved: typing in the cell is
        // what puts the table into editing.
        QVERIFY(TypeInCell(f, 2, TGridModel::cPas, QStringLiteral("19")));
        QTRY_COMPARE(f.Dbf1.Current().Pas, std::optional<int>(19));
        Answers.assign({false});
        // Down leaves the row, which posts it and brings up the question. Answered no, the move is
        // taken back: table and grid stay on row 2 and the file still has 123.
        QTest::keyClick(f.PrintDBGrid1, Qt::Key_Down);
        QCOMPARE(Questions, QStringList{kQuestionPlausibilite});
        QCOMPARE(f.Dbf1.Row(), 2);
        QCOMPARE(f.PrintDBGrid1->currentIndex().row(), 2);
        QCOMPARE(ReadWithDbfread(Table)[2], Ligne(3));
        Answers.assign({true});
        // The same key with a yes: the row is stored with 19 and the move to row 3 goes through.
        QTest::keyClick(f.PrintDBGrid1, Qt::Key_Down);
        QCOMPARE(f.Dbf1.Row(), 3);
        QCOMPARE(ReadWithDbfread(Table)[2], QStringLiteral("2026-12-13|08:00:00|19|80|70"));
        QVERIFY(!f.EditingMode());
    }

    void aMeasurementThatCannotBeStoredIsRefused_data() {
        QTest::addColumn<QString>("how");
        QTest::addColumn<QString>("reason");
        // Here Modifier has no measurement to work on, so the value being edited has no date,
        // which is the first thing found missing.
        QTest::newRow("Modifier on an empty table") << "empty"
                                                    << "La date de la mesure manque.";
        QTest::newRow("date cleared") << "no date"
                                      << "La date de la mesure manque.";
        QTest::newRow("negative pressure") << "pad -5"
                                           << "La pression diastolique doit valoir au moins 1.";
        // The expected text is asked of RaisonRefus itself instead of being written out. The date
        // is set to an arbitrary day so that the reason given is about the time and not about a
        // missing date.
        QTest::newRow("broken time") << "time 9::" << RaisonRefus([] {
            TMesure m;
            m.Date = 1;
            m.Heure = QStringLiteral("9::");
            return m;
        }());
    }
    void aMeasurementThatCannotBeStoredIsRefused() {
        QFETCH(QString, how);
        QFETCH(QString, reason);
        InitTable(Folder);
        // The "empty" case adds no row at all; the others start from one valid measurement and
        // spoil one field of it.
        if (how != u"empty") AddRows(Folder, {{"01/12/2026", "08:00:00", 120, 80, 70}});
        const QByteArray before = Contenu(Table);
        auto p = Start();
        TForm1& f = *p->Form1;
        Click(f.Image10);
        TMesure m = f.Dbf1.Current();
        if (how == u"no date") m.Date.reset();
        if (how == u"pad -5") m.Pad = -5;
        if (how == u"time 9::") m.Heure = QStringLiteral("9::");
        // SetValue takes the bad value without complaint; the refusal is expected later, when the
        // value is stored.
        f.Dbf1.SetValue(m);
        // Closing the window drops a new row nothing was typed into.
        for (int attempt = 0; attempt < (how == u"empty" ? 1 : 2); ++attempt) {
            // Cleared for every attempt, so that the check below sees exactly the message of this
            // one: the button and the closing of the window must each give the reason.
            Errors.clear();
            if (attempt == 0)
                Click(f.Image6);
            else
                f.close();
            QCOMPARE(Errors, QStringList{reason});
            QVERIFY(Questions.isEmpty()); // refused, not asked about
            QVERIFY(f.EditingMode());
            QVERIFY(f.isVisible());
            // Still editing after the refusal, so the patient can correct the value instead of
            // typing everything again.
            QVERIFY(f.Dbf1.State() != TMesureTable::dsBrowse);
        }
        // Annuler must work from this state too, and must leave the file byte for byte as it was.
        Click(f.Image4);
        QCOMPARE(Contenu(Table), before);
    }

    // ---- values typed in the grid

    void theGridRefusesWhatCannotBeStored_data() {
        QTest::addColumn<int>("column");
        QTest::addColumn<QString>("typed");
        // A row with an empty reason expects the value to be accepted, and `stored` is compared
        // with the file. For refused values `stored` is not looked at.
        QTest::addColumn<QString>("reason"); // empty: stored as `stored`
        QTest::addColumn<QString>("stored");
        const int h = TGridModel::cHeure, d = TGridModel::cDate;
        const int pas = TGridModel::cPas, pouls = TGridModel::cPouls;
        // Turns the text as the cell's editor holds it into the expected refusal: typing "9"
        // leaves "9::" between the separators, "256100" becomes "25:61:00". The date is filled in
        // so that it is not what gets refused.
        auto heure = [](const char* t) {
            TMesure m;
            m.Date = 1;
            m.Heure = QString::fromLatin1(t);
            return RaisonRefus(m);
        };
        // Digits alone are typed; the separators come from the editor and missing seconds are
        // stored as 00.
        QTest::newRow("time 0815") << h << "0815" << QString() << "08:15:00";
        QTest::newRow("time 213005") << h << "213005" << QString() << "21:30:05";
        // An empty time is a valid value, unlike an empty date below.
        QTest::newRow("time cleared") << h << "" << QString() << "";
        QTest::newRow("time 9") << h << "9" << heure("9::") << "";
        QTest::newRow("time 256100") << h << "256100" << heure("25:61:00") << "";
        // The hour is fine and the minute is 61, so the check must look at more than the first
        // part.
        QTest::newRow("time 0861") << h << "0861" << heure("08:61") << "";
        QTest::newRow("date cleared") << d << ""
                                      << "La date de la mesure manque."
                                      << "";
        // Well formed but not in the calendar: February 2026 has 28 days. The message repeats the
        // date with its separators.
        QTest::newRow("date 31022026")
            << d << "31022026"
            << QString::fromUtf8("« 31/02/2026 » n'est pas une date valide : elle s'écrit "
                                 "JJ/MM/AAAA.")
            << "";
        QTest::newRow("systolic abc")
            << pas << "abc" << QString::fromUtf8("« abc » n'est pas un nombre entier.") << "";
        QTest::newRow("systolic 12.5")
            << pas << "12.5" << QString::fromUtf8("« 12.5 » n'est pas un nombre entier.") << "";
        QTest::newRow("systolic 99999")
            << pas << "99999"
            << QString::fromUtf8("99999 est trop grand : la valeur s'écrit avec 3 chiffres au "
                                 "plus.")
            << "";
        // The smallest number with four digits, just past the limit of 999; 99999 above lies well
        // beyond it.
        QTest::newRow("systolic 1000")
            << pas << "1000"
            << QString::fromUtf8("1000 est trop grand : la valeur s'écrit avec 3 chiffres au "
                                 "plus.")
            << "";
        // A whole number, so it gets past the check that refuses "abc" and "12.5" and is refused
        // for being below 1.
        QTest::newRow("systolic -5") << pas << "-5"
                                     << "La pression systolique doit valoir au moins 1."
                                     << "";
        QTest::newRow("pulse 0") << pouls << "0"
                                 << "Le pouls doit valoir au moins 1."
                                 << "";
        QTest::newRow("systolic 250") << pas << "250" << QString() << "250";
    }
    void theGridRefusesWhatCannotBeStored() {
        QFETCH(int, column);
        QFETCH(QString, typed);
        QFETCH(QString, reason);
        QFETCH(QString, stored);
        InitTable(Folder);
        AddRows(Folder,
                {{"01/12/2026", "08:00:00", 120, 80, 70}, {"02/12/2026", "08:00:00", 121, 80, 70}});
        const QByteArray before = Contenu(Table);
        auto p = Start();
        TForm1& f = *p->Form1;
        QLineEdit* editor = TypeInCell(f, 0, column, typed);
        QVERIFY(editor);
        if (reason.isEmpty()) {
            // Wait until the editor has closed and the grid has the focus again; a Down sent
            // earlier could go to the editor and leave the row unposted.
            QTRY_VERIFY(QApplication::focusWidget() == f.PrintDBGrid1);
            QTest::keyClick(f.PrintDBGrid1, Qt::Key_Down); // leaving the row posts it
            QVERIFY(Errors.isEmpty());
            QStringList v = ReadWithDbfread(Table)[0].split(u'|');
            // The line splits into date, time, systolic, diastolic and pulse, numbered 0 to 4. The
            // accepted values of the data table are times and systolics; a new accepted diastolic
            // or date row would need its own index here.
            QCOMPARE(v[column == TGridModel::cHeure ? 1
                       : column == TGridModel::cPas ? 2
                                                    : 4],
                     stored);
            return;
        }
        // The reason is said, and the cell is edited again with what was typed.
        QTRY_COMPARE(Errors, QStringList{reason});
        const QModelIndex cell = f.GridModel->index(0, column);
        // The editor opens again after the message, hence the wait. indexWidget finds it by its
        // cell, whichever widget has the focus.
        QTRY_VERIFY(f.PrintDBGrid1->indexWidget(cell) != nullptr);
        auto* again = qobject_cast<QLineEdit*>(f.PrintDBGrid1->indexWidget(cell));
        QVERIFY(again);
        // Editors with an input mask are left out: their text includes the separators and so
        // differs from the keys typed, as "9::" does from "9".
        if (again->inputMask().isEmpty()) QCOMPARE(again->text(), typed);
        QCOMPARE(f.Dbf1.Row(), 0);
        // Clicking another row with the refused text in the cell does not leave it.
        Errors.clear();
        // Clicking away makes the open editor hand over its text a second time. It has to be
        // refused again and the current row must stay 0, or the patient would lose sight of the
        // bad value.
        ClickCell(f, 1, TGridModel::cPouls);
        QTRY_COMPARE(Errors, QStringList{reason});
        QTRY_VERIFY(f.PrintDBGrid1->indexWidget(cell) != nullptr);
        QCOMPARE(f.Dbf1.Row(), 0);
        // Had the refused text reached the table, its state would be dsEdit by now.
        QCOMPARE(f.Dbf1.State(), TMesureTable::dsBrowse); // the refused value changed nothing
        QCOMPARE(Contenu(Table), before);
    }

    void datesAfterTodayOrBefore1900AreAsked_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("iso");
        QTest::addColumn<bool>("asks");
        // "tomorrow" and "today" are worked out when the test runs, so the limit is tried on both
        // sides on whatever day that is. 31/12/1899 and 01/01/1900 do the same for the lower
        // limit.
        const QDate today = QDate::currentDate();
        QTest::newRow("2072") << "24122072"
                              << "2072-12-24" << true;
        QTest::newRow("tomorrow") << today.addDays(1).toString(QStringLiteral("ddMMyyyy"))
                                  << today.addDays(1).toString(Qt::ISODate) << true;
        QTest::newRow("31/12/1899") << "31121899"
                                    << "1899-12-31" << true;
        QTest::newRow("today") << today.toString(QStringLiteral("ddMMyyyy"))
                               << today.toString(Qt::ISODate) << false;
        QTest::newRow("01/01/1900") << "01011900"
                                    << "1900-01-01" << false;
    }
    void datesAfterTodayOrBefore1900AreAsked() {
        QFETCH(QString, typed);
        QFETCH(QString, iso);
        QFETCH(bool, asks);
        InitTable(Folder);
        AddRows(Folder,
                {{"01/12/2026", "08:00:00", 120, 80, 70}, {"02/12/2026", "08:00:00", 121, 80, 70}});
        auto p = Start();
        TForm1& f = *p->Form1;
        QVERIFY(TypeInCell(f, 0, TGridModel::cDate, typed));
        // The editor accepts all these dates as they are typed; the question comes later, when the
        // row is left.
        QTRY_VERIFY(QApplication::focusWidget() == f.PrintDBGrid1);
        if (asks) {
            Answers.assign({false});
            QTest::keyClick(f.PrintDBGrid1, Qt::Key_Down);
            QCOMPARE(Questions, QStringList{kQuestionPlausibilite});
            QCOMPARE(f.Dbf1.Row(), 0);
            // The no keeps the typed date in the edit without storing it, so the file still has
            // 2026-12-01 and the next Down can post the same value.
            QCOMPARE(f.Dbf1.State(), TMesureTable::dsEdit);
            QCOMPARE(ReadWithDbfread(Table)[0], QStringLiteral("2026-12-01|08:00:00|120|80|70"));
            Answers.assign({true});
        }
        QTest::keyClick(f.PrintDBGrid1, Qt::Key_Down);
        // Two for a doubtful date, from the no and the yes; none for a date within the limits,
        // where the single Down stores it at once.
        QCOMPARE(Questions.size(), asks ? 2 : 0);
        QCOMPARE(f.Dbf1.Row(), 1);
        QCOMPARE(ReadWithDbfread(Table)[0], iso + QStringLiteral("|08:00:00|120|80|70"));
    }

    // ---- other programs change the table

    void aCorrectionToARecordDeletedElsewhereIsRefused_data() {
        QTest::addColumn<bool>("duringTheEdit");
        QTest::newRow("deleted before Modifier") << false;
        QTest::newRow("flag set by a program that takes no lock") << true;
    }
    void aCorrectionToARecordDeletedElsewhereIsRefused() {
        QFETCH(bool, duringTheEdit);
        InitTable(Folder);
        AddRows(Folder, DixMesures());
        auto p = Start();
        TForm1& f = *p->Form1;
        ClickCell(f, 3, TGridModel::cPas);
        QCOMPARE(f.Dbf1.Row(), 3);
        auto deleteRecord4 = [&] {
            // While the row is being edited, the record is marked by writing straight into the
            // file, as a program would that ignores locks. Before the edit, the separate tool does
            // it.
            if (duringTheEdit) {
                QFile raw(Table);
                QVERIFY(raw.open(QIODevice::ReadWrite));
                const QByteArray h = raw.read(12);
                // In a dBASE file, bytes 8 and 9 hold the header's length and bytes 10 and 11 the
                // length of a record, low byte first: bytes 0x21 and 0x01 make 0x121, or 289. The
                // casts keep a byte of 0x80 or more from counting as negative.
                const int header = uint8_t(h[8]) | uint8_t(h[9]) << 8;
                const int size = uint8_t(h[10]) | uint8_t(h[11]) << 8;
                // Records follow the header one after another, so the fourth starts three record
                // lengths after it. Its first byte is the deletion flag, where "*" means deleted.
                raw.seek(header + 3 * size);
                raw.write("*");
                return;
            }
            QProcess tool;
            // The tool counts records from 1, so "4" is the record shown at grid row 3.
            tool.start(QStringLiteral(KARDILOG_DBFTOOL),
                       {QStringLiteral("delete"), Table, QStringLiteral("4")});
            QVERIFY(tool.waitForFinished(30000));
            QCOMPARE(tool.exitCode(), 0);
        };
        // In the first case the record is already gone when Modifier is clicked, and the refusal
        // must come from that click. In the second the edit starts normally and the refusal must
        // come from Valider.
        if (!duringTheEdit) deleteRecord4();
        Click(f.Image10);
        if (duringTheEdit) {
            QVERIFY(Errors.isEmpty());
            TMesure m = f.Dbf1.Current();
            m.Pas = 144;
            f.Dbf1.SetValue(m);
            deleteRecord4();
            Click(f.Image6);
        }
        QCOMPARE(Errors, QStringList{kSupprimeeAilleurs});
        // Nothing written into the deleted record; it has left the grid.
        const QStringList rows = ReadWithDbfread(Table);
        // ReadWithDbfread lists deleted records too, with a "*" in front. The fourth must be there
        // with its old 124, which shows that the correction was not written over it.
        QVERIFY(rows.contains(u'*' + Ligne(4)));
        QVERIFY(!rows.join(u'\n').contains(QStringLiteral("|144|")));
        QCOMPARE(f.GridModel->rowCount(), 9);
        QCOMPARE(f.Dbf1.State(), TMesureTable::dsBrowse);
        QVERIFY(!f.EditingMode());
        // Row 3 held 124; with that record gone, the following one, 125, moves up to it.
        QCOMPARE(f.Dbf1.Current().Pas, std::optional<int>(125)); // the row now at its place
    }

    void theWindowFollowsChangesByOtherPrograms() {
        InitTable(Folder);
        AddRows(Folder, DixMesures());
        auto p = Start();
        TForm1& f = *p->Form1;
        // Row 5 holds 126. Once the first record is deleted it moves up to row 4, so the checks
        // below compare the measurement and not its row number.
        ClickCell(f, 5, TGridModel::cPas);
        const TMesure current = f.Dbf1.Current();
        {
            // Another program appends two readings and deletes the first.
            TMesureTable other;
            // A second table object on the same file stands for the other program. After opening
            // it is on the first record, which is the one Delete removes.
            other.Open(Table.toStdString());
            other.Delete();
            for (int pas : {150, 151}) {
                other.Insert();
                TMesure m;
                m.Date = ParseDateText(QStringLiteral("22/12/2026"));
                m.Heure = QStringLiteral("08:00:00");
                m.Pas = pas;
                m.Pad = 90;
                other.SetValue(m);
                other.Post();
            }
        }
        // Noticed by the window's own watch, without any action.
        QTRY_COMPARE_WITH_TIMEOUT(f.GridModel->rowCount(), 11, 3 * TForm1::kSurveillanceMs);
        QCOMPARE(f.GridModel->index(10, TGridModel::cPas).data().toString(), QStringLiteral("151"));
        QCOMPARE(f.GridModel->index(0, TGridModel::cPas).data().toString(), QStringLiteral("122"));
        // The current measurement stays current.
        QCOMPARE(f.Dbf1.Current().Pas, current.Pas);
        QCOMPARE(f.Dbf1.Current().Date, current.Date);
        QCOMPARE(f.PrintDBGrid1->currentIndex().row(), f.Dbf1.Row());
        // A cell being typed is not closed by a change elsewhere.
        f.PrintDBGrid1->setFocus();
        f.PrintDBGrid1->setCurrentIndex(f.GridModel->index(2, TGridModel::cPouls));
        QTest::keyClick(f.PrintDBGrid1, Qt::Key_F2);
        QWidget* editor = QApplication::focusWidget();
        // Makes sure that a cell editor inside the grid really has the focus; without it, the
        // checks that nothing closes it would prove nothing.
        QVERIFY(editor && editor != f.PrintDBGrid1 && f.PrintDBGrid1->isAncestorOf(editor));
        AddRows(Folder, {{"23/12/2026", "08:00:00", 130, 80, 70}});
        // The watch is called directly here, so that the check does not depend on when its timer
        // fires.
        f.SurveillerTable();
        QCOMPARE(QApplication::focusWidget(), editor);
        // The added row is in the file but not yet shown: rereading waits while a cell is being
        // edited. After Escape, the next call picks it up and the count becomes 12.
        QCOMPARE(f.GridModel->rowCount(), 11);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        f.SurveillerTable();
        QCOMPARE(f.GridModel->rowCount(), 12);
        // A row deleted elsewhere and clicked before the window noticed: no
        // error, the rows are read again.
        QProcess tool;
        // Record 3 is at row 1, since record 1 was deleted and record 2, with 122, is at row 0.
        // The click on that row finds it gone, the rows are read again, and 124 is what row 1 then
        // holds.
        tool.start(QStringLiteral(KARDILOG_DBFTOOL),
                   {QStringLiteral("delete"), Table, QStringLiteral("3")});
        QVERIFY(tool.waitForFinished(30000));
        QCOMPARE(tool.exitCode(), 0);
        ClickCell(f, 1, TGridModel::cPas);
        QVERIFY2(Errors.isEmpty(), qPrintable(Errors.join(u'\n')));
        QCOMPARE(f.GridModel->rowCount(), 11);
        QCOMPARE(f.Dbf1.Current().Pas, std::optional<int>(124));
    }

    void aRefreshLeavesTheGridWhereThePatientScrolled() {
        InitTable(Folder);
        std::vector<TRow> rows;
        // One hundred rows are meant to be more than the grid can show at once, so that the scroll
        // bar has a range to move in.
        for (int i = 0; i < 100; ++i)
            rows.push_back({"01/12/2026",
                            QStringLiteral("08:%1:00").arg(i % 60, 2, 10, QChar(u'0')), 100 + i, 70,
                            60});
        AddRows(Folder, rows);
        auto p = Start();
        TForm1& f = *p->Form1;
        QScrollBar* bar = f.PrintDBGrid1->verticalScrollBar();
        bar->setValue(bar->maximum() / 2);
        const int at = bar->value();
        // If all the rows fitted in the window the bar would stay at 0, and the final comparison
        // would pass without testing anything.
        QVERIFY(at > 0);
        AddRows(Folder, {{"02/12/2026", "08:00:00", 120, 80, 70}});
        f.SurveillerTable();
        QCOMPARE(f.GridModel->rowCount(), 101);
        QCOMPARE(bar->value(), at);
    }

    // ---- a data folder that cannot be written

    void aReadOnlyTableCanBeViewedNotChanged() {
        InitTable(Folder);
        AddRows(Folder, DixMesures());
        const QByteArray before = Contenu(Table);
        // The index file is compared as well: opening a table just to look at it must not rebuild
        // or touch its index.
        const QByteArray index = Contenu(Folder + QStringLiteral("/Kardilog.mdx"));
        // The system refuses every open for writing.
        rtl::SetFileOpener([](const std::string& path, rtl::TFileAccess access,
                              rtl::TFileShare share, bool create) -> std::unique_ptr<rtl::TStream> {
            // Opening for reading goes through to the real file, so the table can still be read.
            // The opener is replaced after the rows were added, because adding them needs to
            // write.
            if (access == rtl::TFileAccess::ReadWrite)
                throw rtl::EFOpenError("Impossible d'ouvrir le fichier \"" + path +
                                       "\". Read-only file system");
            return std::make_unique<rtl::TFileStream>(path, access, share, create);
        });
        auto p = Start();
        TForm1& f = *p->Form1;
        const QString why = f.Dbf1.ReadOnlyReason();
        QVERIFY(f.Dbf1.ReadOnly());
        QVERIFY2(why.contains(QStringLiteral("consultées, pas modifiées")), qPrintable(why));
        // Viewing, curves, copy, print and export work.
        QCOMPARE(f.GridModel->rowCount(), 10);
        QCOMPARE(p->CourbeForm->PointCount(), 10);
        // The last of DixMesures: 130, 80 and 70, with 50 between them, which is 130 - 80.
        QVERIFY(f.CopyText().contains(QStringLiteral("\t130\t80\t50\t70")));
        bool printed = false;
        // Stands in for the printer: the print job is drawn into a PDF file in the test's folder.
        // `printed` shows that the click really got as far as printing.
        PrinterHook = [&](const std::function<void(QPrinter&)>& print) {
            QPrinter printer(QPrinter::HighResolution);
            printer.setOutputFormat(QPrinter::PdfFormat);
            printer.setOutputFileName(Dir->path() + QStringLiteral("/liste.pdf"));
            print(printer);
            printed = true;
        };
        Answers.assign({true});
        Click(f.Image11);
        QVERIFY(printed);
        QCOMPARE(ExporterMesures(f.Dbf1, Dir->path() + QStringLiteral("/e.csv")), 10);
        // The editing buttons say why they cannot be used, and ask nothing.
        Questions.clear();
        for (TImage* button : {f.Image5, f.Image10, f.Image8, f.Image19}) {
            QCOMPARE(button->toolTip(), why);
            // Cleared for each button, so that each one must give the reason itself, once.
            Errors.clear();
            Click(button);
            QCOMPARE(Errors, QStringList{why});
        }
        QVERIFY(Questions.isEmpty());
        QVERIFY(!f.EditingMode());
        QVERIFY(
            !(f.GridModel->flags(f.GridModel->index(0, TGridModel::cPas)) & Qt::ItemIsEditable));
        Errors.clear();
        // Ctrl+Delete in the grid reaches deletion without a button and has to be refused with the
        // same reason.
        QTest::keyClick(f.PrintDBGrid1, Qt::Key_Delete, Qt::ControlModifier);
        QCOMPARE(Errors, QStringList{why});
        // Calls the table directly: the refusal is in the table too, not just in the window's
        // buttons.
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, f.Dbf1.Insert());
        // The program is closed before the files are compared, so that anything written on closing
        // would show up as well.
        p.reset();
        QCOMPARE(Contenu(Table), before);
        QCOMPARE(Contenu(Folder + QStringLiteral("/Kardilog.mdx")), index);
    }

    void theCommandsWorkOnAReadOnlyDataFolder() {
        // A real read-only folder: a read-only bind mount for root (whom
        // permissions do not stop), the permissions otherwise.
        InitTable(Folder);
        AddRows(Folder, DixMesures());
        const QByteArray before = Contenu(Table);
        QStringList wrapper;
        // Root may write whatever the permission bits say, so for root the folder has to be made
        // read-only by a mount.
        const bool root = ::geteuid() == 0;
        if (root) {
            // `unshare -m` gives the command its own set of mounts, so the read-only one is seen
            // by that process alone and ends with it. In the `sh -c` script, "$0" is the folder,
            // the word after the script, and "$@" is the program with its arguments. `exec` makes
            // the exit code the program's own.
            wrapper = {QStringLiteral("unshare"),
                       QStringLiteral("-m"),
                       QStringLiteral("sh"),
                       QStringLiteral("-c"),
                       QStringLiteral("mount --bind -o ro \"$0\" \"$0\" && exec \"$@\""),
                       Folder};
            QProcess probe;
            // Tries the wrapper with a command that does nothing. Containers often forbid new
            // mount namespaces; the test is then skipped, because a failure would say nothing
            // about the program.
            probe.start(wrapper[0], wrapper.mid(1) << QStringLiteral("true"));
            if (!probe.waitForFinished(30000) || probe.exitCode() != 0)
                QSKIP("no mount namespace for a read-only folder here");
        } else {
            for (const QString& file : QDir(Folder).entryList(QDir::Files))
                QFile::setPermissions(Folder + u'/' + file, QFile::ReadOwner);
            // The files are changed before the folder. The execute permission stays, since without
            // it the files inside could not be reached even for reading.
            QFile::setPermissions(Folder, QFile::ReadOwner | QFile::ExeOwner);
        }
        // These three files lie beside the data folder, not in it, so the program can still write
        // its exports while the table is out of its reach.
        const QString csv = Dir->path() + QStringLiteral("/e.csv");
        const QString pdf = Dir->path() + QStringLiteral("/r.pdf");
        const QString in = Dir->path() + QStringLiteral("/in.csv");
        {
            // The block closes the file, and so writes it out, before the program is started to
            // read it.
            QFile f(in);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("Date,Heure,Systolique,Diastolique,Pouls\n2026-12-30,08:00,120,80,70\n");
        }
        const TResultat exporte =
            Lancer(Dir->path(), {QStringLiteral("--export-csv"), csv}, wrapper);
        const TResultat rapport = Lancer(Dir->path(), {QStringLiteral("--report"), pdf}, wrapper);
        const TResultat importe = Lancer(
            Dir->path(), {QStringLiteral("--import-csv"), in, QStringLiteral("--yes")}, wrapper);
        // The permissions are given back before the results are checked: a failed check leaves the
        // test at once, and the temporary folder could then not be removed. The folder comes first
        // here.
        if (!root) {
            QFile::setPermissions(Folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
            for (const QString& file : QDir(Folder).entryList(QDir::Files))
                QFile::setPermissions(Folder + u'/' + file, QFile::ReadOwner | QFile::WriteOwner);
        }
        QVERIFY2(exporte.Code == 0, qPrintable(exporte.Erreurs));
        QVERIFY(exporte.Sortie.startsWith(QStringLiteral("10 mesure(s) exportée(s)")));
        // One line of headings and ten measurements, each ended by CR LF.
        QCOMPARE(Contenu(csv).count("\r\n"), 11);
        QVERIFY2(rapport.Code == 0, qPrintable(rapport.Erreurs));
        QVERIFY(Contenu(pdf).startsWith("%PDF"));
        // Adding is refused, in French, with the reason.
        QCOMPARE(importe.Code, 1);
        QVERIFY2(importe.Erreurs.contains(QStringLiteral("lecture seule")),
                 qPrintable(importe.Erreurs));
        QCOMPARE(Contenu(Table), before);
    }

    // ---- what is accepted comes back from the patient's own backup

    void everyAcceptedValueSurvivesExportThenImport() {
        InitTable(Folder);
        {
            // Through the import: the limits of what it takes.
            QFile f(Dir->path() + QStringLiteral("/limites.csv"));
            QVERIFY(f.open(QIODevice::WriteOnly));
            // The lowest and highest values accepted, a 29 February in a leap year, a reading
            // without time or pulse, and one without pressures. These must come back from the file
            // as they are, an empty field as an empty one.
            f.write("Date,Heure,Systolique,Diastolique,Pouls\n"
                    "1900-01-01,00:00,1,1,1\n"
                    "2024-02-29,23:59:59,999,999,999\n"
                    "2026-12-31,,120,80,\n"
                    "2026-12-30,07:05,,,\n");
        }
        TResultat r = Lancer(Dir->path(), {QStringLiteral("--import-csv"),
                                           Dir->path() + QStringLiteral("/limites.csv"),
                                           QStringLiteral("--yes")});
        QVERIFY2(r.Code == 0, qPrintable(r.Sortie + r.Erreurs));
        auto p = Start();
        TForm1& f = *p->Form1;
        // Through the window: a new measurement without pressures, and one
        // asked about (a date before 1900, confirmed).
        Click(f.Image5);
        Click(f.Image6);
        Click(f.Image5);
        TMesure m = f.Dbf1.Current();
        m.Date = ParseDateText(QStringLiteral("02/01/1850"));
        m.Pas = 300;
        m.Pad = 30;
        f.Dbf1.SetValue(m);
        Answers.assign({true});
        Click(f.Image6);
        // Through the grid: times typed without seconds, the last row's date.
        const int last = f.GridModel->rowCount() - 1;
        QVERIFY(TypeInCell(f, last, TGridModel::cHeure, QStringLiteral("0815")));
        QTRY_VERIFY(QApplication::focusWidget() == f.PrintDBGrid1);
        QVERIFY(TypeInCell(f, last, TGridModel::cPouls, QStringLiteral("45")));
        QTRY_VERIFY(QApplication::focusWidget() == f.PrintDBGrid1);
        QVERIFY(TypeInCell(f, last - 1, TGridModel::cDate, QStringLiteral("15082027")));
        QTRY_VERIFY(QApplication::focusWidget() == f.PrintDBGrid1);
        Answers.assign({true}); // 2027-08-15 lies after today
        // The typed date is still pending in the edit; Up leaves the row and so posts it, which
        // brings up the question answered above.
        QTest::keyClick(f.PrintDBGrid1, Qt::Key_Up);
        QVERIFY(Errors.isEmpty());
        QCOMPARE(f.Dbf1.State(), TMesureTable::dsBrowse);
        p.reset();
        const QStringList stored = ReadWithDbfread(Table);
        // Four from the import and two from the window. The edits made in the grid changed records
        // and added none.
        QCOMPARE(stored.size(), 6);
        QVERIFY2(stored.join(u'\n').contains(QStringLiteral("|08:15:00|300|30|45")),
                 qPrintable(stored.join(u'\n')));

        const QString csv = Dir->path() + QStringLiteral("/sauvegarde.csv");
        r = Lancer(Dir->path(), {QStringLiteral("--export-csv"), csv});
        QVERIFY2(r.Code == 0, qPrintable(r.Erreurs));
        // Into a fresh table.
        QTemporaryDir fresh;
        InitTable(fresh.path() + QStringLiteral("/Kardilog"));
        r = Lancer(fresh.path(), {QStringLiteral("--import-csv"), csv, QStringLiteral("--yes")});
        QVERIFY2(r.Code == 0, qPrintable(r.Sortie + r.Erreurs));
        // The complete lists are compared, so a lost record, a changed field or a different order
        // would fail.
        QCOMPARE(ReadWithDbfread(fresh.path() + QStringLiteral("/Kardilog/Kardilog.dbf")), stored);
    }

    // ---- the curves window

    void theCurvesShowTheTableAsItIsInDateAndTimeOrder() {
        InitTable(Folder);
        // Five records for three points: the one with 199 carries the deleted mark and the last
        // has no date, so neither can be drawn. The rest are out of order on purpose, with two
        // times on the same day.
        AddRows(Folder, {{"03/01/2026", "08:00:00", 130, 85, 60},
                         {"03/01/2026", "07:00:00", 125, 82, 61},
                         {"01/01/2026", "09:00:00", 142, 91, 62},
                         {"02/01/2026", "10:00:00", 199, 99, 63, true},
                         {"", "", 150, 95, 64}});
        auto p = Start();
        TForm1& f = *p->Form1;
        TCourbeForm& c = *p->CourbeForm;
        auto values = [&](QCPGraph* g) {
            QList<double> v;
            for (int i = 0; i < g->dataCount(); ++i)
                v << g->data()->at(i)->value;
            return v;
        };
        QCOMPARE(c.PointCount(), 3);
        // By date, then by time: 142 on 1 January, then 125 at 07:00 and 130 at 08:00 on 3
        // January, although 130 comes first in the table.
        QCOMPARE(values(c.Series1), (QList<double>{142, 125, 130}));
        QCOMPARE(values(c.Series2), (QList<double>{91, 82, 85}));
        // The horizontal position must include the time, or the two readings of 3 January would
        // share one.
        QCOMPARE(c.Series1->data()->at(1)->key,
                 TCourbeForm::Abscisse(*ParseDateText(QStringLiteral("03/01/2026")),
                                       QStringLiteral("07:00:00")));
        // A measurement typed since: in the curves the next time they show.
        Click(f.Image5);
        TMesure m = f.Dbf1.Current();
        // A date between the others: 118 is the last record of the table but must appear second in
        // the curve.
        m.Date = ParseDateText(QStringLiteral("02/01/2026"));
        m.Pas = 118;
        m.Pad = 76;
        f.Dbf1.SetValue(m);
        Click(f.Image6);
        // Escape closes the window, and so does a right click on the chart.
        // The clicks go through the window, as the system's do, so that the
        // press makes its context menu event.
        auto rightClick = [&](QWidget* on, QPoint at) {
            // The position is converted from the widget to the window, because the click is sent
            // to the window, which finds the widget underneath.
            QTest::mouseClick(c.windowHandle(), Qt::RightButton, {}, on->mapTo(&c, at));
        };
        struct TClose {
            const char* how;
            std::function<void()> close;
        } ways[] = {
            {"Escape", [&] { QTest::keyClick(&c, Qt::Key_Escape); }},
            {"right click on the chart", [&] { rightClick(c.DBChart1, QPoint(400, 300)); }},
            {"right click on the print image", [&] { rightClick(c.Image1, QPoint(16, 16)); }},
        };
        for (const TClose& way : ways) {
            bool shown = false;
            QList<double> seen;
            // The lambda refers to local variables of the loop. That holds because the click on
            // Image14 does not return before the window is closed, so they still exist when it
            // runs.
            WhenShown(&c, [&] {
                shown = true;
                seen = values(c.Series1);
                way.close();
            });
            Click(f.Image14); // returns when the window is closed
            // Checked first: if the window had never opened, it would also count as not visible
            // below.
            QVERIFY2(shown, way.how);
            QCOMPARE(seen, (QList<double>{142, 118, 125, 130}));
            QVERIFY2(!c.isVisible(), way.how);
        }
    }

    void theCurvesShowTheThresholdsTheCategoriesAndTheRecentAverages() {
        InitTable(Folder);
        // All dates are counted back from the current day, because the averages are taken up to
        // the day the test runs.
        const double today = TodayDayNumber();
        auto day = [&](int back) { return DateText(today - back); };
        // Each reading's category; the higher of its two pressures decides.
        struct TCas {
            // The values sit on the limits: 119/69 is the highest pair not raised, 120 or 70 is
            // enough for Elevee, 134/84 still belongs to it, and 135 or 85 is enough for
            // Hypertension. `back` counts days before today: 6 and 29 are the oldest days inside
            // the two averages, 7 and 30 the first outside, and -1 is tomorrow.
            int back, pas, pad;
            TCategorie categorie;
        } cas[] = {
            {0, 119, 69, TCategorie::NonElevee}, // today
            {3, 120, 60, TCategorie::Elevee},    // the systolic decides
            {6, 110, 70, TCategorie::Elevee},    // the diastolic decides; 7 days' first
            {7, 134, 84, TCategorie::Elevee},    // just outside the 7 days
            {20, 135, 60, TCategorie::Hypertension},
            {29, 100, 85, TCategorie::Hypertension},  // the 30 days' first
            {30, 170, 100, TCategorie::Hypertension}, // outside both
            {-1, 200, 120, TCategorie::Hypertension}, // tomorrow: in neither average
        };
        std::vector<TRow> rows;
        for (const TCas& k : cas)
            rows.push_back({day(k.back), QStringLiteral("08:00:00"), k.pas, k.pad, 60});
        // Without a diastolic it must count in neither average: it lies within the 7 days and
        // would make them 4 readings instead of 3.
        rows.push_back({day(2), QStringLiteral("09:00:00"), 150, std::nullopt, 60}); // no category
        AddRows(Folder, rows);
        auto p = Start();
        TCourbeForm& c = *p->CourbeForm;
        QString moyennes;
        QCPRange values;
        // The text and the range are read while the window is open, since it brings itself up to
        // date when it is shown.
        WhenShown(&c, [&] {
            moyennes = c.Moyennes->text();
            values = c.DBChart1->yAxis->range();
            QTest::keyClick(&c, Qt::Key_Escape);
        });
        Click(p->Form1->Image14);
        // 7 days: 119/69, 120/60, 110/70; 30 days: those and 134/84, 135/60, 100/85.
        QCOMPARE(moyennes,
                 QStringLiteral("Moyennes : 7 derniers jours 116,3/66,3 mmHg (3 mesures) · "
                                "30 derniers jours 119,7/71,3 mmHg (6 mesures)"));
        // Both pressures of each reading in its category's colour.
        for (const TCas& k : cas) {
            // Built by the same function as the points of the chart, so the two numbers can be
            // compared with == below.
            const double x = TCourbeForm::Abscisse(today - k.back, QStringLiteral("08:00:00"));
            for (int g = 0; g < 3; ++g) {
                QList<double> at;
                for (auto it = c.Categories[g]->data()->constBegin();
                     it != c.Categories[g]->data()->constEnd(); ++it)
                    if (it->key == x) at << it->value;
                // Both pressures have the same position, so their order in the graph is not relied
                // on; sorted, the diastolic comes first, as in the expected list.
                std::sort(at.begin(), at.end());
                const QList<double> expected = g == static_cast<int>(k.categorie)
                                                   ? QList<double>{double(k.pad), double(k.pas)}
                                                   : QList<double>{};
                QVERIFY2(at == expected,
                         qPrintable(
                             QStringLiteral("%1/%2 in category %3").arg(k.pas).arg(k.pad).arg(g)));
            }
        }
        int points = 0;
        for (QCPGraph* g : c.Categories)
            points += g->dataCount();
        // Two points for each of the eight readings in `cas`. A larger count would mean that the
        // reading without a diastolic had been given a colour.
        QCOMPARE(points, 2 * int(std::size(cas)));
        // The thresholds: dashed and horizontal, in view.
        for (auto [line, mmHg] :
             {std::pair{c.SeuilSystolique, 135.0}, {c.SeuilDiastolique, 85.0}}) {
            QVERIFY(c.DBChart1->hasItem(line)); // placing the value marks keeps them
            QCOMPARE(line->pen().style(), Qt::DashLine);
            QCOMPARE(line->point1->coords().y(), mmHg);
            QCOMPARE(line->point2->coords().y(), mmHg);
            // Such a line is defined by two points. With equal heights and different positions it
            // is horizontal; two identical points would give it no direction.
            QVERIFY(line->point1->coords().x() != line->point2->coords().x());
        }
        // The readings go from 60 to 200, so both thresholds are in view;
        // with readings between 100 and 110 only they are kept in view too.
        QVERIFY(values.contains(135) && values.contains(85));
    }

    void theCurvesKeepTheThresholdsInViewAndSayWhenNoReadingIsRecent() {
        InitTable(Folder);
        const double today = TodayDayNumber();
        // Both lie outside the 30 days, one by a single day more than the last case above. Their
        // values go from 95 to 104, so neither 85 nor 135 would be in view if the axis followed
        // the readings alone.
        AddRows(Folder, {{DateText(today - 40), QStringLiteral("08:00:00"), 100, 95, 60},
                         {DateText(today - 31), QStringLiteral("08:00:00"), 104, 96, 60}});
        auto p = Start();
        TCourbeForm& c = *p->CourbeForm;
        QString moyennes;
        QCPRange values;
        WhenShown(&c, [&] {
            moyennes = c.Moyennes->text();
            values = c.DBChart1->yAxis->range();
            QTest::keyClick(&c, Qt::Key_Escape);
        });
        Click(p->Form1->Image14);
        QCOMPARE(moyennes, QStringLiteral("Moyennes : 7 derniers jours aucune mesure · "
                                          "30 derniers jours aucune mesure"));
        // Strictly below and above, so that the threshold lines do not fall on the edge of the
        // chart.
        QVERIFY2(values.lower < 85 && values.upper > 135,
                 qPrintable(QStringLiteral("%1..%2").arg(values.lower).arg(values.upper)));
    }

    void theCurvesOfManyReadingsShowTheLastThirtyDaysFirst() {
        InitTable(Folder);
        {
            // Three years, morning and evening.
            std::vector<TMesure> all;
            const double first = *ParseDateText(QStringLiteral("01/01/2024"));
            // 2024 is a leap year: 366 + 365 + 365 = 1096 days, so the last one is 31/12/2026.
            // With two readings a day that makes 2192.
            for (int d = 0; d < 1096; ++d)
                for (const char* h : {"08:00:00", "20:00:00"}) {
                    TMesure m;
                    m.Date = first + d;
                    m.Heure = QString::fromLatin1(h);
                    // The systolic runs from 110 to 149 and the diastolic from 70 to 89, so the
                    // two never cross.
                    m.Pas = 110 + d % 40;
                    m.Pad = 70 + d % 20;
                    all.push_back(m);
                }
            TMesureTable t;
            t.Open(Table.toStdString());
            QCOMPARE(AjouterMesures(t, all), 2192);
        }
        auto p = Start();
        TCourbeForm& c = *p->CourbeForm;
        QCPRange home;
        // The counts of marks start at -1, a number the window cannot give, because 0 is a real
        // result for `marksOfAll`.
        int inView = 0, marks = -1, marksOfAll = -1;
        WhenShown(&c, [&] {
            const QCPRange range = c.DBChart1->xAxis->range();
            for (int i = 0; i < c.Series1->dataCount(); ++i)
                inView += range.contains(c.Series1->data()->at(i)->key);
            // Every item but the two threshold lines is a mark's.
            marks = c.DBChart1->itemCount() - 2;
            // Read before and after Home: the order matters, as Home replaces the first view and
            // takes its value marks away.
            QTest::keyClick(&c, Qt::Key_Home); // everything
            home = c.DBChart1->xAxis->range();
            marksOfAll = c.DBChart1->itemCount() - 2;
            QTest::keyClick(&c, Qt::Key_Escape);
        });
        QTest::mouseClick(p->Form1->Image14, Qt::LeftButton);
        QCOMPARE(c.PointCount(), 2192);
        // 30 days, morning and evening, the last reading included.
        QCOMPARE(inView, 2 * (TCourbeForm::kJoursVisibles + 1));
        // Their values are marked (an arrow and a text for each pressure);
        // not those of three years at once.
        QCOMPARE(marks, 4 * inView);
        QCOMPARE(marksOfAll, 0);
        QCOMPARE(c.Series1->data()->at(c.Series1->dataCount() - 1)->key,
                 TCourbeForm::Abscisse(*ParseDateText(QStringLiteral("31/12/2026")),
                                       QStringLiteral("20:00:00")));
        QVERIFY(c.DBChart1->interactions().testFlag(QCP::iRangeDrag));
        QVERIFY(c.DBChart1->interactions().testFlag(QCP::iRangeZoom));
        // The view starts 43200 before the first reading and ends as much after the last, so the
        // end points do not sit on the edge. Index 2191 is the last of the 2192.
        QCOMPARE(home.lower, c.Series1->data()->at(0)->key - 43200); // Home shows them all
        QCOMPARE(home.upper, c.Series1->data()->at(2191)->key + 43200);
    }
};

int main(int argc, char** argv) {
    return RunLogbookTests<TestSaisie>(argc, argv, true);
}

#include "saisie_test.moc"
