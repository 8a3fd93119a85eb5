#include "logbook/Fichiers.h"

#include "logbook/Messages.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace kardilog {

namespace {

// The longest file name the system takes, in bytes.
constexpr qsizetype kNomMax = 255;

std::runtime_error Echec(const QString& quoi, const QString& fichier, int err) {
    return std::runtime_error(
        QStringLiteral("%1 « %2 » : %3.").arg(quoi, fichier, RaisonSysteme(err)).toStdString());
}

} // namespace

void EcrireFichier(const QString& cible, const QByteArray& contenu) {
    // A link to an existing file: the file it points to is replaced, the
    // link stays.
    QString chemin = cible;
    const QFileInfo lien(cible);
    if (lien.isSymLink() && !lien.canonicalFilePath().isEmpty()) chemin = lien.canonicalFilePath();
    const QFileInfo info(chemin);
    const QString dossier = info.absolutePath();
    const QByteArray final = QFile::encodeName(info.absoluteFilePath());
    // Hidden and named after the target, so that a left-over one (the
    // program killed) says what it was.
    QByteArray temp = QFile::encodeName(dossier) + "/." +
                      QFile::encodeName(info.fileName()).left(kNomMax - 16) + ".XXXXXX";
    const int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) throw Echec(QStringLiteral("Impossible de créer le fichier"), cible, errno);
    auto abandon = [&](int err, bool ouvert) {
        if (ouvert) ::close(fd);
        ::unlink(temp.constData());
        return Echec(QStringLiteral("Impossible d'écrire le fichier"), cible, err);
    };
    // The new file keeps the rights of the one it replaces; a new one gets
    // those the user's mask leaves.
    struct stat st;
    mode_t mode;
    if (::stat(final.constData(), &st) == 0) {
        mode = st.st_mode & 07777;
    } else {
        const mode_t masque = ::umask(0);
        ::umask(masque);
        mode = 0666 & ~masque;
    }
    if (::fchmod(fd, mode) != 0) throw abandon(errno, true);
    const char* p = contenu.constData();
    qsizetype reste = contenu.size();
    while (reste > 0) {
        const ssize_t n = ::write(fd, p, static_cast<size_t>(reste));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw abandon(errno, true);
        if (n == 0) throw abandon(ENOSPC, true);
        p += n;
        reste -= n;
    }
    if (::fsync(fd) != 0) throw abandon(errno, true);
    if (::close(fd) != 0) throw abandon(errno, false);
    if (::rename(temp.constData(), final.constData()) != 0) throw abandon(errno, false);
    // The rename itself reaches the disk with the folder.
    const int d =
        ::open(QFile::encodeName(dossier).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d >= 0) {
        const bool ok = ::fsync(d) == 0 || errno == EINVAL;
        const int err = errno;
        ::close(d);
        if (!ok)
            throw std::runtime_error(
                QStringLiteral("Le fichier « %1 » est écrit, mais le système n'a pas confirmé "
                               "son enregistrement sur le disque : %2.")
                    .arg(cible, RaisonSysteme(err))
                    .toStdString());
    }
}

QString NomDeFichierPropre(const QString& base, const QString& extension) {
    QString nom;
    for (QChar c : base) {
        const bool controle =
            c.category() == QChar::Other_Control || c.category() == QChar::Other_Format;
        nom += (c == u'/' || c == u'\\' || controle) ? QChar(u'_') : c;
    }
    for (qsizetype i = 0; i < nom.size() && nom[i] == u'.'; ++i)
        nom[i] = u'_';
    if (nom.isEmpty() && extension.isEmpty()) nom = QStringLiteral("_");
    // A name too long for the system is cut, keeping its extension.
    while (!nom.isEmpty() && (nom + extension).toUtf8().size() > kNomMax)
        nom.chop(nom.size() >= 2 && nom.back().isLowSurrogate() ? 2 : 1);
    return nom + extension;
}

} // namespace kardilog
