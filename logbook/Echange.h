// The exchange of measurements with spreadsheets and other programs: CSV
// export of every live measurement, and CSV import checked line by line
// before anything is written.
//
// The exported file (RFC 4180): UTF-8 with a byte-order mark, so that
// spreadsheet programs read the accents; lines end in CR LF; a field holding
// the separator, a quote or a line break is quoted, its quotes doubled.
// Where the locale's decimal mark is a comma (French, German...) the
// separator is ';' and the decimal mark a comma, which spreadsheets there
// split; otherwise ',' and a point. Columns: Date (YYYY-MM-DD), Heure,
// Systolique, Diastolique, Pouls, Pression pulsée, Pression moyenne (one
// decimal).
//
// An imported file has a header line; its columns are found by name, in any
// order, without regard to case or accents: Date/DATE, Heure/HEURE/Time,
// Systolique/PAS/Systolic, Diastolique/PAD/Diastolic, Pouls/POULS/Pulse (the
// calculated columns and unknown ones are ignored). Date and both pressures
// are required columns. The text is UTF-8 (with or without its mark),
// UTF-16 (a spreadsheet's "Unicode text") or else Latin-1. Dates read
// YYYY-MM-DD or DD/MM/YYYY, times HH:MM or HH:MM:SS, day, month and hour
// with one digit or two; the separator is ';', ',' or a tab. A line is
// refused for what the window refuses to store (RaisonRefus).
#pragma once

#include "logbook/Mesures.h"

#include <QByteArray>
#include <QLocale>
#include <QString>

#include <functional>
#include <vector>

class QDialog;
class QWidget;

namespace kardilog {

// The CSV text of the measurements, byte-order mark included.
QByteArray CsvDesMesures(const std::vector<TMesure>& mesures, const QLocale& locale = QLocale());
// Every live measurement of the table in entry order into `file`, replaced
// whole (the old file stays until the new one is complete). Returns the
// number of measurements; throws std::runtime_error naming the file.
int ExporterMesures(TMesureTable& table, const QString& file, const QLocale& locale = QLocale());

struct TLigneRefusee {
    int Ligne; // line number in the file, the header being line 1
    QString Raison;
};

struct TLigneRepetee {
    int Ligne;    // the repeat
    int Premiere; // the line the same measurement came on first
    TMesure Mesure;
};

// What an import would do, shown before anything is written. AAjouter holds
// every measurement the patient's "&Oui" appends, the unlikely ones
// (Inhabituelles: Plausible() says no, a date after today or before 1900
// among them) and those repeated within the file (Repetees) included; the
// measurements already in the table (Doublons) are left out.
struct TApercuImport {
    std::vector<TMesure> AAjouter;
    std::vector<std::pair<int, TMesure>> Doublons;      // line number, measurement
    std::vector<std::pair<int, TMesure>> Inhabituelles; // line number, measurement
    std::vector<TLigneRepetee> Repetees;
    std::vector<TLigneRefusee> Refusees;
    // Nothing may be written when a line is refused.
    bool Importable() const { return Refusees.empty() && !AAjouter.empty(); }
};

// Checks every line of the CSV text against the measurements already in the
// table. Throws std::runtime_error for a file that cannot be read as a
// measurement file (no header, a required column missing).
TApercuImport AnalyserCsv(const QByteArray& contenu, const std::vector<TMesure>& existantes);
// The same for a file and the live measurements of the table.
TApercuImport AnalyserFichier(TMesureTable& table, const QString& file);
// Appends the measurements at the end of the table in entry order, then,
// for a durable table, syncs its files once: when it returns, every
// measurement is on disk. Re-reads the table. Returns the number appended.
int AjouterMesures(TMesureTable& table, const std::vector<TMesure>& mesures);
// The preview's text: the count, the duplicates skipped, the refused lines.
QString TexteApercu(const TApercuImport& apercu);

// The preview dialog: "&Oui" / "&Non" when the import can go on, a single
// "&Fermer" otherwise. With ConfirmationHook set, an importable preview is
// answered by the hook and any other one is reported through ErrorHook.
bool MontrerApercu(QWidget* owner, const TApercuImport& apercu);
// The dialog itself (shown by MontrerApercu; kept for the screenshots).
QDialog* CreerDialogueApercu(QWidget* owner, const TApercuImport& apercu);

// File choice of the export, the import and the report. Saving goes through
// SaveDialogHook when set, opening through OpenDialogHook.
extern std::function<QString(const QString& proposed)> OpenDialogHook;
QString ChoisirFichierAEnregistrer(QWidget* owner, const QString& proposed, const QString& filter,
                                   const QString& suffix);
QString ChoisirFichierAOuvrir(QWidget* owner, const QString& folder, const QString& filter);

// The two window actions ("Exporter les mesures", "Importer des mesures").
void ActionExporter(QWidget* owner, TMesureTable& table, const QString& nom, const QString& prenom);
void ActionImporter(QWidget* owner, TMesureTable& table);

} // namespace kardilog
