#include "engine/index/dbf_idxfile.h"

namespace dbf {

std::vector<std::string> TIndexFile::VerifyConsistency() { return {}; }

void TIndexFile::VerifyTag(std::vector<std::string>&) {}

} // namespace dbf
