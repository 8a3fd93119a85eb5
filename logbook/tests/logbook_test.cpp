// The logbook's windows driven as a user drives them: clicks on the toolbar
// images, keys in the grid and the identity fields, answers to the questions
// given by the confirmation hook. Every test starts on its own data folder
// and an empty settings store; what reaches the file is read back with
// dbfread, an independent reader.
#include "logbook/Aide.h"
#include "logbook/ArtworkDraw.h"
#include "logbook/Controls.h"
#include "logbook/GridModel.h"
#include "logbook/Programme.h"
#include "logbook_support.h"

#include <QAbstractItemModelTester>
#include <QClipboard>
#include <QDate>
#include <QFile>
#include <QLineEdit>
#include <QPdfWriter>
#include <QPrinter>
#include <QProcess>
#include <QSettings>
#include <QTime>
#include <QtTest>
#include <qcustomplot.h>

#include <deque>

using namespace kardilog;
using namespace kardilog::test;
namespace draw = kardilog::art::draw;

namespace {

// Wording the tests expect from Classification and from the chart title. They compare whole
// strings, so a changed word or accent in the program makes every test that checks a title fail.
const QString kHyper = QStringLiteral("Hypertension artérielle");
const QString kHypo = QStringLiteral("Hypotension artérielle");
const QString kNormal = QStringLiteral("Pression normale");

// Reads the text the window shows, not a fresh classification, so a test that uses it also checks
// that the title followed the current record.
QString Title(TForm1& f) {
    return f.ChartTitle->text();
}

} // namespace

// Lets QTest::addColumn and QFETCH carry a vector of rows, as copyTable does. It has to stand at
// global scope, after TRow is known and before the first use of the type as column data.
Q_DECLARE_METATYPE(std::vector<TRow>)

class TestLogbook : public QObject, TTestSession {
    Q_OBJECT

    void Answer(std::initializer_list<bool> answers) { Answers.assign(answers); }
    // The toolbar images come and go with the state of the record, so a click first requires that
    // the user could see the image. QVERIFY2 returns from this helper only: on a hidden image the
    // failure is recorded and no click is sent, but the calling test goes on to its next line.
    void Click(QWidget* w) {
        QVERIFY2(w->isVisible(), qPrintable(w->objectName()));
        QTest::mouseClick(w, Qt::LeftButton);
    }

  private slots:
    // Qt Test runs this before each test function, and before each data row of the functions that
    // have a _data partner. A row therefore never sees the table, the answers or the settings of
    // the row before it.
    void init() {
        BeginTest();
        PrinterHook = nullptr;
        // The clipboard belongs to the application and not to a test, so what an earlier copy test
        // left there has to be dropped here.
        QGuiApplication::clipboard()->clear();
    }

    // Runs after a failed test too. The printer hooks capture locals of the test by reference, so
    // a hook left in place would refer to variables that no longer exist.
    void cleanup() {
        EndTest();
        PrinterHook = nullptr;
    }

    // ---- the log model

    void classification_data() {
        QTest::addColumn<int>("pas");
        QTest::addColumn<int>("pad");
        QTest::addColumn<QString>("title");
        QTest::addColumn<int>("pap");
        QTest::addColumn<int>("pam");
        // A record without pressures counts as 0/0 and is therefore titled as low. The tests that
        // click Nouveau rely on this when they expect the low title at once.
        QTest::newRow("empty record") << 0 << 0 << kHypo << 0 << 0;
        // A systolic of 90 alone would be low, but the diastolic of 95 decides first and gives
        // high. PAP is 90 - 95 = -5, so a negative difference is kept as it is; PAM is (90 + 190)
        // / 3 = 93.3, hence 93.
        QTest::newRow("diastolic rule first") << 90 << 95 << kHyper << -5 << 93;
        // The lower edge of normal: 100 is still normal where 99 is low, and a diastolic of 90 is
        // still normal where 95 is high.
        QTest::newRow("100/90 normal") << 100 << 90 << kNormal << 10 << 93;
        // The upper edge of normal: 140 belongs to it and 141, in the next row, is already high.
        // PAM is (140 + 160) / 3 = 100 exactly.
        QTest::newRow("140/80 normal") << 140 << 80 << kNormal << 60 << 100;
        QTest::newRow("141/80 high") << 141 << 80 << kHyper << 61 << 100;
        QTest::newRow("99/60 low") << 99 << 60 << kHypo << 39 << 73;
        QTest::newRow("120/80") << 120 << 80 << kNormal << 40 << 93;
        // Paired with 120/80 to pin down the rounding of PAM: 280 / 3 = 93.33 gives 93, while 281
        // / 3 = 93.67 gives 94. Cutting off the decimals would give 93 for both.
        QTest::newRow("121/80 rounds up") << 121 << 80 << kNormal << 41 << 94;
    }
    void classification() {
        QFETCH(int, pas);
        QFETCH(int, pad);
        QFETCH(QString, title);
        QFETCH(int, pap);
        QFETCH(int, pam);
        QCOMPARE(Classification(pas, pad), title);
        // Only the two pressures are set, since both derived values come from them alone: Pap is
        // Pas - Pad, and Pam is (Pas + 2 * Pad) / 3 rounded to the nearest whole number.
        TMesure m;
        m.Pas = pas;
        m.Pad = pad;
        QCOMPARE(m.Pap(), pap);
        QCOMPARE(m.Pam(), pam);
    }

    // ---- start-up

    void startClassifiesFirstLiveRecord() {
        InitTable(Folder);
        // The first record of the file is deleted, so a start that took the file's first record
        // would show 110/70 and the normal title. Row 0 has to be the second record, 150/85, which
        // is high.
        AddRows(Folder, {{"01/12/2026", "08:00:00", 110, 70, 60, true},
                         {"02/12/2026", "08:00:00", 150, 85, 70},
                         {"03/12/2026", "08:00:00", 120, 80, 65}});
        auto p = Start();
        QCOMPARE(p->Form1->Dbf1.Row(), 0);
        QCOMPARE(Title(*p->Form1), kHyper);
        QVERIFY(p->Form1->Series1->visible());
        // The bars are read by position: 0 is the systolic value and 3 is PAM. For 150/85 the mean
        // is 320 / 3 = 106.7, drawn as 107.
        QCOMPARE(p->Form1->Series1->data()->at(0)->value, 150.0);
        QCOMPARE(p->Form1->Series1->data()->at(3)->value, 107.0); // PAM (150 + 170) / 3
        // Three records are in the file, but the deleted one has no row in the grid.
        QCOMPARE(p->Form1->GridModel->rowCount(), 2);
        // The toolbar at rest: Image5 (Nouveau) is shown and Image6 (Valider) hidden, with the two
        // labels to match. Later tests use the same image and label to tell whether an edit is
        // under way.
        QVERIFY(p->Form1->Image5->isVisible());
        QVERIFY(!p->Form1->Image6->isVisible());
        QCOMPARE(p->Form1->Label30->text(), QStringLiteral("Nouveau"));
        QCOMPARE(p->Form1->Label4->text(), QStringLiteral("Modifier"));
        // Focus is settled by the event loop after the window is shown, so the check retries for a
        // while instead of looking once.
        QTRY_COMPARE(QApplication::focusWidget(), p->Form1->PrintDBGrid1);
        QCOMPARE(p->Form1->windowTitle(), QStringLiteral("KARDILOG 1.3"));
    }

