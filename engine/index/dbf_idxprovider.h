// The index layer's side of the seam the table file declares
// (engine/files/dbf_attached.h). A table file opened with it keeps its
// production index and named index files current through every record
// operation: TDbfFile t(&IndexLayer());
#pragma once

#include "engine/files/dbf_attached.h"

namespace dbf {

// The one provider of this layer. It holds no state, so one object serves
// every table file of every thread; it lives until the program ends.
TIndexProvider& IndexLayer();

} // namespace dbf
