// The program's windows, created in their order: the main window (whose table
// opens, positioned and classified, while it is built), the about box, the
// printed-list template and the curves window.
#pragma once

#include "logbook/Courbes.h"
#include "logbook/ImpressionListe.h"
#include "logbook/Principal.h"
#include "logbook/Propos.h"

#include <memory>

namespace kardilog {

// The measurement table: Kardilog.dbf in the data folder.
QString TableFileName();

struct TProgramme {
    // Checks the table first (VerifierTable: a repair is offered for a table
    // cut short or an index that is missing, damaged or out of step). Throws
    // the error that stops the start (missing table, repair declined).
    explicit TProgramme(const QString& tableFile = TableFileName());
    std::unique_ptr<TForm1> Form1;
    std::unique_ptr<TProposForm> ProposForm;
    std::unique_ptr<TQuickReportImageListe> QuickReportImageListe;
    std::unique_ptr<TCourbeForm> CourbeForm;
};

// Application title, organisation and settings names; call once after the
// application object exists.
void InitialiseApplication();

} // namespace kardilog
