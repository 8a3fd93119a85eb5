#include "logbook/Notes.h"

#include "logbook/Messages.h"

#include "engine/files/dbf_fields.h"
#include "engine/files/dbf_lang.h"
#include "engine/table/dbf.h"
#include "platform/dataset/db_fields.h"
#include "platform/nls/nls.h"
#include "platform/rtl/rtl_classes.h"
#include "platform/rtl/rtl_sysutils.h"

#include <QFile>
#include <QFileInfo>
#include <QFontMetricsF>
#include <QImage>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>

// How a note finds its measurement.
//
// The measurement table is shared with programs that know nothing of notes:
// they append, change and delete measurements, and `dbftool pack` removes the
// deleted ones, which renumbers every record after them. A record number
// therefore cannot be the key of a note across runs. What those programs
// keep is the measurement itself: its five values, and the order of the
// records (appends go at the end, a pack keeps the order of the records it
// keeps). So a note is keyed by its measurement's values plus its rank among
// the live measurements with the same values, in entry order:
//
// - a pack removes only deleted records: no live record changes its values,
//   nor its rank among the live ones;
// - an append (the window, an import, another program) goes after every
//   existing record: it takes the next rank of its values and moves no one;
// - a change or a deletion by another program while the logbook is closed
//   changes the key of that measurement only (its note is then shown
//   nowhere, and kept), and the ranks of the later records of the same
//   values, which are the same reading typed again;
// - two measurements with the same date, time to the second and the same
//   three values are the same reading twice: which of them carries the note
//   is all that can change between them.
//
// While the logbook has the table open no pack can run, so record numbers
// hold: each note follows its record by number, and after every change (its
// own, or another program's that a refresh sees) the key of a note whose
// record has other values or another rank is rewritten, and the note of a
// deleted record is deleted with it. A note never moves to another record
// while the logbook watches.
//
// Changes made while the logbook is closed need more than the key. NUMERO
// keeps the record number the note was last written for, and at open:
// - when that record is a deleted one with exactly the note's values and
//   rank, another program deleted the measurement: its note goes with it
//   instead of moving to the next measurement of the same values;
// - when the key matches no live measurement (another program corrected the
//   measurement, or an earlier one of the same values so that the rank
//   moved) and that record is live, is still the reading of the note's day
//   and time and carries no other note, it is the measurement: the note
//   takes its new values.
// After a pack the hint is stale: the key is tried first and decides; a
// stale hint only ever names a reading of the same day and time to the
// second. What stays out of reach is a change elsewhere to one of two
// readings with the same five values while the logbook is closed (a deletion
// followed by a pack, or a correction of the first): the other one then
// takes the first one's rank, and its note.

