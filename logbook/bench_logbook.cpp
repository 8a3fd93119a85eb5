// kardilog-logbook-bench: the logbook's speed against plain Qt doing the same
// visible work, one line per case: "CASE ratio=R ours=Xs qt=Ys" (ratio =
// ours / qt, best of a few runs each).
//
//   logbook-start  process start to the main window's first paint event on
//                  a table of 20,000 measurements, against a process showing
//                  an empty QTableView in a window of the same size
//   logbook-frame  the same starts, ended once the whole first frame is
//                  painted (grid cells, chart, pictures and texts; the
//                  reference's empty view draws almost nothing)
//   curves-20k     the curves window opened on 20,000 measurements and
//                  rendered to an image, against QCustomPlot rendering the
//                  same two series from vectors already in memory
//   grid-end       the grid moved from the first to the last of 20,000 rows
//                  and painted, against a QTableView over a
//                  QStandardItemModel holding the same rows
//
// Cases named as arguments (kardilog-logbook-bench grid-end) run alone.
#include "logbook/Programme.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QPainter>
#include <QProcess>
#include <QStandardItemModel>
#include <QTableView>
#include <QTemporaryDir>
#include <QTimer>
#include <qcustomplot.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>

using namespace kardilog;

namespace {

constexpr int kRows = 20000;

// Ends the process at the watched window's first paint: at its paint event
// (the window has been built, laid out and is about to draw; the point the
// logbook-start case measures), or, for logbook-frame, once that paint pass
// is done and the window and every child have drawn into the frame (the exit
// is queued behind the pass the window's paint event opens).
class TFirstPaint : public QObject {
  public:
    explicit TFirstPaint(bool wholeFrame) : WholeFrame(wholeFrame) {}
    bool eventFilter(QObject* o, QEvent* e) override {
        if (e->type() == QEvent::Paint && o->isWidgetType() && !Seen) {
            Seen = true;
            if (!WholeFrame) std::_Exit(0);
            QTimer::singleShot(0, [] { std::_Exit(0); });
        }
        return false;
    }

