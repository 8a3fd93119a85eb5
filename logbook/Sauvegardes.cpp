/*
 * Keeps dated copies of the measurement table's files in a subfolder beside them, checks those
 * copies and puts one back on request. The first modification of a day triggers the copy, which is
 * built in a hidden folder, verified, then renamed to its date, so that a dated folder is a
 * finished copy. A restore first closes the program's own tables, since it needs to lock the file;
 * it then keeps the current files under a name of their own, swaps the new ones in by renames, and
 * tries to undo the swap if a step fails. The low-level functions report failure by exceptions
 * with French text, which the window part turns into messages.
 */
#include "logbook/Sauvegardes.h"

#include "logbook/Aide.h"
#include "logbook/Messages.h"
#include "logbook/Notes.h"
#include "logbook/Principal.h"

#include "engine/table/dbf.h"
#include "platform/rtl/rtl_classes.h"
#include "platform/rtl/rtl_sysutils.h"

#include <QApplication>
#include <QDateTime>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QTextBrowser>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace kardilog {

std::function<QDate()> AujourdhuiHook;
// When set, it receives the text in place of a message box, so nothing waits for a click.
std::function<void(const QString&)> AvisHook;

namespace {

// Must stay above kNomAvant, whose initialisation reads it: globals of one source file are
// initialised in the order of their definitions.
const QString kAvant = QStringLiteral("_avant_restauration");
const QRegularExpression kNomDuJour(QStringLiteral("^\\d{4}-\\d{2}-\\d{2}$"));
// Group 1 is the day and group 2 the time. Both patterns are anchored at each end, so no name fits
// both, and a folder that fits neither is not listed, pruned as a dated copy or accepted for a
// restore. Whatever builds a name for this series must keep to this pattern.
const QRegularExpression kNomAvant(QStringLiteral("^(\\d{4}-\\d{2}-\\d{2})_(\\d{6})") + kAvant +
                                   u'$');
// The companions a table may have, beside the table itself.
const char* const kExtensions[] = {"dbf", "mdx", "dbt", "fpt", "cpg"};

// The text goes into the exception as UTF-8; code that reads what() back must use fromUtf8 or the
// accents are lost.
std::runtime_error Erreur(const QString& texte) {
    return std::runtime_error(texte.toStdString());
}

QString Raison(int err) {
    return RaisonSysteme(err);
}

// The system calls and the engine's streams take bytes, so the name goes through Qt's file name
// encoding rather than a plain UTF-8 conversion.
std::string Chemin(const QString& p) {
    return QFile::encodeName(p).toStdString();
}

// The folder's entries reach the disk (a created, renamed or removed file).
void SynchroniserDossier(const QString& dossier) {
    // O_DIRECTORY makes the open fail when the path is not a folder.
    const int d = ::open(Chemin(dossier).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d < 0) throw Erreur(QStringLiteral("le dossier « %1 » : %2").arg(dossier, Raison(errno)));
    // EINVAL means that this kind of file cannot be synced at all, as on some file systems for
    // folders; it is not a failed write, so it counts as success.
    const bool ok = ::fsync(d) == 0 || errno == EINVAL;
    // Kept before close, which may change errno.
    const int err = errno;
    ::close(d);
    if (!ok)
        throw Erreur(
            QStringLiteral("le dossier « %1 » n'a pas pu être enregistré sur le disque : %2")
                .arg(dossier, Raison(err)));
}

// Copies `source` into the new file `cible`, whole and synced, through the
// engine's file streams; keeps the source's permissions.
void CopierFichier(const QString& source, const QString& cible) {
    std::unique_ptr<rtl::TStream> in, out;
    try {
        in = rtl::OpenFileStream(Chemin(source), rtl::TFileAccess::Read, rtl::TFileShare::DenyNone,
                                 false);
    } catch (const std::exception&) {
        throw Erreur(QStringLiteral("« %1 » ne peut pas être lu : %2").arg(source, Raison(errno)));
    }
    try {
        out = rtl::OpenFileStream(Chemin(cible), rtl::TFileAccess::ReadWrite,
                                  rtl::TFileShare::DenyNone, true);
    } catch (const std::exception&) {
        throw Erreur(QStringLiteral("« %1 » ne peut pas être créé : %2").arg(cible, Raison(errno)));
    }
    // The length is read once and bounds the loop: bytes added to the source after this point are
    // not copied, and a source that shrinks makes a read come back short, which is an error.
    const int64_t taille = in->Size();
    if (taille < 0)
        throw Erreur(QStringLiteral("« %1 » ne peut pas être lu : %2").arg(source, Raison(errno)));
    // The extra byte keeps the buffer from being empty for a file of 0 bytes; the loop then does
    // not run and the copy is an empty file. A file of 3 MiB gets a buffer of 1048577 bytes and
    // takes three passes, the last one of 1048574 bytes.
    std::vector<uint8_t> bloc(static_cast<size_t>(std::min<int64_t>(taille, 1 << 20)) + 1);
    int64_t fait = 0;
    while (fait < taille) {
        const int64_t n = std::min<int64_t>(static_cast<int64_t>(bloc.size()), taille - fait);
        if (in->ReadAt(bloc.data(), n, fait) != n)
            throw Erreur(
                QStringLiteral("« %1 » ne peut pas être lu : %2").arg(source, Raison(errno)));
        // A short write may come without an error number; it is then reported as a full disk, so
        // that the message does not end on an error code of 0.
        if (out->WriteAt(bloc.data(), n, fait) != n)
            throw Erreur(QStringLiteral("« %1 » ne peut pas être écrit : %2")
                             .arg(cible, Raison(out->WriteErrno() ? out->WriteErrno() : ENOSPC)));
        fait += n;
    }
    // The contents must be on the disk before a caller renames the file or its folder into place;
    // otherwise a power cut could leave the final name on incomplete data.
    if (!out->Sync())
        throw Erreur(QStringLiteral("« %1 » n'a pas pu être enregistré sur le disque : %2")
                         .arg(cible, Raison(out->WriteErrno())));
    // The mask drops the file type bits that st_mode also holds. The result of chmod is not looked
    // at: a copy with other permissions still counts as a copy.
    struct stat st;
    if (::stat(Chemin(source).c_str(), &st) == 0)
        ::chmod(Chemin(cible).c_str(), st.st_mode & 07777);
}

// A hidden folder made beside `cible` (same file system, so that the rename
// stays a rename); removed with what it holds unless Garder is called.
struct TDossierTemporaire {
    // Inside this struct the member hides the free function Chemin, which is why the constructor
    // calls QFile::encodeName itself.
    QString Chemin;
    bool Garde = false;
    TDossierTemporaire(const QString& parent, const QString& prefixe) {
        // mkdtemp writes the unique ending over the six X in this buffer, so the buffer then holds
        // the real name: for a day's copy, something like .2024-03-05.Ab12Cd. The leading dot
        // matters: it keeps an unfinished copy out of the list and lets Elaguer recognise it. The
        // folder is made for its owner alone, and a later rename keeps that mode.
        QByteArray modele = QFile::encodeName(parent + QStringLiteral("/.") + prefixe) + ".XXXXXX";
        if (!::mkdtemp(modele.data()))
            throw Erreur(QStringLiteral("un dossier ne peut pas être créé dans « %1 » : %2")
                             .arg(parent, Raison(errno)));
        Chemin = QFile::decodeName(modele);
    }
    ~TDossierTemporaire() {
        // Runs on exceptions too, so a failure between the creation and the rename leaves no
        // half-made copy behind.
        if (!Garde) QDir(Chemin).removeRecursively();
    }
};

// Copies the table's files into `dossier` (which exists), then syncs it.
void CopierLesFichiers(const QString& depuis, const QStringList& fichiers, const QString& dossier) {
    // Each file is synced by its own copy, and the folder last, once the names it must record
    // exist.
    for (const QString& f : fichiers)
        CopierFichier(depuis + u'/' + f, dossier + u'/' + f);
    SynchroniserDossier(dossier);
}

// Removes the oldest copies of one series beyond what is kept, and the
// hidden folders of copies that never ended. Best effort: a copy that
// cannot be removed only takes room.
void Elaguer(const QString& racine) {
    // Call it only when this program's own copy already has its final name, as FaireCopie does: a
    // hidden folder still being filled would be removed with the others.
    QDir dir(racine);
    const QStringList tout =
        dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
    // The two series are counted apart, so a run of restores cannot push out the daily copies. The
    // names start with year, month and day, so the sort by name is also by age and the first entry
    // is the oldest.
    QStringList jours, avant;
    for (const QString& n : tout) {
        if (n.startsWith(u'.'))
            QDir(racine + u'/' + n).removeRecursively();
        else if (kNomDuJour.match(n).hasMatch())
            jours << n;
        else if (kNomAvant.match(n).hasMatch())
            avant << n;
    }
    // takeFirst shortens the list whether or not the removal works, so a folder that cannot be
    // deleted does not make the loop endless.
    for (QStringList* serie : {&jours, &avant})
        while (serie->size() > kSauvegardesGardees)
            QDir(racine + u'/' + serie->takeFirst()).removeRecursively();
    // The copy is already in place and synced by now; a failure here concerns the removals, and
    // must not make the caller report the copy as failed.
    try {
        SynchroniserDossier(racine);
    } catch (const std::exception&) {
    }
}

QString DossierDe(const QString& table) {
    return QFileInfo(table).absolutePath();
}

// Makes `nom` in the backups folder: a copy of the table's files, checked
// (unless `verifier` is false: the files a restore replaces are kept even
// when damaged), put under its name by a rename.
void FaireCopie(const QString& table, const QString& nom, bool verifier) {
    const QString racine = DossierSauvegardes(table);
    if (!QFileInfo(racine).isDir()) {
        // EEXIST is accepted because another process may have made the folder since the test
        // above. The name could also belong to a plain file, which the second isDir test catches.
        if (::mkdir(Chemin(racine).c_str(), 0777) != 0 && errno != EEXIST)
            throw Erreur(QStringLiteral("le dossier « %1 » ne peut pas être créé : %2")
                             .arg(racine, Raison(errno)));
        if (!QFileInfo(racine).isDir())
            throw Erreur(QStringLiteral("« %1 » n'est pas un dossier").arg(racine));
        // The new folder is an entry of the table's folder, so it is that one which must be
        // synced.
        SynchroniserDossier(DossierDe(table));
    }
    // Made inside the backups folder itself, so the later rename only changes a name and never has
    // to move data between file systems.
    TDossierTemporaire temp(racine, nom);
    CopierLesFichiers(DossierDe(table), FichiersDeLaTable(table), temp.Chemin);
    // A durable session of the table (this program's window) syncs its
    // index pages when it ends and says so meanwhile in the table's header;
    // the copy has them whole, and loses the mark.
    dbf::SettleCopiedLagMark(Chemin(table),
                             Chemin(temp.Chemin + u'/' + QFileInfo(table).fileName()));
    // Done while the folder is still hidden: a copy that fails is thrown away with temp and never
    // gets the name that SauvegarderLe takes as proof of a finished copy.
    if (verifier) {
        const TSauvegarde s = VerifierSauvegarde(temp.Chemin, table);
        if (!s.Defaut.isEmpty())
            throw Erreur(
                QStringLiteral("la copie ne passe pas la vérification : %1").arg(s.Defaut));
    }
    const QString final = racine + u'/' + nom;
    if (::rename(Chemin(temp.Chemin).c_str(), Chemin(final).c_str()) != 0)
        throw Erreur(QStringLiteral("« %1 » ne peut pas être créé : %2").arg(final, Raison(errno)));
    // Set once the rename has succeeded; before that, an exception must still let the destructor
    // clean up.
    temp.Garde = true;
    SynchroniserDossier(racine);
    Elaguer(racine);
}

QDate Aujourdhui() {
    return AujourdhuiHook ? AujourdhuiHook() : QDate::currentDate();
}

void Aviser(QWidget* owner, const QString& texte, bool avertissement) {
    if (AvisHook) {
        AvisHook(texte);
        return;
    }
    if (avertissement)
        QMessageBox::warning(owner, QApplication::applicationName(), texte);
    else
        QMessageBox::information(owner, QApplication::applicationName(), texte);
}

} // namespace

