// The check and the repair of a closed table's files, for callers that look
// at a table before they open it (a start-up check, the check of a copy).
// Both are the table file's own: the check is a read-only open that keeps a
// troubled production index attached (KeepTroubledIndex) and reads what it
// found, RepairTable without applying and VerifyConsistency; the repair is
// an exclusive open for repair, RepairTable, then the tags of the index
// definitions. The table object only supplies the file's name, mode and
// options, as its own open does (AttachTableFile), and closes again.
#include "engine/table/dbf.h"

#include "engine/files/dbf_attached.h"
#include "engine/files/dbf_fileutil.h"
#include "engine/files/dbf_str.h"
#include "platform/rtl/rtl_sysutils.h"

namespace dbf {

const TDbfTable::TFilesCheck::TTag* TDbfTable::TFilesCheck::FindTag(const std::string& name) const {
    const std::string wanted = detail::UpperName(name);
    for (const TTag& t : Tags)
        if (detail::UpperName(t.Name) == wanted) return &t;
    return nullptr;
}

TDbfTable::TFilesCheck TDbfTable::CheckFiles(bool thorough) {
    CheckInactive();
    AttachTableFile(faReadOnly);
    // Held here, so that the table object stays closed whatever is raised.
    const std::unique_ptr<TDbfFile> file = std::move(DbfFileV);
    TDbfOpenOptions options = file->OpenOptions();
    options.KeepTroubledIndex = true;
    file->OpenTable(options);
    TFilesCheck check;
    if (file->OpenRefused()) {
        check.Refused = true;
        return check;
    }
    const TDbfFieldDefs& defs = file->FieldDefs();
    for (int i = 0; i < defs.Count(); ++i)
        check.FieldNames.push_back(defs.Items(i).FieldName);
    check.ClaimedRecords = file->ClaimedRecordCount();
    check.Records = file->RecordCount();
    check.IndexTrouble = file->ProductionIndexTrouble();
    check.IndexNote = file->ProductionIndexNote();
    if (TAttachedIndex* index = file->ProductionIndex()) {
        for (const std::string& name : index->TagNames()) {
            TFilesCheck::TTag tag;
            tag.Name = name;
            if (index->DescribeTag(name, tag.Expression, tag.Options))
                check.Tags.push_back(std::move(tag));
        }
        if (thorough) check.IndexFaults = index->VerifyConsistency();
    }
    if (thorough) check.TableFaults = file->RepairTable(false, false);
    // Warnings last: the reads above add what they read past.
    check.Warnings = file->OpenWarnings();
    file->CloseTable();
    return check;
}

std::vector<std::string> TDbfTable::RepairFiles(bool rebuildAll) {
    CheckInactive();
    if (ReadOnlyV) throw EDbfError(STRING_NEED_WRITE_ACCESS, TDbfErrorCode::ReadOnly);
    AttachTableFile(faExclusiveOpen);
    const std::unique_ptr<TDbfFile> file = std::move(DbfFileV);
    TDbfOpenOptions options = file->OpenOptions();
    // The open mends the record count and rebuilds a production index that
    // is damaged or out of step (its trees may be unreadable: they open empty).
    options.OpenForRepair = true;
    file->OpenTable(options);
    if (file->OpenRefused())
        throw EDbfError(rtl::Format("The table \"%s\" cannot be repaired: its header gives no "
                                    "record or header size.",
                                    TableFileName()),
                        TDbfErrorCode::Damaged);
    std::vector<std::string> lines = file->RepairedAtOpen();
    // The table file's repair first: the tags below are built from the
    // records it leaves (and a tag built in this exclusive session would
    // leave the session's in-flight mark, which it takes for an interrupted
    // change and rebuilds every index again for).
    for (std::string& l : file->RepairTable(rebuildAll))
        lines.push_back(std::move(l));
    for (int i = 0; i < IndexDefsV.Count(); ++i) {
        const TDbfIndexDef& d = IndexDefsV.Items(i);
        if (d.IndexFile().empty() || d.SortField().empty()) continue;
        const std::string name = IndexFileOf(d);
        if (!rtl::ExtractFileExt(name).empty()) {
            file->AttachIndex(name, d.SortField(), d.Options, !rtl::FileExists(name));
            continue;
        }
        TAttachedIndex* index = file->ProductionIndex();
        std::string expression;
        TIndexOptions tagOptions = 0;
        if (index && index->IndexOfTag(name) >= 0 &&
            index->DescribeTag(name, expression, tagOptions) &&
            detail::UpperName(expression) == d.SortField())
            continue;
        file->AttachIndex(name, d.SortField(), d.Options, true);
        lines.push_back(rtl::Format("tag %s built on %s", name, d.SortField()));
    }
    file->CloseTable();
    return lines;
}

} // namespace dbf
