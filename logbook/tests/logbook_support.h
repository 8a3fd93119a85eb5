// What the logbook tests share: a fresh data folder and settings store per
// test, measurement tables written through the logbook's own table object,
// and an independent reading of the table file with Python's dbfread.
#pragma once

#include "logbook/Mesures.h"

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <optional>
#include <vector>

namespace kardilog::test {

struct TRow {
    QString Date; // dd/mm/yyyy or empty
    QString Heure;
    std::optional<int> Pas, Pad, Pouls;
    bool Deleted = false;
};

// Runs kardilog-init on `folder` (the data folder of the test).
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