QString DossierSauvegardes(const QString& table) {
    return DossierDe(table) + QStringLiteral("/Sauvegardes");
}

// Returns bare names, not paths, and Restaurer counts on the table being first. The base name must
// match exactly while the extension may differ in case. The base name runs to the last dot, so
// Mesures.2024.dbf goes with Mesures.2024.mdx and not with Mesures.mdx.
QStringList FichiersDeLaTable(const QString& table) {
    const QFileInfo info(table);
    const QString base = info.completeBaseName();
    QStringList out;
    const QStringList noms = QDir(info.absolutePath()).entryList(QDir::Files | QDir::Hidden);
    // The table first, then its companions in a fixed order; the case of
    // each name as it is on disk (Kardilog.MDX beside Kardilog.dbf).
    if (info.exists()) out << info.fileName();
    for (const char* ext : kExtensions) {
        // The table was added above from its own name; taking it here as well would list it twice.
        if (QLatin1String(ext) == QLatin1String("dbf")) continue;
        for (const QString& n : noms) {
            const QFileInfo f(n);
            if (f.completeBaseName() == base &&
                f.suffix().compare(QLatin1String(ext), Qt::CaseInsensitive) == 0)
                out << n;
        }
    }
    // The notes of the measurements, when there are any.
    if (const QFileInfo notes(FichierDesNotes(info.absoluteFilePath())); notes.isFile())
        out << notes.fileName();
    return out;
}

