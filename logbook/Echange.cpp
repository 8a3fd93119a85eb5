#include "logbook/Echange.h"

#include "logbook/Fichiers.h"
#include "logbook/Graphiques.h"
#include "logbook/Messages.h"
#include "logbook/Notes.h"
#include "logbook/Plausibilite.h"
#include "logbook/Principal.h"

#include "engine/files/dbf_dbffile.h"

#include <QComboBox>
#include <QCryptographicHash>
#include <QDate>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFile>
#include <QFileDialog>
#include <QHeaderView>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSettings>
#include <QStringDecoder>
#include <QTableWidget>
#include <QTime>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <tuple>

namespace kardilog {

std::function<QString(const QString&)> OpenDialogHook;
std::function<void(QDialog&)> ColumnDialogHook;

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
        prendre(c.Note, {"note", "remarque", "commentaire"});
    }
    return c;
}

// What a header of another program probably means, proposed to the patient
// who confirms it: parts of the usual names in French, English and German.
TColonnes DevinerColonnes(const QStringList& entete) {
    TColonnes c;
    for (int i = 0; i < entete.size(); ++i) {
        const QString n = NomDeColonne(entete[i]);
        auto a = [&](std::initializer_list<const char*> mots) {
            for (const char* m : mots)
                if (n.contains(QLatin1String(m))) return true;
            return false;
        };
        auto prendre = [&](int& col) {
            if (col < 0) col = i;
        };
        const bool date = a({"date", "datum", "jour", "day"});
        const bool heure = a({"heure", "time", "zeit", "hour"});
        if (date && heure)
            prendre(c.DateHeure);
        else if (date)
            prendre(c.Date);
        else if (heure)
            prendre(c.Heure);
        else if (a({"sys", "pas"}))
            prendre(c.Pas);
        else if (a({"dia", "pad"}))
            prendre(c.Pad);
        else if (a({"pouls", "puls", "bpm", "frequence", "heart", "rate"}))
            prendre(c.Pouls);
        else if (a({"note", "remarque", "comment"}))
            prendre(c.Note);
    }
    if (c.DateHeure >= 0) c.Date = c.Heure = -1;
    return c;
}

std::optional<double> LireDate(const QString& t) {
    const QString s = t.trimmed();
    // Day and month with one digit or two: 2027-1-8, 8/1/2027, 8.1.2027.
    QDate d;
    for (const char* f : {"yyyy-M-d", "d/M/yyyy", "d.M.yyyy"}) {
        d = QDate::fromString(s, QLatin1String(f));
        if (d.isValid()) break;
    }
    if (!d.isValid() || d.year() < 1 || d.year() > 9999) return std::nullopt;
    return static_cast<double>(kDayZero.daysTo(d));
}

// A date that may carry its time: "2026-12-03 08:15", "03/12/2026 08:15:00",
// "2026-12-03T08:15:00". Returns the date text and the time text (empty
// without one).
std::pair<QString, QString> SeparerDateHeure(const QString& t) {
    static const QRegularExpression dh(QStringLiteral("^(\\S+?)(?:[ T]+(\\S.*))?$"));
    const QString s = t.trimmed();
    const auto m = dh.match(s);
    if (!m.hasMatch()) return {s, QString()};
    return {m.captured(1), m.captured(2).trimmed()};
}

