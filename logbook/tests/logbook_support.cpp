/*
 * Gives the logbook tests a fresh folder each, scripted answers in place of dialogs, and ways to
 * build and inspect tables. TTestApplication comes first, as it sets the environment and creates
 * the application; BeginTest then points the data folder at a new temporary directory and installs
 * the hooks. InitTable must create the table before AddRows can fill it. ReadWithDbfread and
 * HeaderRecordCount read the file without the program's own table code, so they can contradict it.
 */
#include "logbook_support.h"

#include "logbook/Graphiques.h"
#include "logbook/Principal.h"
#include "logbook/Programme.h"

#include <QApplication>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QtTest>

#include <csignal>

namespace kardilog::test {

void TTestSession::BeginTest() {
    Dir = std::make_unique<QTemporaryDir>();
    qputenv("XDG_DATA_HOME", Dir->path().toUtf8());
    Folder = Dir->path() + QStringLiteral("/Kardilog");
    Table = Folder + QStringLiteral("/Kardilog.dbf");
    QSettings().clear();
    QSettings().sync();
    Questions.clear();
    Errors.clear();
    Answers.clear();
    // Answers are used up in order, and a question with none left is declined. Each question is
    // recorded either way.
    ConfirmationHook = [this](const QString& q) {
        Questions << q;
        if (Answers.empty()) return false;
        bool a = Answers.front();
        Answers.pop_front();
        return a;
    };
    ErrorHook = [this](const QString& e) { Errors << e; };
    SaveDialogHook = nullptr;
}

std::unique_ptr<TProgramme> TTestSession::Start() {
    auto p = std::make_unique<TProgramme>(Table);
    p->Form1->show();
    if (!QTest::qWaitForWindowExposed(p->Form1.get())) qWarning("main window not exposed");
    return p;
}

// A file that cannot be opened gives the same empty result as an empty one.
QByteArray Contenu(const QString& file) {
    QFile f(file);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void Ecrire(const QString& file, const QByteArray& bytes) {
    QFile f(file);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(bytes) != bytes.size() ||
        !f.flush())
        qFatal("cannot write %s", qPrintable(file));
}

void TTestSession::EndTest() {
    ConfirmationHook = nullptr;
    ErrorHook = nullptr;
    SaveDialogHook = nullptr;
}

TTestApplication::TTestApplication(int& argc, char** argv, bool ownSettings) {
    qputenv("XDG_CONFIG_HOME", Config.path().toUtf8());
    qputenv("XDG_RUNTIME_DIR", Runtime.path().toUtf8());
    qputenv("QT_QPA_PLATFORM", "offscreen");
    std::signal(SIGXFSZ, SIG_IGN);
    App = std::make_unique<QApplication>(argc, argv);
    InitialiseApplication();
    // QSettings() takes its file from the application name, so the clear in BeginTest then empties
    // the tests' own settings.
    if (ownSettings) QCoreApplication::setApplicationName(QStringLiteral("Kardilog-tests"));
}

TTestApplication::~TTestApplication() = default;

void InitTable(const QString& folder) {
    QProcess p;
    p.start(QStringLiteral(KARDILOG_INIT), {folder});
    if (!p.waitForFinished(30000) || p.exitCode() != 0)
        qFatal("kardilog-init failed: %s", p.readAllStandardError().constData());
}

void AddRows(const QString& folder, const std::vector<TRow>& rows) {
    TMesureTable t;
    t.Open((folder + QStringLiteral("/Kardilog.dbf")).toStdString());
    for (const TRow& r : rows) {
        t.Insert();
        TMesure m;
        // An empty text leaves the date null.
        if (!r.Date.isEmpty()) m.Date = ParseDateText(r.Date);
        m.Heure = r.Heure;
        m.Pas = r.Pas;
        m.Pad = r.Pad;
        m.Pouls = r.Pouls;
        m.Note = r.Note;
        t.SetValue(m);
        t.Post();
        if (r.Deleted) t.Delete();
    }
}

// Gives one line per record, live ones first and then deleted ones with a star, so not in file
// order. A null field is empty: a blank record reads "||||".
QStringList ReadWithDbfread(const QString& table) {
    const char* script = R"(
import sys, dbfread
t = dbfread.DBF(sys.argv[1], load=True)
def f(v): return '' if v is None else (v.strftime('%Y-%m-%d') if hasattr(v, 'strftime') else str(v).strip())
recs = [(False, r) for r in t.records] + [(True, r) for r in t.deleted]
for deleted, r in recs:
    print(('*' if deleted else '') + '|'.join(f(r[n]) for n in ('DATE','HEURE','PAS','PAD','POULS')))
)";
    QProcess p;
    p.start(QStringLiteral("/usr/bin/python3"),
            {QStringLiteral("-c"), QString::fromUtf8(script), table});
    if (!p.waitForFinished(30000) || p.exitCode() != 0)
        qFatal("dbfread failed: %s", p.readAllStandardError().constData());
    QString out = QString::fromUtf8(p.readAllStandardOutput());
    return out.split(u'\n', Qt::SkipEmptyParts);
}

int HeaderRecordCount(const QString& table) {
    QFile f(table);
    if (!f.open(QIODevice::ReadOnly)) return -1;
    QByteArray h = f.read(8);
    if (h.size() < 8) return -1;
    // The count is stored low byte first: 44 01 00 00 in hexadecimal is 68 + 256 = 324. Without
    // the casts, a byte above 127 could be sign-extended and spoil the sum.
    return static_cast<uint8_t>(h[4]) | static_cast<uint8_t>(h[5]) << 8 |
           static_cast<uint8_t>(h[6]) << 16 | static_cast<uint8_t>(h[7]) << 24;
}

} // namespace kardilog::test
