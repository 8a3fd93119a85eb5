// The measurement table's layout, as kardilog-init installs it and as the
// logbook binds it: a dBase IV table of five stored fields in this order,
// with a production index holding the tag DATE keyed by the date. The
// benchmarks and the tests build the same table from here.
#pragma once

#include "engine/files/dbf_dbffile.h"
#include "engine/files/dbf_fields.h"

#include <string>

namespace kardilog {

struct TMeasurementField {
    const char* Name;
    char Type;
    int Size;
};

inline constexpr TMeasurementField kMeasurementFields[] = {
    {"DATE", 'D', 8},  // the day of the measurement
    {"HEURE", 'C', 8}, // its time of day as text
    {"PAS", 'N', 3},   // systolic pressure, mmHg
    {"PAD", 'N', 3},   // diastolic pressure, mmHg
    {"POULS", 'N', 3}, // pulse, beats per minute
};

// The production index's one tag: its name and key expression.
inline constexpr const char* kMeasurementTag = "DATE";

// Adds the measurement fields to `defs` (a dBase IV definition).
inline void AddMeasurementFields(dbf::TDbfFieldDefs& defs) {
    for (const TMeasurementField& f : kMeasurementFields)
        defs.AddFieldDef(f.Name, f.Type, f.Size, 0);
}

// Lays the measurement table out in `t`, a table file just opened for
// creation, with its production index and the DATE tag.
inline void BuildMeasurementTable(dbf::TDbfFile& t) {
    dbf::TDbfFieldDefs defs;
    defs.TableFormat = dbf::tfDBase4;
    AddMeasurementFields(defs);
    t.BuildTable(defs, 512);
    t.AttachIndex(kMeasurementTag, kMeasurementTag, 0, true);
}

// Creates the empty measurement table at `path` (it must not exist) and
// closes it again.
inline void CreateMeasurementTable(dbf::TIndexProvider* indexes, const std::string& path) {
    dbf::TDbfFile t(indexes);
    t.AssignFileName(path);
    t.SetMode(dbf::faExclusiveCreate);
    t.SetTableFormat(dbf::tfDBase4);
    t.OpenTable();
    BuildMeasurementTable(t);
    t.CloseTable();
}

} // namespace kardilog
