#include "logbook/Mesures.h"

#include "engine/files/dbf_common.h"
#include "engine/files/dbf_dbffile.h"
#include "engine/index/dbf_idxfile.h"

#include <QDate>
#include <QDateTime>
#include <QTime>

#include <cmath>
#include <cstring>
#include <stdexcept>

namespace kardilog {

namespace {
const QDate kDayZero(1899, 12, 30);
constexpr const char* kEmptyDataSet =
    "Impossible d'effectuer cette opération sur un ensemble de données vide";
} // namespace

int TMesure::Pam() const {
    // Rounded to nearest, ties to even; a tie cannot occur with a divisor of 3.
    return static_cast<int>(std::nearbyint((PasOr0() + 2.0 * PadOr0()) / 3.0));
}

QString Classification(int pas, int pad) {
    if (pad > 90) return QStringLiteral("Hypertension artérielle");
    if (pas < 100) return QStringLiteral("Hypotension artérielle");
    if (pas <= 140) return QStringLiteral("Pression normale");
    return QStringLiteral("Hypertension artérielle");
}

QString DateText(double dayNumber) {
    return kDayZero.addDays(static_cast<qint64>(std::floor(dayNumber)))
        .toString(QStringLiteral("dd/MM/yyyy"));
}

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
    if (!table.Active()) throw std::runtime_error("DataSource.Dataset is inactive.");
    if (table.PhysicalRecordCount() == 0)
        throw std::runtime_error("Grid contains no rows to print.");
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
        // PAP is a calculated field of the main table; its column is hidden
        // and copied from the record like the others.
        out += (m.Date ? DateText(*m.Date) : QString()) + tab + m.Heure + tab + num(m.Pas) + tab +
               num(m.Pad) + tab + (table.Row() >= 0 ? QString::number(m.Pap()) : QString()) + tab +
               num(m.Pouls) + eol;
        if (table.Eof()) break;
        table.Next();
    }
    table.MoveTo(keep);
    return out;
}

// ---- TMesureTable

TMesureTable::TMesureTable() = default;
TMesureTable::~TMesureTable() {
    Close();
}

void TMesureTable::Open(const std::string& fileName) {
    Close();
    auto file = std::make_unique<dbf::TDbfFile>();
    file->AssignFileName(fileName);
    file->SetMode(dbf::faSharedOpen);
    file->AssignUseFloatFields(true);
    file->OpenTable();
    if (file->OpenRefused) throw std::runtime_error("");
    // The production index must hold the DATE tag: the table object would try
    // to build it, and refuses a tag whose key is a date.
    bool hasTag = false;
    if (file->ProductionIndex)
        for (const std::string& t : file->ProductionIndex->TagNames())
            if (t == "DATE") hasTag = true;
    if (!hasTag) throw dbf::EDbfError("Invalid index type: can only be string or float.");
    auto field = [&](const char* name, db::TFieldType want) {
        dbf::TDbfFieldDef* d = file->FindFieldDef(name);
        if (!d) throw std::runtime_error(std::string("Champ '") + name + "' non trouvé");
        if (d->FieldType() != want)
            throw std::runtime_error(std::string("Type incorrect pour le champ '") + name + "'");
        return file->FieldDefs.IndexOf(d);
    };
    FDate = field("DATE", db::ftDate);
    FHeure = field("HEURE", db::ftString);
    FPas = field("PAS", db::ftSmallint);
    FPad = field("PAD", db::ftSmallint);
    FPouls = field("POULS", db::ftSmallint);
    File = std::move(file);
    Buffer.assign(static_cast<size_t>(File->RecordSize()), 0);
    State = dsBrowse;
    ReadLiveRecords();
    CurrentRow = Live.empty() ? -1 : 0;
    RowsChanged();
    Changed();
}

void TMesureTable::Close() {
    if (!File) return;
    if (State == dsEdit && CurrentRow >= 0)
        File->ReleasePageLock(Live[static_cast<size_t>(CurrentRow)]);
    File->CloseTable();
    File.reset();
    Live.clear();
    CurrentRow = InsertRow = -1;
    CachedRecNo = 0;
    State = dsInactive;
}

void TMesureTable::ReadLiveRecords() {
    Live.clear();
    CachedRecNo = 0;
    int32_t n = File->RecordCount();
    for (int32_t i = 1; i <= n; ++i) {
        if (!File->ReadRecord(i, Buffer.data())) break;
        if (Buffer[0] != '*') Live.push_back(i);
    }
}

int TMesureTable::RowCount() const {
    return static_cast<int>(Live.size()) + (State == dsInsert ? 1 : 0);
}

int TMesureTable::PhysicalRecordCount() const {
    return File ? File->RecordCount() : 0;
}

int32_t TMesureTable::RecNo(int row) const {
    if (State == dsInsert) {
        if (row == InsertRow) return 0;
        if (row > InsertRow) --row;
    }
    return row >= 0 && row < static_cast<int>(Live.size()) ? Live[static_cast<size_t>(row)] : 0;
}

TMesure TMesureTable::Decode(const uint8_t* rec) const {
    TMesure m;
    double d = 0;
    if (File->ReadFieldByIndex(FDate, db::ftDate, rec, &d)) m.Date = d;
    char text[16] = {};
    if (File->ReadFieldByIndex(FHeure, db::ftString, rec, text))
        m.Heure = QString::fromLatin1(text);
    int16_t v = 0;
    if (File->ReadFieldByIndex(FPas, db::ftSmallint, rec, &v)) m.Pas = v;
    if (File->ReadFieldByIndex(FPad, db::ftSmallint, rec, &v)) m.Pad = v;
    if (File->ReadFieldByIndex(FPouls, db::ftSmallint, rec, &v)) m.Pouls = v;
    return m;
}

