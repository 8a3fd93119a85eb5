// What the logbook tests share: a fresh data folder and settings store per
// test, measurement tables written through the logbook's own table object,
// and an independent reading of the table file with Python's dbfread.
#pragma once

#include "logbook/Mesures.h"
#include "logbook/Programme.h"

#include <QApplication>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>

#include <deque>
#include <memory>
#include <optional>
#include <vector>

namespace kardilog::test {

struct TRow {
    QString Date; // dd/mm/yyyy or empty
    QString Heure;
    std::optional<int> Pas, Pad, Pouls;
    bool Deleted = false;
    QString Note = {};
};

// What every logbook test starts from. BeginTest makes a fresh data folder
// (XDG_DATA_HOME; Folder is its Kardilog folder, Table the measurement table
// in it), clears the settings store, routes each confirmation question into
// Questions, answered from Answers in turn ("&Non" once they run out), and
// each error message into Errors, and unsets the save dialog hook. EndTest
// unhooks them again.
struct TTestSession {
    std::unique_ptr<QTemporaryDir> Dir;
    QString Folder, Table;
    QStringList Questions, Errors;
    std::deque<bool> Answers;
    void BeginTest();
    void EndTest();
    // The program on the test's table, its main window shown.
    std::unique_ptr<TProgramme> Start();
};

// The bytes of `file`, empty when it cannot be read.
QByteArray Contenu(const QString& file);
// Writes `bytes` as the whole of `file`; a failure ends the test program.
void Ecrire(const QString& file, const QByteArray& bytes);

// Runs kardilog-init on `folder` (the data folder of the test).
// The main of every logbook test program (RunLogbookTests): the settings store and the
// runtime folder in folders of the run, windows offscreen, a write past a file
// size limit failing with EFBIG as in the logbook, the application set up as
// the logbook sets it up, then the test functions of `tests`. `ownSettings`:
// the store under the test programs' own name; without it, the logbook's, so
// that the logbook's commands run as child processes read what a test wrote.
class TTestApplication {
  public:
    TTestApplication(int& argc, char** argv, bool ownSettings);
    ~TTestApplication();

  private:
    QTemporaryDir Config, Runtime;
    std::unique_ptr<QApplication> App;
};
template <class TTests> int RunLogbookTests(int argc, char** argv, bool ownSettings) {
    TTestApplication application(argc, argv, ownSettings);
    TTests tests;
    return QTest::qExec(&tests, argc, argv);
}

void InitTable(const QString& folder);
// Appends the rows to Kardilog.dbf in `folder`; rows marked deleted are
// appended, then deleted.
void AddRows(const QString& folder, const std::vector<TRow>& rows);
// Every record of the file as dbfread reads it: "DATE|HEURE|PAS|PAD|POULS",
// "*" in front of a deleted record; DATE as yyyy-mm-dd, empty values empty.
QStringList ReadWithDbfread(const QString& table);
// The record count of the header, bytes 4..7.
int HeaderRecordCount(const QString& table);

} // namespace kardilog::test