// Reports a damaged copy through Defaut instead of throwing, so that one bad copy does not stop
// the listing of the others; an empty Defaut means that the checks passed. It also serves on the
// temporary folders, whose names give no date: .2024-03-05.Ab12Cd is cut to .2024-03-0, and
// Libelle falls back to the folder's name. Callers read only Defaut in that case.
TSauvegarde VerifierSauvegarde(const QString& dossier, const QString& table) {
    TSauvegarde s;
    s.Dossier = dossier;
    s.Nom = QFileInfo(dossier).fileName();
    const auto avant = kNomAvant.match(s.Nom);
    s.AvantRestauration = avant.hasMatch();
    const QString jour = s.AvantRestauration ? avant.captured(1) : s.Nom.left(10);
    const QDate d = QDate::fromString(jour, QStringLiteral("yyyy-MM-dd"));
    s.Libelle = d.isValid() ? d.toString(QStringLiteral("dd/MM/yyyy")) : s.Nom;
    // For example, 2024-03-05_143210_avant_restauration gives the label 05/03/2024 14:32:10 (avant
    // restauration), which tells it from the daily copy of the same date.
    if (s.AvantRestauration) {
        const QTime h = QTime::fromString(avant.captured(2), QStringLiteral("HHmmss"));
        s.Libelle +=
            u' ' + h.toString(QStringLiteral("HH:mm:ss")) + QStringLiteral(" (avant restauration)");
    }
    const QString path = dossier + u'/' + QFileInfo(table).fileName();
    if (!QFileInfo(path).isFile()) {
        s.Defaut =
            QStringLiteral("le fichier de mesures %1 manque").arg(QFileInfo(table).fileName());
        return s;
    }
    try {
        dbf::TDbfTable t;
        t.SetTableName(Chemin(QFileInfo(path).absoluteFilePath()));
        t.SetReadOnly(true);
        const dbf::TDbfTable::TFilesCheck c = t.CheckFiles(true);
        if (c.Refused) {
            s.Defaut = QStringLiteral("ce n'est pas une table lisible");
            return s;
        }
        // Faults are gathered rather than returned one at a time, so the final text names those of
        // the table, the index and the notes together.
        QStringList defauts;
        for (const std::string& w : c.Warnings)
            defauts << QString::fromStdString(w);
        for (const std::string& l : c.TableFaults)
            defauts << QString::fromStdString(l);
        // A damaged index is among the warnings; one out of step is kept
        // attached by the check, and said here.
        if (c.IndexTrouble == dbf::TDbfTable::ipStale ||
            c.IndexTrouble == dbf::TDbfTable::ipUndeclared)
            defauts << QStringLiteral("%1.mdx: ").arg(QFileInfo(table).completeBaseName()) +
                           QString::fromStdString(c.IndexNote);
        // Index faults are added only when the DATE tag exists; without it, the missing index is
        // the one thing said.
        if (!c.FindTag("DATE"))
            defauts << QStringLiteral("l'index des dates (%1.mdx) manque")
                           .arg(QFileInfo(table).completeBaseName());
        else
            for (const std::string& l : c.IndexFaults)
                defauts << QString::fromStdString(l);
        const bool hasDate = std::any_of(c.FieldNames.begin(), c.FieldNames.end(), [](auto& n) {
            return QString::fromStdString(n).compare(u"DATE", Qt::CaseInsensitive) == 0;
        });
        if (!hasDate) defauts << QStringLiteral("le champ DATE manque");
        // Records are read only when the table and its index showed no fault. For a copy found
        // damaged up to here, Mesures keeps its initial value and DerniereDate stays empty.
        if (defauts.isEmpty()) {
            t.Open();
            const int date = t.FieldIndex("DATE");
            t.ForEachRecord([&](const dbf::TRecordView& r) {
                // A record without a date still counts as a measurement but does not compete for
                // the latest date. The latest is a running maximum, so it does not depend on the
                // order in which the records come.
                ++s.Mesures;
                const dbf::TFieldValue jour = r.Value(date);
                if (!jour.IsNull() && (!s.DerniereDate || jour.FloatValue() > *s.DerniereDate))
                    s.DerniereDate = jour.FloatValue();
            });
            t.Close();
        }
        // The notes of the copy, when it has any, must be readable.
        if (QFileInfo(FichierDesNotes(path)).isFile()) {
            // Caught here and not by the outer handler, which would replace the faults already
            // gathered with this one message.
            try {
                TNotes notes;
                notes.Ouvrir(Chemin(path), true, [] { return std::vector<TMesureDuFichier>(); });
            } catch (const std::exception& e) {
                defauts << QString::fromUtf8(e.what());
            }
        }
        // The engine's own words (English) for whoever repairs the copy.
        if (!defauts.isEmpty())
            s.Defaut =
                QStringLiteral("copie endommagée (%1)").arg(defauts.join(QStringLiteral("; ")));
    } catch (const std::exception& e) {
        s.Defaut = MessagePourLePatient(e);
    }
    return s;
}

