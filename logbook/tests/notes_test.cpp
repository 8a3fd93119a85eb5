// The note of a measurement: typed in the main window's grid, kept in the
// notes table beside the measurement table (read back with dbfread), and
// following its measurement through deletions, corrections, imports, other
// programs' changes and `dbftool pack`; shown on hover in the curves window,
// printed in the doctor's report and the printed list (pdftotext), carried
// by the CSV export and import, and copied with the day's backup.
#include "logbook/Courbes.h"
#include "logbook/Echange.h"
#include "logbook/ImpressionListe.h"
#include "logbook/Notes.h"
#include "logbook/Programme.h"
#include "logbook/Rapport.h"
#include "logbook/Sauvegardes.h"
#include "logbook/Verification.h"
#include "logbook_support.h"

#include "tests/support/fault_disk.h"

#include "platform/rtl/rtl_classes.h"
#include "platform/rtl/rtl_sysutils.h"

#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QPdfWriter>
#include <QProcess>
#include <QToolTip>
#include <QtTest>
#include <qcustomplot.h>

using namespace kardilog;
using namespace kardilog::test;

namespace {

// What another program reads in a table: "FIELDS:DATE,HEURE,..." first, then
// every record (live ones, then "*" and the deleted ones), each value as text.
QStringList LireAvecDbfread(const QString& table) {
    // Missing values become empty text, anything with strftime becomes an ISO date, and the rest
    // is its text without surrounding blanks. That is why the tests can compare whole lines such
    // as "2026-12-02|08:00:00|125|82|65|1|4|corrigée".
    const char* script = R"(
import sys, dbfread
t = dbfread.DBF(sys.argv[1], load=True)
def f(v): return '' if v is None else (v.strftime('%Y-%m-%d') if hasattr(v, 'strftime') else str(v).strip())
print('FIELDS:' + ','.join(t.field_names))
for deleted, recs in ((False, t.records), (True, t.deleted)):
    for r in recs:
        print(('*' if deleted else '') + '|'.join(f(v) for v in r.values()))
)";
    QProcess p;
    p.start(QStringLiteral("/usr/bin/python3"),
            {QStringLiteral("-c"), QString::fromUtf8(script), table});
    // waitForFinished is also false when the interpreter could not be started. qFatal ends the
    // whole test program here, so no caller ever mistakes a failed reading for an empty table.
    if (!p.waitForFinished(30000) || p.exitCode() != 0)
        qFatal("dbfread failed: %s", p.readAllStandardError().constData());
    // Dropping empty parts removes the piece after the last line break, so the list's size is
    // exactly one for the FIELDS line plus one for each record, deleted ones included. Several
    // tests count on that sum.
    return QString::fromUtf8(p.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
}

// Runs the command line tool as another program would, in its own process. Exit code 0 gives an
// empty string and the tool's normal output is dropped; otherwise both of its outputs come back
// joined, for use as the failure message.
QString Dbftool(const QStringList& args) {
    QProcess p;
    p.start(QStringLiteral(KARDILOG_DBFTOOL), args);
    if (!p.waitForFinished(30000)) return QStringLiteral("dbftool did not finish");
    if (p.exitCode() == 0) return QString();
    return QString::fromUtf8(p.readAllStandardOutput() + p.readAllStandardError());
}

// The final "-" sends the text to standard output instead of a file beside the PDF. A failure
// gives an empty string, so a caller has to check for that before it draws conclusions from the
// text.
QString PdfText(const QString& pdf) {
    QProcess p;
    p.start(QStringLiteral("pdftotext"), {QStringLiteral("-layout"), pdf, QStringLiteral("-")});
    if (!p.waitForFinished(30000) || p.exitCode() != 0) return QString();
    return QString::fromUtf8(p.readAllStandardOutput());
}

// Two readings typed twice (the same values at the same second), another
// one, and one without a note.
const QString kPremier = QStringLiteral("premier, bras gauche");
// The note holds a colon itself, so the "PAS:note" strings built below are compared whole and not
// split at the first or last colon.
const QString kDeuxieme = QStringLiteral("deuxième : même mesure reprise");
const QString kTroisieme = QStringLiteral("troisième, après le café");
std::vector<TRow> Jumeaux() {
    // The first two rows differ only by their notes, so nothing in the values tells which note
    // belongs to which row. The last row leaves its note empty and must never get a record in the
    // notes table.
    return {{"01/12/2026", "08:00:00", 120, 80, 60, false, kPremier},
            {"01/12/2026", "08:00:00", 120, 80, 60, false, kDeuxieme},
            {"01/12/2026", "20:00:00", 130, 85, 70, false, kTroisieme},
            {"02/12/2026", "08:00:00", 125, 82, 65}};
}

} // namespace

// Each private slot is a test that Qt Test runs between init and cleanup, once per data row where
// a _data slot exists. The usual course is InitTable, AddRows, Start, an action through the
// window's own handlers, then a check in three places: the grid, the table opened again, and the
// files as dbfread sees them.
class TestNotes : public QObject, TTestSession {
    Q_OBJECT

    QStringList Avis;