namespace kardilog {

namespace {

const char* const kChamps[] = {"DATE", "HEURE", "PAS", "PAD", "POULS", "RANG", "NUMERO", "NOTE"};

std::string VersAnsi(const QString& s) {
    const QByteArray utf8 = s.toUtf8();
    return nls::FromUtf8(nls::GetACP(), std::string_view(utf8.constData(), utf8.size()));
}

QString DepuisAnsi(const std::string& s) {
    return QString::fromStdString(nls::ToUtf8(nls::GetACP(), s));
}

std::optional<int> Entier(const db::TField& f) {
    if (f.IsNull()) return std::nullopt;
    return f.AsInteger();
}

std::runtime_error Erreur(const QString& texte) {
    return std::runtime_error(texte.toStdString());
}

} // namespace

QString FichierDesNotes(const QString& table) {
    const QFileInfo t(table);
    return t.path() + u'/' + t.completeBaseName() + QStringLiteral("_notes.dbf");
}

namespace {

// A new notes table gets the engine's default language driver, as
// kardilog-init's measurement table does.
int CodePageDesNouvellesNotes() {
    const int cp = dbf::CodePageOfLanguageId(dbf::DbfGlobals().DefaultLanguageId);
    return cp > 0 ? cp : nls::GetACP();
}

// The text as the notes table holds it: passed in the system's ANSI code
// page (the table object's text), stored in the table's own.
std::string DansLaTable(const QString& s, int codePage) {
    const QByteArray utf8 = s.toUtf8();
    const std::string_view v(utf8.constData(), static_cast<size_t>(utf8.size()));
    if (DepuisAnsi(VersAnsi(s)) != s) return {};
    return nls::FromUtf8(codePage, v);
}

bool Tient(const QString& s, int codePage) {
    if (DepuisAnsi(VersAnsi(s)) != s) return false;
    return QString::fromStdString(nls::ToUtf8(codePage, DansLaTable(s, codePage))) == s;
}

} // namespace

QString RaisonRefusNote(const QString& note, int codePage) {
    if (codePage <= 0) codePage = CodePageDesNouvellesNotes();
    for (QChar c : note)
        if (c.unicode() < 0x20 || c.unicode() == 0x7F)
            return QStringLiteral("Une note tient sur une seule ligne, sans caractère de "
                                  "contrôle.");
    if (!Tient(note, codePage)) {
        // The first character the table's text cannot hold, named.
        for (int i = 0; i < note.size();) {
            const int n = note[i].isHighSurrogate() && i + 1 < note.size() ? 2 : 1;
            const QString c = note.mid(i, n);
            if (!Tient(c, codePage))
                return QStringLiteral("Le caractère « %1 » ne peut pas être enregistré dans une "
                                      "note.")
                    .arg(c);
            i += n;
        }
        return QStringLiteral("Cette note ne peut pas être enregistrée telle quelle.");
    }
    if (const size_t n = DansLaTable(note, codePage).size(); n > static_cast<size_t>(kNoteMax))
        return QStringLiteral("La note a %1 caractères : elle en a %2 au plus.")
            .arg(n)
            .arg(kNoteMax);
    return {};
}

int TNotes::CodePage() const {
    if (Table && Table->Active())
        if (const int cp = dbf::CodePageOfLanguageId(Table->LanguageId()); cp > 0) return cp;
    return CodePageDesNouvellesNotes();
}

TNotes::TNotes() = default;

TNotes::~TNotes() {
    try {
        Fermer();
    } catch (...) {
    }
}

std::vector<TNotes::TCle> TNotes::Cles(const std::vector<TMesureDuFichier>& records) {
    using TValeurs = std::tuple<std::optional<int>, QString, std::optional<int>, std::optional<int>,
                                std::optional<int>>;
    std::map<TValeurs, int> vus;
    std::vector<TCle> out;
    out.reserve(records.size());
    for (const TMesureDuFichier& r : records) {
        TCle c;
        if (r.Mesure.Date) c.Jour = static_cast<int>(std::floor(*r.Mesure.Date));
        c.Heure = r.Mesure.Heure.trimmed();
        c.Pas = r.Mesure.Pas;
        c.Pad = r.Mesure.Pad;
        c.Pouls = r.Mesure.Pouls;
        int& n = vus[TValeurs{c.Jour, c.Heure, c.Pas, c.Pad, c.Pouls}];
        // A deleted record gets the rank it would have: the hint of Ouvrir
        // compares it with the note's.
        c.Rang = r.Supprime ? n + 1 : ++n;
        out.push_back(std::move(c));
    }
    return out;
}

int64_t TNotes::Modification() const {
    struct stat st {};
    if (Fichier.empty() || ::stat(Fichier.c_str(), &st) != 0) return -1;
    return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

bool TNotes::ChangeesAilleurs() const {
    return !Fichier.empty() && Modification() != Vu;
}

void TNotes::Echec(const char* quoi, const std::exception& e) {
    throw Erreur(QStringLiteral("Les notes (%1) n'ont pas pu être %2 : %3")
                     .arg(QString::fromStdString(Fichier), QString::fromUtf8(quoi),
                          MessagePourLePatient(e)));
}

std::vector<TNotes::TLigne> TNotes::OuvrirTable() {
    auto t = std::make_unique<dbf::TDbfTable>();
    t->Name = "Notes";
    const size_t slash = Fichier.rfind('/');
    t->SetFilePath(slash == std::string::npos ? std::string() : Fichier.substr(0, slash + 1));
    t->SetTableName(slash == std::string::npos ? Fichier : Fichier.substr(slash + 1));
    t->SetTableLevel(4);
    t->SetUseFloatFields(false);
    t->SetDurable(true);
    t->SetReadOnly(LectureSeule);
    try {
        t->Open();
    } catch (const rtl::EFOpenError&) {
        if (LectureSeule) throw;
        // Not for writing (a protected file, another program holding it
        // alone): the notes are shown, and every change is refused.
        t->SetReadOnly(true);
        t->Open();
        LectureSeule = true;
        PanneV = QStringLiteral("Les notes (%1) ne peuvent pas être modifiées : le fichier est "
                                "protégé en écriture ou utilisé par un autre programme ; elles "
                                "peuvent être consultées.")
                     .arg(QString::fromStdString(Fichier));
    }
    for (const char* champ : kChamps)
        if (!t->FindField(champ))
            throw Erreur(QStringLiteral("le champ %1 manque").arg(QLatin1String(champ)));
    std::vector<TLigne> lignes;
    for (t->First(); !t->Eof(); t->Next()) {
        TLigne l;
        l.Ligne = t->PhysicalRecNo();
        const db::TField& date = t->FieldByName("DATE");
        if (!date.IsNull()) l.Cle.Jour = static_cast<int>(std::floor(date.AsDateTime()));
        l.Cle.Heure = DepuisAnsi(t->FieldByName("HEURE").AsString()).trimmed();
        l.Cle.Pas = Entier(t->FieldByName("PAS"));
        l.Cle.Pad = Entier(t->FieldByName("PAD"));
        l.Cle.Pouls = Entier(t->FieldByName("POULS"));
        l.Cle.Rang = Entier(t->FieldByName("RANG")).value_or(1);
        l.Numero = Entier(t->FieldByName("NUMERO")).value_or(0);
        l.Texte = DepuisAnsi(t->FieldByName("NOTE").AsString());
        while (l.Texte.endsWith(u' '))
            l.Texte.chop(1);
        lignes.push_back(std::move(l));
    }
    Table = std::move(t);
    Vu = Modification();
    return lignes;
}

void TNotes::Tomber(const char* quoi, const std::exception& e) {
    try {
        Echec(quoi, e);
    } catch (const std::runtime_error& r) {
        PanneV = QString::fromUtf8(r.what());
        throw;
    }
}

void TNotes::Ouvrir(const std::string& tableFile, bool lectureSeule,
                    const std::function<std::vector<TMesureDuFichier>()>& lire) {
    Fermer();
    PanneV.clear();
    Fichier =
        QFile::encodeName(FichierDesNotes(QFile::decodeName(tableFile.c_str()))).toStdString();
    LectureSeule = lectureSeule;
    Vu = Modification();
    if (Vu < 0) return; // no note yet
    std::vector<TLigne> lignes;
    try {
        lignes = OuvrirTable();
    } catch (const std::exception& e) {
        Table.reset();
        Tomber("lues", e);
    }
    const std::vector<TMesureDuFichier> records = lire();
    const std::vector<TCle> cles = Cles(records);
    auto tuple = [](const TCle& c) {
        return std::make_tuple(c.Jour, c.Heure, c.Pas, c.Pad, c.Pouls, c.Rang);
    };
    std::map<decltype(tuple(TCle{})), int32_t> vivants;
    for (size_t i = 0; i < records.size(); ++i)
        if (!records[i].Supprime) vivants.emplace(tuple(cles[i]), records[i].RecNo);
    auto recordDe = [&](int32_t n) -> const TMesureDuFichier* {
        return n >= 1 && static_cast<size_t>(n) <= records.size() && records[n - 1].RecNo == n
                   ? &records[static_cast<size_t>(n - 1)]
                   : nullptr;
    };
    // The same reading: the same day and time (the pressures may have been
    // corrected).
    auto memeLecture = [](const TCle& a, const TCle& b) {
        return a.Jour == b.Jour && a.Heure == b.Heure;
    };
    try {
        auto attacher = [&](TLigne& l, int32_t n) {
            if (!LectureSeule && (l.Numero != n || !(l.Cle == cles[static_cast<size_t>(n - 1)]))) {
                Modifier(l.Ligne);
                EcrireCle(cles[static_cast<size_t>(n - 1)], n);
                Poster();
            }
            l.Numero = n;
            l.Cle = cles[static_cast<size_t>(n - 1)];
            ParRecNo.emplace(n, std::move(l));
        };
        // First the notes whose measurement was deleted elsewhere, then those
        // found by their key, last those found by their hint alone.
        std::vector<TLigne*> restantes;
        for (TLigne& l : lignes) {
            if (const TMesureDuFichier* r = recordDe(l.Numero);
                r && r->Supprime && cles[static_cast<size_t>(l.Numero - 1)] == l.Cle) {
                if (!LectureSeule) Supprimer(l.Ligne);
                continue;
            }
            auto it = vivants.find(tuple(l.Cle));
            if (it != vivants.end() && !ParRecNo.count(it->second))
                attacher(l, it->second);
            else
                restantes.push_back(&l);
        }
        // The key matches no live measurement: another program corrected it,
        // or deleted or corrected an earlier one of the same values (the rank
        // moved). The record the note was written for, when it is still the
        // reading of that day and time and carries no other note, is it.
        for (TLigne* l : restantes) {
            const TMesureDuFichier* r = recordDe(l->Numero);
            if (r && !r->Supprime && !ParRecNo.count(l->Numero) &&
                memeLecture(cles[static_cast<size_t>(l->Numero - 1)], l->Cle))
                attacher(*l, l->Numero);
            // Otherwise the measurement was changed elsewhere: the note is
            // kept, shown nowhere.
        }
    } catch (const std::exception& e) {
        ParRecNo.clear();
        Table.reset();
        Tomber("lues", e);
    }
}

void TNotes::Fermer() {
    ParRecNo.clear();
    if (Table && Table->Active()) Table->Close();
    Table.reset();
}

QString TNotes::De(int32_t recNo) const {
    auto it = ParRecNo.find(recNo);
    return it == ParRecNo.end() ? QString() : it->second.Texte;
}

bool TNotes::AllerA(int32_t ligne) {
    db::TBookmark b(sizeof ligne);
    std::memcpy(b.data(), &ligne, sizeof ligne);
    if (ligne < 1 || ligne > Table->RecordCount()) return false;
    Table->GotoBookmark(b);
    const uint8_t* record = Table->CurrentRecordData();
    return Table->PhysicalRecNo() == ligne && record && record[0] != '*';
}

void TNotes::Supprimer(int32_t ligne) {
    // Already gone (deleted by another logbook on the same table): done.
    if (AllerA(ligne)) Table->Delete();
    Vu = Modification();
}

void TNotes::Modifier(int32_t ligne) {
    if (!AllerA(ligne))
        throw Erreur(
            QStringLiteral("la note %1 a été supprimée par un autre programme").arg(ligne));
    Table->Edit();
}

void TNotes::EcrireCle(const TCle& c, int32_t numero) {
    db::TField& date = Table->FieldByName("DATE");
    if (c.Jour)
        date.SetAsDateTime(*c.Jour);
    else
        date.Clear();
    if (c.Heure.isEmpty())
        Table->FieldByName("HEURE").Clear();
    else
        Table->FieldByName("HEURE").SetAsString(VersAnsi(c.Heure.left(8)));
    auto entier = [this](const char* nom, const std::optional<int>& v) {
        if (v)
            Table->FieldByName(nom).SetAsInteger(*v);
        else
            Table->FieldByName(nom).Clear();
    };
    entier("PAS", c.Pas);
    entier("PAD", c.Pad);
    entier("POULS", c.Pouls);
    entier("RANG", c.Rang);
    entier("NUMERO", numero);
}

void TNotes::Poster() {
    try {
        Table->Post();
        Vu = Modification();
    } catch (...) {
        Vu = Modification();
        // The table object keeps the refused record in editing; the next
        // write starts from the file again.
        try {
            Table->Cancel();
        } catch (...) {
        }
        throw;
    }
}

void TNotes::Creer() {
    // Made whole under a hidden name, synced, then linked to its name: a
    // program killed half-way leaves no half-made notes table, and two
    // logbooks making it at once both end up with the same one (link never
    // replaces a file).
    const std::string dossier =
        Fichier.rfind('/') == std::string::npos ? "." : Fichier.substr(0, Fichier.rfind('/'));
    std::string temp = dossier + "/.notes-XXXXXX.dbf";
    const int fd = ::mkstemps(temp.data(), 4);
    if (fd < 0)
        throw Erreur(QStringLiteral("Les notes ne peuvent pas être créées dans « %1 » : %2")
                         .arg(QString::fromStdString(dossier), RaisonSysteme(errno)));
    ::close(fd);
    struct TRetirer {
        std::string Chemin;
        ~TRetirer() { ::unlink(Chemin.c_str()); }
    } retirer{temp};
    try {
        dbf::TDbfTable t;
        const size_t slash = temp.rfind('/');
        t.SetFilePath(temp.substr(0, slash + 1));
        t.SetTableName(temp.substr(slash + 1));
        t.SetTableLevel(4);
        dbf::TDbfFieldDefs defs;
        defs.TableFormat = dbf::tfDBase4;
        defs.AddFieldDef("DATE", 'D', 8, 0);
        defs.AddFieldDef("HEURE", 'C', 8, 0);
        defs.AddFieldDef("PAS", 'N', 4, 0);
        defs.AddFieldDef("PAD", 'N', 4, 0);
        defs.AddFieldDef("POULS", 'N', 4, 0);
        defs.AddFieldDef("RANG", 'N', 4, 0);
        defs.AddFieldDef("NUMERO", 'N', 9, 0);
        defs.AddFieldDef("NOTE", 'C', kNoteMax, 0);
        t.CreateTableFileFrom(&defs);
        auto s = rtl::OpenFileStream(temp, rtl::TFileAccess::ReadWrite, rtl::TFileShare::DenyNone,
                                     false);
        if (!s->Sync())
            throw Erreur(QStringLiteral("le fichier n'a pas pu être enregistré sur le disque : %1")
                             .arg(RaisonSysteme(s->WriteErrno())));
    } catch (const std::exception& e) {
        Echec("créées", e);
    }
    if (::link(temp.c_str(), Fichier.c_str()) != 0 && errno != EEXIST)
        throw Erreur(QStringLiteral("Les notes (%1) n'ont pas pu être créées : %2")
                         .arg(QString::fromStdString(Fichier), RaisonSysteme(errno)));
    const int d = ::open(dossier.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool synced = d >= 0 && (::fsync(d) == 0 || errno == EINVAL);
    const int err = errno;
    if (d >= 0) ::close(d);
    if (!synced)
        throw Erreur(QStringLiteral("Le dossier des notes « %1 » n'a pas pu être enregistré sur "
                                    "le disque : %2")
                         .arg(QString::fromStdString(dossier), RaisonSysteme(err)));
    // Opened as every other time; the notes another logbook made in it at
    // the same moment are matched at the next open.
    try {
        OuvrirTable();
    } catch (const std::exception& e) {
        Table.reset();
        Echec("ouvertes", e);
    }
}

void TNotes::Ecrire(const std::vector<std::pair<int32_t, QString>>& notes,
                    const std::vector<TMesureDuFichier>& records) {
    if (notes.empty()) return;
    if (!PanneV.isEmpty()) throw Erreur(PanneV);
    if (LectureSeule) throw Erreur(QStringLiteral("Les notes ne peuvent pas être modifiées ici."));
    const std::vector<TCle> cles = Cles(records);
    auto cleDe = [&](int32_t n) -> const TCle& {
        if (n < 1 || static_cast<size_t>(n) > records.size() || records[n - 1].RecNo != n ||
            records[n - 1].Supprime)
            throw Erreur(QStringLiteral("La mesure %1 n'est pas dans la table.").arg(n));
        return cles[static_cast<size_t>(n - 1)];
    };
    for (const auto& [n, texte] : notes) {
        cleDe(n);
        if (const QString r = RaisonRefusNote(texte, CodePage()); !r.isEmpty()) throw Erreur(r);
    }
    bool besoin = false;
    for (const auto& [n, texte] : notes)
        besoin = besoin || !texte.isEmpty();
    if (!Table && besoin) Creer();
    std::map<int32_t, TLigne> apres = ParRecNo;
    struct TNouvelle {
        int32_t N;
        QString Texte;
    };
    std::vector<TNouvelle> nouvelles;
    try {
        // A note removed or changed, in place; the new ones after.
        for (const auto& [n, brut] : notes) {
            QString texte = brut;
            while (texte.endsWith(u' '))
                texte.chop(1);
            auto it = apres.find(n);
            if (texte.isEmpty()) {
                if (it == apres.end()) continue;
                Supprimer(it->second.Ligne);
                apres.erase(it);
                continue;
            }
            // One another logbook deleted meanwhile is a new one.
            if (it == apres.end() || !AllerA(it->second.Ligne)) {
                if (it != apres.end()) apres.erase(it);
                nouvelles.push_back({n, texte});
                continue;
            }
            Table->Edit();
            EcrireCle(cleDe(n), n);
            Table->FieldByName("NOTE").SetAsString(VersAnsi(texte));
            Poster();
            TLigne& l = it->second;
            l.Cle = cleDe(n);
            l.Numero = n;
            l.Texte = texte;
        }
        if (nouvelles.size() == 1) {
            Table->Append();
            EcrireCle(cleDe(nouvelles[0].N), nouvelles[0].N);
            Table->FieldByName("NOTE").SetAsString(VersAnsi(nouvelles[0].Texte));
            Poster();
            apres[nouvelles[0].N] = {Table->PhysicalRecNo(), cleDe(nouvelles[0].N), nouvelles[0].N,
                                     nouvelles[0].Texte};
        } else if (!nouvelles.empty()) {
            // Many at once (an import's): one run of the table object, all or
            // nothing, with one sync.
            const int cp = CodePage();
            auto champ = [&](const char* nom) { return Table->FieldIndex(nom); };
            const int iDate = champ("DATE"), iHeure = champ("HEURE"), iPas = champ("PAS"),
                      iPad = champ("PAD"), iPouls = champ("POULS"), iRang = champ("RANG"),
                      iNumero = champ("NUMERO"), iNote = champ("NOTE");
            auto entier = [](const std::optional<int>& v) {
                return v ? dbf::TFieldValue::Integer(*v) : dbf::TFieldValue::Null();
            };
            auto texte = [&](const QString& t) {
                return t.isEmpty() ? dbf::TFieldValue::Null()
                                   : dbf::TFieldValue::Text(DansLaTable(t, cp));
            };
            const int32_t avant = Table->PhysicalRecordCount();
            size_t i = 0;
            Table->AppendRecords(
                [&](dbf::TRecordWriter& r) {
                    if (i == nouvelles.size()) return false;
                    const TNouvelle& x = nouvelles[i++];
                    const TCle& c = cleDe(x.N);
                    r.Set(iDate,
                          c.Jour ? dbf::TFieldValue::Date(*c.Jour) : dbf::TFieldValue::Null());
                    r.Set(iHeure, texte(c.Heure.left(8)));
                    r.Set(iPas, entier(c.Pas));
                    r.Set(iPad, entier(c.Pad));
                    r.Set(iPouls, entier(c.Pouls));
                    r.Set(iRang, entier(c.Rang));
                    r.Set(iNumero, entier(x.N));
                    r.Set(iNote, texte(x.Texte));
                    return true;
                },
                static_cast<int64_t>(nouvelles.size()));
            Vu = Modification();
            // Their record numbers: the run's records follow one another,
            // after those there were unless another logbook appended
            // meanwhile; each is known by its measurement's number and text.
            std::map<int32_t, size_t> attendues;
            for (size_t k = 0; k < nouvelles.size(); ++k)
                attendues[nouvelles[k].N] = k;
            auto sansBlancs = [](std::string t) {
                while (!t.empty() && t.back() == ' ')
                    t.pop_back();
                return t;
            };
            const int32_t fin = Table->PhysicalRecordCount();
            for (int32_t k = avant + 1; k <= fin && !attendues.empty(); ++k) {
                const dbf::TRecordView& v = Table->ReadRecordAt(k);
                int64_t numero = 0;
                if (v.Deleted() || !v.Value(iNumero).ToInt64(numero)) continue;
                auto it = attendues.find(static_cast<int32_t>(numero));
                if (it == attendues.end()) continue;
                const TNouvelle& x = nouvelles[it->second];
                if (sansBlancs(v.Value(iNote).TextBytes()) != DansLaTable(x.Texte, cp)) continue;
                apres[x.N] = {k, cleDe(x.N), x.N, x.Texte};
                attendues.erase(it);
            }
        }
    } catch (const std::exception& e) {
        Vu = Modification();
        Echec("enregistrées", e);
    }
    ParRecNo = std::move(apres);
}

void TNotes::Suivre(const std::vector<TMesureDuFichier>& records) {
    if (ParRecNo.empty()) return;
    const std::vector<TCle> cles = Cles(records);
    std::optional<std::runtime_error> echec;
    for (auto it = ParRecNo.begin(); it != ParRecNo.end();) {
        const int32_t n = it->first;
        TLigne& l = it->second;
        const bool present = n >= 1 && static_cast<size_t>(n) <= records.size() &&
                             records[n - 1].RecNo == n && !records[n - 1].Supprime;
        try {
            if (!present) {
                // Deleted (or taken back): the note goes with its measurement.
                // It is forgotten even when its record stays in the notes
                // table: its record number may be given to another one.
                const int32_t ligne = l.Ligne;
                it = ParRecNo.erase(it);
                if (!LectureSeule) Supprimer(ligne);
                continue;
            }
            const TCle& cle = cles[static_cast<size_t>(n - 1)];
            if (!(cle == l.Cle) || l.Numero != n) {
                if (!LectureSeule) {
                    Modifier(l.Ligne);
                    EcrireCle(cle, n);
                    Poster();
                }
                l.Cle = cle;
                l.Numero = n;
            }
        } catch (const std::exception& e) {
            // The others are still followed; this one keeps its key on disk
            // and in memory and is followed at the next change.
            if (!echec) {
                try {
                    Echec("mises à jour", e);
                } catch (const std::runtime_error& r) {
                    echec = r;
                }
            }
        }
        if (present) ++it;
    }
    if (echec) throw *echec;
}

void TNotes::Oublier(int32_t recNo) {
    auto it = ParRecNo.find(recNo);
    if (it == ParRecNo.end()) return;
    const int32_t ligne = it->second.Ligne;
    ParRecNo.erase(it);
    try {
        if (!LectureSeule) Supprimer(ligne);
    } catch (const std::exception&) {
        // Its key names a measurement that is no longer there.
    }
}

QStringList LignesDeNote(const QString& note, const QFont& police, double largeur) {
    constexpr double kDpi = 1200;
    QImage mesure(1, 1, QImage::Format_RGB32);
    mesure.setDotsPerMeterX(static_cast<int>(kDpi / 0.0254));
    mesure.setDotsPerMeterY(static_cast<int>(kDpi / 0.0254));
    const QFontMetricsF fm(police, &mesure);
    // A little room: a device of another resolution hints its glyphs
    // slightly wider or narrower.
    const double max = largeur / 25.4 * kDpi * 0.95;
    QStringList lignes;
    QString ligne;
    for (const QString& mot : note.split(u' ', Qt::SkipEmptyParts)) {
        const QString essai = ligne.isEmpty() ? mot : ligne + u' ' + mot;
        if (fm.horizontalAdvance(essai) <= max) {
            ligne = essai;
            continue;
        }
        if (!ligne.isEmpty()) lignes << ligne;
        ligne = mot;
        // A word wider than the line is cut where it reaches the edge.
        while (fm.horizontalAdvance(ligne) > max && ligne.size() > 1) {
            int n = ligne.size() - 1;
            while (n > 1 && fm.horizontalAdvance(ligne.left(n)) > max)
                --n;
            lignes << ligne.left(n);
            ligne = ligne.mid(n);
        }
    }
    if (!ligne.isEmpty()) lignes << ligne;
    return lignes;
}

} // namespace kardilog
