#include "engine/index/dbf_idxfile.h"

namespace dbf {

std::unique_ptr<TIndexTableLink> MakeTableFileLink(TDbfFile*) { return nullptr; }

} // namespace dbf
