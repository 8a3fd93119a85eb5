// The note of a measurement (the arm, the posture, a symptom, an irregular
// heartbeat the cuff showed, a missed medication), kept in a table of its own
// beside the measurement table, so that the measurement table keeps the field
// layout every program that reads it knows:
//
//   FOLDER/Kardilog.dbf         the measurements (DATE, HEURE, PAS, PAD, POULS)
//   FOLDER/Kardilog_notes.dbf   one record per note, created with the first note
//
// The notes table is a dBase IV table without an index, opened shared:
//
//   FIELD   TYPE  MEANING
//   DATE    D 8   the measurement's date     (these five: the
//   HEURE   C 8   its time                    measurement's own
//   PAS     N 4   its systolic pressure       values)
//   PAD     N 4   its diastolic pressure
//   POULS   N 4   its pulse
//   RANG    N 4   its rank among the live measurements of the same five values,
//                 in entry order (1 for the first)
//   NUMERO  N 9   the measurement's record number when the note was last
//                 written (a hint; see Notes.cpp)
//   NOTE    C 254 the note, in the table's code page
//
// A measurement without a note has no record here; a logbook without notes
// has no notes table at all.
#pragma once

#include "logbook/Mesures.h"

#include <QFont>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace dbf {
class TDbfTable;
}

namespace kardilog {

// The longest note, in characters of the table's code page.
constexpr int kNoteMax = 254;

// The notes table of the measurement table `table` (same folder).
QString FichierDesNotes(const QString& table);
// Why `note` cannot be stored in a notes table of `codePage` (0: the one a
// new notes table gets, that of the engine's default language driver, as the
// measurement table's), in French: too long, a line break, a character the
// table's text cannot hold. Empty when it can.
QString RaisonRefusNote(const QString& note, int codePage = 0);

// One record of the measurement table as the notes see it.
struct TMesureDuFichier {
    int32_t RecNo = 0;
    bool Supprime = false;
    TMesure Mesure;
};

// The notes of one measurement table. Open matches every note to its
// measurement; from then on a note follows its measurement by record number
// (which stays while the table is open: a pack needs the table to itself)
// and its key is rewritten whenever the measurement's values or rank change.
//
// Every write is checked and durable: a method that throws
// (std::runtime_error, in French) leaves the notes table as it was.
class TNotes {
  public:
    TNotes();
    ~TNotes();
    TNotes(const TNotes&) = delete;
    TNotes& operator=(const TNotes&) = delete;

    // Opens the notes table of `tableFile` when it exists and matches its
    // notes to `records` (every record of the measurement table in physical
    // order); `lectureSeule` never writes (a read-only measurement table).
    // `lire` gives them; it is called only when there are notes. Throws when
    // the notes table cannot be read; every later write is then refused
    // with the same reason (Panne()).
    void Ouvrir(const std::string& tableFile, bool lectureSeule,
                const std::function<std::vector<TMesureDuFichier>()>& lire);
    void Fermer();
    // No note is attached to any measurement: nothing to follow.
    bool Vide() const { return ParRecNo.empty(); }
    // The code page of the notes table's text (of a new one before it exists).
    int CodePage() const;
    // Another program (another logbook) wrote the notes table since this
    // object last read or wrote it: Ouvrir again to see its notes.
    bool ChangeesAilleurs() const;
    // Why the notes cannot be read or written (French); empty when they can.
    const QString& Panne() const { return PanneV; }
    // The note of record `recNo` (empty: none).
    QString De(int32_t recNo) const;
    // Sets the notes of records (empty: removes the note); `records` as the
    // measurement table holds them now, those records among them. Creates
    // the notes table for the first note. All or nothing: when one write
    // fails, the notes written before it are taken back.
    void Ecrire(const std::vector<std::pair<int32_t, QString>>& notes,
                const std::vector<TMesureDuFichier>& records);
    // Follows the measurements after a change (this program's or another's):
    // a note whose measurement has other values or another rank now gets its
    // new key, the note of a deleted measurement is deleted with it.
    void Suivre(const std::vector<TMesureDuFichier>& records);
    // Record `recNo` is a new one (an append took a number a record taken
    // back had): a note still following that number is dropped.
    void Oublier(int32_t recNo);

  private:
    struct TCle {
        std::optional<int> Jour;
        QString Heure;
        std::optional<int> Pas, Pad, Pouls;
        int Rang = 1;
        bool operator==(const TCle&) const = default;
    };
    struct TLigne {
        int32_t Ligne = 0; // record number in the notes table
        TCle Cle;          // as stored
        int32_t Numero = 0;
        QString Texte;
    };
    static std::vector<TCle> Cles(const std::vector<TMesureDuFichier>& records);
    // Opens the notes table at Fichier into Table; returns its notes.
    std::vector<TLigne> OuvrirTable();
    void Creer();
    // Moves to record `ligne` of the notes table; false when it is not
    // there any more (deleted by another logbook).
    bool AllerA(int32_t ligne);
    void Supprimer(int32_t ligne);
    void Modifier(int32_t ligne);
    void EcrireCle(const TCle& cle, int32_t numero);
    void Poster();
    [[noreturn]] void Echec(const char* quoi, const std::exception& e);
    // Echec, and the notes are out of use from then on.
    [[noreturn]] void Tomber(const char* quoi, const std::exception& e);

    // The notes table's modification time (ns; -1: no file), as this object
    // last left it.
    int64_t Modification() const;
    std::string Fichier;
    int64_t Vu = -1;
    bool LectureSeule = false;
    QString PanneV;
    std::unique_ptr<dbf::TDbfTable> Table;
    std::map<int32_t, TLigne> ParRecNo; // measurement record number -> its note
};

// A note cut into the lines it takes in `largeur` millimetres of `police`
// (words kept whole where they fit), measured at a fixed resolution so that
// a page layout and its painting agree.
QStringList LignesDeNote(const QString& note, const QFont& police, double largeur);

} // namespace kardilog
