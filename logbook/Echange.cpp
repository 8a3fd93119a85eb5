#include "logbook/Echange.h"

#include "logbook/Fichiers.h"
#include "logbook/Graphiques.h"
#include "logbook/Messages.h"
#include "logbook/Notes.h"
#include "logbook/Plausibilite.h"
#include "logbook/Principal.h"

#include <QBuffer>
#include <QComboBox>
#include <QCryptographicHash>
#include <QDate>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFile>
#include <QFileDevice>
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

// Day 0 of the table's dates; whole days are counted from here, so 2 is 1 January 1900.
const QDate kDayZero(1899, 12, 30);
const char kBom[] = "\xEF\xBB\xBF";

// Where the decimal mark is a comma, spreadsheets split on ';'.
bool VirguleDecimale(const QLocale& l) {
    return l.decimalPoint() == QStringLiteral(",");
}

// Quotes a field only where the reader would otherwise cut it or misread it: a"b becomes "a""b".
// CR counts as well as LF, since LireCsv ends an unquoted field at either.
QString Quote(const QString& field, QChar sep) {
    if (!field.contains(sep) && !field.contains(u'"') && !field.contains(u'\n') &&
        !field.contains(u'\r'))
        return field;
    QString q = field;
    q.replace(QStringLiteral("\""), QStringLiteral("\"\""));
    return u'"' + q + u'"';
}

// Any time of day in the fraction is dropped. floor goes down for negative numbers too: -0.5 is 29
// December 1899, where a plain cast would give the 30th.
QString IsoDate(double day) {
    return kDayZero.addDays(static_cast<qint64>(std::floor(day))).toString(Qt::ISODate);
}

// A time of a file: H:MM or H:MM:SS, the hour with one digit or two
// (spreadsheets write 8:30 and 7:30:00).
// The number the ASCII digits of `t` from `at` on (`n` of them) write; -1
// when one of them is no such digit. Lines of a large file mostly hold
// their dates, times and values in the plain forms, which are read by this
// before the general (and far slower) rules are asked.
int Chiffres(QStringView t, qsizetype at, qsizetype n) {
    int v = 0;
    for (qsizetype i = at; i < at + n; ++i) {
        const char16_t c = t[i].unicode();
        if (c < u'0' || c > u'9') return -1;
        v = v * 10 + (c - u'0');
    }
    return v;
}

QTime LireHeure(const QString& heure) {
    const QString t = heure.trimmed();
    // HH:MM:SS and HH:MM, read as the rules below read them.
    if ((t.size() == 8 && t[5] == u':') || t.size() == 5) {
        const int h = Chiffres(t, 0, 2), m = Chiffres(t, 3, 2);
        const int sec = t.size() == 8 ? Chiffres(t, 6, 2) : 0;
        if (t[2] == u':' && h >= 0 && m >= 0 && sec >= 0) {
            const QTime vite(h, m, sec);
            if (vite.isValid()) return vite;
        }
    }
    QTime time = QTime::fromString(t, QStringLiteral("H:mm:ss"));
    if (!time.isValid()) time = QTime::fromString(t, QStringLiteral("H:mm"));
    return time;
}

// Case and accents left out: "Pression pulsée" and "PRESSION PULSEE" match.
QString NomDeColonne(const QString& nom) {
    // Form D splits "é" into "e" and a combining accent, which the loop below then leaves out.
    QString d = nom.trimmed().toLower().normalized(QString::NormalizationForm_D);
    QString out;
    for (QChar c : d)
        if (c.category() != QChar::Mark_NonSpacing) out += c;
    return out;
}

// Ligne is the line on which the record starts, counted from 1, not the record's rank: blank lines
// and quoted line breaks set the two apart. Erreur is empty for a well-formed record.
struct TEnregistrement {
    int Ligne = 0;
    QStringList Champs;
    QString Erreur;
};

// How the bytes of a file are read as text.
enum TCodage : uint8_t { coUtf16LE, coUtf16BE, coUtf8, coLatin1 };