std::vector<TSauvegarde> ListerSauvegardes(const QString& table) {
    std::vector<TSauvegarde> out;
    const QString racine = DossierSauvegardes(table);
    // Without QDir::Hidden, the folders of unfinished copies stay out. Reversed order puts the
    // newest first and, for one date, the copies made before a restore ahead of the daily one,
    // whose name is the shorter.
    const QStringList noms =
        QDir(racine).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name | QDir::Reversed);
    for (const QString& n : noms)
        if (kNomDuJour.match(n).hasMatch() || kNomAvant.match(n).hasMatch())
            out.push_back(VerifierSauvegarde(racine + u'/' + n, table));
    return out;
}

// Returns true when it makes the copy and false when that day already has one; the existing copy
// is neither checked again nor refreshed. Called before a modification, it thus keeps the
// measurements as they stood before the day's first change.
bool SauvegarderLe(const QString& table, const QDate& jour) {
    const QString nom = jour.toString(QStringLiteral("yyyy-MM-dd"));
    if (QFileInfo(DossierSauvegardes(table) + u'/' + nom).isDir()) return false;
    if (!QFileInfo(table).isFile())
        throw Erreur(QStringLiteral("le fichier de mesures « %1 » n'existe pas").arg(table));
    FaireCopie(table, nom, true);
    return true;
}

