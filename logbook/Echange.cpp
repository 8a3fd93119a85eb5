#include "logbook/Echange.h"

#include "logbook/Fichiers.h"
#include "logbook/Graphiques.h"
#include "logbook/Messages.h"
#include "logbook/Plausibilite.h"
#include "logbook/Principal.h"

#include "engine/files/dbf_dbffile.h"

#include <QDate>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QTime>
#include <QVBoxLayout>

#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <tuple>

namespace kardilog {

std::function<QString(const QString&)> OpenDialogHook;

namespace {

const QDate kDayZero(1899, 12, 30);
const char kBom[] = "\xEF\xBB\xBF";

// Where the decimal mark is a comma, spreadsheets split on ';'.
bool VirguleDecimale(const QLocale& l) {
    return l.decimalPoint() == QStringLiteral(",");
}

QString Quote(const QString& field, QChar sep) {
    if (!field.contains(sep) && !field.contains(u'"') && !field.contains(u'\n') &&
        !field.contains(u'\r'))
        return field;
    QString q = field;
    q.replace(QStringLiteral("\""), QStringLiteral("\"\""));
    return u'"' + q + u'"';
}

QString IsoDate(double day) {
    return kDayZero.addDays(static_cast<qint64>(std::floor(day))).toString(Qt::ISODate);
}

// A time of a file: H:MM or H:MM:SS, the hour with one digit or two
// (spreadsheets write 8:30 and 7:30:00).
QTime LireHeure(const QString& heure) {
    const QString t = heure.trimmed();
    QTime time = QTime::fromString(t, QStringLiteral("H:mm:ss"));
    if (!time.isValid()) time = QTime::fromString(t, QStringLiteral("H:mm"));
    return time;
}

// A time as the table stores it: "HH:MM:SS"; a text that is no time is kept trimmed.
QString NormaliserHeure(const QString& heure) {
    const QTime time = LireHeure(heure);
    return time.isValid() ? time.toString(QStringLiteral("HH:mm:ss")) : heure.trimmed();
}

// Case and accents left out: "Pression pulsée" and "PRESSION PULSEE" match.
QString NomDeColonne(const QString& nom) {
    QString d = nom.trimmed().toLower().normalized(QString::NormalizationForm_D);
    QString out;
    for (QChar c : d)
        if (c.category() != QChar::Mark_NonSpacing) out += c;
    return out;
}

struct TEnregistrement {
    int Ligne = 0;
    QStringList Champs;
    QString Erreur;
};

// RFC 4180 records: fields separated by `sep`, records by CR LF or LF, a
// quoted field may hold separators, quotes (doubled) and line breaks. Blank
// lines are no records.
std::vector<TEnregistrement> LireCsv(const QString& texte, QChar sep) {
    std::vector<TEnregistrement> out;
    int ligne = 1;
    qsizetype i = 0;
    const qsizetype n = texte.size();
    while (i < n) {
        TEnregistrement r;
        r.Ligne = ligne;
        QString champ;
        bool fin = false;
        while (!fin) {
            if (i < n && texte[i] == u'"') {
                ++i;
                bool ferme = false;
                while (i < n) {
                    QChar c = texte[i];
                    if (c == u'"') {
                        if (i + 1 < n && texte[i + 1] == u'"') {
                            champ += u'"';
                            i += 2;
                            continue;
                        }
                        ++i;
                        ferme = true;
                        break;
                    }
                    if (c == u'\n') ++ligne;
                    champ += c;
                    ++i;
                }
                if (!ferme) {
                    r.Erreur = QStringLiteral("guillemet non fermé");
                    i = n;
                    fin = true;
                    break;
                }
                // After the closing quote: a separator, the end of the line or of the text.
                if (i < n && texte[i] != sep && texte[i] != u'\r' && texte[i] != u'\n') {
                    r.Erreur = QStringLiteral("texte après un champ entre guillemets");
                    while (i < n && texte[i] != u'\n')
                        ++i;
                }
            } else {
                while (i < n && texte[i] != sep && texte[i] != u'\r' && texte[i] != u'\n') {
                    if (texte[i] == u'"' && r.Erreur.isEmpty())
                        r.Erreur = QStringLiteral("guillemet au milieu d'un champ");
                    champ += texte[i++];
                }
            }
            r.Champs << champ;
            champ.clear();
            if (i < n && texte[i] == sep) {
                ++i;
                continue;
            }
            if (i < n && texte[i] == u'\r') ++i;
            if (i < n && texte[i] == u'\n') ++i;
            ++ligne;
            fin = true;
        }
        bool vide = r.Champs.size() == 1 && r.Champs[0].trimmed().isEmpty() && r.Erreur.isEmpty();
        if (!vide) out.push_back(std::move(r));
    }
    return out;
}

struct TColonnes {
    int Date = -1, Heure = -1, Pas = -1, Pad = -1, Pouls = -1;
    bool Complet() const { return Date >= 0 && Pas >= 0 && Pad >= 0; }
};

TColonnes TrouverColonnes(const QStringList& entete) {
    TColonnes c;
    for (int i = 0; i < entete.size(); ++i) {
        const QString n = NomDeColonne(entete[i]);
        auto prendre = [&](int& col, std::initializer_list<const char*> noms) {
            for (const char* x : noms)
                if (n == QLatin1String(x) && col < 0) col = i;
        };
        prendre(c.Date, {"date"});
        prendre(c.Heure, {"heure", "time"});
        prendre(c.Pas, {"systolique", "pas", "systolic"});
        prendre(c.Pad, {"diastolique", "pad", "diastolic"});
        prendre(c.Pouls, {"pouls", "pulse"});
    }
    return c;
}

std::optional<double> LireDate(const QString& t) {
    const QString s = t.trimmed();
    // Day and month with one digit or two: 2027-1-8, 8/1/2027.
    QDate d = QDate::fromString(s, QStringLiteral("yyyy-M-d"));
    if (!d.isValid()) d = QDate::fromString(s, QStringLiteral("d/M/yyyy"));
    if (!d.isValid() || d.year() < 1 || d.year() > 9999) return std::nullopt;
    return static_cast<double>(kDayZero.daysTo(d));
}

// A pressure or a pulse: empty, or a whole number the 3-digit field holds
// (a spreadsheet's "120,0" or "120.0" included).
bool LireValeur(const QString& t, std::optional<int>& v, QString& erreur, const char* quoi) {
    const QString s = t.trimmed();
    if (s.isEmpty()) {
        v.reset();
        return true;
    }
    static const QRegularExpression entier(QStringLiteral("^(\\d{1,6})(?:[.,]0*)?$"));
    auto m = entier.match(s);
    if (!m.hasMatch()) {
        erreur = QStringLiteral("%1 invalide « %2 »").arg(QLatin1String(quoi), s);
        return false;
    }
    int x = m.captured(1).toInt();
    if (x > 999) {
        erreur = QStringLiteral("%1 hors limites « %2 »").arg(QLatin1String(quoi), s);
        return false;
    }
    v = x;
    return true;
}

using TCle = std::tuple<int, QString, std::optional<int>, std::optional<int>>;

TCle Cle(const TMesure& m) {
    return {m.Date ? static_cast<int>(std::floor(*m.Date)) : INT32_MIN, NormaliserHeure(m.Heure),
            m.Pas, m.Pad};
}

// UTF-16 without a byte-order mark: the text of a measurement file is
// mostly ASCII, so every other byte is zero.
std::optional<QStringDecoder::Encoding> Utf16SansMarque(const QByteArray& b) {
    const qsizetype n = std::min<qsizetype>(b.size() & ~qsizetype(1), 512);
    if (n < 4) return std::nullopt;
    int pairs = 0, impairs = 0;
    for (qsizetype i = 0; i < n; i += 2) {
        pairs += b[i] == 0;
        impairs += b[i + 1] == 0;
    }
    if (impairs * 4 >= n && pairs == 0) return QStringDecoder::Utf16LE;
    if (pairs * 4 >= n && impairs == 0) return QStringDecoder::Utf16BE;
    return std::nullopt;
}

QString Decoder(const QByteArray& contenu) {
    QByteArray b = contenu;
    // "Texte Unicode" of spreadsheets: UTF-16, mostly with its byte-order mark.
    std::optional<QStringDecoder::Encoding> utf16;
    if (b.startsWith("\xFF\xFE"))
        utf16 = QStringDecoder::Utf16LE;
    else if (b.startsWith("\xFE\xFF"))
        utf16 = QStringDecoder::Utf16BE;
    else
        utf16 = Utf16SansMarque(b);
    if (utf16) {
        QStringDecoder d(*utf16, QStringDecoder::Flag::Stateless);
        QString s = d(b);
        if (s.startsWith(QChar(0xFEFF))) s.remove(0, 1);
        if (!d.hasError()) return s;
    }
    if (b.startsWith(kBom)) b.remove(0, 3);
    QStringDecoder utf8(QStringDecoder::Utf8);
    QString s = utf8(b);
    if (!utf8.hasError()) return s;
    // Not UTF-8: the file of an older spreadsheet, read as Latin-1.
    return QString::fromLatin1(b);
}

std::vector<TMesure> Existantes(TMesureTable& table) {
    std::vector<TMesure> out;
    table.ForEachLive([&](int, const TMesure& m) { out.push_back(m); });
    return out;
}

} // namespace

QByteArray CsvDesMesures(const std::vector<TMesure>& mesures, const QLocale& locale) {
    const bool virgule = VirguleDecimale(locale);
    const QChar sep = virgule ? u';' : u',';
    const QChar dec = virgule ? u',' : u'.';
    auto num = [](const std::optional<int>& v) { return v ? QString::number(*v) : QString(); };
    QString out = QStringLiteral("Date%1Heure%1Systolique%1Diastolique%1Pouls%1Pression pulsée%1"
                                 "Pression moyenne\r\n")
                      .arg(sep);
    for (const TMesure& m : mesures) {
        QString pap, pam;
        if (m.Pas && m.Pad) {
            pap = QString::number(*m.Pas - *m.Pad);
            pam = QString::number((*m.Pas + 2.0 * *m.Pad) / 3.0, 'f', 1).replace(u'.', dec);
        }
        // The time is free text in the table: a text a spreadsheet would run
        // as a formula is written with a leading apostrophe.
        QString heure = m.Heure.trimmed();
        if (!heure.isEmpty() && QStringLiteral("=+-@").contains(heure[0])) heure.prepend(u'\'');
        const QString champs[] = {m.Date ? IsoDate(*m.Date) : QString(),
                                  heure,
                                  num(m.Pas),
                                  num(m.Pad),
                                  num(m.Pouls),
                                  pap,
                                  pam};
        for (int i = 0; i < 7; ++i) {
            if (i) out += sep;
            out += Quote(champs[i], sep);
        }
        out += QStringLiteral("\r\n");
    }
    return QByteArray(kBom) + out.toUtf8();
}

int ExporterMesures(TMesureTable& table, const QString& file, const QLocale& locale) {
    std::vector<TMesure> ms = Existantes(table);
    EcrireFichier(file, CsvDesMesures(ms, locale));
    return static_cast<int>(ms.size());
}

TApercuImport AnalyserCsv(const QByteArray& contenu, const std::vector<TMesure>& existantes) {
    const QString texte = Decoder(contenu);
    // The separator is the one under which the header names the required columns.
    QChar sep;
    std::vector<TEnregistrement> recs;
    TColonnes col;
    for (QChar s : {QChar(u';'), QChar(u','), QChar(u'\t')}) {
        auto r = LireCsv(texte, s);
        if (r.empty()) throw std::runtime_error("Le fichier ne contient aucune ligne.");
        TColonnes c = TrouverColonnes(r.front().Champs);
        if (c.Complet() && r.front().Erreur.isEmpty()) {
            sep = s;
            recs = std::move(r);
            col = c;
            break;
        }
    }
    if (sep.isNull())
        throw std::runtime_error("La première ligne ne nomme pas les colonnes Date, Systolique et "
                                 "Diastolique : ce n'est pas un fichier de mesures.");
    std::set<TCle> deja;
    for (const TMesure& m : existantes)
        deja.insert(Cle(m));
    std::map<TCle, int> dansLeFichier; // measurement -> the line it first came on
    const double aujourdhui = TodayDayNumber();
    TApercuImport a;
    const qsizetype largeur = recs.front().Champs.size();
    for (size_t k = 1; k < recs.size(); ++k) {
        const TEnregistrement& r = recs[k];
        auto refuser = [&](const QString& raison) { a.Refusees.push_back({r.Ligne, raison}); };
        if (!r.Erreur.isEmpty()) {
            refuser(r.Erreur);
            continue;
        }
        if (r.Champs.size() != largeur) {
            refuser(QStringLiteral("%1 champs au lieu de %2").arg(r.Champs.size()).arg(largeur));
            continue;
        }
        TMesure m;
        const QString date = r.Champs[col.Date].trimmed();
        if (date.isEmpty()) {
            refuser(QStringLiteral("date manquante"));
            continue;
        }
        m.Date = LireDate(date);
        if (!m.Date) {
            refuser(QStringLiteral("date invalide « %1 »").arg(date));
            continue;
        }
        if (col.Heure >= 0) {
            const QString h = r.Champs[col.Heure].trimmed();
            if (!h.isEmpty()) {
                const QTime t = LireHeure(h);
                if (!t.isValid()) {
                    refuser(QStringLiteral("heure invalide « %1 »").arg(h));
                    continue;
                }
                m.Heure = t.toString(QStringLiteral("HH:mm:ss"));
            }
        }
        QString erreur;
        if (!LireValeur(r.Champs[col.Pas], m.Pas, erreur, "systolique") ||
            !LireValeur(r.Champs[col.Pad], m.Pad, erreur, "diastolique") ||
            (col.Pouls >= 0 && !LireValeur(r.Champs[col.Pouls], m.Pouls, erreur, "pouls"))) {
            refuser(erreur);
            continue;
        }
        // What the window refuses to store, the import refuses too.
        if (const QString raison = RaisonRefus(m); !raison.isEmpty()) {
            refuser(raison);
            continue;
        }
        const TCle cle = Cle(m);
        if (deja.count(cle)) {
            a.Doublons.emplace_back(r.Ligne, m);
            continue;
        }
        // Possible but unlikely, or the same reading twice in the file: shown
        // before anything is written; the patient decides.
        if (!Plausible(m, aujourdhui)) a.Inhabituelles.emplace_back(r.Ligne, m);
        if (auto [it, nouveau] = dansLeFichier.emplace(cle, r.Ligne); !nouveau)
            a.Repetees.push_back({r.Ligne, it->second, m});
        a.AAjouter.push_back(m);
    }
    return a;
}

TApercuImport AnalyserFichier(TMesureTable& table, const QString& file) {
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        throw std::runtime_error(QStringLiteral("Impossible de lire le fichier « %1 » : %2")
                                     .arg(file, f.errorString())
                                     .toStdString());
    // A measurement file is small; a huge one is refused before it is read whole.
    constexpr qint64 kTailleMax = 64 << 20;
    if (f.size() > kTailleMax)
        throw std::runtime_error(
            QStringLiteral("Le fichier « %1 » est trop grand pour un fichier de mesures.")
                .arg(file)
                .toStdString());
    return AnalyserCsv(f.readAll(), Existantes(table));
}

int AjouterMesures(TMesureTable& table, const std::vector<TMesure>& mesures) {
    // One sync for the whole import instead of one per record (5,000 records
    // took 36 s record by record): the records are appended with the table
    // file's durability off, then every file of the table is synced once
    // before the import is reported done. The durability comes back on
    // whatever happens.
    // All or nothing: a failure part-way (a full disk) takes back every
    // record this import appended, as dbftool's import does (RemoveAppended:
    // their keys leave the DATE tag, they are cut off the file and the count
    // goes back), and says so with the system's reason.
    dbf::TDbfFile* file = table.Active() ? table.Table().DbfFile() : nullptr;
    const bool durable = file && file->Durable();
    if (file) file->SetDurable(false);
    std::vector<int32_t> ajoutes;
    try {
        // Against a kill too: until FinishImport the header says where the
        // import began, and the next opener for writing cuts it back there.
        if (file) file->BeginImport();
        for (const TMesure& m : mesures) {
            table.Insert();
            table.SetValue(m);
            try {
                table.Post();
            } catch (...) {
                // A failure after the record was appended (the table left
                // the insert state) still takes it back.
                if (table.State() != TMesureTable::dsInsert && table.Table().PhysicalRecNo() > 0)
                    ajoutes.push_back(table.Table().PhysicalRecNo());
                throw;
            }
            ajoutes.push_back(table.Table().PhysicalRecNo());
        }
        if (file) {
            file->SetDurable(durable);
            if (durable) file->SyncFiles();
            file->FinishImport();
        }
    } catch (const std::exception& e) {
        const QString raison = MessagePourLePatient(e);
        if (file) file->SetDurable(durable);
        QString bilan = QStringLiteral("aucune mesure n'est importée");
        try {
            table.Cancel();
            if (file) {
                file->RemoveAppended(ajoutes);
                if (durable) file->SyncFiles();
                file->FinishImport();
            }
        } catch (const std::exception&) {
            bilan = QStringLiteral("les %1 mesure(s) déjà écrites n'ont pas pu être retirées")
                        .arg(ajoutes.size());
        }
        try {
            table.Refresh();
        } catch (const std::exception&) {
        }
        throw std::runtime_error(
            QStringLiteral("Import interrompu, %1 : %2").arg(bilan, raison).toStdString());
    }
    table.Refresh();
    return static_cast<int>(ajoutes.size());
}

namespace {

// A measurement in a line of the preview: date, time, systolic/diastolic.
QString Resume(const TMesure& m) {
    auto n = [](const std::optional<int>& v) {
        return v ? QString::number(*v) : QStringLiteral("-");
    };
    return QStringLiteral("%1 %2 %3/%4")
        .arg(m.Date ? DateText(*m.Date) : QString(), m.Heure, n(m.Pas), n(m.Pad));
}

} // namespace

QString TexteApercu(const TApercuImport& a) {
    QString t;
    auto pluriel = [](size_t n, const char* un, const char* plusieurs) {
        return QStringLiteral("%1 %2").arg(n).arg(QString::fromUtf8(n > 1 ? plusieurs : un));
    };
    if (!a.Refusees.empty()) {
        t += pluriel(a.Refusees.size(), "ligne refusée", "lignes refusées") +
             QStringLiteral(" : aucune mesure n'est importée.\n");
        for (const TLigneRefusee& r : a.Refusees)
            t += QStringLiteral("  Ligne %1 : %2\n").arg(r.Ligne).arg(r.Raison);
    } else {
        t += pluriel(a.AAjouter.size(), "mesure à ajouter.", "mesures à ajouter.") + u'\n';
    }
    if (!a.Refusees.empty()) {
        // Nothing is imported: what else the lines hold does not matter yet.
    } else {
        if (!a.Inhabituelles.empty()) {
            t += pluriel(a.Inhabituelles.size(), "mesure inhabituelle", "mesures inhabituelles") +
                 QStringLiteral(" à vérifier (date ou valeurs) :\n");
            for (const auto& [ligne, m] : a.Inhabituelles)
                t += QStringLiteral("  Ligne %1 : %2\n").arg(ligne).arg(Resume(m));
        }
        if (!a.Repetees.empty()) {
            t += pluriel(a.Repetees.size(), "ligne répétée", "lignes répétées") +
                 QStringLiteral(" dans le fichier :\n");
            for (const TLigneRepetee& r : a.Repetees)
                t += QStringLiteral("  Ligne %1 : %2 (comme la ligne %3)\n")
                         .arg(r.Ligne)
                         .arg(Resume(r.Mesure))
                         .arg(r.Premiere);
        }
    }
    if (!a.Doublons.empty()) {
        t += pluriel(a.Doublons.size(), "doublon ignoré", "doublons ignorés") +
             QStringLiteral(" (déjà dans la table) :\n");
        for (const auto& [ligne, m] : a.Doublons)
            t += QStringLiteral("  Ligne %1 : %2\n").arg(ligne).arg(Resume(m));
    }
    if (a.Importable()) t += QStringLiteral("Ajouter ces mesures à la table ?");
    return t;
}

QDialog* CreerDialogueApercu(QWidget* owner, const TApercuImport& a) {
    auto* d = new QDialog(owner);
    d->setWindowTitle(QStringLiteral("Importer des mesures"));
    d->resize(460, 320);
    auto* v = new QVBoxLayout(d);
    auto* titre = new QLabel(d);
    titre->setWordWrap(true);
    QFont f = titre->font();
    f.setBold(true);
    titre->setFont(f);
    const QString texte = TexteApercu(a);
    titre->setText(texte.section(u'\n', 0, 0));
    v->addWidget(titre);
    QString corps = texte.section(u'\n', 1);
    QString question;
    if (a.Importable()) {
        question = corps.section(u'\n', -1);
        corps = corps.section(u'\n', 0, -2);
    }
    auto* detail = new QPlainTextEdit(d);
    detail->setReadOnly(true);
    detail->setPlainText(corps.isEmpty() ? QStringLiteral("Aucun doublon.") : corps);
    v->addWidget(detail);
    if (!question.isEmpty()) v->addWidget(new QLabel(question, d));
    auto* boutons = new QDialogButtonBox(d);
    if (a.Importable()) {
        QPushButton* oui = boutons->addButton(QStringLiteral("&Oui"), QDialogButtonBox::YesRole);
        boutons->addButton(QStringLiteral("&Non"), QDialogButtonBox::NoRole);
        oui->setDefault(true);
        QObject::connect(oui, &QPushButton::clicked, d, &QDialog::accept);
        QObject::connect(boutons, &QDialogButtonBox::rejected, d, &QDialog::reject);
        for (QAbstractButton* b : boutons->buttons())
            if (b != oui) QObject::connect(b, &QAbstractButton::clicked, d, &QDialog::reject);
    } else {
        QPushButton* fermer =
            boutons->addButton(QStringLiteral("&Fermer"), QDialogButtonBox::RejectRole);
        QObject::connect(fermer, &QPushButton::clicked, d, &QDialog::reject);
    }
    v->addWidget(boutons);
    return d;
}

bool MontrerApercu(QWidget* owner, const TApercuImport& a) {
    if (ConfirmationHook) {
        if (a.Importable()) return ConfirmationHook(TexteApercu(a));
        ShowError(owner, TexteApercu(a));
        return false;
    }
    std::unique_ptr<QDialog> d(CreerDialogueApercu(owner, a));
    return d->exec() == QDialog::Accepted && a.Importable();
}

QString ChoisirFichierAEnregistrer(QWidget* owner, const QString& proposed, const QString& filter,
                                   const QString& suffix) {
    if (SaveDialogHook) return SaveDialogHook(proposed);
    QFileDialog dialog(owner ? owner->window() : nullptr, QString(), proposed, filter);
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setDefaultSuffix(suffix);
    if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty())
        return dialog.selectedFiles().first();
    return {};
}