    QString Notes() const { return FichierDesNotes(Table); }
    // The grid's rows as "PAS:note".
    static QStringList Grille(TForm1& f) {
        // Reads the model, so it gives what the open window shows and not what is on disk. A row
        // without a note ends with the colon, as in "125:".
        QStringList out;
        for (int r = 0; r < f.GridModel->rowCount(); ++r)
            out << f.GridModel->index(r, TGridModel::cPas).data().toString() + u':' +
                       f.GridModel->index(r, TGridModel::cNote).data().toString();
        return out;
    }
    // The same list taken from the files through a table of its own, with no window needed. Only
    // live records are visited, in table order, and a missing systolic value gives an empty text
    // before the colon, so the result compares directly with that of Grille(f).
    static QStringList Grille() {
        TMesureTable t(false);
        t.Open(FichierDeTable().toStdString());
        QStringList out;
        t.ForEachLive([&](int, const TMesure& m) {
            out << (m.Pas ? QString::number(*m.Pas) : QString()) + u':' + m.Note;
        });
        return out;
    }
    // The path comes from the environment, which lets the static Grille() find the table without a
    // test object. XDG_DATA_HOME must therefore already point at the data of the running test.
    static QString FichierDeTable() {
        return QString::fromLocal8Bit(qgetenv("XDG_DATA_HOME")) +
               QStringLiteral("/Kardilog/Kardilog.dbf");
    }
    // Goes through the keyboard and the real cell editor, so delegate, model and table all take
    // part. The result only tells whether an editor opened: the view may destroy the editor after
    // the commit, so callers test the pointer for null and do not use it further.
    QLineEdit* TypeInCell(TForm1& f, int row, int column, const QString& keys) {
        QTableView* grid = f.PrintDBGrid1;
        grid->setFocus();
        grid->setCurrentIndex(f.GridModel->index(row, column));
        QTest::keyClick(grid, Qt::Key_F2);
        // F2 gives the focus to the editor it opens. If the cell opens none, the focus stays on
        // another widget, the cast gives null and nothing is typed.
        auto* line = qobject_cast<QLineEdit*>(QApplication::focusWidget());
        if (!line) return nullptr;
        // With the old content selected, the first key replaces it; for an empty text the Delete
        // key below removes the selection and so clears the cell.
        line->selectAll();
        bool ascii = true;
        // A single character from 0x80 up sends the whole text through insert: "é" is 0xE9, so
        // "corrigée" is inserted while "133" is typed key by key.
        for (QChar c : keys)
            ascii = ascii && c.unicode() < 0x80;
        if (keys.isEmpty())
            QTest::keyClick(line, Qt::Key_Delete);
        else if (ascii)
            QTest::keyClicks(line, keys);
        else
            line->insert(keys); // as an input method types it: QTest keys are ASCII only
        QTest::keyClick(line, Qt::Key_Return);
        // The delegate commits the typed text on its next turn of the loop.
        QCoreApplication::processEvents();
        return line;
    }

  private slots:
    // Runs before every test and every data row. The hooks are global to the program, so they are
    // set anew here: messages are collected in Avis, and no file chooser answer is left from an
    // earlier test.
    void init() {
        BeginTest();
        Avis.clear();
        AvisHook = [this](const QString& t) { Avis << t; };
        OpenDialogHook = nullptr;
    }
    // The notice hook holds this object and the import test's file hook holds a reference to a
    // local path. Both are cleared so that no later call can reach them.
    void cleanup() {
        EndTest();
        AvisHook = nullptr;
        OpenDialogHook = nullptr;
    }

    // ---- typing a note

    void aNoteIsTypedWithTheMeasurementAndKeptBeside() {
        InitTable(Folder);
        // The field names are taken before any note exists, for comparison after the first one is
        // stored: other programs must find the measurement table's structure unchanged.
        const QStringList champs = LireAvecDbfread(Table);
        auto p = Start();
        TForm1& f = *p->Form1;
        // The grid's place in the window is kept to show, at the end, that the note column did not
        // move or resize it.
        const QRect grille = f.PrintDBGrid1->geometry();
        f.Image5Click();
        const int row = f.Dbf1.Row();
        QVERIFY(TypeInCell(f, row, TGridModel::cPas, QStringLiteral("128")));
        QVERIFY(TypeInCell(f, row, TGridModel::cPad, QStringLiteral("82")));
        QVERIFY(TypeInCell(f, row, TGridModel::cPouls, QStringLiteral("67")));
        // Tab from the pulse reaches the note, scrolled into view.
        f.PrintDBGrid1->setCurrentIndex(f.GridModel->index(row, TGridModel::cPouls));
        // The key goes to the grid itself, with no editor open, so this checks the grid's own
        // column order: the note comes right after the pulse.
        QTest::keyClick(f.PrintDBGrid1, Qt::Key_Tab);
        QCOMPARE(f.PrintDBGrid1->currentIndex().column(), int(TGridModel::cNote));
        QVERIFY(f.PrintDBGrid1->viewport()->rect().intersects(
            f.PrintDBGrid1->visualRect(f.PrintDBGrid1->currentIndex())));
        // The semicolon, the apostrophe and the accents all exist in code page 850, so this text
        // must come back from the file character for character.
        const QString note = QStringLiteral("Bras gauche, assis ; vertige à l'effort, très léger");
        QLineEdit* editor = TypeInCell(f, row, TGridModel::cNote, note);
        QVERIFY(editor);
        // The current record already has the note while it is still being edited; only the disk
        // must know nothing of it yet.
        QCOMPARE(f.Dbf1.Current().Note, note);
        // Nothing stored before Valider.
        QVERIFY(!QFileInfo::exists(Notes()));
        f.Image6Click();
        QVERIFY2(Errors.isEmpty(), qPrintable(Errors.join(u'\n')));
        // The measurement table keeps its fields; the note is beside it.
        QCOMPARE(LireAvecDbfread(Table).first(), champs.first());
        // A new measurement gets today's date and the time of its creation. The time cannot be
        // foreseen to the second, so it is read back from the record to build the expected line.
        const QString jour = QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd"));
        const QString heure = f.Dbf1.Current().Heure;
        QCOMPARE(LireAvecDbfread(Notes()),
                 (QStringList{"FIELDS:DATE,HEURE,PAS,PAD,POULS,RANG,NUMERO,NOTE",
                              jour + u'|' + heure + QStringLiteral("|128|82|67|1|1|") + note}));
        QCOMPARE(f.GridModel->index(row, TGridModel::cNote).data().toString(), note);
        // The note is also the tooltip of the row's other cells, here the systolic one, so it can
        // be read without scrolling to its column.
        QCOMPARE(f.GridModel->index(row, TGridModel::cPas).data(Qt::ToolTipRole).toString(), note);
        QCOMPARE(TGridModel::ColumnTitle(TGridModel::cNote), QStringLiteral("Note"));
        QCOMPARE(f.PrintDBGrid1->geometry(), grille);
        // The same after the next start; the start-up check is content.
        p.reset();
        // The window is closed first, so the check reads what was really written. It would ask
        // through a dialog if it found something wrong, hence the test further down that no
        // question was put.
        VerifierTable(Table);
        p = Start();
        QCOMPARE(p->Form1->Dbf1.At(0).Note, note);
        QVERIFY(Questions.isEmpty());
    }