// Returns the name of the copy kept of the replaced files, or an empty string when there was no
// table to replace. The steps go from harmless to irreversible: check the backup, lock the table,
// keep the current files, prepare and check the new ones in a temporary folder, and only then
// touch the live files.
QString Restaurer(const QString& table, const QString& nom) {
    // Neither pattern allows a slash, so nom can only be a folder directly inside the backups
    // folder.
    if (!kNomDuJour.match(nom).hasMatch() && !kNomAvant.match(nom).hasMatch())
        throw Erreur(
            QStringLiteral("« %1 » n'est pas le nom d'une sauvegarde (AAAA-MM-JJ)").arg(nom));
    const QString source = DossierSauvegardes(table) + u'/' + nom;
    if (!QFileInfo(source).isDir())
        throw Erreur(QStringLiteral("Il n'y a pas de sauvegarde « %1 ».").arg(nom));
    const TSauvegarde s = VerifierSauvegarde(source, table);
    if (!s.Defaut.isEmpty())
        throw Erreur(QStringLiteral("La sauvegarde du %1 ne peut pas être restaurée : %2.")
                         .arg(s.Libelle, s.Defaut));
    // Both places are filled by one arg call with two arguments. Chained calls would search the
    // inserted text too, and a file name containing %2 would be taken for a place to fill.
    const QString echec = QStringLiteral("La restauration de la sauvegarde du %1 a échoué, "
                                         "les mesures sont comme avant : %2.");
    // Deny-write from the check to the last rename: refused while another
    // program has the table open for writing, and none can open it meanwhile.
    std::unique_ptr<rtl::TStream> tenue;
    // Without a table there is nothing to lock or keep, and the restore goes on with garde and
    // actuels empty.
    const bool existe = QFileInfo(table).isFile();
    if (existe) {
        try {
            tenue = rtl::OpenFileStream(Chemin(table), rtl::TFileAccess::ReadWrite,
                                        rtl::TFileShare::DenyWrite, false);
        } catch (const std::exception&) {
            throw Erreur(QStringLiteral("Le fichier de mesures est ouvert par un autre programme : "
                                        "fermez-le, puis restaurez la sauvegarde."));
        }
    }
    const QString dossier = DossierDe(table);
    const QStringList actuels = existe ? FichiersDeLaTable(table) : QStringList();
    QString garde;
    try {
        if (existe) {
            // The format must fit kNomAvant, or the kept copy would be neither listed nor
            // restorable. If the name ending its time in 143210 is taken, the loop tries one
            // second past the current time, 143211, then two seconds past it, until a name is
            // free.
            garde =
                QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd_HHmmss")) + kAvant;
            // Two restores in the same second keep two copies.
            for (int i = 1; QFileInfo(DossierSauvegardes(table) + u'/' + garde).exists(); ++i)
                garde = QDateTime::currentDateTime().addSecs(i).toString(
                            QStringLiteral("yyyy-MM-dd_HHmmss")) +
                        kAvant;
            // Works while tenue is held because CopierFichier opens its source for reading only,
            // which a deny-write lock lets through.
            FaireCopie(table, garde, false);
        }
    } catch (const std::exception& e) {
        throw Erreur(echec.arg(s.Libelle,
                               QStringLiteral("les fichiers actuels n'ont pas pu être gardés : ") +
                                   QString::fromUtf8(e.what())));
    }
    const QString gardeDossier = DossierSauvegardes(table) + u'/' + garde;
    // The backup's files, named as the table's, companions first.
    QStringList nouveaux = FichiersDeLaTable(source + u'/' + QFileInfo(table).fileName());
    // Moves the first name to the end: Kardilog.dbf, Kardilog.mdx, Kardilog.cpg becomes
    // Kardilog.mdx, Kardilog.cpg, Kardilog.dbf. The loop below follows this order, so the table is
    // renamed after its companions.
    std::rotate(nouveaux.begin(), nouveaux.begin() + 1, nouveaux.end());
    QStringList remplaces;
    try {
        // In the table's own folder, so that each file can be put in place by a rename, which
        // replaces the old one in a single step.
        TDossierTemporaire temp(dossier, QStringLiteral("restauration"));
        CopierLesFichiers(source, nouveaux, temp.Chemin);
        // Checks the files as they were written here, not only their source. A failure at this
        // point has changed no live file, and so stays outside the inner try that puts things
        // back.
        if (const TSauvegarde t = VerifierSauvegarde(temp.Chemin, table); !t.Defaut.isEmpty())
            throw Erreur(t.Defaut);
        try {
            for (const QString& f : nouveaux) {
                const QString cible = dossier + u'/' + f;
                struct stat st;
                // A rename brings the temporary file's mode with it, so the mode of the file about
                // to be replaced is copied over first.
                if (::stat(Chemin(cible).c_str(), &st) == 0)
                    ::chmod(Chemin(temp.Chemin + u'/' + f).c_str(), st.st_mode & 07777);
                if (::rename(Chemin(temp.Chemin + u'/' + f).c_str(), Chemin(cible).c_str()) != 0)
                    throw Erreur(QStringLiteral("« %1 » ne peut pas être remplacé : %2")
                                     .arg(cible, Raison(errno)));
                // Noted only after the rename has succeeded, so the handler below undoes just the
                // files that really changed.
                remplaces << f;
            }
            // A companion the backup does not have (a .cpg would change how
            // the restored table's text reads) goes; it is in the kept copy.
            for (const QString& f : actuels)
                if (!nouveaux.contains(f, Qt::CaseInsensitive) &&
                    ::unlink(Chemin(dossier + u'/' + f).c_str()) != 0)
                    throw Erreur(QStringLiteral("« %1 » ne peut pas être retiré : %2")
                                     .arg(dossier + u'/' + f, Raison(errno)));
            // Inside the inner try on purpose: if the renames cannot be made durable, they are
            // undone like any other failure.
            SynchroniserDossier(dossier);
        } catch (...) {
            // Put back what was replaced, from the copy just kept.
            for (const QString& f : remplaces) {
                const QString cible = dossier + u'/' + f;
                ::unlink(Chemin(cible).c_str());
                // A restored file whose name is not in actuels has nothing to go back to and is
                // simply removed.
                if (actuels.contains(f)) {
                    try {
                        CopierFichier(gardeDossier + u'/' + f, cible);
                    } catch (const std::exception&) {
                    }
                }
            }
            // Catches the companions that were unlinked above, and tries once more those that the
            // first loop could not copy back.
            for (const QString& f : actuels)
                if (!QFileInfo::exists(dossier + u'/' + f)) {
                    // A failure on one file is passed over so that the others still get their
                    // turn, and so that the rethrow below reports the original error.
                    try {
                        CopierFichier(gardeDossier + u'/' + f, dossier + u'/' + f);
                    } catch (const std::exception&) {
                    }
                }
            throw;
        }
    } catch (const std::exception& e) {
        throw Erreur(echec.arg(s.Libelle, QString::fromUtf8(e.what())));
    }
    return garde;
}

