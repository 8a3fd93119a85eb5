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
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/table/dbf.h"
#include "platform/dataset/db_dataset.h"

namespace kardilog {

// One measurement as the windows see it. An empty field has no value.
struct TMesure {
    std::optional<double> Date; // day number (days since 30 December 1899)
    QString Heure;              // as stored, at most 8 characters
    std::optional<int> Pas, Pad, Pouls;
    QString Note; // empty: none (kept beside the table, see Notes.h)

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
// ending in CR LF. Throws std::runtime_error("La table ne contient aucune mesure à copier.")
// when the table holds no record at all (deleted ones count).
class TMesureTable;
QString CopyTableText(TMesureTable& table);
class TNotes;
struct TMesureDuFichier;

// AppendAll appended its measurements (Appended), not their notes (what()
// says why).
struct TNotesNonEcrites : std::runtime_error {
    TNotesNonEcrites(int appended, const std::string& why)
        : std::runtime_error(why), Appended(appended) {}
    int Appended;
};

// The refusal of a change to a record another program deleted.
inline const QString kSupprimeeAilleurs =
    QStringLiteral("Cette mesure a été supprimée par un autre programme.");

// The measurement table as the windows use it: a TDbfTable bound as the
// main window's Dbf1 (shared, physical order, the DATE tag kept up to date,
// PAP and PAM calculated), its data source, and the row view of the grid. A
// row is a live record in physical order; the grid's rows other than the
// current one are read by the table object beside its cursor when they are
// painted, so a paint reads only the rows it shows and never moves the table.
class TMesureTable {
  public:
    enum TState { dsInactive, dsBrowse, dsEdit, dsInsert };

    // withCalcFields: the main window's table computes PAP and PAM; the
    // curves window's own table leaves them empty.
    explicit TMesureTable(bool withCalcFields = true);
    ~TMesureTable();
    TMesureTable(const TMesureTable&) = delete;
    TMesureTable& operator=(const TMesureTable&) = delete;

    // Opens the table shared with its production index and positions it on
    // the first live record. Throws the table object's error: a missing file,
    // "Invalid index type: can only be string or float." without the DATE tag.
    // A table that cannot be opened for writing (a read-only file system, a
    // folder without write permission, another program holding it alone) is
    // opened read-only: it can be read, and every change is refused with
    // ReadOnlyReason(). With `alone` (the command line's import), the table
    // is first asked for alone (deny-write), so that an import may fill the
    // DATE tag in bulk; when another program has it open, it is opened shared.
    void Open(const std::string& fileName, bool alone = false);
    void Close();
    bool Active() const;
    TState State() const;
    bool ReadOnly() const { return Active() && !ReadOnlyReasonV.isEmpty(); }
    // Why the measurements cannot be changed, in French; empty when they can.
    const QString& ReadOnlyReason() const { return ReadOnlyReasonV; }

    // Live records in the view, the inserted row included.
    int RowCount() const;
    // Records in the file, deleted ones included (the table's record count).
    int PhysicalRecordCount() const;
    bool IsEmpty() const { return RowCount() == 0; }
    // Current row, -1 without one.
    int Row() const { return CurrentRow; }
    void MoveTo(int row);
    void First() { MoveTo(0); }
    void Next() { MoveTo(CurrentRow + 1); }
    bool Eof() const { return CurrentRow < 0 || CurrentRow >= RowCount() - 1; }

    // The note of record n (empty: none), and why notes cannot be read or
    // written (French; empty when they can). A note is typed with its
    // measurement (SetValue) and stored by its Post; a measurement deleted
    // takes its note with it.
    QString NoteDe(int32_t n) const;
    QString RaisonNotes() const;
    // Sets the notes of records (an import's, after its appends): all or
    // nothing. Throws the notes' error.
    void EcrireNotes(const std::vector<std::pair<int32_t, QString>>& notes);
    // The curves window's table only reads the notes (before Open).
    void SetNotesEnLecture(bool v) { NotesEnLecture = v; }