    void aNoteThatCannotBeStoredIsRefused_data() {
        QTest::addColumn<QString>("note");
        QTest::addColumn<QString>("reason"); // empty: stored
        // The limit counts characters of the table's code page, one byte each. In UTF-8 these 254
        // letters would take 508 bytes, so a check on UTF-8 length would refuse this note wrongly.
        QTest::newRow("254 characters") << QString(254, u'é') << QString();
        QTest::newRow("255 characters")
            << QString(255, u'a')
            << QStringLiteral("La note a 255 caractères : elle en a 254 au plus.");
        // The emoji is two UTF-16 units in a QString. The message has to quote the whole
        // character, not one half of the pair.
        QTest::newRow("emoji")
            << QStringLiteral("ok 🙂")
            << QStringLiteral(
                   "Le caractère « 🙂 » ne peut pas être enregistré dans une note.");
        // The table's text is in its code page (850, as the measurement
        // table's): a dash it lacks is said, not stored as "?".
        QTest::newRow("em dash")
            << QStringLiteral("assis — calme")
            << QStringLiteral("Le caractère « — » ne peut pas être enregistré dans une note.");
        // Code page 850 has the German "ß" but no Greek beta, so a look-alike must not be stored
        // in its place.
        QTest::newRow("Greek letter")
            << QStringLiteral("β-bloquant oublié")
            << QStringLiteral("Le caractère « β » ne peut pas être enregistré dans une note.");
    }
    void aNoteThatCannotBeStoredIsRefused() {
        QFETCH(QString, note);
        QFETCH(QString, reason);
        InitTable(Folder);
        AddRows(Folder, {{"01/12/2026", "08:00:00", 120, 80, 60}});
        auto p = Start();
        TForm1& f = *p->Form1;
        // Set as the grid sets it (the cell editor takes 254 characters at most).
        const bool taken =
            f.GridModel->setData(f.GridModel->index(0, TGridModel::cNote), note, Qt::EditRole);
        // The model answers at once whether it took the note; the message may come only on a later
        // turn of the event loop, which is why it is waited for below.
        QCOMPARE(taken, reason.isEmpty());
        f.Dbf1.Post();
        QTRY_COMPARE(Errors, reason.isEmpty() ? QStringList() : QStringList{reason});
        // A refused note leaves the field empty: it is neither cut to 254 characters nor stored
        // with a replacement character.
        QCOMPARE(f.Dbf1.At(0).Note, reason.isEmpty() ? note : QString());
        // The notes file is created by the first note stored, so after a refusal it must not exist
        // at all.
        QCOMPARE(QFileInfo::exists(Notes()), reason.isEmpty());
        // Section 7 runs from the eighth field to the end of the line, so the note would stay
        // whole even with a "|" in it.
        if (reason.isEmpty()) QCOMPARE(LireAvecDbfread(Notes()).at(1).section(u'|', 7), note);
    }

    // ---- a note stays on its measurement

