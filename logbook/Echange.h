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
// Note/Remarque/Commentaire (the calculated columns and unknown ones are
// ignored). Date and both pressures are required columns. A header of
// another program (a cuff's, a tracker's) that names them otherwise is
// mapped by the patient once: which column is the date, the time or one
// date-time column, the systolic, the diastolic, the pulse and the note;
// the choice is kept in the settings store for every file with the same
// header. The text is UTF-8 (with or without its mark), UTF-16 (a
// spreadsheet's "Unicode text") or else Latin-1. Dates read YYYY-MM-DD,
// DD/MM/YYYY or DD.MM.YYYY, optionally followed by the time ("2026-12-03
// 08:15", "03/12/2026 08:15:00"); times HH:MM or HH:MM:SS; day, month and
// hour with one digit or two; values may carry their unit ("128 mmHg", "72
// bpm"). The separator is ';', ',' or a tab. A line is refused for what the
// window refuses to store (RaisonRefus); a line that holds no measurement at
// all (no number in it, or a text where the date goes) is listed and left
// out.
//
// A file to import is read in blocks, never held whole, and twice: the
// preview checks every line, then the import reads the lines again and
// appends them in one go (refused whole when the file changed in between).
#pragma once

#include "logbook/Mesures.h"

#include <QByteArray>
#include <QLocale>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <utility>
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

// The columns of an imported file by what they hold: their index in the
// header, -1 for none. A date-time column stands for the date and the time.
struct TColonnes {
    int Date = -1, Heure = -1, DateHeure = -1, Pas = -1, Pad = -1, Pouls = -1, Note = -1;
    // The date (or date-time) and both pressures.
    bool Complet() const;
};

// The header of a file to import and its first lines, for the column choice.
struct TEnteteCsv {
    QChar Separateur;
    QStringList Colonnes;               // the header's names
    std::vector<QStringList> Exemples;  // up to 5 lines after it
    std::optional<TColonnes> Reconnues; // the columns found by their names
    TColonnes Proposees;                // those, or a guess from the names
};

struct TLigneRepetee {
    int Ligne;      // the repeat
    int Premiere;   // the line the same measurement came on first
    TMesure Mesure; // its date, time and pressures (what makes it a repeat)
};

// A list of which only the first items are kept (a file of a million lines
// that are all duplicates lists a few of them): size() counts every item
// added, the iteration gives the first `garder` of them.
template <class T> class TListeBornee {
  public:
    explicit TListeBornee(size_t garder = 1000) : Limite(garder) {}
    void push_back(T item) {
        ++Nombre;
        if (Premiers.size() < Limite) Premiers.push_back(std::move(item));
    }
    template <class... A> void emplace_back(A&&... args) { push_back(T{std::forward<A>(args)...}); }
    size_t size() const { return Nombre; }
    bool empty() const { return Nombre == 0; }
    // The items that are not kept.
    size_t Omis() const { return Nombre - Premiers.size(); }
    auto begin() const { return Premiers.begin(); }
    auto end() const { return Premiers.end(); }
    const T& operator[](size_t i) const { return Premiers[i]; }

  private:
    size_t Limite;
    size_t Nombre = 0;
    std::vector<T> Premiers;
};

// What the import of a file reads again to append (its text, encoding,
// separator and columns, the table's measurements it was checked against).
struct TSourceImport;

// What an import would do, shown before anything is written. AAjouter
// counts every measurement the patient's "&Oui" appends, the unlikely ones
// (Inhabituelles: Plausible() says no, a date after today or before 1900
// among them) and those repeated within the file (Repetees) included; the
// measurements already in the table (Doublons) are left out. The lists keep
// their first thousand items; AAjouter keeps its measurements only for a
// text analysed in memory (AnalyserCsv): the import of a file reads it again.
struct TApercuImport {
    TListeBornee<TMesure> AAjouter{0};
    TListeBornee<std::pair<int, TMesure>> Doublons;      // line number, measurement
    TListeBornee<std::pair<int, TMesure>> Inhabituelles; // line number, measurement
    TListeBornee<TLigneRepetee> Repetees;
    TListeBornee<TLigneRefusee> Refusees;
    TListeBornee<TLigneRefusee> Ignorees; // lines that hold no measurement
    // Nothing may be written when a line is refused.
    bool Importable() const { return Refusees.empty() && !AAjouter.empty(); }
    std::shared_ptr<const TSourceImport> Source;
};

// The header of the CSV text. Throws std::runtime_error for a text without lines.
TEnteteCsv LireEntete(const QByteArray& contenu);
// The same for a file, of which only the first lines are read; throws
// std::runtime_error naming a file that cannot be read.
TEnteteCsv LireEnteteFichier(const QString& file);
// Checks every line of the CSV text against the measurements already in the
// table, its columns those of `choix` when given, else found by their names.
// Throws std::runtime_error for a file that cannot be read as a measurement
// file (no header, a required column missing, a choice of columns that is
// not this file's).
TApercuImport AnalyserCsv(const QByteArray& contenu, const std::vector<TMesure>& existantes,
                          const std::optional<TColonnes>& choix = std::nullopt);
// The same for a file, read line by line (never held whole), against the
// live measurements of the table; a header that is not recognised takes
// `choix`, else the columns kept for it.
TApercuImport AnalyserFichier(TMesureTable& table, const QString& file,
                              const std::optional<TColonnes>& choix = std::nullopt);
// Appends what the preview counts in AAjouter: the file (or text) is read
// again, each line judged as the preview judged it, and the measurements
// are appended in one go (AjouterMesures). A file that changed since its
// preview is refused, nothing appended. Returns the number appended.
int ImporterApercu(TMesureTable& table, const TApercuImport& apercu);
// The columns the patient chose for a header, kept in the settings store
// under SOFTWARE/Talvenix/ImportColonnes; empty when none is kept or it does
// not fit the header.
std::optional<TColonnes> ColonnesRetenues(const QStringList& entete);
void RetenirColonnes(const QStringList& entete, const TColonnes& choix);

// The column choice of the import, for a header that is not recognised:
// one list per column of the file above its first lines, "&Continuer" once
// the date and both pressures are chosen. Empty when cancelled. With
// ColumnDialogHook set, the hook is given the dialog instead of showing it
// (tests drive its lists and buttons).
std::optional<TColonnes> ChoisirColonnes(QWidget* owner, const TEnteteCsv& entete,
                                         const TColonnes& propose);
QDialog* CreerDialogueColonnes(QWidget* owner, const TEnteteCsv& entete, const TColonnes& propose);
// The choice a column dialog shows now.
TColonnes ColonnesDuDialogue(const QDialog& dialogue);
extern std::function<void(QDialog& dialogue)> ColumnDialogHook;
// Appends the measurements at the end of the table in entry order, then,
// for a durable table, syncs its files once: when it returns, every
// measurement is on disk. Re-reads the table. Returns the number appended.
int AjouterMesures(TMesureTable& table, const std::vector<TMesure>& mesures);
// The same for the measurements `suivante` gives, one per call (false: no
// more); `attendues`, how many are to come (-1: not known).
int AjouterMesures(TMesureTable& table, const std::function<bool(TMesure& m)>& suivante,
                   int64_t attendues);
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