// ---- the day's backup

QString TexteSauvegardeImpossible(const QString& raison) {
    return QStringLiteral("La sauvegarde du jour n'a pas pu être faite : %1.\n\nVotre "
                          "modification est faite sans elle ; les sauvegardes des jours "
                          "précédents restent disponibles. Elle sera tentée de nouveau demain "
                          "ou au prochain démarrage du programme.")
        .arg(raison);
}

TSauvegardeDuJour::TSauvegardeDuJour(QString table, std::function<void(const QString&)> avertir)
    : Table(std::move(table)), Avertir(std::move(avertir)) {}

// Runs before modifications of the main table. The date is read at each call, so a program left
// open past midnight makes a new copy at the first change of the next day. The failure ends here
// as a warning, and the modification goes ahead.
void TSauvegardeDuJour::operator()() {
    const QDate jour = Aujourdhui();
    if (jour == Essaye) return;
    // Set before the attempt, not after it: a failing disk then gives one warning that day and not
    // one per modification. The value lives in memory only, hence the new attempt at the next
    // start.
    Essaye = jour;
    try {
        SauvegarderLe(Table, jour);
    } catch (const std::exception& e) {
        if (Avertir) Avertir(TexteSauvegardeImpossible(MessagePourLePatient(e)));
    }
}