    // Each change, then the grid while the logbook is open (when it made or
    // saw the change), after the next start, and the notes table as another
    // program reads it.
    void aNoteFollowsItsMeasurement_data() {
        // The change is a small script. A bare word acts in the window, "open: " and "closed: "
        // are followed by what the tool does to a record while the logbook is open or not, and ",
        // start" and ", pack" add a session or a pack afterwards.
        QTest::addColumn<QString>("change");
        QTest::addColumn<QStringList>("expected"); // PAS:note of each row after it
        // After the first twin goes, the remaining 120 must show the second note. A match on
        // values alone could give it the first one, as both rows have the same date, time,
        // pressures and pulse.
        const QStringList sansPremier{"120:" + kDeuxieme, "130:" + kTroisieme, "125:"};
        const QStringList troisiemeA133{"120:" + kPremier, "120:" + kDeuxieme, "133:" + kTroisieme,
                                        "125:"};
        QTest::newRow("first twin deleted in the window") << "delete" << sansPremier;
        QTest::newRow("first twin deleted in the window, then packed")
            << "delete, pack" << sansPremier;
        QTest::newRow("first twin deleted elsewhere while closed")
            << "closed: delete 1" << sansPremier;
        // The session between the deletion and the pack lets the program see the deletion while
        // the records still have their old numbers. The row above it in this table, without a
        // pack, and this one must end the same.
        QTest::newRow("first twin deleted elsewhere while closed, seen, then packed")
            << "closed: delete 1, start, pack" << sansPremier;
        QTest::newRow("first twin deleted elsewhere while open") << "open: delete 1" << sansPremier;
        QTest::newRow("second twin deleted elsewhere while closed")
            << "closed: delete 2" << QStringList{"120:" + kPremier, "130:" + kTroisieme, "125:"};
        QTest::newRow("corrected in the window") << "correct" << troisiemeA133;
        QTest::newRow("corrected elsewhere while open") << "open: set 3" << troisiemeA133;
        QTest::newRow("corrected elsewhere while closed") << "closed: set 3" << troisiemeA133;
        // Once the first twin reads 119, the two are no longer equal: its note has to follow the
        // changed values, and the second twin must not take it over.
        QTest::newRow("first twin corrected elsewhere while open")
            << "open: set 1"
            << QStringList{"119:" + kPremier, "120:" + kDeuxieme, "130:" + kTroisieme, "125:"};
        QTest::newRow("an import appends")
            << "import" << QStringList{"120:" + kPremier,   "120:" + kDeuxieme,
                                       "130:" + kTroisieme, "125:",
                                       "121:importée",      "122:"};
    }
    void aNoteFollowsItsMeasurement() {
        QFETCH(QString, change);
        QFETCH(QStringList, expected);
        InitTable(Folder);
        AddRows(Folder, Jumeaux());
        QCOMPARE(Grille(),
                 (QStringList{"120:" + kPremier, "120:" + kDeuxieme, "130:" + kTroisieme, "125:"}));
        // Record numbers of the tool start at 1 while rows in the window start at 0, so "delete 1"
        // hits the same measurement as MoveTo(0). Section 1 of "set 3" gives "3", and the new
        // value depends on it: 119 for record 1, 133 for the other.
        auto outil = [&](const QString& quoi) {
            // "delete N" or "set N": another program's change of record N.
            const QString n = quoi.section(u' ', 1, 1);
            const QString r = quoi.startsWith(QStringLiteral("delete"))
                                  ? Dbftool({QStringLiteral("delete"), Table, n})
                                  : Dbftool({QStringLiteral("set"), Table, n,
                                             n == QStringLiteral("1") ? QStringLiteral("PAS=119")
                                                                      : QStringLiteral("PAS=133")});
            // QVERIFY2 returns from the lambda only, so the test goes on after a failed tool run,
            // though it is already marked as failed.
            QVERIFY2(r.isEmpty(), qPrintable(r));
        };
        auto p = Start();
        TForm1& f = *p->Form1;
        bool vu = true; // the open window shows the change
        // The prefix test also covers "delete, pack"; its pack is done further down, once the
        // window is closed.
        if (change.startsWith(QStringLiteral("delete"))) {
            f.Dbf1.MoveTo(0);
            // The deletion asks for confirmation, and the answer has to be ready before the click.
            Answers.assign({true});
            f.Image8Click();
        } else if (change == QStringLiteral("correct")) {
            QVERIFY(TypeInCell(f, 2, TGridModel::cPas, QStringLiteral("133")));
            f.Image6Click();
        } else if (change == QStringLiteral("import")) {
            const QString csv = Dir->path() + QStringLiteral("/m.csv");
            // The header uses "Remarque", not the program's own "Note", and the second line has an
            // empty note, which must give a measurement but no record in the notes table.
            Ecrire(csv, "Date;Heure;Systolique;Diastolique;Pouls;Remarque\r\n"
                        "2026-12-03;08:00;121;80;60;importée\r\n"
                        "2026-12-03;20:00;122;80;60;\r\n");
            OpenDialogHook = [&](const QString&) { return csv; };
            Answers.assign({true});
            f.Image19Click();
        } else if (change.startsWith(QStringLiteral("open: "))) {
            outil(change.mid(6));
            // The look for foreign changes is called directly, so the test does not depend on when
            // the window would next make it.
            f.SurveillerTable();
        } else {
            vu = false;
        }
        QVERIFY2(Errors.isEmpty(), qPrintable(Errors.join(u'\n')));
        if (vu) QCOMPARE(Grille(f), expected);
        // The logbook must be closed before a "closed: " change is made and before the pack, which
        // rewrites the table.
        p.reset();
        if (change.startsWith(QStringLiteral("closed: "))) {
            // "closed: " is 8 characters, so "closed: delete 1, start, pack" becomes "delete 1,
            // start, pack" and, up to the first comma, "delete 1".
            outil(change.mid(8).section(u',', 0, 0));
            if (change.contains(QStringLiteral("start"))) Start().reset();
        }
        // A pack renumbers every record after the deleted one.
        if (change.endsWith(QStringLiteral("pack"))) {
            // With record 1 deleted, the second twin moves from number 2 to 1, the very number the
            // first twin had. A note tied to the record number alone would now be the wrong one.
            const QString r = Dbftool({QStringLiteral("pack"), Table});
            QVERIFY2(r.isEmpty(), qPrintable(r));
        }
        p = Start();
        QVERIFY2(Errors.isEmpty(), qPrintable(Errors.join(u'\n')));
        QCOMPARE(Grille(*p->Form1), expected);
        p.reset();
        // The notes table says the same to another program: each live note
        // with its measurement's values.
        QStringList lues = LireAvecDbfread(Notes());
        // Only records are wanted from here on, so the line with the field names goes.
        lues.removeFirst();
        QStringList vivantes, attendues;
        for (const QString& l : lues)
            if (!l.startsWith(u'*')) vivantes << l.section(u'|', 2, 2) + u':' + l.section(u'|', 7);
        // A row without a note ends with the colon and has no counterpart in the notes table, so
        // it is left out of the expected list.
        for (const QString& e : expected)
            if (!e.endsWith(u':')) attendues << e;
        // The order of records in the notes table is no part of the contract, so both lists are
        // sorted; a note left over, missing or doubled still shows.
        vivantes.sort();
        attendues.sort();
        QCOMPARE(vivantes, attendues);
    }

    // Two logbooks on the same table (two windows opened by mistake): the
    // notes one writes are seen by the other, which then edits the same note.
    void anotherLogbooksNoteIsSeenAndEditedInPlace() {
        InitTable(Folder);
        AddRows(Folder, Jumeaux());
        auto p = Start();
        TForm1& f = *p->Form1;
        {
            // The second logbook is a table in a block of its own, so it has written and closed
            // its files before the window looks at them.
            TMesureTable autre;
            autre.Open(Table.toStdString());
            // Position 3 is the fourth row, the one with 125 and no note: the other logbook adds a
            // notes record that the open window has not yet read.
            autre.MoveTo(3);
            TMesure m = autre.Current();
            m.Note = QStringLiteral("de l'autre");
            autre.SetValue(m);
            autre.Post();
        }
        f.SurveillerTable();
        QCOMPARE(Grille(f).at(3), QStringLiteral("125:de l'autre"));
        f.Dbf1.MoveTo(3);
        f.Image10Click();
        QVERIFY(TypeInCell(f, 3, TGridModel::cNote, QStringLiteral("corrigée")));
        f.Image6Click();
        QVERIFY2(Errors.isEmpty(), qPrintable(Errors.join(u'\n')));
        // Deleted records start with "*", so the date prefix picks live ones only.
        QStringList vivantes;
        for (const QString& l : LireAvecDbfread(Notes()))
            if (l.startsWith(QStringLiteral("2026-12-02"))) vivantes << l;
        // One line exactly: the correction replaced the other logbook's text instead of adding a
        // second note for the measurement. The 4 is the number of the measurement's record, the
        // fourth one.
        QCOMPARE(vivantes, QStringList{"2026-12-02|08:00:00|125|82|65|1|4|corrigée"});
    }

    // ---- the other views

