// The key forms of a table's tags, asked before their keys are filled in bulk.
#include "engine/index/dbf_idxfile.h"

namespace dbf {

bool AllTagsInOwnForms(TDbfFile& table) {
    for (auto& attached : table.IndexFiles()) {
        TIndexFile* f = AsIndexFile(attached.get());
        if (!f) return false;
        const int32_t selected = f->SelectedTag();
        bool own = true;
        for (int32_t i = 0; i < f->TagCount() && own; ++i) {
            f->SelectTag(i);
            own = f->SelectedTag() == i && f->KeepsOwnForms();
        }
        f->SelectTag(selected);
        if (!own) return false;
    }
    return true;
}

} // namespace dbf