// A pressure or a pulse: empty, or a whole number the 3-digit field holds
// (a spreadsheet's "120,0" or "120.0" included).
bool LireValeur(const QString& t, std::optional<int>& v, QString& erreur, const char* quoi) {
    const QString s = t.trimmed();
    if (s.isEmpty()) {
        v.reset();
        return true;
    }
    // A cuff writes its unit after the number: "128 mmHg", "72 bpm".
    static const QRegularExpression pression(
        QStringLiteral("^(\\d{1,6})(?:[.,]0*)?(?:\\s*mm\\s*hg)?$"),
        QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression pouls(
        QStringLiteral("^(\\d{1,6})(?:[.,]0*)?(?:\\s*(?:bpm|bat/min|/min|p/min))?$"),
        QRegularExpression::CaseInsensitiveOption);
    auto m = (qstrcmp(quoi, "pouls") == 0 ? pouls : pression).match(s);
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
                                 "Pression moyenne%1Note\r\n")
                      .arg(sep);
    for (const TMesure& m : mesures) {
        QString pap, pam;
        if (m.Pas && m.Pad) {
            pap = QString::number(*m.Pas - *m.Pad);
            pam = QString::number((*m.Pas + 2.0 * *m.Pad) / 3.0, 'f', 1).replace(u'.', dec);
        }
        // The time is free text in the table: a text a spreadsheet would run
        // as a formula is written with a leading apostrophe.
        // So is a note (the import takes the apostrophe off again).
        auto texte = [](QString t) {
            if (!t.isEmpty() && QStringLiteral("=+-@").contains(t[0])) t.prepend(u'\'');
            return t;
        };
        const QString champs[] = {m.Date ? IsoDate(*m.Date) : QString(),
                                  texte(m.Heure.trimmed()),
                                  num(m.Pas),
                                  num(m.Pad),
                                  num(m.Pouls),
                                  pap,
                                  pam,
                                  texte(m.Note)};
        for (int i = 0; i < 8; ++i) {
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

namespace {

// The file's records under the separator its header uses: the one under
// which the header names the required columns, else the one that splits the
// header into the most columns (a header of another program).
struct TLecture {
    QChar Separateur;
    std::vector<TEnregistrement> Enregistrements;
    std::optional<TColonnes> Reconnues;
};

TLecture Lire(const QByteArray& contenu) {
    const QString texte = Decoder(contenu);
    TLecture plusLarge;
    qsizetype largeur = 0;
    for (QChar s : {QChar(u';'), QChar(u','), QChar(u'\t')}) {
        auto r = LireCsv(texte, s);
        if (r.empty()) throw std::runtime_error("Le fichier ne contient aucune ligne.");
        if (!r.front().Erreur.isEmpty()) continue;
        TColonnes c = TrouverColonnes(r.front().Champs);
        if (c.Complet()) return {s, std::move(r), c};
        if (r.front().Champs.size() > largeur) {
            largeur = r.front().Champs.size();
            plusLarge = {s, std::move(r), std::nullopt};
        }
    }
    if (plusLarge.Separateur.isNull())
        throw std::runtime_error("La première ligne du fichier ne peut pas être lue : ce n'est pas "
                                 "un fichier de mesures.");
    return plusLarge;
}

const char kNonReconnu[] = "La première ligne ne nomme pas les colonnes Date, Systolique et "
                           "Diastolique : ce n'est pas un fichier de mesures.";

bool AucunChiffre(const QString& t) {
    for (QChar c : t)
        if (c.isDigit()) return false;
    return true;
}

} // namespace

bool TColonnes::Complet() const {
    return (Date >= 0 || DateHeure >= 0) && Pas >= 0 && Pad >= 0;
}

TEnteteCsv LireEntete(const QByteArray& contenu) {
    TLecture l = Lire(contenu);
    TEnteteCsv e;
    e.Separateur = l.Separateur;
    e.Colonnes = l.Enregistrements.front().Champs;
    for (size_t k = 1; k < l.Enregistrements.size() && e.Exemples.size() < 5; ++k)
        e.Exemples.push_back(l.Enregistrements[k].Champs);
    e.Reconnues = l.Reconnues;
    e.Proposees = l.Reconnues ? *l.Reconnues : DevinerColonnes(e.Colonnes);
    return e;
}

TApercuImport AnalyserCsv(const QByteArray& contenu, const std::vector<TMesure>& existantes,
                          const std::optional<TColonnes>& choix) {
    TLecture l = Lire(contenu);
    const std::vector<TEnregistrement>& recs = l.Enregistrements;
    const qsizetype largeur = recs.front().Champs.size();
    // The patient's choice holds over the names.
    TColonnes col;
    if (choix) {
        col = *choix;
        for (int c : {col.Date, col.Heure, col.DateHeure, col.Pas, col.Pad, col.Pouls, col.Note})
            if (c >= largeur)
                throw std::runtime_error("Les colonnes choisies ne sont pas celles de ce fichier.");
        if (!col.Complet())
            throw std::runtime_error("Choisissez au moins la colonne de la date et celles des "
                                     "pressions systolique et diastolique.");
    } else if (l.Reconnues) {
        col = *l.Reconnues;
    } else {
        throw std::runtime_error(kNonReconnu);
    }
    const int colDate = col.DateHeure >= 0 ? col.DateHeure : col.Date;
    std::set<TCle> deja;
    for (const TMesure& m : existantes)
        deja.insert(Cle(m));
    std::map<TCle, int> dansLeFichier; // measurement -> the line it first came on
    const double aujourdhui = TodayDayNumber();
    TApercuImport a;
    for (size_t k = 1; k < recs.size(); ++k) {
        const TEnregistrement& r = recs[k];
        auto refuser = [&](const QString& raison) { a.Refusees.push_back({r.Ligne, raison}); };
        // Lines that hold no measurement at all (a cuff's blank lines, a
        // repeated header, a title or a summary line) are listed, not refused.
        if (r.Erreur.isEmpty() && AucunChiffre(r.Champs.join(QString()))) {
            a.Ignorees.push_back(
                {r.Ligne, QStringLiteral("aucune valeur, ce n'est pas une mesure")});
            continue;
        }
        if (!r.Erreur.isEmpty()) {
            refuser(r.Erreur);
            continue;
        }
        if (r.Champs.size() != largeur) {
            refuser(QStringLiteral("%1 champs au lieu de %2").arg(r.Champs.size()).arg(largeur));
            continue;
        }
        TMesure m;
        const QString date = r.Champs[colDate].trimmed();
        if (date.isEmpty()) {
            refuser(QStringLiteral("date manquante"));
            continue;
        }
        if (AucunChiffre(date)) {
            a.Ignorees.push_back(
                {r.Ligne,
                 QStringLiteral("« %1 » n'est pas une date, ce n'est pas une mesure").arg(date)});
            continue;
        }
        const auto [jour, heureDeLaDate] = SeparerDateHeure(date);
        m.Date = LireDate(jour);
        if (!m.Date) {
            refuser(QStringLiteral("date invalide « %1 »").arg(date));
            continue;
        }
        // The time column when it gives one, else the time of a date-time.
        QString h = col.Heure >= 0 ? r.Champs[col.Heure].trimmed() : QString();
        if (h.isEmpty()) h = heureDeLaDate;
        if (!h.isEmpty()) {
            const QTime t = LireHeure(h);
            if (!t.isValid()) {
                refuser(QStringLiteral("heure invalide « %1 »").arg(h));
                continue;
            }
            m.Heure = t.toString(QStringLiteral("HH:mm:ss"));
        }
        QString erreur;
        if (!LireValeur(r.Champs[col.Pas], m.Pas, erreur, "systolique") ||
            !LireValeur(r.Champs[col.Pad], m.Pad, erreur, "diastolique") ||
            (col.Pouls >= 0 && !LireValeur(r.Champs[col.Pouls], m.Pouls, erreur, "pouls"))) {
            refuser(erreur);
            continue;
        }
        if (col.Note >= 0) {
            // One line of text: the line breaks of a quoted field become
            // spaces; the apostrophe the export puts before a formula goes.
            QString note = r.Champs[col.Note];
            note.replace(QStringLiteral("\r\n"), QStringLiteral(" "));
            note.replace(u'\n', u' ').replace(u'\r', u' ').replace(u'\t', u' ');
            note = note.trimmed();
            if (note.size() > 1 && note[0] == u'\'' && QStringLiteral("=+-@").contains(note[1]))
                note.remove(0, 1);
            if (const QString raison = RaisonRefusNote(note); !raison.isEmpty()) {
                refuser(QStringLiteral("note : ") + raison);
                continue;
            }
            m.Note = note;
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

QByteArray LireFichierDeMesures(const QString& file) {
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
    const QByteArray contenu = f.readAll();
    if (f.error() != QFileDevice::NoError)
        throw std::runtime_error(QStringLiteral("Impossible de lire le fichier « %1 » : %2")
                                     .arg(file, f.errorString())
                                     .toStdString());
    return contenu;
}

TApercuImport AnalyserFichier(TMesureTable& table, const QString& file) {
    const QByteArray contenu = LireFichierDeMesures(file);
    const TEnteteCsv e = LireEntete(contenu);
    std::optional<TColonnes> choix;
    if (!e.Reconnues) {
        choix = ColonnesRetenues(e.Colonnes);
        if (!choix)
            throw std::runtime_error(
                std::string(kNonReconnu) +
                " Choisissez ses colonnes une fois dans la fenêtre (Importer des mesures).");
    }
    return AnalyserCsv(contenu, Existantes(table), choix);
}

namespace {

// The settings of a header: its names as the import compares them, under a
// key derived from them (settings keys take no free text).
QString CleDEntete(const QStringList& entete, QString* noms = nullptr) {
    QStringList n;
    for (const QString& c : entete)
        n << NomDeColonne(c);
    const QString joints = n.join(QChar(0x1F));
    if (noms) *noms = joints;
    return QStringLiteral("SOFTWARE/Talvenix/ImportColonnes/") +
           QString::fromLatin1(
               QCryptographicHash::hash(joints.toUtf8(), QCryptographicHash::Sha1).toHex());
}

int* Role(TColonnes& c, int i) {
    int* roles[] = {&c.Date, &c.Heure, &c.DateHeure, &c.Pas, &c.Pad, &c.Pouls, &c.Note};
    return roles[i];
}
constexpr int kRoles = 7;

} // namespace

std::optional<TColonnes> ColonnesRetenues(const QStringList& entete) {
    QString noms;
    const QString cle = CleDEntete(entete, &noms);
    QSettings s;
    if (s.value(cle + QStringLiteral("/Entete")).toString() != noms) return std::nullopt;
    const QStringList v = s.value(cle + QStringLiteral("/Colonnes")).toString().split(u';');
    if (v.size() != kRoles) return std::nullopt;
    TColonnes c;
    for (int i = 0; i < kRoles; ++i) {
        bool ok = false;
        const int x = v[i].toInt(&ok);
        if (!ok || x < -1 || x >= entete.size()) return std::nullopt;
        *Role(c, i) = x;
    }
    if (!c.Complet()) return std::nullopt;
    return c;
}

void RetenirColonnes(const QStringList& entete, const TColonnes& choix) {
    QString noms;
    const QString cle = CleDEntete(entete, &noms);
    QStringList v;
    TColonnes c = choix;
    for (int i = 0; i < kRoles; ++i)
        v << QString::number(*Role(c, i));
    QSettings s;
    s.setValue(cle + QStringLiteral("/Entete"), noms);
    s.setValue(cle + QStringLiteral("/Colonnes"), v.join(u';'));
    s.sync();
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
    // The day's backup comes before the import's mark is in the header.
    if (table.AvantModification && !mesures.empty()) table.AvantModification();
    dbf::TDbfFile* file = table.Active() ? table.Table().DbfFile() : nullptr;
    const bool durable = file && file->Durable();
    if (file) file->SetDurable(false);
    std::vector<int32_t> ajoutes;
    // The notes are written once every record is appended, in one go.
    std::vector<std::pair<int32_t, QString>> notes;
    try {
        // Against a kill too: until FinishImport the header says where the
        // import began, and the next opener for writing cuts it back there.
        if (file) file->BeginImport();
        for (const TMesure& avecNote : mesures) {
            TMesure m = avecNote;
            m.Note.clear();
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
            if (!avecNote.Note.isEmpty()) notes.emplace_back(ajoutes.back(), avecNote.Note);
        }
        table.EcrireNotes(notes);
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
    if (!a.Ignorees.empty()) {
        t += pluriel(a.Ignorees.size(), "ligne sans mesure laissée de côté",
                     "lignes sans mesure laissées de côté") +
             QStringLiteral(" :\n");
        for (const TLigneRefusee& r : a.Ignorees)
            t += QStringLiteral("  Ligne %1 : %2\n").arg(r.Ligne).arg(r.Raison);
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

namespace {

// The roles of the column lists, in their order (index 0: none).
const char* const kNomsDesRoles[] = {"—",          "Date",        "Heure", "Date et heure",
                                     "Systolique", "Diastolique", "Pouls", "Note"};

QComboBox* ListeDeColonne(const QDialog& d, int i) {
    return d.findChild<QComboBox*>(QStringLiteral("colonne%1").arg(i));
}

// What is still missing for an import, in words; empty when nothing is.
QString Manque(const TColonnes& c) {
    QStringList m;
    if (c.Date < 0 && c.DateHeure < 0) m << QStringLiteral("la date");
    if (c.Pas < 0) m << QStringLiteral("la systolique");
    if (c.Pad < 0) m << QStringLiteral("la diastolique");
    return m.join(QStringLiteral(", "));
}

} // namespace

TColonnes ColonnesDuDialogue(const QDialog& d) {
    TColonnes c;
    for (int i = 0;; ++i) {
        QComboBox* l = ListeDeColonne(d, i);
        if (!l) break;
        const int r = l->currentIndex();
        if (r >= 1 && r <= kRoles && *Role(c, r - 1) < 0) *Role(c, r - 1) = i;
    }
    return c;
}

QDialog* CreerDialogueColonnes(QWidget* owner, const TEnteteCsv& e, const TColonnes& propose) {
    auto* d = new QDialog(owner);
    d->setWindowTitle(QStringLiteral("Importer des mesures : colonnes"));
    auto* v = new QVBoxLayout(d);
    auto* titre = new QLabel(QStringLiteral("L'en-tête de ce fichier n'est pas reconnu. Indiquez "
                                            "ce que contient chaque colonne :"),
                             d);
    titre->setWordWrap(true);
    QFont f = titre->font();
    f.setBold(true);
    titre->setFont(f);
    v->addWidget(titre);
    const int n = static_cast<int>(e.Colonnes.size());
    auto* table = new QTableWidget(1 + static_cast<int>(e.Exemples.size()), n, d);
    table->setHorizontalHeaderLabels(e.Colonnes);
    table->verticalHeader()->hide();
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setSelectionMode(QAbstractItemView::NoSelection);
    TColonnes p = propose;
    for (int i = 0; i < n; ++i) {
        auto* l = new QComboBox(table);
        l->setObjectName(QStringLiteral("colonne%1").arg(i));
        for (const char* r : kNomsDesRoles)
            l->addItem(QString::fromUtf8(r));
        for (int r = 0; r < kRoles; ++r)
            if (*Role(p, r) == i) l->setCurrentIndex(r + 1);
        table->setCellWidget(0, i, l);
        for (size_t k = 0; k < e.Exemples.size(); ++k)
            if (i < e.Exemples[k].size())
                table->setItem(static_cast<int>(k) + 1, i, new QTableWidgetItem(e.Exemples[k][i]));
    }
    table->resizeColumnsToContents();
    int largeur = 0;
    for (int i = 0; i < n; ++i) {
        table->setColumnWidth(i, std::max(table->columnWidth(i), 105));
        largeur += table->columnWidth(i);
    }
    d->resize(std::clamp(largeur + 40, 460, 960), 330);
    v->addWidget(table);
    auto* etat = new QLabel(d);
    etat->setObjectName(QStringLiteral("etat"));
    etat->setWordWrap(true);
    v->addWidget(etat);
    auto* boutons = new QDialogButtonBox(d);
    QPushButton* continuer =
        boutons->addButton(QStringLiteral("&Continuer"), QDialogButtonBox::AcceptRole);
    continuer->setObjectName(QStringLiteral("continuer"));
    QPushButton* annuler =
        boutons->addButton(QStringLiteral("&Annuler"), QDialogButtonBox::RejectRole);
    annuler->setObjectName(QStringLiteral("annuler"));
    continuer->setDefault(true);
    QObject::connect(boutons, &QDialogButtonBox::accepted, d, &QDialog::accept);
    QObject::connect(boutons, &QDialogButtonBox::rejected, d, &QDialog::reject);
    v->addWidget(boutons);
    auto misAJour = [d, etat, continuer] {
        const QString m = Manque(ColonnesDuDialogue(*d));
        etat->setText(m.isEmpty() ? QStringLiteral("Ce choix sera gardé pour les fichiers qui ont "
                                                   "le même en-tête.")
                                  : QStringLiteral("Il manque encore : %1.").arg(m));
        continuer->setEnabled(m.isEmpty());
    };
    // A role belongs to one column: choosing it elsewhere takes it from the
    // column that had it, and a date-time column replaces the date and the time.
    for (int i = 0; i < n; ++i) {
        QComboBox* l = ListeDeColonne(*d, i);
        QObject::connect(l, &QComboBox::currentIndexChanged, d, [d, i, n, misAJour](int r) {
            if (r > 0)
                for (int j = 0; j < n; ++j) {
                    if (j == i) continue;
                    QComboBox* autre = ListeDeColonne(*d, j);
                    const int ar = autre->currentIndex();
                    const bool dateHeure =
                        (r == 3 && (ar == 1 || ar == 2)) || ((r == 1 || r == 2) && ar == 3);
                    if (ar == r || dateHeure) autre->setCurrentIndex(0);
                }
            misAJour();
        });
    }
    misAJour();
    return d;
}

std::optional<TColonnes> ChoisirColonnes(QWidget* owner, const TEnteteCsv& e,
                                         const TColonnes& propose) {
    std::unique_ptr<QDialog> d(CreerDialogueColonnes(owner, e, propose));
    if (ColumnDialogHook)
        ColumnDialogHook(*d);
    else
        d->exec();
    if (d->result() != QDialog::Accepted) return std::nullopt;
    TColonnes c = ColonnesDuDialogue(*d);
    if (!c.Complet()) return std::nullopt;
    return c;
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
    const QByteArray contenu = LireFichierDeMesures(file);
    const TEnteteCsv e = LireEntete(contenu);
    std::optional<TColonnes> choix;
    if (!e.Reconnues) {
        // Asked each time, with the choice kept for this header proposed.
        choix = ChoisirColonnes(owner, e, ColonnesRetenues(e.Colonnes).value_or(e.Proposees));
        if (!choix) return;
        RetenirColonnes(e.Colonnes, *choix);
    }
    TApercuImport a = AnalyserCsv(contenu, Existantes(table), choix);
    if (!MontrerApercu(owner, a)) return;
    AjouterMesures(table, a.AAjouter);
}

} // namespace kardilog