// ---- the window

TSauvegardes::TSauvegardes(QWidget* fenetre, const QString& table, TMesureTable& principale,
                           std::function<std::vector<TMesureTable*>()> tables)
    : QObject(fenetre), Fenetre(fenetre), Table(table), Principale(principale),
      Tables(std::move(tables)) {
    // The callback captures this, so this object has to live for as long as the main table can
    // call it.
    Principale.AvantModification =
        TSauvegardeDuJour(table, [this](const QString& t) { Aviser(Fenetre, t, true); });
    // Installed on the application so that the shortcut works whichever widget has the focus;
    // eventFilter therefore sees the events of other windows too and must sort them out.
    qApp->installEventFilter(this);
}

void TSauvegardes::RelierAide(TAideForm* aide) {
    QTextBrowser* b = aide->Browser;
    // With Qt's own link handling off, clicks reach the handler below, which must itself load
    // ordinary pages with setSource.
    b->setOpenLinks(false);
    connect(b, &QTextBrowser::anchorClicked, this, [this, b](const QUrl& url) {
        if (url.scheme() == QLatin1String("kardilog")) {
            // Any other path under this scheme does nothing: handing it to the browser would make
            // it look for a page that does not exist.
            if (url.path() == QLatin1String("restaurer")) Montrer();
            return;
        }
        b->setSource(url);
    });
}

bool TSauvegardes::eventFilter(QObject* o, QEvent* e) {
    if (e->type() == QEvent::KeyPress) {
        auto* k = static_cast<QKeyEvent*>(e);
        auto* w = qobject_cast<QWidget*>(o);
        // The modifiers must be exactly Ctrl, so Ctrl+Shift+R passes through. Qt also delivers a
        // key to its window object, which is not a widget: w is then null and the event goes on.
        // The window test leaves out dialogs, so the shortcut pressed inside the restore dialog
        // does not open a second one.
        if (k->key() == Qt::Key_R && k->modifiers() == Qt::ControlModifier && w &&
            w->window() == Fenetre) {
            Montrer();
            return true;
        }
    }
    return QObject::eventFilter(o, e);
}

// Builds the dialog without showing it. The caller owns the result. Each backup is verified while
// the list is filled, so opening takes longer with more or larger copies.
QDialog* TSauvegardes::CreerDialogue() {
    auto* d = new QDialog(Fenetre);
    d->setObjectName(QStringLiteral("RestaurationForm"));
    d->setWindowTitle(QStringLiteral("Restaurer une sauvegarde"));
    d->resize(640, 420);
    auto* layout = new QVBoxLayout(d);
    auto* texte = new QLabel(
        QStringLiteral("Le carnet garde une copie de vos mesures chaque jour où vous les "
                       "modifiez (les %1 derniers jours), dans « %2 ». Choisissez la copie à "
                       "remettre en place : les mesures actuelles sont d'abord gardées dans une "
                       "copie à part, que vous pourrez restaurer à son tour.")
            .arg(kSauvegardesGardees)
            .arg(QDir::toNativeSeparators(DossierSauvegardes(Table))),
        d);
    texte->setWordWrap(true);
    layout->addWidget(texte);
    auto* liste = new QTreeWidget(d);
    liste->setObjectName(QStringLiteral("ListeSauvegardes"));
    liste->setRootIsDecorated(false);
    liste->setHeaderLabels({QStringLiteral("Sauvegarde"), QStringLiteral("Mesures"),
                            QStringLiteral("Dernière mesure"), QStringLiteral("État")});
    for (const TSauvegarde& s : ListerSauvegardes(Table)) {
        auto* item = new QTreeWidgetItem(liste);
        item->setText(0, s.Libelle);
        item->setText(1, QString::number(s.Mesures));
        item->setTextAlignment(1, Qt::AlignRight | Qt::AlignVCenter);
        item->setText(2, s.DerniereDate ? DateText(*s.DerniereDate) : QStringLiteral("—"));
        // The reason in full in the tooltip: a column would cut it.
        item->setText(3, s.Defaut.isEmpty() ? QStringLiteral("vérifiée")
                                            : QStringLiteral("endommagée"));
        item->setToolTip(3, s.Defaut);
        // The row shows a label, but RestaurerAvecAccord needs the folder's name, so that is
        // stored with the row.
        item->setData(0, Qt::UserRole, s.Nom);
        if (!s.Defaut.isEmpty()) {
            item->setForeground(3, QColor(160, 0, 0));
            // The missing flag also serves as the mark of a damaged copy for the button's state
            // below.
            item->setFlags(item->flags() & ~Qt::ItemIsSelectable);
        }
    }
    liste->header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    liste->header()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
    liste->header()->setSectionResizeMode(2, QHeaderView::ResizeToContents);
    layout->addWidget(liste);
    if (liste->topLevelItemCount() == 0) {
        auto* vide = new QLabel(QStringLiteral("Aucune sauvegarde pour l'instant : la première "
                                               "sera faite à la première modification du jour."),
                                d);
        vide->setObjectName(QStringLiteral("AucuneSauvegarde"));
        layout->addWidget(vide);
    }
    auto* boutons = new QDialogButtonBox(d);
    QPushButton* restaurer =
        boutons->addButton(QStringLiteral("&Restaurer"), QDialogButtonBox::AcceptRole);
    restaurer->setObjectName(QStringLiteral("BoutonRestaurer"));
    boutons->addButton(QStringLiteral("&Fermer"), QDialogButtonBox::RejectRole);
    // No row is current yet; the handler below enables the button when one becomes current.
    restaurer->setEnabled(false);
    connect(liste, &QTreeWidget::currentItemChanged, restaurer, [restaurer](QTreeWidgetItem* i) {
        // Tests the flag because in Qt a row can be current without being selectable. The pointer
        // is null when no row is current.
        restaurer->setEnabled(i && (i->flags() & Qt::ItemIsSelectable));
    });
    connect(restaurer, &QPushButton::clicked, d, [this, d, liste] {
        QTreeWidgetItem* i = liste->currentItem();
        // The dialog closes only after a successful restore; a refusal or an error leaves it open
        // for another choice.
        if (i && RestaurerAvecAccord(i->data(0, Qt::UserRole).toString())) d->accept();
    });
    connect(boutons, &QDialogButtonBox::rejected, d, &QDialog::reject);
    layout->addWidget(boutons);
    return d;
}