    void theCurvesShowTheNoteOfTheReadingUnderThePointer() {
        InitTable(Folder);
        AddRows(Folder, Jumeaux());
        auto p = Start();
        // A note typed after the start is shown too.
        TForm1& f = *p->Form1;
        f.Dbf1.MoveTo(3);
        f.Image10Click();
        QVERIFY(TypeInCell(f, 3, TGridModel::cNote, QStringLiteral("tapée ensuite")));
        f.Image6Click();
        TCourbeForm& c = *p->CourbeForm;
        c.show();
        QVERIFY(QTest::qWaitForWindowExposed(&c));
        // Converting values to pixels needs the axes as they are finally laid out, so the chart is
        // drawn once with the window at its real size.
        c.DBChart1->replot();
        // The point is computed from the reading's own date, time and value, so the test does not
        // depend on the size of the window or the chart.
        const double x = TCourbeForm::Abscisse(*ParseDateText(QStringLiteral("01/12/2026")),
                                               QStringLiteral("20:00:00"));
        const QPoint at(qRound(c.DBChart1->xAxis->coordToPixel(x)),
                        qRound(c.DBChart1->yAxis->coordToPixel(130)));
        QCOMPARE(c.TexteAuPoint(at),
                 QStringLiteral("01/12/2026 20:00:00 : 130/85 mmHg, pouls 70\nNote : ") +
                     kTroisieme);
        // Its diastolic point too; beside the points, nothing.
        const QPoint diastolique(at.x(), qRound(c.DBChart1->yAxis->coordToPixel(85)));
        QVERIFY(c.TexteAuPoint(diastolique).endsWith(kTroisieme));
        // Thirty pixels below the systolic point lies outside its reach, so an empty text is
        // expected, not the nearest reading.
        QCOMPARE(c.TexteAuPoint(at + QPoint(0, 30)), QString());
        // Despite its name this is a horizontal position too, that of the reading which had no
        // note until one was typed above.
        const double y = TCourbeForm::Abscisse(*ParseDateText(QStringLiteral("02/12/2026")),
                                               QStringLiteral("08:00:00"));
        const QPoint sans(qRound(c.DBChart1->xAxis->coordToPixel(y)),
                          qRound(c.DBChart1->yAxis->coordToPixel(125)));
        QCOMPARE(
            c.TexteAuPoint(sans),
            QStringLiteral("02/12/2026 08:00:00 : 125/82 mmHg, pouls 65\nNote : tapée ensuite"));
        // The pointer moved there shows it.
        QMouseEvent survol(QEvent::MouseMove, at, c.DBChart1->mapToGlobal(at), Qt::NoButton,
                           Qt::NoButton, Qt::NoModifier);
        // The event is sent straight to the chart, so the real pointer stays where it is and
        // cannot disturb the test. The tooltip may appear a little later, hence the wait below.
        QCoreApplication::sendEvent(c.DBChart1, &survol);
        QTRY_VERIFY(QToolTip::isVisible());
        QVERIFY(QToolTip::text().endsWith(kTroisieme));
        c.hide();
    }

    void theReportAndTheListPrintTheNotes() {
        InitTable(Folder);
        const QString longue =
            QStringLiteral("Mesure prise assise après dix minutes de repos, bras gauche, "
                           "brassard adulte ; le tensiomètre a signalé un rythme irrégulier, "
                           "vertige léger en me levant, comprimé du matin oublié, pris à midi "
                           "avec le repas ; à revoir avec le médecin lors de la visite.");
        // Guards the test itself: a shorter text might fit on one line and would no longer show
        // how a long note is wrapped.
        QCOMPARE(longue.size() > 200, true);
        std::vector<TRow> rows = Jumeaux();
        rows.push_back({"02/12/2026", "20:00:00", 126, 81, 66, false, longue});
        // Enough rows for the report's table to go on a second page.
        for (int i = 0; i < 60; ++i)
            rows.push_back({QStringLiteral("%1/12/2026").arg(3 + i / 4, 2, 10, QChar(u'0')),
                            QStringLiteral("%1:00:00").arg(8 + i % 4 * 3, 2, 10, QChar(u'0')),
                            118 + i % 9, 78, 60, false,
                            i % 10 == 0 ? QStringLiteral("note %1").arg(i) : QString()});
        // The loop spreads 60 rows over days 03 to 17, four a day at 08, 11, 14 and 17 h: i = 5
        // gives 04/12/2026 11:00:00 with 123 systolic. Notes fall on i = 0, 10, 20, 30, 40 and 50,
        // six of them; with three from Jumeaux and the long one, that makes the 4 + 6 labels
        // counted below.
        AddRows(Folder, rows);
        TMesureTable t;
        t.Open(Table.toStdString());
        std::vector<TMesure> toutes;
        t.ForEachLive([&](int, const TMesure& m) { toutes.push_back(m); });
        const QString pdf = Dir->path() + QStringLiteral("/rapport.pdf");
        // The rows were added in date order, so the first and last measurements give the report's
        // period. Both value() calls need at least one row, with its date.
        TRapport rapport({QStringLiteral("DUPONT"), QStringLiteral("Marie"), QString()},
                         Calculer(toutes, toutes.front().Date.value(), toutes.back().Date.value()));
        rapport.Ecrire(pdf);
        // simplified() turns line breaks and runs of blanks into single spaces, so a note wrapped
        // over several printed lines can be searched as one string.
        const QString texte = PdfText(pdf).simplified();
        QVERIFY2(!texte.isEmpty(), "pdftotext read nothing");
        for (const QString& n :
             {kPremier, kDeuxieme, kTroisieme, longue, QStringLiteral("note 50")})
            QVERIFY2(texte.contains(QStringLiteral("Note : ") + n) ||
                         texte.contains(n.simplified()),
                     qPrintable(n));
        // Every measurement is printed once, and the page count covers them.
        QCOMPARE(texte.count(QStringLiteral("Note : ")), 4 + 6);
        // pdftotext closes a page with a form feed, so their number is the page count: two pages
        // give two. If the text does not end with one, the last page was not counted and 1 is
        // added.
        QCOMPARE(rapport.Pages(),
                 PdfText(pdf).count(u'\f') + (PdfText(pdf).endsWith(u'\f') ? 0 : 1));

        TQuickReportImageListe liste(t);
        const QString pdfListe = Dir->path() + QStringLiteral("/liste.pdf");
        QPdfWriter w(pdfListe);
        // The list is printed to a PDF writer as it would be to a printer. At least two pages are
        // required, so the page change is part of the test.
        QVERIFY(liste.PrintTo(w) >= 2);
        const QString texteListe = PdfText(pdfListe).simplified();
        for (const QString& n : {kPremier, kDeuxieme, kTroisieme, longue})
            QVERIFY2(texteListe.contains(n.simplified()), qPrintable(n));
        // The long note is cut into lines within the page: its words are whole.
        QVERIFY(texteListe.contains(QStringLiteral("rythme irrégulier")));
    }

