// What the patient reads when something fails, in French, in one place: the
// engine's errors (fixed English texts, told apart by their code), the
// dataset framework's (French already, without the component's name in
// front), the system's reasons for a failed write, and Qt's own dialogs.
#pragma once

#include <QString>

#include <exception>

class QCoreApplication;

namespace kardilog {

// The French text of an error raised by the engine, the dataset framework,
// the system or the logbook itself (whose texts are French already).
QString MessagePourLePatient(const std::exception& e);

// The French reason for a failed system call (an errno value).
QString RaisonSysteme(int err);

// Loads Qt's French translations (file dialogs, message boxes, the buttons
// of the standard dialogs) into the application. False when they are not
// installed; the dialogs then stay in Qt's English.
bool ChargerTraductionsQt(QCoreApplication& app);

} // namespace kardilog