void TSauvegardes::Montrer() {
    // Built anew each time, so the list includes copies made since the last opening. Deleting the
    // dialog also detaches it from its parent window.
    std::unique_ptr<QDialog> d(CreerDialogue());
    d->exec();
}

bool TSauvegardes::RestaurerAvecAccord(const QString& nom) {
    // A measurement being typed is validated or cancelled first, never lost
    // or posted on the patient's behalf.
    if (Principale.State() == TMesureTable::dsEdit ||
        Principale.State() == TMesureTable::dsInsert) {
        ShowError(Fenetre, QStringLiteral("Validez ou annulez d'abord la mesure en cours."));
        return false;
    }
    // Read for the date and count shown in the question. Restaurer checks the copy again itself
    // and refuses a damaged one.
    const TSauvegarde s = VerifierSauvegarde(DossierSauvegardes(Table) + u'/' + nom, Table);
    if (!ShowConfirmation(Fenetre,
                          QStringLiteral("Remplacer les mesures actuelles par la sauvegarde du %1 "
                                         "(%2 mesure(s)) ? Les mesures actuelles sont d'abord "
                                         "gardées dans une sauvegarde à part.")
                              .arg(s.Libelle)
                              .arg(s.Mesures)))
        return false;
    // The program's own table objects let the file go for the restore, and
    // open it again after, restored or not.
    std::vector<TMesureTable*> tables = Tables();
    // Restaurer asks for a deny-write lock, which a table still open for writing in this same
    // program would make fail. Entries may be null, here and when reopening.
    for (TMesureTable* t : tables)
        if (t) t->Close();
    QString garde, erreur;
    try {
        garde = Restaurer(Table, nom);
    } catch (const std::exception& e) {
        erreur = MessagePourLePatient(e);
    }
    for (TMesureTable* t : tables) {
        if (!t) continue;
        try {
            t->Open(Chemin(Table));
        } catch (const std::exception& e) {
            // Messages add up, one per line, so a table that does not reopen hides neither the
            // restore's own error nor the attempt on the tables after it.
            erreur +=
                (erreur.isEmpty() ? QString() : QStringLiteral("\n")) + MessagePourLePatient(e);
        }
    }
    if (!erreur.isEmpty()) {
        ShowError(Fenetre, erreur);
        return false;
    }
    // garde is empty when there was no table before the restore, and the sentence about the kept
    // copy is then left out.
    Aviser(Fenetre,
           QStringLiteral("La sauvegarde du %1 est restaurée.%2")
               .arg(s.Libelle, garde.isEmpty()
                                   ? QString()
                                   : QStringLiteral(" Les mesures remplacées sont gardées dans la "
                                                    "sauvegarde « %1 ».")
                                         .arg(garde)),
           false);
    return true;
}

} // namespace kardilog