void TMesureTable::Encode(const TMesure& m, uint8_t* rec) const {
    if (m.Date) {
        double d = *m.Date;
        File->WriteField(FDate, db::ftDate, &d, rec);
    } else {
        File->WriteField(FDate, db::ftDate, nullptr, rec);
    }
    QByteArray h = m.Heure.left(8).toLatin1();
    File->WriteField(FHeure, db::ftString, m.Heure.isEmpty() ? nullptr : h.constData(), rec);
    auto put = [&](int index, const std::optional<int>& v) {
        if (v) {
            int16_t s = static_cast<int16_t>(*v);
            File->WriteField(index, db::ftSmallint, &s, rec);
        } else {
            File->WriteField(index, db::ftSmallint, nullptr, rec);
        }
    };
    put(FPas, m.Pas);
    put(FPad, m.Pad);
    put(FPouls, m.Pouls);
}

TMesure TMesureTable::At(int row) {
    if (!File || row < 0 || row >= RowCount()) return {};
    if ((State == dsEdit || State == dsInsert) && row == CurrentRow) return EditValues;
    int32_t n = RecNo(row);
    if (n == 0) return {};
    if (n != CachedRecNo) {
        std::vector<uint8_t> rec(static_cast<size_t>(File->RecordSize()));
        if (!File->ReadRecord(n, rec.data())) return {};
        CachedValues = Decode(rec.data());
        CachedRecNo = n;
    }
    return CachedValues;
}

void TMesureTable::MoveTo(int row) {
    if (!File) return;
    if (row >= RowCount()) row = RowCount() - 1;
    if (row < 0) row = RowCount() > 0 ? 0 : -1;
    if (row == CurrentRow) return;
    // Leaving an edited row posts it, as the framework does.
    if (State == dsEdit || State == dsInsert) Post();
    CurrentRow = row;
    Changed();
}

void TMesureTable::Insert() {
    if (!File) return;
    if (State == dsEdit || State == dsInsert) Post();
    File->BlankRecord(Buffer.data());
    EditValues = TMesure{};
    InsertRow = CurrentRow < 0 ? 0 : CurrentRow;
    CurrentRow = InsertRow;
    State = dsInsert;
    RowsChanged();
    Changed();
}

void TMesureTable::Edit() {
    if (!File || State == dsEdit || State == dsInsert) return;
    if (CurrentRow < 0) throw std::runtime_error(kEmptyDataSet);
    int32_t n = Live[static_cast<size_t>(CurrentRow)];
    File->LockForEdit(n, Buffer.data());
    EditValues = Decode(Buffer.data());
    State = dsEdit;
    Changed();
}

void TMesureTable::SetValue(const TMesure& m) {
    if (State == dsBrowse) Edit();
    if (State != dsEdit && State != dsInsert) return;
    EditValues = m;
    Changed();
}

void TMesureTable::Post() {
    if (State == dsEdit) {
        int32_t n = Live[static_cast<size_t>(CurrentRow)];
        Encode(EditValues, Buffer.data());
        File->SaveEdited(n, Buffer.data());
        CachedRecNo = 0;
        State = dsBrowse;
        Changed();
    } else if (State == dsInsert) {
        Encode(EditValues, Buffer.data());
        int32_t n = File->AppendRecord(Buffer.data());
        // The posted record goes to its physical place, the end of the list.
        State = dsBrowse;
        InsertRow = -1;
        ReadLiveRecords();
        CurrentRow = static_cast<int>(Live.size()) - 1;
        for (size_t i = 0; i < Live.size(); ++i)
            if (Live[i] == n) CurrentRow = static_cast<int>(i);
        RowsChanged();
        Changed();
    }
}

void TMesureTable::Cancel() {
    if (State == dsEdit) {
        File->ReleasePageLock(Live[static_cast<size_t>(CurrentRow)]);
        State = dsBrowse;
        Changed();
    } else if (State == dsInsert) {
        State = dsBrowse;
        InsertRow = -1;
        if (CurrentRow >= RowCount()) CurrentRow = RowCount() - 1;
        RowsChanged();
        Changed();
    }
}

void TMesureTable::Delete() {
    if (!File) return;
    if (State == dsInsert) {
        Cancel();
        return;
    }
    if (CurrentRow < 0) throw std::runtime_error(kEmptyDataSet);
    int32_t n = Live[static_cast<size_t>(CurrentRow)];
    if (State != dsEdit) File->LockForEdit(n, Buffer.data());
    State = dsBrowse;
    try {
        if (!File->ReadRecord(n, Buffer.data())) throw std::runtime_error("Record lost.");
        Buffer[0] = '*';
        File->NotifyDeleted(n, Buffer.data());
        File->WritePage(n, Buffer.data());
    } catch (...) {
        File->ReleasePageLock(n);
        throw;
    }
    File->ReleasePageLock(n);
    Live.erase(Live.begin() + CurrentRow);
    CachedRecNo = 0;
    if (CurrentRow >= RowCount()) CurrentRow = RowCount() - 1;
    RowsChanged();
    Changed();
}

void TMesureTable::Refresh() {
    if (!File) return;
    if (State == dsEdit || State == dsInsert) Post();
    int32_t keep = RecNo(CurrentRow);
    ReadLiveRecords();
    CurrentRow = Live.empty() ? -1 : 0;
    for (size_t i = 0; i < Live.size(); ++i)
        if (Live[i] == keep) CurrentRow = static_cast<int>(i);
    RowsChanged();
    Changed();
}

void TMesureTable::Changed() {
    if (OnDataChange) OnDataChange();
}

void TMesureTable::RowsChanged() {
    if (OnRowsChanged) OnRowsChanged();
}

} // namespace kardilog
