/*
 * Checks the measurement table and its index on disk and, with the patient's consent, repairs
 * them. VerifierTable drives it: Problemes gathers the faults as French phrases, and an empty list
 * ends the call without a question. Otherwise the patient is asked, CopierACote copies the table
 * and index, and only then does Reparer change the files. A refusal, a failed copy or a failed
 * repair leaves as a std::runtime_error with a French text, so a normal return means that no file
 * was there, no fault was reported or the repair ended without an exception.
 */
#include "logbook/Verification.h"

#include "engine/table/dbf.h"
#include "logbook/Principal.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace kardilog {

namespace {

const QString kIndex = QStringLiteral("l'index des dates (Kardilog.mdx)");

// The table object over the measurement table at `path`, closed, whose one
// index definition is the DATE tag as the repair builds it.
std::unique_ptr<dbf::TDbfTable> Table(const std::string& path) {
    // The definition names DATE both as tag and as sort field, the same pair Problemes looks for
    // in the index, so check and repair agree on what is expected.
    auto t = std::make_unique<dbf::TDbfTable>();
    t->SetTableName(path);
    dbf::TDbfIndexDef& date = t->IndexDefs().Add();
    date.SetIndexFile("DATE");
    date.SetSortField("DATE");
    return t;
}

// What is wrong, in the patient's words; empty when all is right.
QStringList Problemes(const std::string& path) {
    // Each entry is a fragment without capital or full stop, because VerifierTable joins them with
    // " ; " and sets them after a colon in its own sentences.
    QStringList found;
    dbf::TDbfTable::TFilesCheck c;
    try {
        c = Table(path)->CheckFiles();
    } catch (const std::exception&) {
        return found; // a table that cannot be read at all: the open says why
    }
    const bool hasDate = std::any_of(c.FieldNames.begin(), c.FieldNames.end(), [](auto& n) {
        return QString::fromStdString(n).compare(u"DATE", Qt::CaseInsensitive) == 0;
    });
    // Both cases return the empty list, so VerifierTable neither asks about such a file nor
    // repairs it.
    if (c.Refused || !hasDate) return found;
    // With ClaimedRecords 120 and Records 100 the phrase says 120 announced, only 100 present. The
    // index is still examined after this, so two phrases can come back together.
    if (c.CutShort())
        found << QStringLiteral("le fichier des mesures a été tronqué : il annonce %1 mesures "
                                "mais n'en contient que %2")
                     .arg(c.ClaimedRecords)
                     .arg(c.Records);
    switch (c.IndexTrouble) {
    case dbf::TDbfTable::ipSound:
        break;
    case dbf::TDbfTable::ipMissing:
        found << kIndex + QStringLiteral(" manque");
        break;
    case dbf::TDbfTable::ipDamaged:
        found << kIndex + QStringLiteral(" est endommagé ou vide");
        break;
    case dbf::TDbfTable::ipStale:
        found << kIndex + QStringLiteral(" ne correspond plus aux mesures (un autre programme a "
                                         "changé la table, ou l'index vient d'une autre table)");
        break;
    case dbf::TDbfTable::ipUndeclared:
        found << QStringLiteral("un autre programme a réécrit la table sans tenir compte de ") +
                     kIndex;
        break;
    }
    // The tag is looked at only when nothing else was found; a missing index is thus not reported
    // a second time for lacking its tag.
    if (!found.isEmpty()) return found;
    const auto* tag = c.FindTag("DATE");
    if (!tag)
        found << kIndex + QStringLiteral(" n'a pas d'étiquette DATE");
    else if (tag->Expression != "DATE")
        found << kIndex + QStringLiteral(" ne classe pas les mesures par leur date");
    return found;
}

// Copies the table and its index into a new folder Copies/<date and time>
// beside them; the folder's name.
QString CopierACote(const QString& tableFile) {
    const QFileInfo info(tableFile);
    // A repair on 3 January 2027 at 07:15:02 gives Copies/avant-reparation-2027-01-03-071502.
    const QString folder =
        info.absolutePath() + QStringLiteral("/Copies/avant-reparation-") +
        QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd-HHmmss"));
    if (!QDir().mkpath(folder))
        throw std::runtime_error(
            QStringLiteral("Le dossier « %1 » n'a pas pu être créé : rien n'a été réparé.")
                .arg(folder)
                .toStdString());
    // completeBaseName drops only the last suffix: "a.b.dbf" leads to "a.b.mdx".
    const QString index = info.absolutePath() + u'/' + info.completeBaseName() + ".mdx";
    for (const QString& file : {tableFile, index}) {
        // The index may be absent, which is one of the troubles to repair, so that must not stop
        // the copy.
        if (!QFile::exists(file)) continue;
        const QString copy = folder + u'/' + QFileInfo(file).fileName();
        QFile source(file);
        if (!source.copy(copy) || QFileInfo(copy).size() != QFileInfo(file).size())
            throw std::runtime_error(
                QStringLiteral("La copie de « %1 » n'a pas pu être faite (%2) : rien n'a "
                               "été réparé.")
                    .arg(file, source.errorString())
                    .toStdString());
    }
    return folder;
}

void Reparer(const std::string& path) {
    // Mends the record count and rebuilds an index that is damaged or out
    // of step; the DATE tag is made where it is missing or keys otherwise.
    Table(path)->RepairFiles();
}

} // namespace

void VerifierTable(const QString& tableFile) {
    if (!QFile::exists(tableFile)) return;
    const std::string path =
        QFile::encodeName(QFileInfo(tableFile).absoluteFilePath()).toStdString();
    const QStringList found = Problemes(path);
    if (found.isEmpty()) return;
    const QString what = found.join(QStringLiteral(" ; "));
    const QString question =
        QStringLiteral("Le journal des mesures a un problème : %1.\n\nLe réparer maintenant ? "
                       "Une copie des fichiers tels qu'ils sont est gardée d'abord dans le "
                       "dossier « Copies » du journal.")
            .arg(what);
    if (!ShowConfirmation(nullptr, question))
        throw std::runtime_error(
            QStringLiteral("Le journal des mesures n'a pas été ouvert : %1. Rien n'a été changé.")
                .arg(what)
                .toStdString());
    // Stays outside the try: a failed copy keeps its own text saying nothing was repaired, while
    // the handler below names the folder of a finished copy.
    const QString copies = CopierACote(tableFile);
    try {
        Reparer(path);
    } catch (const std::exception& e) {
        throw std::runtime_error(
            QStringLiteral("La réparation du journal a échoué (%1). Les fichiers d'avant la "
                           "réparation sont dans « %2 ».")
                .arg(QString::fromUtf8(e.what()), copies)
                .toStdString());
    }
}

} // namespace kardilog
