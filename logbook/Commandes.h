// The program's commands for scripts: the export, the import and the report
// without a window.
//
//   kardilog --export-csv FILE
//   kardilog --import-csv FILE [--yes]     (without --yes: the preview only)
//   kardilog --report FILE.pdf [--from YYYY-MM-DD] [--to YYYY-MM-DD] [--protocol fr|esh]
//                                  (both home protocols unless one is named)
//   kardilog --list-backups                (every copy, checked, newest first)
//   kardilog --restore YYYY-MM-DD [--yes]  (without --yes: the check only)
//
// Each prints a one-line summary on standard output, errors on standard
// error, and ends with 0 (done), 1 (failed: nothing or nothing more written)
// or 2 (wrong command line).
#pragma once

#include <QStringList>

namespace kardilog {

// Whether the arguments (argv[1..]) ask for one of the commands.
bool EstUneCommande(int argc, char** argv);
// Runs the command on the measurement table of the data folder; needs the
// application object. Returns the exit status.
int ExecuterCommande(const QStringList& arguments);

} // namespace kardilog