  private:
    bool WholeFrame;
    bool Seen = false;
};

int Child(int argc, char** argv, bool logbook, bool wholeFrame) {
    QApplication app(argc, argv);
    InitialiseApplication();
    TFirstPaint watch(wholeFrame);
    // Each side builds only its own window: the reference table view is not
    // made, unseen, in the logbook's process.
    std::unique_ptr<TProgramme> p;
    std::unique_ptr<QTableView> view;
    if (logbook) {
        p = std::make_unique<TProgramme>();
        p->Form1->installEventFilter(&watch);
        p->Form1->show();
    } else {
        view = std::make_unique<QTableView>();
        view->setFixedSize(792, 566);
        view->setModel(new QStandardItemModel(view.get()));
        view->installEventFilter(&watch);
        view->show();
    }
    return app.exec();
}

double Best(int runs, const std::function<void()>& work) {
    double best = 1e9;
    for (int i = 0; i < runs; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        work();
        best = std::min(
            best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
}

void Report(const char* name, double ours, double qt) {
    std::printf("%s ratio=%.3f ours=%.4fs qt=%.4fs\n", name, ours / qt, ours, qt);
    std::fflush(stdout);
}

void RunChild(const QString& self, const char* mode, bool wholeFrame = false) {
    QProcess p;
    QStringList args{QString::fromLatin1(mode)};
    if (wholeFrame) args << QStringLiteral("--whole-frame");
    p.start(self, args);
    p.waitForFinished(60000);
}

std::vector<TMesure> Sample() {
    std::vector<TMesure> rows;
    for (int i = 0; i < kRows; ++i) {
        TMesure m;
        m.Date = 46000 + i / 3;
        m.Heure = QStringLiteral("08:15:00");
        m.Pas = 110 + (i * 37) % 50;
        m.Pad = 65 + (i * 17) % 30;
        m.Pouls = 55 + (i * 13) % 30;
        rows.push_back(m);
    }
    return rows;
}

// The data folder and the settings of a run under home: kardilog-init's
// empty table, then the sample measurements.
bool MakeTable(const QString& home, const std::vector<TMesure>& rows) {
    qputenv("XDG_DATA_HOME", (home + "/data").toUtf8());
    qputenv("XDG_CONFIG_HOME", (home + "/config").toUtf8());
    if (QProcess::execute(QStringLiteral(KARDILOG_INIT), {}) != 0) return false;
    TMesureTable t;
    t.Open(TableFileName().toStdString());
    for (const TMesure& m : rows) {
        t.Insert();
        t.SetValue(m);
        t.Post();
    }
    return true;
}

// The grid-end work, on either side: first row, paint, last row, paint.
// Functions of their own so that a profiler can count them alone
// (valgrind --tool=callgrind --collect-atstart=no --toggle-collect='*GridEnd*').
template <class Model> void MoveFirstLastAndPaint(QTableView* view, Model* model) {
    view->setCurrentIndex(model->index(0, 0));
    view->grab();
    view->setCurrentIndex(model->index(model->rowCount() - 1, 0));
    view->scrollTo(view->currentIndex());
    view->grab();
}

[[gnu::noinline]] void GridEndOurs(QTableView* grid, TGridModel* model) {
    MoveFirstLastAndPaint(grid, model);
}

[[gnu::noinline]] void GridEndQt(QTableView* view, QStandardItemModel* model) {
    MoveFirstLastAndPaint(view, model);
}

} // namespace

// With --child-logbook or --child-qt [--whole-frame]: one start of either
// side, ending at its first paint event (or once its first frame is painted). With --make-table
// HOME: only the table of a run, under HOME, so that one side's start can be profiled alone
// (XDG_DATA_HOME=HOME/data XDG_CONFIG_HOME=HOME/config kardilog-logbook-bench --child-logbook).
int main(int argc, char** argv) {
    const bool wholeFrame = argc == 3 && std::strcmp(argv[2], "--whole-frame") == 0;
    if ((argc == 2 || wholeFrame) && std::strcmp(argv[1], "--child-logbook") == 0)
        return Child(argc, argv, true, wholeFrame);
    if ((argc == 2 || wholeFrame) && std::strcmp(argv[1], "--child-qt") == 0)
        return Child(argc, argv, false, wholeFrame);
    qputenv("QT_QPA_PLATFORM", "offscreen");
    if (argc == 3 && std::strcmp(argv[1], "--make-table") == 0) {
        QApplication app(argc, argv);
        InitialiseApplication();
        return MakeTable(QString::fromLocal8Bit(argv[2]), Sample()) ? 0 : 1;
    }
    QTemporaryDir home;
    QApplication app(argc, argv);
    InitialiseApplication();
    const QString self = QCoreApplication::applicationFilePath();
    const std::vector<TMesure> rows = Sample();
    if (!MakeTable(home.path(), rows)) return 1;

    // Cases named on the command line run alone; none named runs them all.
    auto wanted = [&](const char* name) {
        if (argc < 2) return true;
        for (int i = 1; i < argc; ++i)
            if (std::strcmp(argv[i], name) == 0) return true;
        return false;
    };

    if (wanted("logbook-start"))
        Report("logbook-start", Best(3, [&] { RunChild(self, "--child-logbook"); }),
               Best(3, [&] { RunChild(self, "--child-qt"); }));
    if (wanted("logbook-frame"))
        Report("logbook-frame", Best(3, [&] { RunChild(self, "--child-logbook", true); }),
               Best(3, [&] { RunChild(self, "--child-qt", true); }));

    if (wanted("curves-20k")) {
        double ours = Best(3, [&] {
            TCourbeForm c(TableFileName(), nullptr);
            c.LoadSeries(); // what showing the window does first
            c.DBChart1->toPixmap(776, 537);
        });
        QVector<double> keys, pas, pad;
        for (int i = 0; i < kRows; ++i) {
            keys << i + 1;
            pas << *rows[static_cast<size_t>(i)].Pas;
            pad << *rows[static_cast<size_t>(i)].Pad;
        }
        double qt = Best(3, [&] {
            QCustomPlot plot;
            plot.resize(776, 537);
            plot.addGraph()->setData(keys, pas, true);
            plot.addGraph()->setData(keys, pad, true);
            plot.rescaleAxes();
            plot.toPixmap(776, 537);
        });
        Report("curves-20k", ours, qt);
    }

    if (wanted("grid-end")) {
        TProgramme p;
        p.Form1->show();
        QTableView* grid = p.Form1->PrintDBGrid1;
        double ours = Best(3, [&] { GridEndOurs(grid, p.Form1->GridModel); });
        QStandardItemModel model(kRows, 5);
        for (int i = 0; i < kRows; ++i) {
            const TMesure& m = rows[static_cast<size_t>(i)];
            model.setItem(i, 0, new QStandardItem(DateText(*m.Date)));
            model.setItem(i, 1, new QStandardItem(m.Heure));
            model.setItem(i, 2, new QStandardItem(QString::number(*m.Pas)));
            model.setItem(i, 3, new QStandardItem(QString::number(*m.Pad)));
            model.setItem(i, 4, new QStandardItem(QString::number(*m.Pouls)));
        }
        QTableView view;
        view.setGeometry(0, 0, 365, 369);
        view.setModel(&model);
        view.show();
        double qt = Best(3, [&] { GridEndQt(&view, &model); });
        Report("grid-end", ours, qt);
    }
    return 0;
}