    // ---- exchange

    void exportAndImportCarryTheNote_data() {
        QTest::addColumn<QString>("column");
        QTest::newRow("our export") << "Note";
        QTest::newRow("Remarque") << "Remarque";
        QTest::newRow("Commentaire") << "Commentaire";
    }
    void exportAndImportCarryTheNote() {
        QFETCH(QString, column);
        InitTable(Folder);
        // The notes are chosen to be awkward in CSV: the first holds the separator and quotes and
        // must be quoted, the second starts with "=", which a spreadsheet would take for a
        // formula. Both have to come back unchanged.
        AddRows(Folder, {{"01/12/2026", "08:00:00", 120, 80, 60, false, "assis; \"calme\""},
                         {"01/12/2026", "20:00:00", 130, 85, 70, false, "=oubli du comprimé"},
                         {"02/12/2026", "08:00:00", 125, 82, 65}});
        const QString csv = Dir->path() + QStringLiteral("/export.csv");
        {
            TMesureTable t(false);
            t.Open(Table.toStdString());
            QCOMPARE(ExporterMesures(t, csv, QLocale(QStringLiteral("fr_FR"))), 3);
        }
        QByteArray contenu = Contenu(csv);
        // Only the end of the header line matches ";Note" followed by a line break, so the column
        // gets another program's title while the rows stay as exported. For "Note" itself the file
        // does not change.
        contenu.replace(";Note\r\n", (u';' + column + QStringLiteral("\r\n")).toUtf8());
        Ecrire(csv, contenu);
        // Into a new logbook: the same measurements with the same notes.
        const QString autre = Dir->path() + QStringLiteral("/autre");
        InitTable(autre);
        TMesureTable t;
        t.Open((autre + QStringLiteral("/Kardilog.dbf")).toStdString());
        // An import has two steps: the analysis reads the file and compares it with the table, and
        // only ImporterApercu writes. The same table must serve for both.
        const TApercuImport a = AnalyserFichier(t, csv);
        QVERIFY(a.Importable());
        QCOMPARE(ImporterApercu(t, a), 3);
        QStringList notes;
        t.ForEachLive([&](int, const TMesure& m) { notes << m.Note; });
        QCOMPARE(notes, (QStringList{"assis; \"calme\"", "=oubli du comprimé", ""}));
        QStringList lues =
            LireAvecDbfread(FichierDesNotes(autre + QStringLiteral("/Kardilog.dbf")));
        // The FIELDS line and two notes make three; the reading without a note adds no record.
        QCOMPARE(lues.size(), 3);
        QVERIFY(
            lues.contains(QStringLiteral("2026-12-01|08:00:00|120|80|60|1|1|assis; \"calme\"")));
        QVERIFY(
            lues.contains(QStringLiteral("2026-12-01|20:00:00|130|85|70|1|2|=oubli du comprimé")));
    }

    // A cuff's file whose header is not recognised: the note column the
    // patient chose is stored with its measurements.
    void theChosenNoteColumnIsStored() {
        InitTable(Folder);
        const QByteArray csv = "Nr;Datum;Zeit;Sys;Dia;Puls;Bemerkung\r\n"
                               "1;14.12.2026;08:15;128 mmHg;82 mmHg;67 bpm;Arrhythmie\r\n"
                               "2;14.12.2026;20:40;141 mmHg;91 mmHg;72 bpm;\r\n";
        // The header is not recognised, but a proposal still comes with it. The test starts from
        // that proposal as the import window's user would, and changes only the note column.
        const TEnteteCsv e = LireEntete(csv);
        QVERIFY(!e.Reconnues);
        TColonnes choix = e.Proposees;
        QCOMPARE(choix.Note, -1); // "Bemerkung" is not guessed
        // Columns count from 0: Nr is 0, Datum 1, and Bemerkung, the seventh title, is 6.
        choix.Note = 6;
        TMesureTable t;
        t.Open(Table.toStdString());
        const TApercuImport a = AnalyserCsv(csv, {}, choix);
        QVERIFY(a.Importable());
        QCOMPARE(ImporterApercu(t, a), 2);
        // The units are stripped, so "128 mmHg" is stored as 128. The second reading has an empty
        // remark and therefore no record here.
        QCOMPARE(LireAvecDbfread(Notes()).mid(1),
                 QStringList{"2026-12-14|08:15:00|128|82|67|1|1|Arrhythmie"});
    }

    void anImportedNoteThatCannotBeStoredRefusesItsLine() {
        InitTable(Folder);
        // One character over the limit of 254, the same bound as for a typed note.
        const QString longue(255, u'x');
        const QByteArray csv = ("Date;Heure;Systolique;Diastolique;Commentaire\r\n"
                                "2026-12-01;08:00;120;80;" +
                                longue +
                                "\r\n2026-12-01;09:00;121;80;ok 🙂\r\n"
                                "2026-12-01;10:00;122;80;\"deux\r\nlignes\"\r\n")
                                   .toUtf8();
        const TApercuImport a = AnalyserCsv(csv, {});
        QCOMPARE(a.Refusees.size(), size_t(2));
        QCOMPARE(a.Refusees[0].Ligne, 2);
        QVERIFY2(a.Refusees[0].Raison.startsWith(QStringLiteral("note : La note a 255")),
                 qPrintable(a.Refusees[0].Raison));
        QVERIFY(a.Refusees[1].Raison.contains(QStringLiteral("« 🙂 »")));
        QCOMPARE(a.AAjouter.size(), size_t(1));
        // The quoted note contains a line break, which must neither end the record nor reach the
        // table: CR and LF together become one space.
        QCOMPARE(a.AAjouter[0].Note, QStringLiteral("deux lignes"));
    }

