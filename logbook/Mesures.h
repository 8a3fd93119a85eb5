// The measurement log: what a measurement is, its two calculated values, the
// classification shown as the chart title, and the table object the windows
// read and edit measurements through.
//
// TMesureTable walks the measurement table (Kardilog.dbf) in physical order,
// which is the order of entry, hiding deleted records, and edits it the way
// the windows need: browse, edit and insert states, post, cancel, delete.
// The file is opened shared, so other programs (and the curves window's own
// table) may have it open at the same time; the live-record list is re-read
// by Refresh.
#pragma once

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace dbf {
class TDbfFile;
}

namespace kardilog {

// One measurement as the windows see it. An empty field has no value.
struct TMesure {
    std::optional<double> Date; // day number (days since 30 December 1899)
    QString Heure;              // as stored, at most 8 characters
    std::optional<int> Pas, Pad, Pouls;

    int PasOr0() const { return Pas.value_or(0); }
    int PadOr0() const { return Pad.value_or(0); }
    // Pulse pressure: PAS - PAD, empty fields counting as 0.
    int Pap() const { return PasOr0() - PadOr0(); }
    // Mean arterial pressure: (PAS + 2 PAD) / 3 rounded to the nearest integer.
    int Pam() const;
};

QString Classification(int pas, int pad);

// Date and time texts of the logbook: the short date format (day/month/year,
// as the edit mask 99/99/0000 types it) and the long time format.
QString DateText(double dayNumber);
// Parses "dd/mm/yyyy"; empty for a blank or malformed text.
std::optional<double> ParseDateText(const QString& text);
double TodayDayNumber();
QString NowTimeText();

// The whole table as tab-separated text for the clipboard: a header line of
// the grid's column titles, then one line per live measurement, every line
// ending in CR LF. Throws std::runtime_error("Grid contains no rows to print.")
// when the table holds no record at all (deleted ones count).
class TMesureTable;
QString CopyTableText(TMesureTable& table);

class TMesureTable {
  public:
    enum TState { dsInactive, dsBrowse, dsEdit, dsInsert };

    TMesureTable();
    ~TMesureTable();
    TMesureTable(const TMesureTable&) = delete;
    TMesureTable& operator=(const TMesureTable&) = delete;

    // Opens the table shared with its production index. Throws the engine's
    // error for a missing file, and "Invalid index type: can only be string or
    // float." when the DATE tag is missing (the table object cannot build it).
    void Open(const std::string& fileName);
    void Close();
    bool Active() const { return State != dsInactive; }

    // Live records (not deleted) in the view, the inserted row included.
    int RowCount() const;
    // Records in the file, deleted ones included.
    int PhysicalRecordCount() const;
    bool IsEmpty() const { return RowCount() == 0; }
    // Current row, -1 without one.
    int Row() const { return CurrentRow; }
    void MoveTo(int row);
    void First() { MoveTo(0); }
    void Next() { MoveTo(CurrentRow + 1); }
    bool Eof() const { return CurrentRow < 0 || CurrentRow >= RowCount() - 1; }

    // Values of a row; the edited or inserted buffer for the current row.
    TMesure At(int row);
    TMesure Current() { return CurrentRow < 0 ? TMesure{} : At(CurrentRow); }
    // The record number of a row (0 for the inserted row).
    int32_t RecNo(int row) const;

    void Insert();
    void Edit();
    // Changes the current record's value while editing (starts an edit in
    // browse state). Fires OnDataChange.
    void SetValue(const TMesure& m);
    void Post();
    void Cancel();
    void Delete();
    void Refresh();

    TState State = dsInactive;
    // Fired on open, every move, every change of the current record's values,
    // post, cancel, delete and refresh.
    std::function<void()> OnDataChange;
    // Fired when the rows change as a whole (open, insert, post, cancel,
    // delete, refresh), before OnDataChange.
    std::function<void()> OnRowsChanged;

  private:
    void ReadLiveRecords();
    TMesure Decode(const uint8_t* record) const;
    void Encode(const TMesure& m, uint8_t* record) const;
    void Changed();
    void RowsChanged();

    std::unique_ptr<dbf::TDbfFile> File;
    std::vector<int32_t> Live; // record numbers of live records, physical order
    int CurrentRow = -1;
    int InsertRow = -1;
    std::vector<uint8_t> Buffer; // the edited or inserted record
    TMesure EditValues;
    int FDate = -1, FHeure = -1, FPas = -1, FPad = -1, FPouls = -1;
    // A one-record read cache for painting: record number and its values.
    int32_t CachedRecNo = 0;
    TMesure CachedValues;
};

} // namespace kardilog
