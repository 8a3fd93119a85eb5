// The files the logbook writes for the patient (the CSV export, the doctor's
// report, the chart bitmaps) and the names it proposes for them.
//
// A file is never written in place: the new content goes to a temporary file
// beside the target (same folder, so the rename cannot cross file systems),
// every write, the sync and the close are checked, and only then is the
// temporary file renamed over the target and the folder synced. Until the
// rename the old file is untouched; after a failure the temporary file is
// removed. A reader therefore sees either the old file or the whole new one.
#pragma once

#include <QByteArray>
#include <QString>

namespace kardilog {

// Replaces `cible` by `contenu` as described above. Throws
// std::runtime_error with a French text naming the file and the reason; the
// target is then as it was and nothing else is left in its folder.
void EcrireFichier(const QString& cible, const QByteArray& contenu);

// One plain file name built from free text (the patient's name) and an
// extension (".csv", empty for none): path separators, control characters
// and leading dots become '_', so that the name stays in the folder it is
// proposed in; a name longer than the system takes is cut before the
// extension. Never empty.
QString NomDeFichierPropre(const QString& base, const QString& extension);

} // namespace kardilog
