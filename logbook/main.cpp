// kardilog: the logbook program. The measurement table is Kardilog.dbf in the
// data folder, put in place by kardilog-init. Without arguments it opens its
// window; the export, import and report commands run without one.
#include "logbook/Commandes.h"
#include "logbook/Messages.h"
#include "logbook/Programme.h"

#include <QApplication>
#include <QMessageBox>

#include <csignal>
#include <exception>

int main(int argc, char** argv) {
    // A write past the file size limit fails with EFBIG, which an import
    // reports and takes back, instead of the signal killing the program in
    // the middle of a write with no rollback.
    std::signal(SIGXFSZ, SIG_IGN);
    const bool commande = kardilog::EstUneCommande(argc, argv);
    if (commande) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    kardilog::InitialiseApplication();
    if (commande) return kardilog::ExecuterCommande(QApplication::arguments().mid(1));
    std::unique_ptr<kardilog::TProgramme> programme;
    try {
        programme = std::make_unique<kardilog::TProgramme>();
    } catch (const std::exception& e) {
        // The program cannot start: the error is shown, then the process ends.
        QMessageBox::critical(nullptr, QStringLiteral("KARDILOG 1.3"),
                              kardilog::MessagePourLePatient(e));
        return 1;
    }
    programme->Form1->show();
    return app.exec();
}
