// kardilog: the logbook program. It takes no arguments; the measurement table
// is Kardilog.dbf in the data folder, put in place by kardilog-init.
#include "logbook/Programme.h"

#include <QApplication>
#include <QMessageBox>

#include <exception>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    kardilog::InitialiseApplication();
    std::unique_ptr<kardilog::TProgramme> programme;
    try {
        programme = std::make_unique<kardilog::TProgramme>();
    } catch (const std::exception& e) {
        // The program cannot start: the error is shown, then the process ends.
        QMessageBox::critical(nullptr, QStringLiteral("KARDILOG 1.3"), QString::fromUtf8(e.what()));
        return 1;
    }
    programme->Form1->show();
    return app.exec();
}