// The characters of a measurement file, decoded block by block: a file is
// never held whole, only the block being read and the record being built.
class TFluxTexte {
  public:
    // `erreur` is set when bytes that are no text in the encoding are met.
    TFluxTexte(std::unique_ptr<QIODevice> io, TCodage codage, bool& erreur)
        : Io(std::move(io)), Codage(codage), Erreur(erreur) {
        if (codage == coUtf8 || codage == coLatin1) {
            // A UTF-8 byte-order mark, also before Latin-1 text.
            const QByteArray debut = Io->peek(3);
            if (debut == kBom) Io->read(3);
        }
        if (codage != coLatin1)
            Decodeur = QStringDecoder(codage == coUtf16LE   ? QStringDecoder::Utf16LE
                                      : codage == coUtf16BE ? QStringDecoder::Utf16BE
                                                            : QStringDecoder::Utf8);
    }
    // Whether the text ends `k` characters after the current one.
    bool Fin(qsizetype k = 0) {
        Remplir(k + 1);
        return Pos + k >= Texte.size();
    }
    // The character `k` after the current one; QChar() past the end.
    QChar Car(qsizetype k = 0) {
        Remplir(k + 1);
        return Pos + k < Texte.size() ? Texte[Pos + k] : QChar();
    }
    void Avancer(qsizetype k = 1) { Pos += k; }
    void AllerALaFin() {
        while (!Fin())
            Pos = Texte.size();
    }

  private:
    void Remplir(qsizetype k) {
        while (Pos + k > Texte.size() && !FinDuFichier) {
            if (Pos >= (qsizetype(1) << 16)) {
                Texte.remove(0, Pos);
                Pos = 0;
            }
            const QByteArray bloc = Io->read(qint64(1) << 16);
            if (auto* f = qobject_cast<QFileDevice*>(Io.get());
                f && f->error() != QFileDevice::NoError)
                throw std::runtime_error(QStringLiteral("Impossible de lire le fichier « %1 » : %2")
                                             .arg(f->fileName(), f->errorString())
                                             .toStdString());
            if (bloc.isEmpty()) {
                FinDuFichier = true;
                break;
            }
            const qsizetype avant = Texte.size();
            Texte += Codage == coLatin1 ? QString::fromLatin1(bloc) : QString(Decodeur(bloc));
            if (Codage != coLatin1 && Decodeur.hasError()) Erreur = true;
            // A UTF-16 byte-order mark is decoded as the text's first character.
            if (Premier && avant == 0 && !Texte.isEmpty() && Texte[0] == QChar(0xFEFF))
                Texte.remove(0, 1);
            Premier = false;
        }
    }
    std::unique_ptr<QIODevice> Io;
    TCodage Codage;
    bool& Erreur;
    QStringDecoder Decodeur;
    QString Texte;
    qsizetype Pos = 0;
    bool FinDuFichier = false;
    bool Premier = true;
};