QString ChoisirFichierAOuvrir(QWidget* owner, const QString& folder, const QString& filter) {
    if (OpenDialogHook) return OpenDialogHook(folder);
    QFileDialog dialog(owner ? owner->window() : nullptr, QString(), folder, filter);
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
    if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty())
        return dialog.selectedFiles().first();
    return {};
}

void ActionExporter(QWidget* owner, TMesureTable& table, const QString& nom,
                    const QString& prenom) {
    QString base = QStringLiteral("Mesures");
    if (!nom.trimmed().isEmpty()) base += u'-' + nom.trimmed();
    if (!prenom.trimmed().isEmpty()) base += u'-' + prenom.trimmed();
    const QString proposed = DataFolder() + u'/' + NomDeFichierPropre(base, QStringLiteral(".csv"));
    const QString file = ChoisirFichierAEnregistrer(
        owner, proposed, QStringLiteral("Fichiers CSV (*.csv)"), QStringLiteral("csv"));
    if (file.isEmpty()) return;
    ExporterMesures(table, file);
}

void ActionImporter(QWidget* owner, TMesureTable& table) {
    const QString file =
        ChoisirFichierAOuvrir(owner, DataFolder(), QStringLiteral("Fichiers CSV (*.csv *.txt)"));
    if (file.isEmpty()) return;
    TApercuImport a = AnalyserFichier(table, file);
    if (!MontrerApercu(owner, a)) return;
    AjouterMesures(table, a.AAjouter);
}

} // namespace kardilog
