#include "logbook/Verification.h"

#include "engine/files/dbf_attached.h"
#include "engine/files/dbf_dbffile.h"
#include "engine/index/dbf_idxprovider.h"
#include "logbook/Principal.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <stdexcept>

namespace kardilog {

namespace {

const QString kIndex = QStringLiteral("l'index des dates (Kardilog.mdx)");

// What is wrong, in the patient's words; empty when all is right.
QStringList Problemes(const std::string& path) {
    QStringList found;
    dbf::TDbfFile t(&dbf::IndexLayer());
    t.AssignFileName(path);
    t.SetMode(dbf::faReadOnly);
    dbf::TDbfOpenOptions options;
    options.KeepTroubledIndex = true; // its tags are looked at too
    try {
        t.OpenTable(options);
    } catch (const std::exception&) {
        return found; // a table that cannot be read at all: the open says why
    }
    if (t.OpenRefused() || !t.FindFieldDef("DATE")) return found;
    if (t.ClaimedRecordCount() > static_cast<uint32_t>(t.RecordCount()))
        found << QStringLiteral("le fichier des mesures a été tronqué : il annonce %1 mesures "
                                "mais n'en contient que %2")
                     .arg(t.ClaimedRecordCount())
                     .arg(t.RecordCount());
    switch (t.ProductionIndexTrouble()) {
    case dbf::TDbfFile::ipSound:
        break;
    case dbf::TDbfFile::ipMissing:
        found << kIndex + QStringLiteral(" manque");
        break;
    case dbf::TDbfFile::ipDamaged:
        found << kIndex + QStringLiteral(" est endommagé ou vide");
        break;
    case dbf::TDbfFile::ipStale:
        found << kIndex + QStringLiteral(" ne correspond plus aux mesures (un autre programme a "
                                         "changé la table, ou l'index vient d'une autre table)");
        break;
    case dbf::TDbfFile::ipUndeclared:
        found << QStringLiteral("un autre programme a réécrit la table sans tenir compte de ") +
                     kIndex;
        break;
    }
    if (!found.isEmpty()) return found;
    dbf::TAttachedIndex* index = t.ProductionIndex();
    std::string expression;
    dbf::TIndexOptions tagOptions = 0;
    if (!index || index->IndexOfTag("DATE") < 0)
        found << kIndex + QStringLiteral(" n'a pas d'étiquette DATE");
    else if (!index->DescribeTag("DATE", expression, tagOptions) || expression != "DATE")
        found << kIndex + QStringLiteral(" ne classe pas les mesures par leur date");
    return found;
}

// Copies the table and its index into a new folder Copies/<date and time>
// beside them; the folder's name.
QString CopierACote(const QString& tableFile) {
    const QFileInfo info(tableFile);
    const QString folder =
        info.absolutePath() + QStringLiteral("/Copies/avant-reparation-") +
        QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd-HHmmss"));
    if (!QDir().mkpath(folder))
        throw std::runtime_error(
            QStringLiteral("Le dossier « %1 » n'a pas pu être créé : rien n'a été réparé.")
                .arg(folder)
                .toStdString());
    const QString index = info.absolutePath() + u'/' + info.completeBaseName() + ".mdx";
    for (const QString& file : {tableFile, index}) {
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
    dbf::TDbfFile t(&dbf::IndexLayer());
    t.AssignFileName(path);
    t.SetMode(dbf::faExclusiveOpen);
    dbf::TDbfOpenOptions options;
    options.OpenForRepair = true;
    // The open mends the record count and rebuilds an index that is
    // damaged or out of step; the DATE tag is made where it is missing.
    t.OpenTable(options);
    dbf::TAttachedIndex* index = t.ProductionIndex();
    std::string expression;
    dbf::TIndexOptions tagOptions = 0;
    if (!index || index->IndexOfTag("DATE") < 0 ||
        !index->DescribeTag("DATE", expression, tagOptions) || expression != "DATE")
        t.AttachIndex("DATE", "DATE", 0, true);
    t.RepairTable();
    t.CloseTable();
}

} // namespace

void VerifierTable(const QString& tableFile) {
    if (!QFile::exists(tableFile)) return;
    const std::string path = QFile::encodeName(tableFile).toStdString();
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