// RFC 4180 records: fields separated by `sep`, records by CR LF or LF, a
// quoted field may hold separators, quotes (doubled) and line breaks. Blank
// lines are no records. Reads the next record into `r`; false at the end.
// `ligne` is the line the next record starts on.
bool LireEnregistrement(TFluxTexte& t, QChar sep, int& ligne, TEnregistrement& r) {
    while (!t.Fin()) {
        r = TEnregistrement();
        r.Ligne = ligne;
        QString champ;
        bool fin = false;
        while (!fin) {
            if (!t.Fin() && t.Car() == u'"') {
                t.Avancer();
                bool ferme = false;
                while (!t.Fin()) {
                    const QChar c = t.Car();
                    if (c == u'"') {
                        if (t.Car(1) == u'"') {
                            champ += u'"';
                            t.Avancer(2);
                            continue;
                        }
                        t.Avancer();
                        ferme = true;
                        break;
                    }
                    if (c == u'\n') ++ligne;
                    champ += c;
                    t.Avancer();
                }
                if (!ferme) {
                    r.Erreur = QStringLiteral("guillemet non fermé");
                    t.AllerALaFin();
                    fin = true;
                    break;
                }
                // After the closing quote: a separator, the end of the line or of the text.
                if (!t.Fin() && t.Car() != sep && t.Car() != u'\r' && t.Car() != u'\n') {
                    r.Erreur = QStringLiteral("texte après un champ entre guillemets");
                    while (!t.Fin() && t.Car() != u'\n')
                        t.Avancer();
                }
            } else {
                for (QChar c; !t.Fin() && (c = t.Car()) != sep && c != u'\r' && c != u'\n';
                     t.Avancer()) {
                    if (c == u'"' && r.Erreur.isEmpty())
                        r.Erreur = QStringLiteral("guillemet au milieu d'un champ");
                    champ += c;
                }
            }
            r.Champs << champ;
            champ.clear();
            if (!t.Fin() && t.Car() == sep) {
                t.Avancer();
                continue;
            }
            if (!t.Fin() && t.Car() == u'\r') t.Avancer();
            if (!t.Fin() && t.Car() == u'\n') t.Avancer();
            ++ligne;
            fin = true;
        }
        const bool vide =
            r.Champs.size() == 1 && r.Champs[0].trimmed().isEmpty() && r.Erreur.isEmpty();
        if (!vide) return true;
    }
    return false;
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
    // YYYY-MM-DD, read as the first rule below reads it.
    if (s.size() == 10 && s[4] == u'-' && s[7] == u'-') {
        const int y = Chiffres(s, 0, 4), mo = Chiffres(s, 5, 2), j = Chiffres(s, 8, 2);
        const QDate vite = y >= 1 && mo >= 0 && j >= 0 ? QDate(y, mo, j) : QDate();
        if (vite.isValid()) return static_cast<double>(kDayZero.daysTo(vite));
    }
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
    // No blank and no T: a date alone, as the expression reads it.
    bool seule = true;
    for (QChar c : s)
        if (c.isSpace() || c == u'T') seule = false;
    if (seule && !s.isEmpty()) return {s, QString()};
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
    // Digits alone, as the expressions below read them.
    if (s.size() <= 6) {
        if (const int x = Chiffres(s, 0, s.size()); x >= 0 && x <= 999) {
            v = x;
            return true;
        }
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

// A measurement as duplicates are told: its day, its time (HH:MM and
// HH:MM:SS alike) and both pressures, packed in 59 bits (day + 700000: 22,
// second of the day or 86400 for none: 17, each pressure or 1000 for none:
// 10). Empty for a measurement no imported line can equal (no date, a time
// that is no time, a pressure outside 0..999): an imported line always has
// a date, a valid time or none, and pressures of at most three digits.
std::optional<uint64_t> Cle(const TMesure& m) {
    if (!m.Date || !std::isfinite(*m.Date)) return std::nullopt;
    const double jour = std::floor(*m.Date) + 700000;
    if (jour < 0 || jour >= double(1 << 22)) return std::nullopt;
    uint64_t seconde = 86400;
    if (!m.Heure.trimmed().isEmpty()) {
        const QTime t = LireHeure(m.Heure);
        if (!t.isValid()) return std::nullopt;
        seconde = static_cast<uint64_t>(t.msecsSinceStartOfDay() / 1000);
    }
    auto pression = [](const std::optional<int>& p) -> std::optional<uint64_t> {
        if (!p) return 1000;
        if (*p < 0 || *p > 999) return std::nullopt;
        return static_cast<uint64_t>(*p);
    };
    const auto pas = pression(m.Pas), pad = pression(m.Pad);
    if (!pas || !pad) return std::nullopt;
    return (static_cast<uint64_t>(jour) << 37) | (seconde << 20) | (*pas << 10) | *pad;
}

// The measurement a key stands for (date, time and pressures).
TMesure MesureDeCle(uint64_t cle) {
    TMesure m;
    m.Date = static_cast<double>(static_cast<int64_t>(cle >> 37) - 700000);
    const int seconde = static_cast<int>((cle >> 20) & 0x1FFFF);
    if (seconde < 86400)
        m.Heure =
            QTime::fromMSecsSinceStartOfDay(seconde * 1000).toString(QStringLiteral("HH:mm:ss"));
    const int pas = static_cast<int>((cle >> 10) & 1023), pad = static_cast<int>(cle & 1023);
    if (pas < 1000) m.Pas = pas;
    if (pad < 1000) m.Pad = pad;
    return m;
}

// The keys of the measurements, sorted, each once.
std::vector<uint64_t>
Cles(const std::function<void(const std::function<void(const TMesure&)>&)>& pour) {
    std::vector<uint64_t> cles;
    pour([&](const TMesure& m) {
        if (auto c = Cle(m)) cles.push_back(*c);
    });
    std::sort(cles.begin(), cles.end());
    cles.erase(std::unique(cles.begin(), cles.end()), cles.end());
    return cles;
}

// UTF-16 without a byte-order mark: the text of a measurement file is
// mostly ASCII, so every other byte is zero.
std::optional<TCodage> Utf16SansMarque(const QByteArray& b) {
    const qsizetype n = std::min<qsizetype>(b.size() & ~qsizetype(1), 512);
    if (n < 4) return std::nullopt;
    int pairs = 0, impairs = 0;
    for (qsizetype i = 0; i < n; i += 2) {
        pairs += b[i] == 0;
        impairs += b[i + 1] == 0;
    }
    if (impairs * 4 >= n && pairs == 0) return coUtf16LE;
    if (pairs * 4 >= n && impairs == 0) return coUtf16BE;
    return std::nullopt;
}

// The encodings to try, in order, from the first bytes: "Texte Unicode" of
// spreadsheets is UTF-16, mostly with its byte-order mark; else UTF-8; a
// text that is not UTF-8 is the file of an older spreadsheet, Latin-1.
std::vector<TCodage> Codages(const QByteArray& debut) {
    std::vector<TCodage> c;
    if (debut.startsWith("\xFF\xFE"))
        c.push_back(coUtf16LE);
    else if (debut.startsWith("\xFE\xFF"))
        c.push_back(coUtf16BE);
    else if (auto u = Utf16SansMarque(debut))
        c.push_back(*u);
    c.push_back(coUtf8);
    c.push_back(coLatin1);
    return c;
}

// The CSV text of the measurements `pour` gives, each written into it as it
// comes (none is kept); the text goes into UTF-8 a piece at a time, so that
// it is never held whole twice.
using TPourChaque = std::function<void(const std::function<void(const TMesure&)>&)>;
QByteArray Csv(const TPourChaque& pour, const QLocale& locale) {
    constexpr qsizetype kMorceau = 32 * 1024;
    QByteArray octets(kBom);
    const bool virgule = VirguleDecimale(locale);
    const QChar sep = virgule ? u';' : u',';
    const QChar dec = virgule ? u',' : u'.';
    auto num = [](const std::optional<int>& v) { return v ? QString::number(*v) : QString(); };
    QString out = QStringLiteral("Date%1Heure%1Systolique%1Diastolique%1Pouls%1Pression pulsée%1"
                                 "Pression moyenne%1Note\r\n")
                      .arg(sep);
    pour([&](const TMesure& m) {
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
        if (out.size() >= kMorceau) {
            octets += out.toUtf8();
            out.resize(0);
        }
    });
    return octets + out.toUtf8();
}

} // namespace

QByteArray CsvDesMesures(const std::vector<TMesure>& mesures, const QLocale& locale) {
    return Csv(
        [&](const auto& f) {
            for (const TMesure& m : mesures)
                f(m);
        },
        locale);
}

int ExporterMesures(TMesureTable& table, const QString& file, const QLocale& locale) {
    // The walk of the table hands each measurement to the text as it reads
    // it; the file is then written whole or not at all.
    int n = 0;
    const QByteArray csv = Csv(
        [&](const auto& f) {
            table.ForEachLive([&](int, const TMesure& m) {
                f(m);
                ++n;
            });
        },
        locale);
    EcrireFichier(file, csv);
    return n;
}

namespace {

// Where a text to import comes from: a file, or bytes in memory.
struct TOrigine {
    QString Fichier; // empty: Contenu
    QByteArray Contenu;

    std::unique_ptr<QIODevice> Ouvrir() const {
        if (Fichier.isEmpty()) {
            auto b = std::make_unique<QBuffer>();
            b->setData(Contenu);
            b->open(QIODevice::ReadOnly);
            return b;
        }
        auto f = std::make_unique<QFile>(Fichier);
        if (!f->open(QIODevice::ReadOnly))
            throw std::runtime_error(QStringLiteral("Impossible de lire le fichier « %1 » : %2")
                                         .arg(Fichier, f->errorString())
                                         .toStdString());
        return f;
    }
};

// A digest of the lines an import appends, so that the appending pass knows
// it read the very measurements the preview counted.
struct TEmpreinte {
    uint64_t Valeur = 1469598103934665603ull;
    void Ajouter(int ligne, uint64_t cle, const std::optional<int>& pouls) {
        for (uint64_t x : {uint64_t(uint32_t(ligne)), cle, uint64_t(pouls ? *pouls + 1 : 0)})
            for (int i = 0; i < 8; ++i)
                Valeur = (Valeur ^ ((x >> (8 * i)) & 0xFF)) * 1099511628211ull;
    }
};

} // namespace

struct TSourceImport {
    TOrigine Origine;
    TCodage Codage = coUtf8;
    QChar Separateur;
    TColonnes Colonnes;
    qsizetype Largeur = 0;
    std::vector<uint64_t> Existantes; // keys of the table's measurements, sorted
    TEmpreinte Empreinte;             // of the lines to append
    int64_t Nombre = 0;               // lines to append
};

namespace {

// Runs `f(codage, erreur)` in the first encoding of the text that reads
// without error (`f` sets `erreur` through its TFluxTexte).
template <class F> auto EnCodage(const TOrigine& o, F&& f) {
    const std::vector<TCodage> codages = Codages(o.Ouvrir()->read(512));
    for (size_t i = 0;; ++i) {
        const bool dernier = i + 1 == codages.size();
        bool erreur = false;
        try {
            auto r = f(codages[i], erreur);
            if (!erreur || dernier) return r;
        } catch (const std::runtime_error&) {
            if (!erreur || dernier) throw;
        }
    }
}

// The header under the separator it uses: the one under which it names the
// required columns, else the one that splits it into the most columns (a
// header of another program).
struct TLecture {
    QChar Separateur;
    TEnregistrement Entete;
    std::optional<TColonnes> Reconnues;
};

TLecture LireLEntete(const TOrigine& o, TCodage codage, bool& erreur) {
    TLecture plusLarge;
    qsizetype largeur = 0;
    for (QChar s : {QChar(u';'), QChar(u','), QChar(u'\t')}) {
        TFluxTexte t(o.Ouvrir(), codage, erreur);
        int ligne = 1;
        TEnregistrement r;
        if (!LireEnregistrement(t, s, ligne, r))
            throw std::runtime_error("Le fichier ne contient aucune ligne.");
        if (!r.Erreur.isEmpty()) continue;
        TColonnes c = TrouverColonnes(r.Champs);
        if (c.Complet()) return {s, std::move(r), c};
        if (r.Champs.size() > largeur) {
            largeur = r.Champs.size();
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

TEnteteCsv Entete(const TOrigine& o) {
    return EnCodage(o, [&](TCodage codage, bool& erreur) {
        TLecture l = LireLEntete(o, codage, erreur);
        TEnteteCsv e;
        e.Separateur = l.Separateur;
        e.Colonnes = l.Entete.Champs;
        TFluxTexte t(o.Ouvrir(), codage, erreur);
        int ligne = 1;
        TEnregistrement r;
        LireEnregistrement(t, e.Separateur, ligne, r); // the header
        while (e.Exemples.size() < 5 && LireEnregistrement(t, e.Separateur, ligne, r))
            e.Exemples.push_back(r.Champs);
        e.Reconnues = l.Reconnues;
        e.Proposees = l.Reconnues ? *l.Reconnues : DevinerColonnes(e.Colonnes);
        return e;
    });
}

// What becomes of a line of the file.
enum TVerdict { veIgnoree, veRefusee, veDoublon, veAjouter };

// Judges one record after the header: `raison` says why a line is refused
// or left out; `m` and `cle` are the measurement of a line to append or of
// a duplicate.
TVerdict Juger(const TEnregistrement& r, const TSourceImport& src, TMesure& m, QString& raison,
               uint64_t& cle) {
    m = TMesure();
    // Lines that hold no measurement at all (a cuff's blank lines, a
    // repeated header, a title or a summary line) are listed, not refused.
    if (r.Erreur.isEmpty() && AucunChiffre(r.Champs.join(QString()))) {
        raison = QStringLiteral("aucune valeur, ce n'est pas une mesure");
        return veIgnoree;
    }
    if (!r.Erreur.isEmpty()) {
        raison = r.Erreur;
        return veRefusee;
    }
    if (r.Champs.size() != src.Largeur) {
        raison = QStringLiteral("%1 champs au lieu de %2").arg(r.Champs.size()).arg(src.Largeur);
        return veRefusee;
    }
    const TColonnes& col = src.Colonnes;
    const QString date = r.Champs[col.DateHeure >= 0 ? col.DateHeure : col.Date].trimmed();
    if (date.isEmpty()) {
        raison = QStringLiteral("date manquante");
        return veRefusee;
    }
    if (AucunChiffre(date)) {
        raison = QStringLiteral("« %1 » n'est pas une date, ce n'est pas une mesure").arg(date);
        return veIgnoree;
    }
    const auto [jour, heureDeLaDate] = SeparerDateHeure(date);
    m.Date = LireDate(jour);
    if (!m.Date) {
        raison = QStringLiteral("date invalide « %1 »").arg(date);
        return veRefusee;
    }
    // The time column when it gives one, else the time of a date-time.
    QString h = col.Heure >= 0 ? r.Champs[col.Heure].trimmed() : QString();
    if (h.isEmpty()) h = heureDeLaDate;
    if (!h.isEmpty()) {
        const QTime t = LireHeure(h);
        if (!t.isValid()) {
            raison = QStringLiteral("heure invalide « %1 »").arg(h);
            return veRefusee;
        }
        m.Heure = t.toString(QStringLiteral("HH:mm:ss"));
    }
    if (!LireValeur(r.Champs[col.Pas], m.Pas, raison, "systolique") ||
        !LireValeur(r.Champs[col.Pad], m.Pad, raison, "diastolique") ||
        (col.Pouls >= 0 && !LireValeur(r.Champs[col.Pouls], m.Pouls, raison, "pouls")))
        return veRefusee;
    if (col.Note >= 0) {
        // One line of text: the line breaks of a quoted field become
        // spaces; the apostrophe the export puts before a formula goes.
        QString note = r.Champs[col.Note];
        note.replace(QStringLiteral("\r\n"), QStringLiteral(" "));
        note.replace(u'\n', u' ').replace(u'\r', u' ').replace(u'\t', u' ');
        note = note.trimmed();
        if (note.size() > 1 && note[0] == u'\'' && QStringLiteral("=+-@").contains(note[1]))
            note.remove(0, 1);
        if (!note.isEmpty() && !(raison = RaisonRefusNote(note)).isEmpty()) {
            raison.prepend(QStringLiteral("note : "));
            return veRefusee;
        }
        m.Note = note;
    }
    // What the window refuses to store, the import refuses too.
    if (raison = RaisonRefus(m); !raison.isEmpty()) return veRefusee;
    cle = Cle(m).value_or(0); // every line that gets here has a key
    if (std::binary_search(src.Existantes.begin(), src.Existantes.end(), cle)) return veDoublon;
    return veAjouter;
}

// The first pass of an import: every line read once and judged, against
// the keys of the table's measurements; `garder`: AAjouter keeps the
// measurements (a text in memory).
TApercuImport Analyser(const TOrigine& o, std::vector<uint64_t> existantes,
                       const std::optional<TColonnes>& choix, bool garder) {
    return EnCodage(o, [&](TCodage codage, bool& erreur) {
        TLecture l = LireLEntete(o, codage, erreur);
        auto src = std::make_shared<TSourceImport>();
        src->Origine = o;
        src->Codage = codage;
        src->Separateur = l.Separateur;
        src->Largeur = l.Entete.Champs.size();
        // The patient's choice holds over the names.
        if (choix) {
            src->Colonnes = *choix;
            const TColonnes& c = src->Colonnes;
            for (int i : {c.Date, c.Heure, c.DateHeure, c.Pas, c.Pad, c.Pouls, c.Note})
                if (i >= src->Largeur)
                    throw std::runtime_error(
                        "Les colonnes choisies ne sont pas celles de ce fichier.");
            if (!c.Complet())
                throw std::runtime_error("Choisissez au moins la colonne de la date et celles des "
                                         "pressions systolique et diastolique.");
        } else if (l.Reconnues) {
            src->Colonnes = *l.Reconnues;
        } else {
            throw std::runtime_error(kNonReconnu);
        }
        src->Existantes = existantes;
        TApercuImport a;
        a.AAjouter = TListeBornee<TMesure>(garder ? SIZE_MAX : 0);
        // The lines to append by measurement: repeats within the file are
        // found once the pass is over, by sorting these.
        struct TVue {
            uint64_t Cle;
            int32_t Ligne;
            int32_t Premiere;
        };
        std::vector<TVue> vues;
        const double aujourdhui = TodayDayNumber();
        TFluxTexte t(o.Ouvrir(), codage, erreur);
        int ligne = 1;
        TEnregistrement r;
        LireEnregistrement(t, src->Separateur, ligne, r); // the header
        while (LireEnregistrement(t, src->Separateur, ligne, r)) {
            TMesure m;
            QString raison;
            uint64_t cle = 0;
            switch (Juger(r, *src, m, raison, cle)) {
            case veIgnoree:
                a.Ignorees.push_back({r.Ligne, raison});
                break;
            case veRefusee:
                a.Refusees.push_back({r.Ligne, raison});
                break;
            case veDoublon:
                a.Doublons.emplace_back(r.Ligne, m);
                break;
            case veAjouter:
                // Possible but unlikely, or the same reading twice in the
                // file: shown before anything is written; the patient decides.
                if (!Plausible(m, aujourdhui)) a.Inhabituelles.emplace_back(r.Ligne, m);
                vues.push_back({cle, r.Ligne, r.Ligne});
                src->Empreinte.Ajouter(r.Ligne, cle, m.Pouls);
                a.AAjouter.push_back(std::move(m));
                break;
            }
        }
        std::sort(vues.begin(), vues.end(), [](const TVue& x, const TVue& y) {
            return std::tie(x.Cle, x.Ligne) < std::tie(y.Cle, y.Ligne);
        });
        for (size_t i = 1; i < vues.size(); ++i)
            if (vues[i].Cle == vues[i - 1].Cle) vues[i].Premiere = vues[i - 1].Premiere;
        std::sort(vues.begin(), vues.end(),
                  [](const TVue& x, const TVue& y) { return x.Ligne < y.Ligne; });
        for (const TVue& v : vues)
            if (v.Premiere != v.Ligne)
                a.Repetees.push_back({v.Ligne, v.Premiere, MesureDeCle(v.Cle)});
        src->Nombre = static_cast<int64_t>(a.AAjouter.size());
        a.Source = std::move(src);
        return a;
    });
}

std::vector<uint64_t> ClesDeLaTable(TMesureTable& table) {
    return Cles([&](const std::function<void(const TMesure&)>& f) {
        table.ForEachLive([&](int, const TMesure& m) { f(m); });
    });
}

} // namespace

bool TColonnes::Complet() const {
    return (Date >= 0 || DateHeure >= 0) && Pas >= 0 && Pad >= 0;
}

TEnteteCsv LireEntete(const QByteArray& contenu) {
    return Entete({QString(), contenu});
}

TEnteteCsv LireEnteteFichier(const QString& file) {
    return Entete({file, QByteArray()});
}

TApercuImport AnalyserCsv(const QByteArray& contenu, const std::vector<TMesure>& existantes,
                          const std::optional<TColonnes>& choix) {
    std::vector<uint64_t> cles = Cles([&](const std::function<void(const TMesure&)>& f) {
        for (const TMesure& m : existantes)
            f(m);
    });
    return Analyser({QString(), contenu}, std::move(cles), choix, true);
}

TApercuImport AnalyserFichier(TMesureTable& table, const QString& file,
                              const std::optional<TColonnes>& choix) {
    std::optional<TColonnes> colonnes = choix;
    if (!colonnes) {
        const TEnteteCsv e = LireEnteteFichier(file);
        if (!e.Reconnues) {
            colonnes = ColonnesRetenues(e.Colonnes);
            if (!colonnes)
                throw std::runtime_error(
                    std::string(kNonReconnu) +
                    " Choisissez ses colonnes une fois dans la fenêtre (Importer des mesures).");
        }
    }
    return Analyser({file, QByteArray()}, ClesDeLaTable(table), colonnes, false);
}

int ImporterApercu(TMesureTable& table, const TApercuImport& apercu) {
    if (!apercu.Source || !apercu.Importable()) return 0;
    const TSourceImport& src = *apercu.Source;
    bool erreur = false;
    TFluxTexte t(src.Origine.Ouvrir(), src.Codage, erreur);
    int ligne = 1;
    TEnregistrement r;
    LireEnregistrement(t, src.Separateur, ligne, r); // the header
    TEmpreinte lue;
    int64_t n = 0;
    auto change = [&] {
        return std::runtime_error(
            QStringLiteral("le fichier a changé depuis son aperçu").toStdString());
    };
    return AjouterMesures(
        table,
        [&](TMesure& m) {
            for (;;) {
                if (!LireEnregistrement(t, src.Separateur, ligne, r)) {
                    if (erreur || n != src.Nombre || lue.Valeur != src.Empreinte.Valeur)
                        throw change();
                    return false;
                }
                QString raison;
                uint64_t cle = 0;
                const TVerdict v = Juger(r, src, m, raison, cle);
                if (v == veRefusee) throw change();
                if (v != veAjouter) continue;
                lue.Ajouter(r.Ligne, cle, m.Pouls);
                if (++n > src.Nombre) throw change();
                return true;
            }
        },
        src.Nombre);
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
    size_t i = 0;
    return AjouterMesures(
        table,
        [&](TMesure& m) {
            if (i == mesures.size()) return false;
            m = mesures[i++];
            return true;
        },
        static_cast<int64_t>(mesures.size()));
}

int AjouterMesures(TMesureTable& table, const std::function<bool(TMesure&)>& suivante,
                   int64_t attendues) {
    // The table object appends them in one go (AppendAll): all or nothing,
    // a failure part-way (a full disk) or a kill taking back every record
    // this import appended (their keys leave the DATE tag, they are cut off
    // the file and the count goes back), and one sync for the whole import
    // instead of one per record. The failure is said with the system's reason.
    // The day's backup comes before the import's mark is in the header.
    if (attendues == 0) return 0;
    if (table.AvantModification) table.AvantModification();
    int n = 0;
    bool retirees = true;
    try {
        n = table.AppendAll(suivante, attendues, &retirees);
    } catch (const TNotesNonEcrites& e) {
        throw std::runtime_error(
            QStringLiteral("Les %1 mesure(s) sont importées, mais pas leurs notes : %2")
                .arg(e.Appended)
                .arg(QString::fromUtf8(e.what()))
                .toStdString());
    } catch (const std::exception& e) {
        const QString bilan = retirees ? QStringLiteral("aucune mesure n'est importée")
                                       : QStringLiteral("les mesures déjà écrites n'ont pas pu "
                                                        "être retirées");
        throw std::runtime_error(QStringLiteral("Import interrompu, %1 : %2")
                                     .arg(bilan, MessagePourLePatient(e))
                                     .toStdString());
    }
    return n;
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
    // After the first thousand lines of a list, their number.
    auto autres = [&t](size_t omis) {
        if (omis) t += QStringLiteral("  … et %1 autre(s)\n").arg(omis);
    };
    auto pluriel = [](size_t n, const char* un, const char* plusieurs) {
        return QStringLiteral("%1 %2").arg(n).arg(QString::fromUtf8(n > 1 ? plusieurs : un));
    };
    if (!a.Refusees.empty()) {
        t += pluriel(a.Refusees.size(), "ligne refusée", "lignes refusées") +
             QStringLiteral(" : aucune mesure n'est importée.\n");
        for (const TLigneRefusee& r : a.Refusees)
            t += QStringLiteral("  Ligne %1 : %2\n").arg(r.Ligne).arg(r.Raison);
        autres(a.Refusees.Omis());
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
            autres(a.Inhabituelles.Omis());
        }
        if (!a.Repetees.empty()) {
            t += pluriel(a.Repetees.size(), "ligne répétée", "lignes répétées") +
                 QStringLiteral(" dans le fichier :\n");
            for (const TLigneRepetee& r : a.Repetees)
                t += QStringLiteral("  Ligne %1 : %2 (comme la ligne %3)\n")
                         .arg(r.Ligne)
                         .arg(Resume(r.Mesure))
                         .arg(r.Premiere);
            autres(a.Repetees.Omis());
        }
    }
    if (!a.Doublons.empty()) {
        t += pluriel(a.Doublons.size(), "doublon ignoré", "doublons ignorés") +
             QStringLiteral(" (déjà dans la table) :\n");
        for (const auto& [ligne, m] : a.Doublons)
            t += QStringLiteral("  Ligne %1 : %2\n").arg(ligne).arg(Resume(m));
        autres(a.Doublons.Omis());
    }
    if (!a.Ignorees.empty()) {
        t += pluriel(a.Ignorees.size(), "ligne sans mesure laissée de côté",
                     "lignes sans mesure laissées de côté") +
             QStringLiteral(" :\n");
        for (const TLigneRefusee& r : a.Ignorees)
            t += QStringLiteral("  Ligne %1 : %2\n").arg(r.Ligne).arg(r.Raison);
        autres(a.Ignorees.Omis());
    }
    if (a.Importable()) t += QStringLiteral("Ajouter ces mesures à la table ?");
    return t;
}

// The dialog owns its widgets; the caller gets it unshown and has to run and delete it.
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
        // The question has to be taken before corps is shortened. With no duplicates corps is the
        // question alone, so the second cut leaves it empty and the detail box says "Aucun
        // doublon."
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

// True only if the measurements may be written. With the hook set no preview dialog is opened; a
// result that can't be imported goes to ShowError and gives false.
bool MontrerApercu(QWidget* owner, const TApercuImport& a) {
    if (ConfirmationHook) {
        if (a.Importable()) return ConfirmationHook(TexteApercu(a));
        ShowError(owner, TexteApercu(a));
        return false;
    }
    // Deleted on return; left to its owner alone, each preview would live as long as that window.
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
    // Completes a name typed without an extension: "mars" becomes "mars.csv".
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
    const TEnteteCsv e = LireEnteteFichier(file);
    std::optional<TColonnes> choix;
    if (!e.Reconnues) {
        // Asked each time, with the choice kept for this header proposed.
        choix = ChoisirColonnes(owner, e, ColonnesRetenues(e.Colonnes).value_or(e.Proposees));
        if (!choix) return;
        RetenirColonnes(e.Colonnes, *choix);
    }
    TApercuImport a = AnalyserFichier(table, file, choix);
    if (!MontrerApercu(owner, a)) return;
    ImporterApercu(table, a);
}

} // namespace kardilog
