#include "logbook/Messages.h"

#include "engine/files/dbf_common.h"
#include "platform/rtl/rtl_classes.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QRegularExpression>
#include <QTranslator>

#include <cerrno>
#include <cstring>

namespace kardilog {

QString RaisonSysteme(int err) {
    switch (err) {
    case ENOSPC:
        return QStringLiteral("le disque est plein");
    case EDQUOT:
        return QStringLiteral("le quota d'espace disque est dépassé");
    case EFBIG:
        return QStringLiteral("le fichier dépasse la taille permise");
    case EACCES:
    case EPERM:
        return QStringLiteral("accès refusé");
    case EROFS:
        return QStringLiteral("le support est en lecture seule");
    case ENOENT:
        return QStringLiteral("le dossier n'existe pas");
    case ENOTDIR:
        return QStringLiteral("le chemin ne désigne pas un dossier");
    case EISDIR:
        return QStringLiteral("c'est un dossier");
    case ENAMETOOLONG:
        return QStringLiteral("le nom est trop long");
    case EIO:
        return QStringLiteral("erreur d'entrée-sortie du disque");
    case EBUSY:
    case ETXTBSY:
        return QStringLiteral("le fichier est occupé");
    case EXDEV:
        return QStringLiteral("le fichier est sur un autre disque");
    case 0:
        return QStringLiteral("raison inconnue");
    default:
        return QStringLiteral("erreur système %1 (%2)")
            .arg(err)
            .arg(QString::fromLocal8Bit(std::strerror(err)));
    }
}

QString MessagePourLePatient(const std::exception& e) {
    const QString texte = QString::fromUtf8(e.what());
    if (const auto* d = dynamic_cast<const dbf::EDbfError*>(&e)) {
        switch (d->Code()) {
        case dbf::TDbfErrorCode::WriteFailed: {
            QString m = QStringLiteral("L'enregistrement sur le disque a échoué");
            const int err = d->SystemError();
            m += err != 0 ? QStringLiteral(" : ") + RaisonSysteme(err)
                          : QStringLiteral(" (le disque est peut-être plein)");
            return m + u'.';
        }
        case dbf::TDbfErrorCode::RecordLocked:
            return QStringLiteral(
                "La mesure ou la table est occupée par un autre programme ou une autre "
                "fenêtre (une modification, un import) : réessayez dans un "
                "instant.");
        case dbf::TDbfErrorCode::KeyViolation:
            return QStringLiteral("Une mesure de la table porte déjà cette clé : la modification "
                                  "n'est pas enregistrée.");
        case dbf::TDbfErrorCode::ReadOnly:
            return QStringLiteral("Le fichier de mesures est ouvert en lecture seule : il ne peut "
                                  "pas être modifié.");
        case dbf::TDbfErrorCode::Damaged:
            return QStringLiteral("Le fichier de mesures est endommagé : ce n'est pas une table "
                                  "lisible.");
        // The only tag the logbook has the engine define is the DATE tag,
        // built at open where the index file lacks it.
        case dbf::TDbfErrorCode::InvalidDefinition:
            return QStringLiteral("L'index des dates du fichier de mesures (Kardilog.mdx) manque "
                                  "ou est endommagé.");
        case dbf::TDbfErrorCode::IndexDamaged:
            return QStringLiteral("L'index des dates du fichier de mesures (Kardilog.mdx) manque "
                                  "ou est endommagé (détail technique : %1).")
                .arg(texte);
        case dbf::TDbfErrorCode::NotFound:
        case dbf::TDbfErrorCode::InvalidValue:
        case dbf::TDbfErrorCode::InUse:
        case dbf::TDbfErrorCode::Unsupported:
        case dbf::TDbfErrorCode::LockFailed:
        case dbf::TDbfErrorCode::Usage:
        case dbf::TDbfErrorCode::Other:
            break;
        }
        // An error of the file format itself: a sentence the patient can
        // act on, the engine's own words kept for whoever repairs the file.
        return QStringLiteral("Le fichier de mesures ne peut pas être utilisé (détail technique : "
                              "%1)")
            .arg(texte);
    }
    // The table file's open of a file that is not there raises a plain
    // exception, not a coded one; it names the file between quotes.
    static const QRegularExpression absent(QStringLiteral("^Open: file not found: \"(.*)\"\\.$"));
    if (const QRegularExpressionMatch m = absent.match(texte); m.hasMatch())
        return QStringLiteral("Le fichier « %1 » est introuvable : le journal des mesures n'a "
                              "pas pu être ouvert.")
            .arg(m.captured(1));
    // The dataset framework's texts are French; it puts the table
    // component's name in front ("Dbf1: "), which means nothing to the patient.
    if (dynamic_cast<const rtl::EDatabaseError*>(&e)) {
        static const QRegularExpression composant(QStringLiteral("^[A-Za-z_][A-Za-z0-9_]*: "));
        return QString(texte).remove(composant);
    }
    return texte;
}

bool ChargerTraductionsQt(QCoreApplication& app) {
    // Owned by the application: the translations hold as long as it runs.
    auto* qt = new QTranslator(&app);
    if (!qt->load(QLocale(QLocale::French), QStringLiteral("qtbase"), QStringLiteral("_"),
                  QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        delete qt;
        return false;
    }
    app.installTranslator(qt);
    return true;
}

} // namespace kardilog
