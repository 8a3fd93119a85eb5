#include "logbook/Mesures.h"

#include "logbook/Notes.h"

#include "engine/files/dbf_common.h"
#include "platform/dataset/db_fields.h"
#include "platform/rtl/rtl_sysutils.h"

#include <QDate>
#include <QDateTime>
#include <QTime>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <utility>

#include <cerrno>
#include <unistd.h>

namespace kardilog {

namespace {
// Dates are day numbers counted from here: 1 January 1900 is 2 and 1 January 2000 is 36526.
const QDate kDayZero(1899, 12, 30);
} // namespace

// For 120 and 80 this is 280 / 3 = 93.33, giving 93; for 121 and 80 it is 93.67, giving 94.
int TMesure::Pam() const {
    // Rounded to nearest, ties to even; a tie cannot occur with a divisor of 3.
    return static_cast<int>(std::nearbyint((PasOr0() + 2.0 * PadOr0()) / 3.0));
}

// The order of the tests decides mixed cases: pad is looked at first, so 95 over 95 counts as
// hypertension although pas is below 100. The limits themselves are normal: 100, 140 and a pad of
// 90.
QString Classification(int pas, int pad) {
    if (pad > 90) return QStringLiteral("Hypertension artérielle");
    if (pas < 100) return QStringLiteral("Hypotension artérielle");
    if (pas <= 140) return QStringLiteral("Pression normale");
    return QStringLiteral("Hypertension artérielle");
}

// The fraction of a day number is its time of day and is dropped: 36526.75 gives 01/01/2000.
QString DateText(double dayNumber) {
    return kDayZero.addDays(static_cast<qint64>(std::floor(dayNumber)))
        .toString(QStringLiteral("dd/MM/yyyy"));
}

// The inverse of DateText(). A date that does not exist, such as 31/02/2024, gives no value, which
// callers must tell apart from day 0.
std::optional<double> ParseDateText(const QString& text) {
    QDate d = QDate::fromString(text.trimmed(), QStringLiteral("dd/MM/yyyy"));
    if (!d.isValid()) return std::nullopt;
    return static_cast<double>(kDayZero.daysTo(d));
}

double TodayDayNumber() {
    return static_cast<double>(kDayZero.daysTo(QDate::currentDate()));
}

QString NowTimeText() {
    return QTime::currentTime().toString(QStringLiteral("HH:mm:ss")).left(8);
}

QString CopyTableText(TMesureTable& table) {
    if (!table.Active()) throw std::runtime_error("La table des mesures n'est pas ouverte.");
    if (table.PhysicalRecordCount() == 0)
        throw std::runtime_error("La table ne contient aucune mesure à copier.");
    const QString eol = QStringLiteral("\r\n");
    const QChar tab = u'\t';
    auto num = [](const std::optional<int>& v) { return v ? QString::number(*v) : QString(); };
    QString out = QStringLiteral("Date\tHeure\tSystolique\tDiastolique\tPAP\tPouls") + eol;
    int keep = table.Row();
    // The first line is built before the end is tested: a table of deleted
    // records still gives one line of empty values.
    table.First();
    for (;;) {
        TMesure m = table.Current();
        // PAP is a calculated field; its column is hidden and copied from
        // the field object like the others.
        out += (m.Date ? DateText(*m.Date) : QString()) + tab + m.Heure + tab + num(m.Pas) + tab +
               num(m.Pad) + tab + num(table.CurrentPap()) + tab + num(m.Pouls) + eol;
        if (table.Eof()) break;
        table.Next();
    }
    table.MoveTo(keep);
    return out;
}

// ---- TMesureTable

namespace {

// Keeps a null field apart from a stored 0.
std::optional<int> IntOf(const db::TField& f) {
    if (f.IsNull()) return std::nullopt;
    return f.AsInteger();
}

} // namespace

TMesureTable::TMesureTable(bool withCalcFields)
    : WithCalcFields(withCalcFields), Notes(std::make_unique<TNotes>()) {}

// The callbacks go first, so that nothing raised while closing reaches an owner that may be half
// destroyed.
TMesureTable::~TMesureTable() {
    OnDataChange = nullptr;
    OnRowsChanged = nullptr;
    Close();
}

bool TMesureTable::Active() const {
    return Dbf1 && Dbf1->Active();
}

// Dataset states other than edit and insert count as browsing.
TMesureTable::TState TMesureTable::State() const {
    if (!Active()) return dsInactive;
    switch (Dbf1->State()) {
    case db::dsEdit:
        return dsEdit;
    case db::dsInsert:
        return dsInsert;
    default:
        return dsBrowse;
    }
}

void TMesureTable::Open(const std::string& fileName, bool alone) {
    Close();
    // The stored binding of the window's table: level 4, float fields, the
    // two index definitions (an empty one, then the DATE tag), no index order.
    auto t = std::make_unique<dbf::TDbfTable>();
    t->Name = "Dbf1";
    size_t slash = fileName.rfind('/');
    t->SetFilePath(slash == std::string::npos ? std::string() : fileName.substr(0, slash + 1));
    t->SetTableName(slash == std::string::npos ? fileName : fileName.substr(slash + 1));
    t->SetTableLevel(4);
    t->SetUseFloatFields(true);
    // A validated measurement must be on disk when Validate returns.
    t->SetDurable(true);
    t->IndexDefs().Add();
    dbf::TDbfIndexDef& date = t->IndexDefs().Add();
    date.SetIndexFile("DATE");
    date.SetSortField("DATE");
    date.Options = dbf::ixExpression;
    // The record view: PAS, PAD, PAP, POULS, DATE, HEURE, PAM.
    t->DeclareField<db::TSmallintField>("PAS");
    t->DeclareField<db::TSmallintField>("PAD");
    t->DeclareField<db::TSmallintField>("PAP", db::fkCalculated).ReadOnly = true;
    t->DeclareField<db::TSmallintField>("POULS");
    t->DeclareField<db::TDateField>("DATE").EditMask = "!99/99/0000;1;_";
    auto& heure = t->DeclareField<db::TStringField>("HEURE");
    heure.SetSize(8);
    heure.EditMask = "!90:00:00;1;_";
    t->DeclareField<db::TSmallintField>("PAM", db::fkCalculated);
    if (WithCalcFields) {
        // Dbf1CalcFields: PAP = PAS - PAD, PAM = (PAS + 2 PAD) / 3 through the
        // floating-point setter, which rounds.
        t->OnCalcFields = [](db::TDataSet& ds) {
            int pas = ds.FieldByName("PAS").AsInteger(), pad = ds.FieldByName("PAD").AsInteger();
            ds.FieldByName("PAP").SetAsInteger(pas - pad);
            pas = ds.FieldByName("PAS").AsInteger();
            pad = ds.FieldByName("PAD").AsInteger();
            ds.FieldByName("PAM").SetAsFloat((pas + 2 * pad) / 3.0);
        };
    }
    // Every store of a record, whichever path reaches the framework's post
    // (Post, a move, a refresh), asks the window first, and never writes into
    // a record another program deleted.
    t->BeforePost = [this](db::TDataSet& ds) {
        if (ds.State() == db::dsEdit && DeletedInFile(Dbf1->EditingRecNo()))
            throw std::runtime_error(kSupprimeeAilleurs.toStdString());
        if (BeforePost && !BeforePost(Current())) db::Abort();
        if (AvantModification) AvantModification();
    };
    Dbf1 = std::move(t);
    DataSource1.OnDataChange = [this](db::TDataSource&, db::TField*) {
        if (OnDataChange) OnDataChange();
    };
    DataSource1.SetDataSet(Dbf1.get());
    ReadOnlyReasonV.clear();
    FileName = fileName;
    Dbf1->SetExclusive(alone);
    try {
        try {
            try {
                Dbf1->Open();
            } catch (const rtl::EFOpenError&) {
                if (!alone) throw;
                // Another program has it open: shared, as the window opens it.
                Dbf1->SetExclusive(false);
                Dbf1->Open();
            }
        } catch (const rtl::EFOpenError&) {
            // Not for writing: the measurements can still be read.
            const int why = ::access(fileName.c_str(), W_OK) == 0 ? 0 : errno;
            if (why == ENOENT) throw;
            Dbf1->SetReadOnly(true);
            Dbf1->Open();
            ReadOnlyReasonV =
                why == EROFS
                    ? QStringLiteral("Les mesures sont sur un support en lecture seule : elles "
                                     "peuvent être consultées, pas modifiées.")
                : why == EACCES || why == EPERM
                    ? QStringLiteral("Le dossier des mesures est protégé en écriture : elles "
                                     "peuvent être consultées, pas modifiées.")
                    : QStringLiteral("Un autre programme utilise le fichier des mesures : elles "
                                     "peuvent être consultées, pas modifiées.");
        }
    } catch (...) {
        DataSource1.SetDataSet(nullptr);
        Dbf1.reset();
        ReadOnlyReasonV.clear();
        throw;
    }
    if (!Dbf1->Active()) { // the table file refused the open silently
        DataSource1.SetDataSet(nullptr);
        Dbf1.reset();
        throw std::runtime_error("Open: the table \"" + fileName + "\" cannot be used.");
    }
    FDate = Dbf1->FieldIndex("DATE");
    FHeure = Dbf1->FieldIndex("HEURE");
    FPas = Dbf1->FieldIndex("PAS");
    FPad = Dbf1->FieldIndex("PAD");
    FPouls = Dbf1->FieldIndex("POULS");
    ReadLiveRecords();
    try {
        // Notes that cannot be read leave the measurements usable: the
        // notes are then refused with their reason (RaisonNotes).
        Notes->Ouvrir(fileName, ReadOnly() || NotesEnLecture, [this] { return Enregistrements(); });
    } catch (const std::exception&) {
    }
    SyncCurrentRow();
    RowsChanged();
    if (OnDataChange) OnDataChange();
}

void TMesureTable::Close() {
    if (!Dbf1) return;
    if (Dbf1->Active()) Dbf1->Close();
    DataSource1.SetDataSet(nullptr);
    Dbf1.reset();
    Live.clear();
    CurrentRow = InsertRow = -1;
    CachedRecNo = 0;
    ReadOnlyReasonV.clear();
    Seen = {};
    Notes->Fermer();
    NoteEnCours.reset();
}

bool TMesureTable::DeletedInFile(int32_t n) {
    if (!Active() || n <= 0) return false;
    try {
        return Dbf1->ReadRecordAt(n).Deleted();
    } catch (const dbf::EDbfError&) {
        // Not in the file, or never written whole: not a deletion.
        return false;
    }
}

void TMesureTable::RefuseDeletedElsewhere() {
    Dbf1->Cancel();
    NoteEnCours.reset();
    if (OnBrowse) OnBrowse();
    Refresh();
    throw std::runtime_error(kSupprimeeAilleurs.toStdString());
}

void TMesureTable::RequireWritable() const {
    if (ReadOnly()) throw std::runtime_error(ReadOnlyReasonV.toStdString());
}

void TMesureTable::ReadLiveRecords() {
    // Only the record numbers are needed, once per open or refresh, never per paint.
    Seen = Dbf1->ChangeStamp();
    Live.clear();
    CachedRecNo = 0;
    Live.reserve(static_cast<size_t>(std::max(0, Dbf1->PhysicalRecordCount())));
    Dbf1->ForEachRecord([this](const dbf::TRecordView& r) { Live.push_back(r.RecNo()); });
}

void TMesureTable::ForEachLive(const std::function<void(int, const TMesure&)>& f,
                               bool pressuresOnly) {
    if (!Active()) return;
    int row = 0;
    const bool notes = !Notes->Vide();
    Dbf1->ForEachRecord([&](const dbf::TRecordView& r) {
        TMesure m = Decode(r, pressuresOnly ? mpDateAndPressures : mpAll);
        if (notes) m.Note = Notes->De(r.RecNo());
        f(row++, m);
    });
}

std::vector<TMesureDuFichier> TMesureTable::Enregistrements() {
    std::vector<TMesureDuFichier> out;
    out.reserve(static_cast<size_t>(std::max(0, Dbf1->PhysicalRecordCount())));
    Dbf1->ForEachRecord(
        [&](const dbf::TRecordView& r) {
            out.push_back({r.RecNo(), r.Deleted(), Decode(r)});
        },
        true);
    return out;
}

QString TMesureTable::NoteDe(int32_t n) const {
    return Notes->De(n);
}

QString TMesureTable::RaisonNotes() const {
    return Notes->Panne();
}

void TMesureTable::EcrireNotes(const std::vector<std::pair<int32_t, QString>>& notes) {
    if (notes.empty() || !Active()) return;
    RequireWritable();
    Notes->Ecrire(notes, Enregistrements());
    CachedRecNo = 0;
}

void TMesureTable::SuivreNotes(const char* quoi, int32_t n, const std::optional<QString>& note) {
    if (Notes->Vide() && !(note && !note->isEmpty())) return;
    try {
        const std::vector<TMesureDuFichier> records = Enregistrements();
        Notes->Suivre(records);
        if (note && n > 0) Notes->Ecrire({{n, *note}}, records);
    } catch (const std::exception& e) {
        CachedRecNo = 0;
        throw std::runtime_error(quoi + (" : " + std::string(e.what())));
    }
    CachedRecNo = 0;
}

int TMesureTable::AppendAll(const std::function<bool(TMesure&)>& next, int64_t expected,
                            bool* takenBack) {
    if (!Active()) return 0;
    RequireWritable();
    TMesure m;
    auto date = [](const std::optional<double>& d) {
        return d ? dbf::TFieldValue::Date(*d) : dbf::TFieldValue::Null();
    };
    auto number = [](const std::optional<int>& v) {
        return v ? dbf::TFieldValue::Integer(*v) : dbf::TFieldValue::Null();
    };
    int n = 0;
    // The notes of the run, by its measurements' places in it, written once
    // the measurements are: the run is appended under the header lock, so
    // its records follow one another.
    struct TNoteDuLot {
        int64_t Place;
        TMesure Mesure;
    };
    std::vector<TNoteDuLot> notes;
    int64_t place = 0;
    const int32_t avant = Dbf1->PhysicalRecordCount();
    try {
        n = Dbf1->AppendRecords(
            [&](dbf::TRecordWriter& r) {
                m = TMesure();
                if (!next(m)) return false;
                if (!m.Note.isEmpty()) notes.push_back({place, m});
                ++place;
                r.Set(FDate, date(m.Date));
                const QString heure = m.Heure.left(8);
                r.Set(FHeure, heure.isEmpty()
                                  ? dbf::TFieldValue::Null()
                                  : dbf::TFieldValue::Text(heure.toLatin1().toStdString()));
                r.Set(FPas, number(m.Pas));
                r.Set(FPad, number(m.Pad));
                r.Set(FPouls, number(m.Pouls));
                return true;
            },
            expected, takenBack);
    } catch (...) {
        try {
            Refresh();
        } catch (const std::exception&) {
        }
        throw;
    }
    Refresh();
    if (!notes.empty()) {
        try {
            const std::vector<TMesureDuFichier> records = Enregistrements();
            // Where the run begins: after the records there were, unless
            // another program appended before the run took the lock; then
            // the run is the last of the file, unless one appended after.
            auto voici = [&](int64_t debut) {
                for (const TNoteDuLot& l : notes) {
                    const int64_t k = debut + l.Place; // 1-based record number
                    if (k < 1 || k > static_cast<int64_t>(records.size())) return false;
                    const TMesureDuFichier& r = records[static_cast<size_t>(k - 1)];
                    const TMesure& a = r.Mesure;
                    const TMesure& b = l.Mesure;
                    if (r.Supprime || a.Date != b.Date || a.Heure.trimmed() != b.Heure.left(8) ||
                        a.Pas != b.Pas || a.Pad != b.Pad || a.Pouls != b.Pouls)
                        return false;
                }
                return true;
            };
            int64_t debut = avant + 1;
            if (!voici(debut)) debut = static_cast<int64_t>(records.size()) - n + 1;
            if (!voici(debut))
                throw std::runtime_error("leurs mesures ne se retrouvent pas dans la table");
            std::vector<std::pair<int32_t, QString>> paires;
            paires.reserve(notes.size());
            for (const TNoteDuLot& l : notes)
                paires.emplace_back(static_cast<int32_t>(debut + l.Place), l.Mesure.Note);
            Notes->Ecrire(paires, records);
        } catch (const std::exception& e) {
            throw TNotesNonEcrites(n, e.what());
        }
        CachedRecNo = 0;
        RowsChanged();
    }
    return n;
}

// With Live holding 1, 3 and 4, record 3 is row 1 and record 2 gives -1.
int TMesureTable::RowOfRecNo(int32_t n) const {
    auto it = std::lower_bound(Live.begin(), Live.end(), n);
    if (it == Live.end() || *it != n) return -1;
    return static_cast<int>(it - Live.begin());
}

// An unposted new record has no place in Live, so while inserting the row is InsertRow, even in an
// otherwise empty table. Without a record the row is -1.
void TMesureTable::SyncCurrentRow() {
    if (!Active() || Dbf1->IsEmpty()) {
        CurrentRow = State() == dsInsert ? InsertRow : -1;
        return;
    }
    if (State() == dsInsert) {
        CurrentRow = InsertRow;
        return;
    }
    int32_t n = Dbf1->PhysicalRecNo();
    if (n > 0 && RowOfRecNo(n) < 0) {
        // Appended by another table object or program: it joins the list.
        ReadLiveRecords();
    }
    CurrentRow = RowOfRecNo(n);
}

int TMesureTable::RowCount() const {
    return static_cast<int>(Live.size()) + (State() == dsInsert ? 1 : 0);
}

int TMesureTable::PhysicalRecordCount() const {
    return Active() ? Dbf1->PhysicalRecordCount() : 0;
}

// Returns 0 for the row being inserted and for a row out of range. Rows below the inserted one lie
// one place further down than in Live: with Live 1, 3, 4 and InsertRow 1, rows 0 to 3 give 1, 0, 3
// and 4.
int32_t TMesureTable::RecNo(int row) const {
    if (State() == dsInsert) {
        if (row == InsertRow) return 0;
        if (row > InsertRow) --row;
    }
    return row >= 0 && row < static_cast<int>(Live.size()) ? Live[static_cast<size_t>(row)] : 0;
}

TMesure TMesureTable::Decode(const dbf::TRecordView& r, TParts parts) const {
    TMesure m;
    if (const dbf::TFieldValue d = r.Value(FDate); !d.IsNull()) m.Date = d.FloatValue();
    auto number = [&](int field, std::optional<int>& out) {
        const dbf::TFieldValue v = r.Value(field);
        if (v.IsNull()) return;
        int64_t whole = 0;
        // A number with decimals (written by another program) reads as the
        // small-integer field object reads it: its whole part.
        out = v.ToInt64(whole) ? static_cast<int>(whole) : static_cast<int>(v.ToDouble());
    };
    number(FPas, m.Pas);
    number(FPad, m.Pad);
    if (parts != mpAll) return m;
    if (const dbf::TFieldValue h = r.Value(FHeure); !h.IsNull())
        m.Heure = QString::fromLatin1(h.TextBytes().c_str());
    number(FPouls, m.Pouls);
    return m;
}

TMesure TMesureTable::Current() const {
    TMesure m;
    if (!Active() || (Dbf1->IsEmpty() && State() != dsInsert)) return m;
    const db::TField& date = Dbf1->FieldByName("DATE");
    if (!date.IsNull()) m.Date = date.AsDateTime();
    m.Heure = QString::fromLatin1(Dbf1->FieldByName("HEURE").AsString().c_str());
    m.Pas = IntOf(Dbf1->FieldByName("PAS"));
    m.Pad = IntOf(Dbf1->FieldByName("PAD"));
    m.Pouls = IntOf(Dbf1->FieldByName("POULS"));
    if (NoteEnCours)
        m.Note = *NoteEnCours;
    else if (State() != dsInsert)
        m.Note = Notes->De(Dbf1->PhysicalRecNo());
    return m;
}

std::optional<int> TMesureTable::CurrentPap() const {
    if (!Active() || Dbf1->IsEmpty()) return std::nullopt;
    return IntOf(Dbf1->FieldByName("PAP"));
}

std::optional<int> TMesureTable::CurrentPam() const {
    if (!Active() || Dbf1->IsEmpty()) return std::nullopt;
    return IntOf(Dbf1->FieldByName("PAM"));
}

TMesure TMesureTable::At(int row) {
    if (!Active() || row < 0 || row >= RowCount()) return {};
    if (row == CurrentRow) return Current();
    int32_t n = RecNo(row);
    if (n == 0) return {};
    if (n != CachedRecNo) {
        try {
            CachedValues = Decode(Dbf1->ReadRecordAt(n));
            CachedValues.Note = Notes->De(n);
        } catch (const dbf::EDbfError&) {
            return {}; // gone from the file, or never written whole: nothing to show
        }
        CachedRecNo = n;
    }
    return CachedValues;
}

void TMesureTable::MoveTo(int row) {
    if (!Active()) return;
    if (row >= RowCount()) row = RowCount() - 1;
    if (row < 0) row = RowCount() > 0 ? 0 : -1;
    if (row == CurrentRow || row < 0) return;
    // Leaving an edited row posts it, as the framework does on navigation.
    if (State() == dsEdit || State() == dsInsert) Post();
    if (row >= static_cast<int>(Live.size())) row = static_cast<int>(Live.size()) - 1;
    int32_t n = Live[static_cast<size_t>(row)];
    if (DeletedInFile(n)) {
        // Another program deleted it: the rows are read again, and the row
        // now at that place is the one moved to.
        Refresh();
        if (row < RowCount() && !DeletedInFile(RecNo(row))) MoveTo(row);
        return;
    }
    db::TBookmark b(sizeof n);
    std::memcpy(b.data(), &n, sizeof n);
    int keep = CurrentRow;
    CurrentRow = row; // the change event reads the new current row
    try {
        Dbf1->GotoBookmark(b);
    } catch (...) {
        CurrentRow = keep;
        throw;
    }
    SyncCurrentRow();
}

void TMesureTable::Insert() {
    if (!Active()) return;
    RequireWritable();
    if (State() == dsEdit || State() == dsInsert) Post();
    InsertRow = CurrentRow < 0 ? 0 : CurrentRow;
    CurrentRow = InsertRow;
    try {
        Dbf1->Insert();
    } catch (...) {
        InsertRow = -1;
        SyncCurrentRow();
        throw;
    }
    RowsChanged();
    if (OnDataChange) OnDataChange();
}

void TMesureTable::Edit() {
    if (!Active()) return;
    RequireWritable();
    if (State() != dsBrowse) return;
    if (Dbf1->IsEmpty()) {
        // Nothing to modify: the framework would start a new record here.
        Insert();
        return;
    }
    Dbf1->Edit();
    // Under the edit's lock: a deletion by another program is final.
    if (State() == dsEdit && DeletedInFile(Dbf1->EditingRecNo())) RefuseDeletedElsewhere();
}

void TMesureTable::SetValue(const TMesure& m) {
    if (!Active()) return;
    if (State() == dsBrowse) Edit();
    TMesure old = Current();
    if (m.Date != old.Date) {
        if (m.Date)
            Dbf1->FieldByName("DATE").SetAsDateTime(*m.Date);
        else
            Dbf1->FieldByName("DATE").Clear();
    }
    if (m.Heure != old.Heure) {
        if (m.Heure.isEmpty())
            Dbf1->FieldByName("HEURE").Clear();
        else
            Dbf1->FieldByName("HEURE").SetAsString(m.Heure.left(8).toLatin1().toStdString());
    }
    auto put = [&](const char* name, const std::optional<int>& v, const std::optional<int>& was) {
        if (v == was) return;
        if (v)
            Dbf1->FieldByName(name).SetAsInteger(*v);
        else
            Dbf1->FieldByName(name).Clear();
    };
    put("PAS", m.Pas, old.Pas);
    put("PAD", m.Pad, old.Pad);
    put("POULS", m.Pouls, old.Pouls);
    if (m.Note != old.Note) NoteEnCours = m.Note;
}

void TMesureTable::Post() {
    if (!Active()) return;
    TState before = State();
    if (before == dsBrowse) return;
    if (before == dsEdit && DeletedInFile(Dbf1->EditingRecNo())) RefuseDeletedElsewhere();
    // A note that cannot be stored is said before the measurement is.
    if (NoteEnCours && !NoteEnCours->isEmpty()) {
        if (const QString why = RaisonRefusNote(*NoteEnCours, Notes->CodePage()); !why.isEmpty())
            throw std::runtime_error(why.toStdString());
        if (!Notes->Panne().isEmpty()) throw std::runtime_error(Notes->Panne().toStdString());
    }
    Dbf1->Post();
    CachedRecNo = 0;
    if (before == dsInsert) {
        InsertRow = -1;
        int32_t n = Dbf1->PhysicalRecNo();
        Notes->Oublier(n);
        // The new record goes to its physical place, the end of the list.
        if (n > 0 && RowOfRecNo(n) < 0) {
            if (Live.empty() || n > Live.back())
                Live.push_back(n);
            else
                ReadLiveRecords();
        }
        SyncCurrentRow();
        RowsChanged();
        if (OnDataChange) OnDataChange();
    }
    if (OnBrowse) OnBrowse();
    // The note after its measurement, whose record number is now known; the
    // notes follow a correction (its values, the ranks of its twins). An
    // append moves no other note: it goes after every record, taking the
    // next rank of its values.
    const std::optional<QString> note = std::exchange(NoteEnCours, std::nullopt);
    if (before == dsEdit || (note && !note->isEmpty()))
        SuivreNotes(note ? "La mesure est enregistrée, mais pas sa note"
                         : "La mesure est enregistrée, mais les notes n'ont pas pu la suivre",
                    Dbf1->PhysicalRecNo(), note);
    if (note && OnDataChange) OnDataChange();
}

void TMesureTable::Cancel() {
    if (!Active()) return;
    TState before = State();
    NoteEnCours.reset();
    if (before == dsBrowse) return;
    Dbf1->Cancel();
    if (before == dsInsert) {
        InsertRow = -1;
        SyncCurrentRow();
        RowsChanged();
        if (OnDataChange) OnDataChange();
    }
    if (OnBrowse) OnBrowse();
}

void TMesureTable::Delete() {
    if (!Active()) return;
    if (State() == dsInsert) {
        Cancel();
        return;
    }
    RequireWritable();
    int32_t n = Dbf1->IsEmpty() ? 0 : Dbf1->PhysicalRecNo();
    if (n > 0 && AvantModification) AvantModification();
    Dbf1->Delete(); // the framework raises its empty-dataset error on an empty table
    if (int row = RowOfRecNo(n); row >= 0) Live.erase(Live.begin() + row);
    CachedRecNo = 0;
    SyncCurrentRow();
    RowsChanged();
    if (OnDataChange) OnDataChange();
    SuivreNotes("La mesure est supprimée, mais pas sa note");
}

void TMesureTable::Refresh() {
    if (!Active() || State() != dsBrowse) return;
    const int32_t n = Dbf1->IsEmpty() ? 0 : Dbf1->PhysicalRecNo();
    const int keep = CurrentRow;
    Dbf1->Refresh();
    ReadLiveRecords();
    if (!Live.empty() && (n <= 0 || RowOfRecNo(n) < 0 || DeletedInFile(n))) {
        // The current record is gone: the row now at its place becomes current.
        size_t row = static_cast<size_t>(std::clamp(keep, 0, static_cast<int>(Live.size()) - 1));
        if (n > 0 && RowOfRecNo(n) < 0)
            row = static_cast<size_t>(std::lower_bound(Live.begin(), Live.end(), n) - Live.begin());
        row = std::min(row, Live.size() - 1);
        int32_t to = Live[row];
        db::TBookmark b(sizeof to);
        std::memcpy(b.data(), &to, sizeof to);
        CurrentRow = static_cast<int>(row);
        Dbf1->GotoBookmark(b);
    }
    if (NotesEnLecture || Notes->ChangeesAilleurs()) {
        // A reader follows nobody: the notes are read again as the writer
        // (the main window, another logbook) left them. So does a writer
        // after another one: every note it follows is on disk as it knows it.
        try {
            Notes->Ouvrir(FileName, ReadOnly() || NotesEnLecture,
                          [this] { return Enregistrements(); });
        } catch (const std::exception&) {
        }
        CachedRecNo = 0;
    }
    SyncCurrentRow();
    RowsChanged();
    if (OnDataChange) OnDataChange();
    if (!NotesEnLecture) SuivreNotes("Les notes n'ont pas pu suivre les mesures");
}

bool TMesureTable::RefreshIfChanged() {
    if (!Active() || State() != dsBrowse) return false;
    if (Dbf1->ChangeStamp() == Seen) return false;
    Refresh();
    return true;
}

// Called once Live and CurrentRow agree, since the listener reads the rows back at once.
void TMesureTable::RowsChanged() {
    if (OnRowsChanged) OnRowsChanged();
}

} // namespace kardilog
