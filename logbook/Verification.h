// The check of the measurement table at start-up: what other programs, a
// full disk or a hand in the data folder can leave (a table cut short, its
// index missing, emptied, out of step with the measurements or copied from
// another table) is said in French, and repaired once the patient agrees,
// after a copy of the files as they were is kept.
#pragma once

#include <QString>

namespace kardilog {

// Checks the table at `tableFile` and its DATE tag (its expression, and a
// sample of its keys against their records). Returns at once when all is
// right, when the file does not exist, or when it is no measurement table
// (the open then says what is wrong). Otherwise asks, through
// ShowConfirmation, whether to repair; "&Oui" copies the table and its index
// into Copies/ of the data folder, then mends the record count and rebuilds
// the index with its DATE tag. Throws std::runtime_error with a French
// message when the patient declines (nothing is changed) or when the copy or
// the repair fails.
void VerifierTable(const QString& tableFile);

} // namespace kardilog
