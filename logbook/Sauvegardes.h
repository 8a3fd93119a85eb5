// Backups the patient never has to think about, and their restore.
//
// Before the first change of each day (a validated or posted measurement, a
// deletion, an import) the logbook copies the measurement table and every
// companion file of the same base name (.mdx index, .dbt/.fpt memo, .cpg
// code page) and the notes table (Kardilog_notes.dbf, Notes.h) into a folder
// beside it:
//
//   FOLDER/Kardilog.dbf
//   FOLDER/Sauvegardes/AAAA-MM-JJ/Kardilog.dbf, Kardilog.mdx, ...
//   FOLDER/Sauvegardes/AAAA-MM-JJ_HHMMSS_avant_restauration/...
//
// A copy is made in a hidden folder (".AAAA-MM-JJ.XXXXXX"), each file written
// whole and synced, checked with the engine's check (header against the
// file, every tag against its pages and the records), and only then renamed
// to its day's name, the folder synced: a day's folder is always a complete,
// checked copy. Hidden folders left by a program killed half-way are removed
// by the next backup. The last 30 days' copies are kept, and apart from them
// the last 30 copies of the files a restore replaced.
//
// A restore checks the copy, holds the current table deny-write (refused
// while another program has it open for writing), keeps the current files as
// a copy of their own, copies the backup's files beside the table, syncs
// them, then renames them over the current ones (companions first, the
// table last), removes the current companions the backup does not have and
// syncs the folder. A failing rename puts back the files already replaced
// from the copy just kept.
#pragma once

#include "logbook/Mesures.h"

#include <QDate>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <vector>

class QDialog;
class QWidget;

namespace kardilog {

class TAideForm;

// How many copies of each series are kept.
constexpr int kSauvegardesGardees = 30;

// The folder of the backups of a table: "Sauvegardes" beside it.
QString DossierSauvegardes(const QString& table);
// The table and its companions that exist, by file name (no folder).
QStringList FichiersDeLaTable(const QString& table);

// One copy as the list shows it.
struct TSauvegarde {
    QString Nom;     // folder name: AAAA-MM-JJ, or AAAA-MM-JJ_HHMMSS_avant_restauration
    QString Dossier; // full path
    QString Libelle; // "03/01/2027", "03/01/2027 07:15:02 (avant restauration)"
    int Mesures = 0; // live measurements
    std::optional<double> DerniereDate; // latest measurement date (day number)
    QString Defaut; // empty when the check found nothing wrong, else what is wrong (French)
    bool AvantRestauration = false;
};

// Checks the copy of `table` (named like it) in `dossier` and counts it.
TSauvegarde VerifierSauvegarde(const QString& dossier, const QString& table);
// Every copy of the table, newest first.
std::vector<TSauvegarde> ListerSauvegardes(const QString& table);

// Makes the copy of day `jour` unless it exists. Returns true when a copy was
// made, false when the day's copy was there already. Throws
// std::runtime_error with a French text when it could not be made; nothing
// of it is then left, and the table is never touched.
bool SauvegarderLe(const QString& table, const QDate& jour);

// Replaces the table's files by the copy `nom`. Returns the name of the copy
// that keeps the files replaced (empty when there was no table). Throws
// std::runtime_error with a French text, the table then being as it was.
QString Restaurer(const QString& table, const QString& nom);

// The day's date of the backups; tests set it.
extern std::function<QDate()> AujourdhuiHook;
// Warnings and notices of the backups, in place of their dialog (tests).
extern std::function<void(const QString&)> AvisHook;

// The day's backup before the first change: set as the table's
// AvantModification. It tries once per day per run of the program; a copy
// that could not be made does not stop the change: `avertir` is told why
// (in French), once.
class TSauvegardeDuJour {
  public:
    TSauvegardeDuJour(QString table, std::function<void(const QString&)> avertir);
    void operator()();

  private:
    QString Table;
    std::function<void(const QString&)> Avertir;
    QDate Essaye;
};
// The warning the patient reads when the day's copy failed.
QString TexteSauvegardeImpossible(const QString& raison);

// The main window's side: the day's backup of its table, the key (Ctrl+R)
// and the help page's link that open the restore window. `tables` gives the
// program's own table objects on the file, closed while a restore replaces
// it and opened again after.
class TSauvegardes : public QObject {
    Q_OBJECT
  public:
    TSauvegardes(QWidget* fenetre, const QString& table, TMesureTable& principale,
                 std::function<std::vector<TMesureTable*>()> tables);
    // The link "kardilog:restaurer" of a help page opens the restore window.
    void RelierAide(TAideForm* aide);
    // The window "Restaurer une sauvegarde" (modal).
    void Montrer();
    // The window, not shown (its list filled; the screenshots).
    QDialog* CreerDialogue();
    // Restores `nom` after the patient's "&Oui"; true when restored.
    bool RestaurerAvecAccord(const QString& nom);

  protected:
    bool eventFilter(QObject* o, QEvent* e) override;

  private:
    QWidget* Fenetre;
    QString Table;
    TMesureTable& Principale;
    std::function<std::vector<TMesureTable*>()> Tables;
};

} // namespace kardilog