    // Values of a row; the current row through the field objects (edits included).
    TMesure At(int row);
    TMesure Current() const;
    // Calculated values of the current record as its field objects hold them
    // (empty in a table without the calculated-fields handler).
    std::optional<int> CurrentPap() const;
    std::optional<int> CurrentPam() const;
    int32_t RecNo(int row) const;
    // Every live record in physical order, read through the table object's
    // walk (the file in large blocks); does not move the table. With
    // pressuresOnly, only DATE, PAS and PAD are decoded.
    void ForEachLive(const std::function<void(int row, const TMesure& m)>& f,
                     bool pressuresOnly = false);
    // Appends the measurements `next` gives (false: no more) at the end of
    // the table in one go, through the table object (AppendRecords): all or
    // nothing, against a kill too, and for a durable table one sync once the
    // last is written. Reads the rows again. Returns the number appended;
    // throws what stopped it, every measurement of the run taken back.
    // `expected`: how many are to come, when known. `takenBack`: after a
    // failure, whether the measurements appended were taken back (when not,
    // the next opener for writing does it).
    // The notes of the measurements (TMesure::Note) are written once the
    // measurements are, in one go; when they cannot be, the measurements
    // stay and TNotesNonEcrites is thrown.
    int AppendAll(const std::function<bool(TMesure& m)>& next, int64_t expected = 0,
                  bool* takenBack = nullptr);

    // Insert, Edit and Delete throw ReadOnlyReason() on a read-only table.
    // Edit (and the post of an edit) refuses a record that another program
    // deleted meanwhile: the edit is cancelled, the rows are read again and
    // kSupprimeeAilleurs is thrown.
    void Insert();
    void Edit();
    // Writes the changed values into the current record's field objects
    // (starts an edit in browse state); every field change fires OnDataChange.
    void SetValue(const TMesure& m);
    void Post();
    void Cancel();
    void Delete();
    // Reads the rows again, keeping the current record (or, when it is gone,
    // the row at its place). Browse state only: an edit is never posted by it.
    void Refresh();
    // Refreshes when another program changed the table since the rows were
    // last read: its header (record count, date of last update) or the file's
    // modification time differ. Does nothing while a record is edited.
    // Returns whether it refreshed.
    bool RefreshIfChanged();

    dbf::TDbfTable& Table() { return *Dbf1; }
    db::TDataSource& DataSource() { return DataSource1; }

    // The data source's change event: open, every move, every change of a
    // field value of the current record, post, cancel, delete and refresh.
    std::function<void()> OnDataChange;
    // The rows changed as a whole (open, insert, post, cancel, delete, refresh).
    std::function<void()> OnRowsChanged;
    // Asked before every store of an edited or inserted record, whatever the
    // path (Post, leaving the row, a refresh): false abandons the store
    // silently (db::EAbort) and the record stays in editing.
    std::function<bool(const TMesure& m)> BeforePost;
    // The table is back in browse state after a post or a cancel.
    std::function<void()> OnBrowse;
    // Called before a change reaches the file (every store of a record, whatever its path, and a
    // deletion; an import calls it before its first record): the day's backup. It never throws.
    std::function<void()> AvantModification;

  private:
    void ReadLiveRecords();
    // Every record of the file in physical order, deleted ones included.
    std::vector<TMesureDuFichier> Enregistrements();
    // The notes follow the records after a change; `quoi` names the change
    // already made when they cannot ("La mesure est enregistrée").
    void SuivreNotes(const char* quoi, int32_t n = 0, const std::optional<QString>& note = {});
    int RowOfRecNo(int32_t n) const;
    void SyncCurrentRow();
    void RowsChanged();
    // Whether record n is marked deleted in the file now.
    bool DeletedInFile(int32_t n);
    void RefuseDeletedElsewhere();
    void RequireWritable() const;
    // The values of the fields `parts` names.
    enum TParts { mpAll, mpDateAndPressures };
    TMesure Decode(const dbf::TRecordView& record, TParts parts = mpAll) const;

    bool WithCalcFields;
    QString ReadOnlyReasonV;
    std::string FileName;
    // The table's header (date of last update, record count) and the
    // file's modification time, as last seen.
    dbf::TDbfTable::TChangeStamp Seen;
    std::unique_ptr<dbf::TDbfTable> Dbf1;
    db::TDataSource DataSource1;
    std::vector<int32_t> Live; // record numbers of live records, physical order
    int CurrentRow = -1;
    int InsertRow = -1;
    int FDate = -1, FHeure = -1, FPas = -1, FPad = -1, FPouls = -1;
    std::unique_ptr<TNotes> Notes;
    bool NotesEnLecture = false;
    // The note typed for the record being edited or inserted, until its post.
    std::optional<QString> NoteEnCours;
    // A one-record read cache for painting: record number and its values.
    int32_t CachedRecNo = 0;
    TMesure CachedValues;
};

} // namespace kardilog