    // ---- backups and failures

    void theDaysBackupAndItsRestoreIncludeTheNotes() {
        InitTable(Folder);
        AddRows(Folder, Jumeaux());
        QVERIFY(FichiersDeLaTable(Table).contains(QStringLiteral("Kardilog_notes.dbf")));
        // The comparison is on bytes, so the backup has to be a true copy of the notes file, not
        // one written anew from the same notes.
        const QByteArray avant = Contenu(Notes());
        QVERIFY(SauvegarderLe(Table, QDate(2026, 12, 2)));
        const QString copie = DossierSauvegardes(Table) + QStringLiteral("/2026-12-02");
        QCOMPARE(Contenu(copie + QStringLiteral("/Kardilog_notes.dbf")), avant);
        // A note changed after the backup comes back with the restore.
        AddRows(Folder, {{"03/12/2026", "08:00:00", 119, 79, 59, false, "après"}});
        // Shows that the added note really changed the file; without that, the comparison after
        // the restore would prove nothing.
        QVERIFY(Contenu(Notes()) != avant);
        Restaurer(Table, QStringLiteral("2026-12-02"));
        QCOMPARE(Contenu(Notes()), avant);
        QCOMPARE(Grille(),
                 (QStringList{"120:" + kPremier, "120:" + kDeuxieme, "130:" + kTroisieme, "125:"}));
        // A copy whose notes cannot be read is said to be damaged.
        Ecrire(copie + QStringLiteral("/Kardilog_notes.dbf"), "pas une table");
        // The measurements of this copy are intact, so the defect reported has to come from the
        // notes file and name it.
        QVERIFY(VerifierSauvegarde(copie, Table).Defaut.contains(QStringLiteral("notes")));
    }

    void aLogbookWithoutNotesStartsAndBacksUpAsBefore() {
        InitTable(Folder);
        AddRows(Folder, {{"01/12/2026", "08:00:00", 120, 80, 60}});
        VerifierTable(Table);
        QVERIFY(Questions.isEmpty());
        auto p = Start();
        QCOMPARE(p->Form1->Dbf1.At(0).Note, QString());
        // The list is compared whole: a logbook without notes must not list, or look for, a notes
        // file that was never made.
        QCOMPARE(FichiersDeLaTable(Table),
                 (QStringList{"Kardilog.dbf", "Kardilog.mdx", "Kardilog.cpg"}));
        QVERIFY(!QFileInfo::exists(Notes()));
        QVERIFY(Errors.isEmpty());
    }

    void unreadableNotesLeaveTheMeasurementsUsable() {
        InitTable(Folder);
        AddRows(Folder, {{"01/12/2026", "08:00:00", 120, 80, 60}});
        Ecrire(Notes(), "pas une table");
        auto p = Start();
        TForm1& f = *p->Form1;
        // Starting reports the unreadable file once, not once per measurement, and the window
        // opens all the same.
        QTRY_COMPARE(Errors.size(), 1);
        QVERIFY2(Errors[0].contains(Notes()), qPrintable(Errors[0]));
        // Measurements still go in; a note is refused with the same reason,
        // the file left as it was.
        f.Image5Click();
        QVERIFY(TypeInCell(f, f.Dbf1.Row(), TGridModel::cPas, QStringLiteral("121")));
        QVERIFY(TypeInCell(f, f.Dbf1.Row(), TGridModel::cPad, QStringLiteral("79")));
        f.Image6Click();
        QCOMPARE(Grille(f), (QStringList{"120:", "121:"}));
        // The returned editor is not checked: what matters is the refusal, seen in the second
        // message below.
        TypeInCell(f, 1, TGridModel::cNote, QStringLiteral("perdue ?"));
        QTRY_COMPARE(Errors.size(), 2);
        QCOMPARE(Errors[1], Errors[0]);
        // The unreadable file is neither repaired nor replaced by an empty table, so whatever it
        // holds can still be recovered by other means.
        QCOMPARE(Contenu(Notes()), QByteArray("pas une table"));
    }

    // An import whose measurements cannot be written leaves none of its
    // notes; one whose notes cannot be written keeps its measurements, says
    // so, and leaves no note half written.
    void aFailedImportLeavesNoNoteHalfWritten_data() {
        // The syncs are counted from 1 in the order the import makes them. The last one's number
        // is not written here but found by a trial run in the test.
        QTest::addColumn<int>("sync"); // the sync that fails; -1: the last
        QTest::addColumn<QString>("message");
        QTest::addColumn<QStringList>("grille");
        const QStringList avant{"120:" + kPremier, "120:" + kDeuxieme, "130:" + kTroisieme, "125:"};
        QTest::newRow("the measurements' sync")
            << 1 << QStringLiteral("Import interrompu, aucune mesure n'est importée") << avant;
        QTest::newRow("the notes' sync")
            << -1 << QStringLiteral("Les 2 mesure(s) sont importées, mais pas leurs notes")
            << avant + QStringList{"121:", "122:"};
    }
    void aFailedImportLeavesNoNoteHalfWritten() {
        QFETCH(int, sync);
        QFETCH(QString, message);
        QFETCH(QStringList, grille);
        InitTable(Folder);
        AddRows(Folder, Jumeaux());
        const QStringList notes = LireAvecDbfread(Notes());
        const QByteArray csv = "Date;Heure;Systolique;Diastolique;Note\r\n"
                               "2026-12-03;08:00;121;80;une\r\n"
                               "2026-12-03;20:00;122;80;deux\r\n";
        // The trial import runs on a separate folder with the same rows and file, so it makes the
        // same syncs. Arming with 0 lets all of them succeed and only counts; that count then
        // becomes the number of the sync to fail.
        if (sync < 0) {
            // The same import on a copy counts the syncs: the notes' is the last.
            const QString copie = Dir->path() + QStringLiteral("/copie");
            InitTable(copie);
            AddRows(copie, Jumeaux());
            kt::TFaultDisk disk;
            TMesureTable t;
            t.Open((copie + QStringLiteral("/Kardilog.dbf")).toStdString());
            disk.Arm(kt::fkSync, 0);
            QCOMPARE(ImporterApercu(t, AnalyserCsv(csv, {})), 2);
            sync = static_cast<int>(disk.Counted());
            // If the import made a single sync, the last would be the measurements' own, and this
            // row would repeat the first case.
            QVERIFY(sync > 1);
        }
        {
            kt::TFaultDisk disk;
            TMesureTable t;
            t.Open(Table.toStdString());
            const TApercuImport a = AnalyserCsv(csv, {});
            QCOMPARE(a.AAjouter.size(), size_t(2));
            // The measurements are synced once, then their notes once.
            disk.Arm(kt::fkSync, sync);
            try {
                ImporterApercu(t, a);
                QFAIL("the import did not fail");
            } catch (const std::runtime_error& e) {
                QVERIFY2(QString::fromUtf8(e.what()).startsWith(message), e.what());
            }
            // One failure only: whatever the import does to clean up afterwards did not run into
            // another.
            QCOMPARE(disk.Failures(), 1);
        }
        // Nothing else is left for another program, nor for the next start.
        QCOMPARE(LireAvecDbfread(Table).size(), 1 + grille.size());
        QStringList vivantes;
        for (const QString& l : LireAvecDbfread(Notes()))
            if (!l.startsWith(u'*')) vivantes << l;
        // Both lists still start with the FIELDS line, so the field names are compared as well. In
        // the notes table deleted records are allowed to remain, and only the live ones have to
        // match.
        QCOMPARE(vivantes, notes);
        QCOMPARE(Grille(), grille);
    }

