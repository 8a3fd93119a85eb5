/*
 * Builds the program's windows in dependency order and sets the application-wide names, icon and
 * translations. The table is checked before any window opens it, and an exception from any step
 * leaves the constructor, so no half-built TProgramme exists.
 */
#include "logbook/Programme.h"

#include "logbook/Artwork.h"
#include "logbook/Graphiques.h"
#include "logbook/Messages.h"
#include "logbook/Verification.h"

#include <QApplication>

namespace kardilog {

QString TableFileName() {
    return DataFolder() + QStringLiteral("/Kardilog.dbf");
}

TProgramme::TProgramme(const QString& tableFile) {
    VerifierTable(tableFile);
    Form1 = std::make_unique<TForm1>(tableFile);
    ProposForm = std::make_unique<TProposForm>();
    // The list template takes Form1->Dbf1, so Form1 comes first; declared first too, it is
    // destroyed last.
    QuickReportImageListe = std::make_unique<TQuickReportImageListe>(Form1->Dbf1);
    CourbeForm = std::make_unique<TCourbeForm>(tableFile, Form1.get());
    Form1->SetWindows(ProposForm.get(), QuickReportImageListe.get(), CourbeForm.get());
}

void InitialiseApplication() {
    QCoreApplication::setOrganizationName(QStringLiteral("Kardilog"));
    QCoreApplication::setApplicationName(QStringLiteral("Kardilog"));
    QGuiApplication::setApplicationDisplayName(QStringLiteral("KARDILOG 1.3"));
    QApplication::setWindowIcon(art::ProgramIcon(64));
    // The file dialogs and the standard buttons speak French too.
    if (QCoreApplication* app = QCoreApplication::instance()) ChargerTraductionsQt(*app);
}

} // namespace kardilog