    // Each row names a kind of damage and the whole message the start must stop with. The %1 in
    // the first message stands for the path of the table, which is only known once the test has
    // its folder.
    void startStopsOnAnUnusableTable_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("message");
        QTest::newRow("no table") << "none" << QStringLiteral("Open: file not found: \"%1\".");
        // The repair the start offers is declined (the hook answers "&Non").
        QTest::newRow("no DATE tag")
            << "no tag"
            << QStringLiteral("Le journal des mesures n'a pas été ouvert : l'index des dates "
                              "(Kardilog.mdx) n'a pas d'étiquette DATE. Rien n'a été changé.");
        QTest::newRow("PAS wider than 4")
            << "wide"
            << QStringLiteral("Dbf1: Type non concordant pour le champ 'PAS', attendu : SmallInt "
                              "réel : Float");
    }
    void startStopsOnAnUnusableTable() {
        QFETCH(QString, kind);
        QFETCH(QString, message);
        // The "none" and "wide" cases do not go through InitTable, so the folder has to be made
        // here. In the "none" case it then exists but holds no table.
        QDir().mkpath(Folder);
        if (kind == "no tag") {
            // The table alone, without its production index.
            InitTable(Folder);
            // Both halves are needed for this case: the index file goes, and the flag in the
            // table's header is cleared below so that the table no longer announces one.
            QVERIFY(QFile::remove(Folder + QStringLiteral("/Kardilog.mdx")));
            QFile f(Table);
            QVERIFY(f.open(QIODevice::ReadWrite));
            f.seek(28); // the header's production-index flag
            f.write(QByteArray(1, '\0'));
        } else if (kind == "wide") {
            // A numeric field of width 5 presents as floating point, not as
            // the small integer the record view declares.
            QProcess tool;
            // The table is made with the general tool because InitTable offers no choice of field
            // widths. Only PAS differs in a way that matters here: 5 digits wide, above the limit
            // of 4 named in the data row.
            tool.start(QStringLiteral(KARDILOG_DBFTOOL),
                       {"create", Table, "--level", "4", "DATE:D", "HEURE:C:8", "PAS:N:5",
                        "PAD:N:3", "POULS:N:3"});
            QVERIFY(tool.waitForFinished() && tool.exitCode() == 0);
            // The DATE tag is made as well, so that the type of PAS is what stops the start and
            // not an absent tag.
            tool.start(QStringLiteral(KARDILOG_DBFTOOL),
                       {"index", Table, "--tag", "DATE", "--expr", "DATE"});
            QVERIFY(tool.waitForFinished() && tool.exitCode() == 0);
        }
        // Only the message of the missing table has a place for the path. QString::arg on a text
        // without a place marker prints a warning, hence the test for the percent sign.
        if (message.contains(u'%')) message = message.arg(Table);
        // Taken after the damage is done and before the start, as the reference for the unchanged
        // file. A missing table reads as empty bytes here and again after the start, so the same
        // comparison serves all three kinds.
        const QByteArray before = [&] {
            QFile f(Table);
            return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
        }();
        // The program object is made directly on the table, and its constructor is expected to
        // throw. The text of the exception is UTF-8 and is compared whole, accents included.
        try {
            TProgramme p(Table);
            QFAIL("the start did not stop");
        } catch (const std::exception& e) {
            QCOMPARE(QString::fromUtf8(e.what()), message);
        }
        // The files stay as they were, and no index was made.
        QFile f(Table);
        QCOMPARE(f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray(), before);
        if (kind == "no tag") QVERIFY(!QFile::exists(Folder + QStringLiteral("/Kardilog.mdx")));
    }

    // What other programs or a hand in the data folder leave: the start says
    // it in French, and once the patient agrees keeps a copy of the files as
    // they were and repairs, so the window opens on every measurement the
    // file holds, with a DATE tag in step with them.
    void startRepairsTheTableAfterKeepingACopy_data() {
        // The second column is only a fragment of the question, enough to show that the right
        // damage was recognised. The third is the number of records after the repair: 4 were
        // written, the cut file still holds 2, and the appended one holds 5.
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("said");
        QTest::addColumn<int>("rows");
        QTest::newRow("index removed") << "removed"
                                       << "(Kardilog.mdx) manque" << 4;
        QTest::newRow("index emptied") << "emptied"
                                       << "est endommagé ou vide" << 4;
        QTest::newRow("index of another table") << "foreign"
                                                << "ne correspond plus" << 4;
        QTest::newRow("table cut short") << "cut"
                                         << "annonce 4 mesures mais n'en contient que 2" << 2;
        QTest::newRow("record appended by another program") << "appended"
                                                            << "ne correspond plus" << 5;
        QTest::newRow("rewritten without the index flag") << "rewritten"
                                                          << "réécrit la table" << 4;
    }
    void startRepairsTheTableAfterKeepingACopy() {
        QFETCH(QString, kind);
        QFETCH(QString, said);
        QFETCH(int, rows);
        InitTable(Folder);
        AddRows(Folder, {{"01/12/2026", "08:00:00", 121, 80, 70},
                         {"02/12/2026", "08:00:00", 122, 80, 70},
                         {"03/12/2026", "08:00:00", 123, 80, 70},
                         {"04/12/2026", "08:00:00", 124, 80, 70}});
        const QString mdx = Folder + QStringLiteral("/Kardilog.mdx");
        // A file that cannot be opened reads as empty. The "removed" case depends on this when the
        // index is read further down although it is gone.
        auto bytes = [](const QString& file) {
            QFile f(file);
            return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
        };
        // The checks inside return from the lambda alone. A failed write marks the test as failed,
        // but the test body continues with whatever is on disk.
        auto write = [](const QString& file, const QByteArray& b) {
            QFile f(file);
            QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            QCOMPARE(f.write(b), b.size());
        };
        QByteArray table = bytes(Table);
        // Reads a 16-bit number stored low byte first. The shift binds tighter than the bitwise
        // or, so bytes 26 and 0 give 26 | 0 << 8 = 26. The lambda sees `table` by reference, so it
        // reads the bytes as they are at the time of the call.
        auto word = [&](int at) { return quint8(table[at]) | quint8(table[at + 1]) << 8; };
        // The header gives its own length at byte 8 and the length of one record at byte 10. Both
        // are read from the file so that the cut below falls exactly between two records.
        const int header = word(8), record = word(10);
        if (kind == "removed") {
            QVERIFY(QFile::remove(mdx));
        } else if (kind == "emptied") {
            write(mdx, QByteArray());
        } else if (kind == "foreign") {
            // The index of another logbook, with measurements of its own.
            const QString other = Dir->path() + QStringLiteral("/autre");
            // A complete second logbook in its own folder, with 5 records and other dates. Its
            // index is well formed in itself and wrong only for this table, which tells this case
            // apart from the emptied one.
            InitTable(other);
            AddRows(other, {{"05/01/2027", "09:00:00", 140, 90, 80},
                            {"06/01/2027", "09:00:00", 141, 90, 80},
                            {"07/01/2027", "09:00:00", 142, 90, 80},
                            {"08/01/2027", "09:00:00", 143, 90, 80},
                            {"09/01/2027", "09:00:00", 144, 90, 80}});
            write(mdx, bytes(other + QStringLiteral("/Kardilog.mdx")));
        } else if (kind == "cut") {
            // Keeps the header and the first two records. The header still announces 4, which is
            // the mismatch the question has to name.
            write(Table, table.left(header + 2 * record));
        } else if (kind == "appended") {
            // The new record goes where the end marker was, and a new marker follows it. A record
            // is 26 bytes here: 1 blank for "not deleted", 8 for the date, 8 for the time and 3
            // for each of the three numbers.
            table.chop(1); // the end marker
            table += QByteArray(" 20261205") + QByteArray("08:00:00") + "125" + " 80" + " 70";
            table += '\x1a';
            // The count in the header starts at byte 4 with its low byte, so 4 becomes 5 by
            // changing this one. The index is left alone and therefore knows nothing of the fifth
            // record.
            table[4] = 5;
            write(Table, table);
        } else if (kind == "rewritten") {
            // Clears the header's production-index flag. Kardilog.mdx itself stays in the folder,
            // so the table no longer refers to an index that is still there.
            table[28] = 0;
            table[29] = 0;
            write(Table, table);
        }
        // Has to be read before the start, because the repair rewrites these files. The copy the
        // program keeps is compared with these bytes further down.
        const QByteArray damagedTable = bytes(Table), damagedIndex = bytes(mdx);
        // A single yes is given because a single question is expected. A second question would be
        // answered "&Non" and would also fail the count below.
        Answer({true});
        auto p = Start();
        QCOMPARE(Questions.size(), 1);
        QVERIFY2(Questions[0].contains(said), qPrintable(Questions[0]));
        QVERIFY(Questions[0].contains(QStringLiteral("Copies")));
        QCOMPARE(p->Form1->Dbf1.RowCount(), rows);
        // The files as they were are kept.
        const QStringList copies =
            QDir(Folder + QStringLiteral("/Copies")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        // A start makes one folder under Copies. Its name is taken from the listing, since the
        // test cannot know it beforehand.
        QCOMPARE(copies.size(), 1);
        const QString copy = Folder + QStringLiteral("/Copies/") + copies[0];
        QCOMPARE(bytes(copy + QStringLiteral("/Kardilog.dbf")), damagedTable);
        // The copy shows the folder as it was: with an index file when there was one, even an
        // empty or foreign one, and without it when it had been removed.
        QCOMPARE(QFile::exists(copy + QStringLiteral("/Kardilog.mdx")), kind != "removed");
        if (kind != "removed")
            QCOMPARE(bytes(copy + QStringLiteral("/Kardilog.mdx")), damagedIndex);
        // The program is closed before other programs read the table, so that they see what it
        // leaves on disk.
        p.reset();
        // What another program reads, and the tag, agree with the window.
        QCOMPARE(ReadWithDbfread(Table).size(), rows);
        // The header is checked apart from the records, since the damage included a count that did
        // not match them.
        QCOMPARE(HeaderRecordCount(Table), rows);
        QProcess check;
        check.start(QStringLiteral(KARDILOG_DBFTOOL), {QStringLiteral("check"), Table});
        QVERIFY(check.waitForFinished(30000));
        QCOMPARE(check.exitCode(), 0);
        QProcess order;
        order.start(
            QStringLiteral(KARDILOG_DBFTOOL),
            {QStringLiteral("dump"), Table, QStringLiteral("--order"), QStringLiteral("DATE")});
        QVERIFY(order.waitForFinished(30000));
        QCOMPARE(order.exitCode(), 0);
        // The dump gives one line more than there are records, so 4 records make 5 lines. Without
        // trimmed() the final line break would add an empty piece to the split. Following the DATE
        // tag, the dump reaches a record only if the tag holds it.
        QCOMPARE(QString::fromUtf8(order.readAllStandardOutput()).trimmed().split(u'\n').size(),
                 rows + 1);
        // A sound table starts without a question.
        Questions.clear();
        // The returned program is not kept, so it opens and closes again within this statement.
        Start();
        QCOMPARE(Questions.size(), 0);
    }

    void curvesShowEveryLiveDatedMeasurement() {
        InitTable(Folder);
        // The records are written out of date order and one is deleted, so that neither the order
        // of the file nor a plain count of records would pass. The points expected are those of 2,
        // 3 and 5 December.
        AddRows(Folder, {{"05/12/2026", "08:00:00", 130, 85, 60},
                         {"01/12/2026", "08:00:00", 125, 82, 61, true},
                         {"02/12/2026", "09:00:00", 142, 91, 62},
                         {"03/12/2026", "10:00:00", 118, 76, 63}});
        auto p = Start();
        TCourbeForm& c = *p->CourbeForm;
        QCOMPARE(c.PointCount(), 3);
        // In date order, the deleted one left out.
        const double pas[] = {142, 118, 130}, pad[] = {91, 76, 85};
        for (int i = 0; i < 3; ++i) {
            QCOMPARE(c.Series1->data()->at(i)->value, pas[i]);
            QCOMPARE(c.Series2->data()->at(i)->value, pad[i]);
        }
        // Read again for each showing: a measurement added later is there.
        Click(p->Form1->Image5);
        // Validating at once stores a record with today's date and no pressures. It still counts
        // as a point, which takes the curves from 3 to 4.
        Click(p->Form1->Image6);
        QCOMPARE(p->Form1->Dbf1.RowCount(), 4);
        QCOMPARE(c.PointCount(), 4);
    }

    // ---- the toolbar

    void newThenValidateWithoutPressures() {
        InitTable(Folder);
        auto p = Start();
        TForm1& f = *p->Form1;
        // Taken before the click, because the time stored in the new record is compared with it at
        // the end.
        QTime before = QTime::currentTime();
        Click(f.Image5);
        QVERIFY(f.Image6->isVisible() && f.Image4->isVisible());
        QVERIFY(!f.Image5->isVisible() && !f.Image10->isVisible());
        QCOMPARE(f.Label30->text(), QStringLiteral("Valider"));
        QCOMPARE(f.Label4->text(), QStringLiteral("Annuler"));
        // The new record has no pressures yet and is classified as 0/0.
        QCOMPARE(Title(f), kHypo);
        QVERIFY(!f.Series1->visible()); // no PAS yet: no bars
        // Starting a record leaves the file alone. The count in the header rises only when the
        // record is validated.
        QCOMPARE(HeaderRecordCount(Table), 0);
        Click(f.Image6);
        QVERIFY(f.Image5->isVisible());
        QCOMPARE(f.Label30->text(), QStringLiteral("Nouveau"));
        QCOMPARE(HeaderRecordCount(Table), 1);
        QStringList rows = ReadWithDbfread(Table);
        QCOMPARE(rows.size(), 1);
        QStringList v = rows[0].split(u'|');
        // The record was filled in with the date and time of the click on Nouveau; no key was
        // typed. The time may differ by up to 2 seconds from the one noted before the click.
        QCOMPARE(v[0], QDate::currentDate().toString(Qt::ISODate));
        QTime t = QTime::fromString(v[1], QStringLiteral("HH:mm:ss"));
        QVERIFY2(t.isValid(), qPrintable(v[1]));
        QVERIFY(qAbs(before.secsTo(t)) <= 2);
        // Pressures never entered are stored as blanks and not as zeros, although the title treats
        // them as 0.
        QCOMPARE(v.mid(2), (QStringList{"", "", ""}));
    }

    void newThenCancelStoresNothing() {
        InitTable(Folder);
        AddRows(Folder, {{"01/12/2026", "08:00:00", 150, 85, 70}});
        auto p = Start();
        TForm1& f = *p->Form1;
        Click(f.Image5);
        // The record being entered already has its row in the grid although the file does not hold
        // it. Cancelling has to take away that row and bring back the title of 150/85.
        QCOMPARE(f.GridModel->rowCount(), 2);
        QCOMPARE(Title(f), kHypo);
        Click(f.Image4);
        QCOMPARE(f.GridModel->rowCount(), 1);
        QCOMPARE(Title(f), kHyper);
        QVERIFY(f.Image5->isVisible());
        // Both the count and the content are checked, so a record written and then marked deleted
        // would be noticed too.
        QCOMPARE(HeaderRecordCount(Table), 1);
        QCOMPARE(ReadWithDbfread(Table), QStringList{"2026-12-01|08:00:00|150|85|70"});
    }

    void modifyThenValidateWritesTheRecord() {
        InitTable(Folder);
        AddRows(Folder, {{"01/12/2026", "08:00:00", 150, 85, 70}});
        auto p = Start();
        TForm1& f = *p->Form1;
        Click(f.Image10);
        QCOMPARE(f.Label30->text(), QStringLiteral("Valider"));
        // The change goes through the table object, as an edit from a control would end up there.
        // SetValue alters the pending copy of the record, so the file still reads 150 until Image6
        // posts it as 135.
        TMesure m = f.Dbf1.Current();
        m.Pas = 135;
        f.Dbf1.SetValue(m);
        QCOMPARE(ReadWithDbfread(Table), QStringList{"2026-12-01|08:00:00|150|85|70"});
        Click(f.Image6);
        QCOMPARE(ReadWithDbfread(Table), QStringList{"2026-12-01|08:00:00|135|85|70"});
        QCOMPARE(Title(f), kNormal);
    }

    void modifyOfALockedRecordLeavesTheToolbarAtRest() {
        InitTable(Folder);
        AddRows(Folder, {{"01/12/2026", "08:00:00", 150, 85, 70}});
        auto p = Start();
        // Another table object on the same file holds the record for edit.
        TMesureTable other;
        other.Open(Table.toStdString());
        // Puts the other object in edit state on the same record, which keeps it locked until
        // Cancel. The click on Modifier must then report the lock and leave the toolbar at rest,
        // not half way into an edit.
        other.Edit();
        Click(p->Form1->Image10);
        QCOMPARE(
            Errors,
            QStringList{"La mesure ou la table est occupée par un autre programme ou une autre "
                        "fenêtre (une modification, un import) : réessayez dans un "
                        "instant."});
        QVERIFY(p->Form1->Image5->isVisible());
        QCOMPARE(p->Form1->Label30->text(), QStringLiteral("Nouveau"));
        other.Cancel();
        // Cleared so that the check after the second click speaks of that click alone.
        Errors.clear();
        Click(p->Form1->Image10);
        QVERIFY(Errors.isEmpty());
        QCOMPARE(p->Form1->Label30->text(), QStringLiteral("Valider"));
    }

    void aboutBoxClosesOnARightClick() {
        InitTable(Folder);
        auto p = Start();
        bool wasShown = false;
        // The click on Image7 returns only once the box is closed, so nothing written after it
        // could close the box. The timer is queued before the click and fires inside the box's own
        // event loop, where it notes that the box is visible and then sends the right click.
        QTimer::singleShot(0, p->ProposForm.get(), [&] {
            wasShown = p->ProposForm->isVisible();
            QContextMenuEvent menu(QContextMenuEvent::Mouse, QPoint(10, 10),
                                   p->ProposForm->mapToGlobal(QPoint(10, 10)));
            QCoreApplication::sendEvent(p->ProposForm.get(), &menu);
        });
        Click(p->Form1->Image7); // returns when the box is closed
        QVERIFY(wasShown);
        QVERIFY(!p->ProposForm->isVisible());
        QVERIFY(Questions.isEmpty());
    }

    void deleteAsksFirst() {
        InitTable(Folder);
        AddRows(Folder,
                {{"01/12/2026", "08:00:00", 150, 85, 70}, {"02/12/2026", "08:00:00", 120, 80, 65}});
        auto p = Start();
        TForm1& f = *p->Form1;
        Answer({false});
        Click(f.Image8);
        // The spaces at the end belong to the question, here and in the other questions, and the
        // comparison needs them.
        QCOMPARE(Questions, QStringList{"Voulez-vous supprimer cet enregistrement ?         "});
        QCOMPARE(f.Dbf1.RowCount(), 2);
        QCOMPARE(ReadWithDbfread(Table).size(), 2);
        QVERIFY(!ReadWithDbfread(Table)[0].startsWith(u'*'));
        // Answer replaces the list of answers and does not add to it. Questions, on the other
        // hand, keeps growing through the whole test.
        Answer({true});
        Click(f.Image8);
        QCOMPARE(f.Dbf1.RowCount(), 1);
        QCOMPARE(Title(f), kNormal); // the new current record, 120/80
        // The list is not in file order here: the live record comes first and the deleted one
        // after it, although the deleted one was written first.
        QCOMPARE(ReadWithDbfread(Table),
                 (QStringList{"2026-12-02|08:00:00|120|80|65", "*2026-12-01|08:00:00|150|85|70"}));
        // Deleting marks the record and leaves it in the file, so the header still counts 2 while
        // the window shows 1.
        QCOMPARE(HeaderRecordCount(Table), 2);
    }

    void deleteOnEmptyTableReportsIt() {
        InitTable(Folder);
        auto p = Start();
        // A yes is ready although no question is expected. If the program did ask, the deletion
        // would go ahead and the list of questions would show it.
        Answer({true});
        Click(p->Form1->Image8);
        QCOMPARE(Questions, QStringList()); // nothing to ask about
        QCOMPARE(Errors, QStringList{"Il n'y a aucune mesure à supprimer : la table est vide."});
    }

    void quitAsksAndPostsNothing() {
        InitTable(Folder);
        auto p = Start();
        TForm1& f = *p->Form1;
        // A record is left half entered on purpose. Quitting must neither post it nor ask about
        // it, which the count of 0 at the end confirms.
        Click(f.Image5);
        Answer({false});
        Click(f.Image3);
        QVERIFY(!f.Terminated);
        // The window's right click asks the same question.
        Answer({true});
        // The event is sent straight to the window, at a point given in both its own and the
        // screen's coordinates, as Qt would deliver a real right click.
        QContextMenuEvent menu(QContextMenuEvent::Mouse, QPoint(300, 520),
                               f.mapToGlobal(QPoint(300, 520)));
        QCoreApplication::sendEvent(&f, &menu);
        QCOMPARE(Questions,
                 (QStringList{"Voulez-vous vraiment quitter le programme ?           ",
                              "Voulez-vous vraiment quitter le programme ?           "}));
        QVERIFY(f.Terminated);
        QCOMPARE(HeaderRecordCount(Table), 0);
    }

    // ---- the grid

    void gridModelPassesTheModelTester() {
        InitTable(Folder);
        AddRows(Folder, {{"01/12/2026", "08:00:00", 150, 85, 70}, {"02/12/2026", "", 120, 80, {}}});
        auto p = Start();
        TForm1& f = *p->Form1;
        // From here on the tester follows the signals of the model and checks its consistency at
        // each change. The clicks below add a row and take it away, then add one and keep it, so
        // two records become three.
        QAbstractItemModelTester tester(f.GridModel,
                                        QAbstractItemModelTester::FailureReportingMode::QtTest);
        Click(f.Image5);
        Click(f.Image4);
        Click(f.Image5);
        Click(f.Image6);
        QCOMPARE(f.GridModel->rowCount(), 3);
        // The second record was written without a pulse, and its cell has to be an empty text and
        // not 0.
        QCOMPARE(f.GridModel->index(1, TGridModel::cPouls).data().toString(), QString());
        // PAP is worked out by the model as 150 - 85 = 65. The column exists and has a heading,
        // yet the grid keeps it hidden.
        QCOMPARE(f.GridModel->index(0, TGridModel::cPap).data().toString(), QStringLiteral("65"));
        QCOMPARE(
            f.GridModel->headerData(TGridModel::cPap, Qt::Horizontal, Qt::DisplayRole).toString(),
            QStringLiteral("PAP"));
        QVERIFY(f.PrintDBGrid1->isColumnHidden(TGridModel::cPap));
    }

    void gridPaintsItsCellsAsTheStyleDoes() {
        // The grid's delegate paints most cells itself; the pixels must be the
        // style's, whatever the state of the grid and however narrow the
        // columns (the style then elides the texts).
        InitTable(Folder);
        // Chosen for cells that are awkward to paint: a record with nothing in it, a time too
        // short or with a blank in it, a negative number, one of three digits, and years that
        // differ.
        AddRows(Folder, {{"01/12/2026", "08:00:00", 150, 85, 70},
                         {"", "", {}, {}, {}},
                         {"31/12/2026", "8:5", -99, 999, 100},
                         {"02/01/2027", "23:59:59", 7, 12, {}},
                         {"15/06/2027", "12 00", 120, 80, 60}});
        auto p = Start();
        TForm1& f = *p->Form1;
        QTableView* grid = f.PrintDBGrid1;
        // Kept so that it can be put back after each comparison. The view does not own its
        // delegates, and the plain one is a local that goes away before the window does, so it
        // must not be left in the grid.
        QAbstractItemDelegate* ours = grid->itemDelegate();
        QStyledItemDelegate plain;
        // Paints the same grid twice, once with each delegate, and compares the pictures pixel by
        // pixel. Whatever else is on screen, such as headings and scroll bars, is the same in
        // both.
        auto same = [&] {
            grid->setItemDelegate(ours);
            const QImage mine = grid->grab().toImage();
            grid->setItemDelegate(&plain);
            const QImage style = grid->grab().toImage();
            grid->setItemDelegate(ours);
            return mine == style;
        };
        const int widths[] = {91, 54, 70, 70, 0, 62, 260};
        struct {
            const char* what;
            bool focus, enabled;
            int narrowBy; // pixels taken from every visible column
        } cases[] = {{"at rest", false, true, 0},     {"focused", true, true, 0},
                     {"disabled", false, false, 0},   {"narrow", true, true, 30},
                     {"narrower", false, true, 40},   {"very narrow", true, true, 48},
                     {"almost none", false, true, 52}};
        // Takes the same number of pixels from each column but keeps at least 4: with 52 taken,
        // the column of 54 would be left with 2 and gets 4. The entry for cPap is not used,
        // because that column is hidden and giving it a width could bring it back.
        auto setWidths = [&](int narrowBy) {
            for (int col = 0; col < TGridModel::cCount; ++col)
                if (col != TGridModel::cPap)
                    grid->setColumnWidth(col, std::max(4, widths[col] - narrowBy));
            // The scroll bar follows the columns' width at the next layout:
            // both grabs see the same one.
            QCoreApplication::processEvents();
        };
        // When the grid is not to have the focus, another field takes it, because the selected
        // cell looks different in a focused grid. The width is set last, just before the two
        // pictures are taken.
        for (auto& c : cases) {
            if (c.focus)
                grid->setFocus();
            else
                f.EditNOM->setFocus();
            grid->setEnabled(c.enabled);
            setWidths(c.narrowBy);
            QVERIFY2(same(), c.what);
        }
        // Every width of the date column between elided and whole.
        grid->setEnabled(true);
        setWidths(0);
        // Goes through the widths one pixel at a time, since the point where the style starts to
        // shorten the text depends on the font and a few samples could step over it.
        for (int w = 40; w <= widths[TGridModel::cDate]; ++w) {
            grid->setColumnWidth(TGridModel::cDate, w);
            QVERIFY2(same(), qPrintable(QStringLiteral("date column %1 px wide").arg(w)));
        }
    }

    void gridShowsAChangeByAnotherTableObjectAtTheNextPaint() {
        // Rows other than the current one are read from the file when they
        // are painted; nothing the grid keeps may hide another writer's change.
        InitTable(Folder);
        AddRows(Folder, {{"01/12/2026", "08:00:00", 150, 85, 70},
                         {"02/12/2026", "08:00:00", 120, 80, 70},
                         {"03/12/2026", "08:00:00", 125, 82, 71}});
        auto p = Start();
        TForm1& f = *p->Form1;
        // Rows 2 and 1 are used because row 0 is the current record, which the table object holds
        // itself.
        for (int row : {2, 1}) {
            // Grabbing the grid also makes it paint the old value, so anything the grid might keep
            // from painting is filled before the other object writes.
            const QImage before = f.PrintDBGrid1->grab().toImage();
            TMesureTable other;
            other.Open(Table.toStdString());
            other.MoveTo(row);
            TMesure m = other.Current();
            m.Pas = 99;
            other.SetValue(m);
            // Post puts the change in the file and Close lets go of it. The logbook's own table
            // object is told nothing, so the grid can only learn of the 99 by reading the file
            // again.
            other.Post();
            other.Close();
            QVERIFY(f.PrintDBGrid1->grab().toImage() != before);
            QCOMPARE(f.GridModel->index(row, TGridModel::cPas).data().toString(),
                     QStringLiteral("99"));
        }
        // Painting other rows must not move the current record, or the title and an edit under way
        // would move with it.
        QCOMPARE(f.Dbf1.Row(), 0);
    }

    void typingPadInTheGridChangesTheTitleBeforePosting() {
        InitTable(Folder);
        AddRows(Folder,
                {{"01/12/2026", "08:00:00", 120, 80, 70}, {"02/12/2026", "08:00:00", 125, 82, 71}});
        auto p = Start();
        TForm1& f = *p->Form1;
        QCOMPARE(Title(f), kNormal);
        QTableView* grid = f.PrintDBGrid1;
        grid->setFocus();
        grid->setCurrentIndex(f.GridModel->index(0, TGridModel::cPad));
        // Typing a digit on a cell opens the editor with that digit already in it. The second
        // digit is sent to the editor, which has the focus by then, so the cell becomes 95.
        QTest::keyClick(grid, Qt::Key_9);
        QWidget* editor = QApplication::focusWidget();
        QVERIFY(editor && editor != grid);
        QTest::keyClick(editor, Qt::Key_5);
        QTest::keyClick(editor, Qt::Key_Return);
        QTRY_COMPARE(Title(f), kHyper); // the editor commits from the event loop
        // The value has left the editor and is in the pending record: 120/95 is high by its
        // diastolic, while the file still reads 80.
        QCOMPARE(f.Dbf1.State(), TMesureTable::dsEdit);
        QVERIFY(f.Image5->isVisible()); // an edit from the grid leaves the toolbar at rest
        QCOMPARE(ReadWithDbfread(Table)[0], QStringLiteral("2026-12-01|08:00:00|120|80|70"));
        // Leaving the row posts it.
        QTest::keyClick(grid, Qt::Key_Down);
        // Moving down makes row 1 current and posts row 0 on the way. The title then belongs to
        // 125/82, which is normal.
        QCOMPARE(f.Dbf1.Row(), 1);
        QCOMPARE(ReadWithDbfread(Table)[0], QStringLiteral("2026-12-01|08:00:00|120|95|70"));
        QCOMPARE(Title(f), kNormal);
    }

    void gridEditsDateAndTimeThroughTheirMasks() {
        InitTable(Folder);
        AddRows(Folder, {{"01/12/2026", "08:00:00", 120, 80, 70}});
        auto p = Start();
        TForm1& f = *p->Form1;
        QTableView* grid = f.PrintDBGrid1;
        grid->setFocus();
        struct {
            int column;
            const char* typed;
            QString stored;
        } cases[] = {{TGridModel::cDate, "24122026", "2026-12-24"},
                     {TGridModel::cHeure, "213005", "21:30:05"}};
        for (auto& c : cases) {
            grid->setCurrentIndex(f.GridModel->index(0, c.column));
            // F2 opens the editor without typing anything into it, so the mask can be checked
            // first.
            QTest::keyClick(grid, Qt::Key_F2);
            QWidget* editor = QApplication::focusWidget();
            auto* line = qobject_cast<QLineEdit*>(editor);
            QVERIFY(line && !line->inputMask().isEmpty());
            // Selecting the text lets the digits replace the old value from the first position.
            // Only digits are typed, and the mask supplies the separators: 24122026 becomes
            // 24/12/2026.
            line->selectAll();
            QTest::keyClicks(line, QString::fromLatin1(c.typed));
            QTest::keyClick(line, Qt::Key_Return);
            // The focus comes back to the grid once the editor has handed over its value and
            // closed, which happens in the event loop. Going on sooner could open the next cell
            // too early.
            QTRY_VERIFY(QApplication::focusWidget() == grid);
        }
        // Both cells are on row 0, so moving between them posts nothing and this one Post writes
        // the date and the time together.
        f.Dbf1.Post();
        QCOMPARE(ReadWithDbfread(Table), QStringList{"2026-12-24|21:30:05|120|80|70"});
    }

    // ---- the table copy

    void copyTable_data() {
        QTest::addColumn<std::vector<TRow>>("rows");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("error");
        // Columns are separated by tabs and lines end with CR LF. PAP is part of the copy although
        // the grid hides it: 128 - 82 = 46, and 141 - 91 = 50 in the second row.
        const QString head = QStringLiteral("Date\tHeure\tSystolique\tDiastolique\tPAP\tPouls\r\n");
        QTest::newRow("one full record")
            << std::vector<TRow>{{"01/12/2026", "08:15:00", 128, 82, 67}}
            << head + "01/12/2026\t08:15:00\t128\t82\t46\t67\r\n"
            << QString();
        QTest::newRow("no pulse") << std::vector<TRow>{{"01/12/2026", "08:15:00", 128, 82, 67},
                                                       {"02/12/2026", "20:40:00", 141, 91, {}}}
                                  << head + "01/12/2026\t08:15:00\t128\t82\t46\t67\r\n" +
                                         "02/12/2026\t20:40:00\t141\t91\t50\t\r\n"
                                  << QString();
        // With no record at all, an error is shown and the clipboard ends up empty, without even
        // the line of headings.
        QTest::newRow("empty table")
            << std::vector<TRow>{} << QString()
            << QStringLiteral("La table ne contient aucune mesure à copier.");
        // A table with nothing but deleted records is not an empty one: there is no error, and the
        // headings are followed by one line of five tabs, which is six empty columns.
        QTest::newRow("deleted records only")
            << std::vector<TRow>{{"01/12/2026", "08:15:00", 128, 82, 67, true},
                                 {"02/12/2026", "08:15:00", 128, 82, 67, true}}
            << head + "\t\t\t\t\t\r\n"
            << QString();
    }
    void copyTable() {
        QFETCH(std::vector<TRow>, rows);
        QFETCH(QString, text);
        QFETCH(QString, error);
        InitTable(Folder);
        AddRows(Folder, rows);
        auto p = Start();
        TForm1& f = *p->Form1;
        // A known text goes in first, so that the result cannot be mistaken for what was there
        // before. It must be gone in every case, the empty table included.
        QGuiApplication::clipboard()->setText(QStringLiteral("before"));
        // Starts from row 1 when there is one. From row 0, a copy that went through the records
        // and came back to the first would look as if it had kept its place.
        const int current = f.Dbf1.RowCount() > 1 ? 1 : f.Dbf1.Row();
        f.Dbf1.MoveTo(current);
        Answer({true});
        Click(f.Image9);
        QCOMPARE(Questions,
                 QStringList{"Copier le contenu de la table vers le presse papiers ?         "});
        QCOMPARE(QGuiApplication::clipboard()->text(), text);
        QCOMPARE(Errors, error.isEmpty() ? QStringList() : QStringList{error});
        QCOMPARE(f.Dbf1.Row(), current); // the current record is kept
    }

    // ---- chart exports

    void bitmapNameFollowsTheIdentity_data() {
        QTest::addColumn<QString>("nom");
        QTest::addColumn<QString>("prenom");
        QTest::addColumn<QString>("proposed");
        QTest::newRow("identity") << "dupont"
                                  << "Marie"
                                  << "DUPONT Marie.bmp";
        // The space between the two names stays when both are empty, so the proposed name is a
        // space followed by the extension.
        QTest::newRow("no identity") << ""
                                     << ""
                                     << " .bmp";
    }
    void bitmapNameFollowsTheIdentity() {
        QFETCH(QString, nom);
        QFETCH(QString, prenom);
        QFETCH(QString, proposed);
        InitTable(Folder);
        AddRows(Folder, {{"01/12/2026", "08:15:00", 128, 82, 67}});
        auto p = Start();
        TForm1& f = *p->Form1;
        f.EditNOM->setText(nom);
        f.EditPRENOM->setText(prenom);
        QString seen;
        const QString target = Dir->path() + QStringLiteral("/chart.bmp");
        // Stands in for the save dialog: it is given the path the program proposes and returns the
        // path the user is taken to have chosen. The file must go to the second, not the first.
        SaveDialogHook = [&](const QString& path) {
            seen = path;
            return target;
        };
        Click(f.Image12);
        QCOMPARE(QFileInfo(seen).fileName(), proposed);
        // The proposal lies in the data folder of the logbook, whatever the working directory is.
        QCOMPARE(QFileInfo(seen).absolutePath(), Folder);
        QFile bmp(target);
        QVERIFY(bmp.open(QIODevice::ReadOnly));
        // The first two bytes of a BMP file are "BM", so this checks the format actually written
        // and not just the extension.
        QCOMPARE(bmp.read(2), QByteArray("BM"));
        QImage img(target);
        QCOMPARE(img.size(), QSize(353, 290));
        // A cancelled dialog writes nothing.
        QVERIFY(QFile::remove(target));
        // An empty path is how the dialog reports that it was cancelled. The handler of the curves
        // form is called directly and has to end without a file and without an error.
        SaveDialogHook = [&](const QString&) { return QString(); };
        p->CourbeForm->Image2Click();
        QVERIFY(!QFile::exists(target));
        QVERIFY(Errors.isEmpty());
    }

    void chartOnScreenFollowsTheCurrentRecord() {
        // The chart draws at its paint: what is on screen is the current
        // record's chart, redrawn when the record changes, also after the
        // first paint.
        InitTable(Folder);
        AddRows(Folder,
                {{"01/12/2026", "08:15:00", 150, 85, 67}, {"02/12/2026", "08:15:00", 100, 60, 70}});
        auto p = Start();
        TChart* chart = p->Form1->DBChart1;
        const QRect inner(30, 40, 290, 220); // inside the rounded corners
        // Pending events are handled first, so that a repaint asked for by the change of record
        // has taken place. The conversion drops the alpha channel, and the copy leaves out the
        // rounded corners, where the window shows through.
        auto onScreen = [&] {
            QCoreApplication::processEvents();
            return chart->grab().toImage().convertToFormat(QImage::Format_RGB32).copy(inner);
        };
        const QImage first = onScreen();
        // ChartImage gives the picture of the current record apart from the screen, so comparing
        // the two tells a stale screen from a correct one.
        QCOMPARE(first, ChartImage(chart).copy(inner));
        p->Form1->Dbf1.MoveTo(1);
        const QImage second = onScreen();
        QVERIFY(second != first);
        QCOMPARE(second, ChartImage(chart).copy(inner));
        // Going back has to give the first picture again, pixel for pixel, with nothing left over
        // from the record in between.
        p->Form1->Dbf1.MoveTo(0);
        QCOMPARE(onScreen(), first);
    }

    void readyPicturesAreTheDrawnOnes() {
        // The table written when the program is built holds, for each entry,
        // the very picture the drawing code gives (format, stride and pixels).
        QVERIFY(draw::kPictureCount > 0);
        for (int i = 0; i < draw::kPictureCount; ++i) {
            const draw::TPicture& e = draw::kPictures[i];
            QPixmap ready, drawn;
            // In each case the function in art:: gives the picture the program uses and the one in
            // draw:: draws it afresh at the same size. Buttons and the program icon are square, so
            // only their width is passed. A new kind needs its own case, or both pictures stay
            // empty and compare as equal.
            switch (e.Kind) {
            case draw::TPictureKind::Logo:
                ready = art::Logo(e.Width, e.Height), drawn = draw::Logo(e.Width, e.Height);
                break;
            case draw::TPictureKind::MainBackground:
                ready = art::MainBackground(e.Width, e.Height);
                drawn = draw::MainBackground(e.Width, e.Height);
                break;
            case draw::TPictureKind::AboutBackground:
                ready = art::AboutBackground(e.Width, e.Height);
                drawn = draw::AboutBackground(e.Width, e.Height);
                break;
            case draw::TPictureKind::Button:
                ready = art::Button(art::TIcon(e.Icon), e.Width);
                drawn = draw::Button(art::TIcon(e.Icon), e.Width);
                break;
            case draw::TPictureKind::ProgramIcon:
                ready = art::ProgramIcon(e.Width), drawn = draw::ProgramIcon(e.Width);
                break;
            }
            QVERIFY2(ready.toImage() == drawn.toImage(), qPrintable(QString::number(i)));
        }
        // A size outside the table is drawn.
        QCOMPARE(art::Button(art::TIcon::New, 40).size(), QSize(40, 40));
    }

    void identityBoxesLookLikeFlatEdits_data() {
        QTest::addColumn<QString>("mask");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("focus");
        QTest::addColumn<int>("selected");
        QTest::newRow("empty") << QString() << QString() << false << 0;
        QTest::newRow("masked") << "00/00/0000;_" << QString() << false << 0;
        QTest::newRow("masked, focused") << "00/00/0000;_" << QString() << true << 0;
        // Longer than the box is wide, so the place where the text is cut off is compared as well.
        QTest::newRow("long text") << QString() << "DUPONT-LAFORGE Jean-Michel" << false << 0;
        QTest::newRow("focused") << QString() << "DUPONT" << true << 0;
        QTest::newRow("selection") << QString() << "DUPONT" << true << 3;
    }

    void identityBoxesLookLikeFlatEdits() {
        // The identity boxes are drawn by hand; they look as a line edit with
        // the flat style (1 px frame #202050, white, black text, 2 px padding).
        QFETCH(QString, mask);
        QFETCH(QString, text);
        QFETCH(bool, focus);
        QFETCH(int, selected);
        // Builds the same small window twice, differing only in the box: a plain line edit with
        // the style sheet, or the program's TEdit with the frame colour given to it.
        auto shot = [&](bool styled) {
            QWidget w;
            w.resize(140, 60);
            QPalette bg;
            bg.setColor(QPalette::Window, QColor(81, 81, 164));
            w.setPalette(bg);
            // Holds the focus when the box under test should not have it. Something in the window
            // has to take it, as the first field would otherwise get it on activation.
            auto* other = new QLineEdit(&w);
            other->setGeometry(10, 35, 50, 19);
            QLineEdit* e = styled ? new QLineEdit(&w) : new TEdit(&w, QColor(0x20, 0x20, 0x50));
            if (styled)
                e->setStyleSheet(
                    QStringLiteral("QLineEdit { border: 1px solid #202050; "
                                   "background: white; color: black; padding: 0 2px; }"));
            e->setGeometry(10, 10, 113, 19);
            QFont f(QStringLiteral("Liberation Sans"));
            f.setPixelSize(12);
            e->setFont(f);
            // The mask goes in before the text, since it decides how a text is taken in.
            if (!mask.isEmpty()) e->setInputMask(mask);
            if (!text.isEmpty()) e->setText(text);
            w.show();
            w.activateWindow();
            QCoreApplication::processEvents();
            (focus ? static_cast<QWidget*>(e) : other)->setFocus();
            // Starts after the first letter: 3 characters from position 1 of "DUPONT" select
            // "UPO", which leaves plain text on both sides to compare.
            if (selected) e->setSelection(1, selected);
            QCoreApplication::processEvents();
            // Only the top 32 rows are kept. The second field starts at row 35 and would bring its
            // own focus frame into the comparison.
            return w.grab().toImage().copy(0, 0, 140, 32);
        };
        QCOMPARE(shot(false), shot(true));
    }

    void chartCopiesAsABitmapWhenAsked() {
        InitTable(Folder);
        AddRows(Folder, {{"01/12/2026", "08:15:00", 128, 82, 67}});
        auto p = Start();
        QGuiApplication::clipboard()->setText(QStringLiteral("before"));
        // Declined first: the text in the clipboard has to be untouched, which shows that the copy
        // waits for the answer.
        Answer({false});
        Click(p->Form1->Image15);
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("before"));
        Answer({true});
        Click(p->Form1->Image15);
        QCOMPARE(Questions,
                 (QStringList{"Copier l' histogramme vers le presse papiers ?         ",
                              "Copier l' histogramme vers le presse papiers ?         "}));
        // The picture replaces the text, and no text form is offered along with it.
        QCOMPARE(QGuiApplication::clipboard()->text(), QString());
        const QImage img = QGuiApplication::clipboard()->image();
        QCOMPARE(img.size(), QSize(353, 290));
        QCOMPARE(img.pixelColor(2, 2), QColor(Qt::white)); // drawn on white, corners included
    }

    void chartPrintsLandscapeAndRestoresTheOrientation() {
        InitTable(Folder);
        AddRows(Folder, {{"01/12/2026", "08:15:00", 128, 82, 67}});
        auto p = Start();
        const QString pdf = Dir->path() + QStringLiteral("/chart.pdf");
        QPageLayout::Orientation after{};
        // Takes the place of the print dialog. It receives the function that does the printing and
        // calls it with a printer of its own that writes a PDF. It starts in portrait, so that a
        // change to landscape that was not undone would show in `after`.
        PrinterHook = [&](const std::function<void(QPrinter&)>& print) {
            QPrinter printer(QPrinter::HighResolution);
            printer.setOutputFormat(QPrinter::PdfFormat);
            printer.setOutputFileName(pdf);
            printer.setPageOrientation(QPageLayout::Portrait);
            print(printer);
            after = printer.pageLayout().orientation();
        };
        Answer({true});
        Click(p->Form1->Image13);
        QCOMPARE(Questions,
                 QStringList{"Imprimer l' histogramme de la pression artérielle ?         "});
        QCOMPARE(after, QPageLayout::Portrait);
        QProcess info;
        // Needs the pdfinfo program on the machine, as printedList needs pdftotext.
        info.start(QStringLiteral("pdfinfo"), {pdf});
        QVERIFY(info.waitForFinished(30000));
        QString out = QString::fromUtf8(info.readAllStandardOutput());
        // The page itself must be landscape. A4 is 297 x 210 mm, which at 72 points to 25.4 mm
        // makes 841.9 x 595.3 points; the pattern accepts it rounded or with decimals.
        QVERIFY2(out.contains(
                     QRegularExpression(QStringLiteral("Page size:\\s+84[12](\\.\\d+)? x 595"))),
                 qPrintable(out));
    }

    // ---- the printed list

    void printedList_data() {
        QTest::addColumn<int>("records");
        QTest::addColumn<int>("pages");
        QTest::newRow("three records") << 3 << 1;
        QTest::newRow("two pages") << 50 << 2;
    }
    void printedList() {
        QFETCH(int, records);
        QFETCH(int, pages);
        InitTable(Folder);
        std::vector<TRow> rows;
        // Each record can be told from the others by its seconds and its systolic value: i = 35
        // gives 08:00:35, 135 and 65. The days start again after 28, so with 50 records several
        // share a date. Record 1 has no pulse, which puts an empty cell in the list.
        for (int i = 0; i < records; ++i)
            rows.push_back({QStringLiteral("%1/11/2026").arg(i % 28 + 1, 2, 10, QChar(u'0')),
                            QStringLiteral("08:00:%1").arg(i % 60, 2, 10, QChar(u'0')), 100 + i,
                            60 + i % 30, i == 1 ? std::optional<int>() : std::optional<int>(70)});
        // The live records go from 100 up to 149 at most, so the text 199 can only come from this
        // one.
        rows.push_back({"30/11/2026", "09:00:00", 199, 99, 99, true}); // not printed
        AddRows(Folder, rows);
        auto p = Start();
        TForm1& f = *p->Form1;
        QTest::keyClicks(f.EditNOM, QStringLiteral("durand"));
        f.EditPRENOM->setText(QStringLiteral("Paul"));
        const QString pdf = Dir->path() + QStringLiteral("/list.pdf");
        PrinterHook = [&](const std::function<void(QPrinter&)>& print) {
            QPrinter printer(QPrinter::HighResolution);
            printer.setOutputFormat(QPrinter::PdfFormat);
            printer.setOutputFileName(pdf);
            print(printer);
        };
        Answer({true});
        Click(f.Image11);
        QCOMPARE(Questions, QStringList{"Imprimer les données présentes dans la table ?         "});
        QStringList pageTexts;
        // Asks for one page more than expected. pdftotext fails on a page that does not exist,
        // which ends the loop, so the count below notices a page too many as well as one too few.
        for (int page = 1; page <= pages + 1; ++page) {
            QProcess text;
            text.start(QStringLiteral("pdftotext"),
                       {QStringLiteral("-f"), QString::number(page), QStringLiteral("-l"),
                        QString::number(page), QStringLiteral("-layout"), pdf,
                        QStringLiteral("-")});
            QVERIFY(text.waitForFinished(30000));
            if (text.exitCode() != 0) break;
            pageTexts << QString::fromUtf8(text.readAllStandardOutput());
        }
        QCOMPARE(pageTexts.size(), pages);
        const QString all = pageTexts.join(u'\f');
        QVERIFY(pageTexts[0].contains(QStringLiteral("Surveillance tensionnelle")));
        QVERIFY(pageTexts[0].contains(QStringLiteral("DURAND")));
        QVERIFY(pageTexts[0].contains(QStringLiteral("Paul")));
        // An empty birth date prints as its empty mask text.
        QCOMPARE(p->QuickReportImageListe->QRLabel20, QStringLiteral("  /  /    "));
        for (const QString& t : pageTexts) {
            // The column headings, the units and the version line are repeated on every page,
            // while the title and with it the identity block's heading belong to the first page
            // alone.
            QVERIFY(t.contains(QStringLiteral("Systolique")));
            QVERIFY(t.contains(QStringLiteral("bat/min")));
            QVERIFY(t.contains(QStringLiteral("Version 1.3")));
        }
        for (int i = 1; i < pageTexts.size(); ++i)
            QVERIFY(!pageTexts[i].contains(QStringLiteral("Surveillance tensionnelle")));
        // Every live record once, in order; the deleted one not at all.
        int at = 0;
        // Each search starts where the last match ended, so a record out of place is not found.
        // The order is that of the file and not of the dates: record 28 has the date 01/11/2026
        // again, yet it is expected after record 27.
        for (int i = 0; i < records; ++i) {
            QRegularExpression line(QStringLiteral("08:00:%1\\s+%2\\s+%3")
                                        .arg(i % 60, 2, 10, QChar(u'0'))
                                        .arg(100 + i)
                                        .arg(60 + i % 30));
            auto m = line.match(all, at);
            QVERIFY2(m.hasMatch(), qPrintable(QStringLiteral("record %1").arg(i)));
            at = static_cast<int>(m.capturedEnd());
        }
        QVERIFY(!all.contains(QStringLiteral("199")));
    }

    // ---- identity

    void identityIsLoadedAndStored() {
        InitTable(Folder);
        {
            QSettings s;
            // The keys ending in 1, 2 and 3 hold the name, the first name and the birth date. They
            // have to be in the store before the start, which fills the fields from them.
            s.setValue(QStringLiteral("SOFTWARE/Talvenix/Kardilog1"), QStringLiteral("MARTIN"));
            s.setValue(QStringLiteral("SOFTWARE/Talvenix/Kardilog2"), QStringLiteral("Jeanne"));
            s.setValue(QStringLiteral("SOFTWARE/Talvenix/Kardilog3"), QStringLiteral("01/02/1950"));
        }
        auto p = Start();
        TForm1& f = *p->Form1;
        QCOMPARE(f.EditNOM->text(), QStringLiteral("MARTIN"));
        QCOMPARE(f.EditPRENOM->text(), QStringLiteral("Jeanne"));
        QCOMPARE(f.EditNAISSANCE->displayText(), QStringLiteral("01/02/1950"));
        f.EditNOM->clear();
        // The name goes to capitals while it is typed, and the next lines show the same for text
        // that is assigned, accented letters included.
        QTest::keyClicks(f.EditNOM, QStringLiteral("lefe"));
        QCOMPARE(f.EditNOM->text(), QStringLiteral("LEFE"));
        f.EditNOM->setText(QStringLiteral("lefèvre")); // assigned text too
        QCOMPARE(f.EditNOM->text(), QStringLiteral("LEFÈVRE"));
        f.EditPRENOM->clear();
        QTest::keyClicks(f.EditPRENOM, QStringLiteral("anne"));
        QCOMPARE(f.EditPRENOM->text(), QStringLiteral("Anne"));
        f.EditNAISSANCE->clear();
        // The birth date is left without its year. The mask keeps the separators and the missing
        // digits are stored as blanks, so the value has its full length of ten characters.
        QTest::keyClicks(f.EditNAISSANCE, QStringLiteral("0703"));
        // The program is still running here: the fields are stored as they change, not when the
        // window closes.
        QSettings s;
        QCOMPARE(s.value(QStringLiteral("SOFTWARE/Talvenix/Kardilog1")).toString(),
                 QStringLiteral("LEFÈVRE"));
        QCOMPARE(s.value(QStringLiteral("SOFTWARE/Talvenix/Kardilog2")).toString(),
                 QStringLiteral("Anne"));
        QCOMPARE(s.value(QStringLiteral("SOFTWARE/Talvenix/Kardilog3")).toString(),
                 QStringLiteral("07/03/    "));
        // Reloaded by the next start.
        p.reset();
        auto again = Start();
        QCOMPARE(again->Form1->EditNOM->text(), QStringLiteral("LEFÈVRE"));
        QCOMPARE(again->Form1->EditPRENOM->text(), QStringLiteral("Anne"));
    }

    void noIdentityShowsEmptyFields() {
        InitTable(Folder);
        auto p = Start();
        QCOMPARE(p->Form1->EditNOM->text(), QString());
        // On screen the mask shows an underscore for each missing digit. The stored and the
        // printed forms have blanks there instead.
        QCOMPARE(p->Form1->EditNAISSANCE->displayText(), QStringLiteral("__/__/____"));
        // A first name typed after its first letter keeps its case.
        QTest::keyClicks(p->Form1->EditPRENOM, QStringLiteral("jean-luc"));
        QCOMPARE(p->Form1->EditPRENOM->text(), QStringLiteral("Jean-luc"));
    }

    // ---- help

    void helpOpensOnItsIndex() {
        InitTable(Folder);
        auto p = Start();
        TForm1& f = *p->Form1;
        // The key is sent to the grid and not to the window, because the grid has the focus after
        // the start and must not keep F1 for itself.
        QTest::keyClick(f.PrintDBGrid1, Qt::Key_F1);
        QVERIFY(f.Aide()->isVisible());
        QCOMPARE(f.Aide()->Browser->source(), QUrl(QStringLiteral("qrc:/aide/index.html")));
        QVERIFY(
            f.Aide()->Browser->toPlainText().contains(QStringLiteral("Ce que fait chaque bouton")));
        // Hidden first, so that the last check can only pass if Image16 shows the window again.
        f.Aide()->hide();
        Click(f.Image16);
        QVERIFY(f.Aide()->isVisible());
    }

    // ---- data safety

    void validatedMeasurementSurvivesAKill() {
        InitTable(Folder);
        {
            // The main window's table asks for every change to be synced.
            auto p = Start();
            // Only the setting is checked here. The block then ends and closes this program before
            // the child opens the same table.
            QVERIFY(p->Form1->Dbf1.Table().Durable());
        }
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Points the child at the data folder of this test, so that it works on the table made
        // above.
        env.insert(QStringLiteral("XDG_DATA_HOME"), Dir->path());
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        child.setProcessEnvironment(env);
        child.start(QStringLiteral(KARDILOG_CHILD), {});
        QVERIFY(child.waitForStarted());
        QVERIFY(child.waitForReadyRead(30000));
        // The child prints this line once its measurement is validated. Waiting for it makes sure
        // that the kill comes after the validation and not in the middle of it.
        QCOMPARE(child.readLine().trimmed(), QByteArray("validated"));
        // The child gets no chance to close the table or run any clean-up, so what is read next
        // had to be in the file already.
        child.kill(); // SIGKILL, right after Validate returned
        QVERIFY(child.waitForFinished(10000));
        QCOMPARE(HeaderRecordCount(Table), 1);
        QStringList rows = ReadWithDbfread(Table);
        QCOMPARE(rows.size(), 1);
        // Only the three values the child entered are compared, since its date and time are those
        // of the run.
        QVERIFY2(rows[0].endsWith(QStringLiteral("|131|84|66")), qPrintable(rows[0]));
    }
};

// The last argument puts the settings under the test programs' own name, so the identity tests do
// not write to the store of the logbook itself.
int main(int argc, char** argv) {
    return RunLogbookTests<TestLogbook>(argc, argv, true);
}

#include "logbook_test.moc"