    void notesThatCannotBeWrittenAreShownNotChanged() {
        InitTable(Folder);
        AddRows(Folder, Jumeaux());
        const QByteArray avant = Contenu(Notes());
        // The system refuses the notes table for writing, not the measurements.
        rtl::TFileOpener ancien = rtl::SetFileOpener(
            [](const std::string& path, rtl::TFileAccess access, rtl::TFileShare share,
               bool create) -> std::unique_ptr<rtl::TStream> {
                // Only opening for reading and writing is refused, and only for names ending in
                // "_notes.dbf". Reading the notes still works, which is what lets the window show
                // them.
                if (access == rtl::TFileAccess::ReadWrite &&
                    QString::fromStdString(path).endsWith(QStringLiteral("_notes.dbf")))
                    throw rtl::EFOpenError("Impossible d'ouvrir le fichier \"" + path +
                                           "\". Permission denied");
                return std::make_unique<rtl::TFileStream>(path, access, share, create);
            });
        {
            // The block ends the session before the usual opener comes back, so the window's
            // closing also runs with the notes refused.
            auto p = Start();
            TForm1& f = *p->Form1;
            QCOMPARE(Grille(f), (QStringList{"120:" + kPremier, "120:" + kDeuxieme,
                                             "130:" + kTroisieme, "125:"}));
            QTRY_COMPARE(Errors.size(), 1);
            QVERIFY2(Errors[0].contains(QStringLiteral("peuvent être consultées")),
                     qPrintable(Errors[0]));
            TypeInCell(f, 3, TGridModel::cNote, QStringLiteral("refusée"));
            QTRY_COMPARE(Errors.size(), 2);
            QCOMPARE(Errors[1], Errors[0]);
            // A measurement still goes in, and the others keep their notes.
            f.Image5Click();
            QVERIFY(TypeInCell(f, f.Dbf1.Row(), TGridModel::cPas, QStringLiteral("121")));
            QVERIFY(TypeInCell(f, f.Dbf1.Row(), TGridModel::cPad, QStringLiteral("79")));
            f.Image6Click();
            QCOMPARE(Grille(f).size(), 5);
            QCOMPARE(Grille(f).at(2), "130:" + kTroisieme);
        }
        // The opener serves the whole program, so the former one has to return before the next
        // test opens its files.
        rtl::SetFileOpener(ancien);
        QCOMPARE(Contenu(Notes()), avant);
    }

    void aNoteThatCannotBeWrittenIsSaidAndNothingHalfWritten() {
        InitTable(Folder);
        // The second row has no note yet, so noting it needs a new record, and the file has to
        // grow. Changing the first row's note would not force that.
        AddRows(Folder, {{"01/12/2026", "08:00:00", 120, 80, 60, false, "déjà là"},
                         {"01/12/2026", "20:00:00", 130, 85, 70}});
        const QByteArray avant = Contenu(Notes());
        // Every file the program opens goes through the disk.
        auto disk = std::make_unique<kt::TFaultDisk>();
        auto p = Start();
        TForm1& f = *p->Form1;
        {
            // A full disk: every write that would grow a file fails, so the
            // measurement's correction (same size) goes in and the new note
            // (a record more in the notes table) does not.
            disk->FullDisk = true;
            disk->Arm(kt::fkWrite, 1);
            f.Dbf1.MoveTo(1);
            f.Image10Click();
            QVERIFY(TypeInCell(f, 1, TGridModel::cPas, QStringLiteral("131")));
            QVERIFY(TypeInCell(f, 1, TGridModel::cNote, QStringLiteral("nouvelle")));
            QTest::mouseClick(f.Image6, Qt::LeftButton); // Valider, as the patient does
        }
        // One message for the whole action: the correction and its note are posted together, and
        // the text says which half was stored.
        QCOMPARE(Errors.size(), 1);
        QVERIFY2(
            Errors[0].startsWith(QStringLiteral("La mesure est enregistrée, mais pas sa note")),
            qPrintable(Errors[0]));
        // Equal bytes mean that no part of the new record, nor a changed record count in the
        // header, reached the notes file.
        QCOMPARE(Contenu(Notes()), avant);
        QCOMPARE(Grille(f), (QStringList{"120:déjà là", "131:"}));
        p.reset();
        disk.reset();
        // Read again from the files without the failing disk: the correction to 131 is really
        // stored, and the new note did not survive anywhere.
        QCOMPARE(Grille(), (QStringList{"120:déjà là", "131:"}));
    }
};

// The test class with Q_OBJECT stands in a source file, not a header, so the code moc generates
// for it is included after this function, where the class is fully defined.
int main(int argc, char** argv) {
    return RunLogbookTests<TestNotes>(argc, argv, false);
}
#include "notes_test.moc"
