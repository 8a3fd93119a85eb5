// kardilog-screenshots OUTDIR: renders every window of the logbook offscreen
// into PNG files, on a sample table in a temporary data folder, so the
// program can be seen without a display.
#include "logbook/Aide.h"
#include "logbook/Courbes.h"
#include "logbook/Echange.h"
#include "logbook/Graphiques.h"
#include "logbook/Messages.h"
#include "logbook/Programme.h"
#include "logbook/Rapport.h"
#include "logbook/Sauvegardes.h"

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QProcess>
#include <QStandardPaths>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <cstdio>

using namespace kardilog;

// Every picture comes from one sample table, so the order matters: the table is filled before the
// windows open it, and a later picture may rely on a state an earlier step left. Returns 2 on
// wrong usage and 1 when a step or a picture fails.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: kardilog-screenshots OUTDIR\n");
        return 2;
    }
    // Both variables are set before the application starts and before kardilog-init runs, which
    // inherits them, so the sample data stays away from the user's own folders. The temporary
    // folder is removed when main returns.
    QTemporaryDir home;
    qputenv("XDG_DATA_HOME", (home.path() + "/data").toUtf8());
    qputenv("XDG_CONFIG_HOME", (home.path() + "/config").toUtf8());
    QApplication app(argc, argv);
    InitialiseApplication();
    QString out = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(out);
    if (QProcess::execute(QStringLiteral(KARDILOG_INIT), {}) != 0) return 1;

    {
        // A week of measurements, morning and evening.
        TMesureTable t;
        // The braces around this block destroy the table object before TProgramme opens the same
        // file.
        t.Open(TableFileName().toStdString());
        const int pas[] = {128, 141, 122, 135, 152, 118, 131, 126, 138, 95, 124, 133};
        const int pad[] = {82, 91, 79, 84, 95, 76, 83, 80, 88, 62, 78, 85};
        const int pouls[] = {67, 72, 64, 70, 78, 61, 69, 66, 71, 58, 65, 68};
        for (int i = 0; i < 12; ++i) {
            t.Insert();
            TMesure m;
            // Two readings share a day: i = 0 and 1 give 14 December, i = 10 and 11 give 14 + 5 =
            // 19. An even i is the morning reading, an odd one the evening.
            m.Date =
                *ParseDateText(QStringLiteral("%1/12/2026").arg(14 + i / 2, 2, 10, QChar(u'0')));
            m.Heure = i % 2 ? QStringLiteral("20:40:00") : QStringLiteral("08:15:00");
            m.Pas = pas[i];
            m.Pad = pad[i];
            // Index 4 is 16 December at 08:15, 152/95. The main window, the note editor and the
            // hover picture all point at this reading, so changing it means changing them too.
            m.Pouls = pouls[i];
            // Two readings with a note.
            if (i == 4) m.Note = QStringLiteral("Bras gauche, assis ; maux de tête au réveil");
            if (i == 9) m.Note = QStringLiteral("Comprimé du matin oublié");
            t.SetValue(m);
            t.Post();
        }
    }
    // These values are set before TProgramme is built, so a window that reads them while it is
    // being built finds them.
    WriteRegistryString(QStringLiteral("SOFTWARE/Talvenix"), QStringLiteral("Kardilog1"),
                        QStringLiteral("DUPONT"));
    WriteRegistryString(QStringLiteral("SOFTWARE/Talvenix"), QStringLiteral("Kardilog2"),
                        QStringLiteral("Marie"));
    WriteRegistryString(QStringLiteral("SOFTWARE/Talvenix"), QStringLiteral("Kardilog3"),
                        QStringLiteral("12/03/1954"));
    try {
        TProgramme p;
        // Shows the window, lets the event loop run so that layout and painting settle, then
        // writes what the widget draws of itself. The path is printed only after a successful
        // write, and the window stays visible until the caller hides it.
        auto save = [&](QWidget* w, const char* name) {
            w->show();
            QTest::qWait(50);
            QCoreApplication::processEvents();
            if (!w->grab().save(out + u'/' + QString::fromLatin1(name), "PNG")) return false;
            std::printf("%s/%s\n", qPrintable(out), name);
            return true;
        };
        p.Form1->show();
        // The current record: the fifth measurement (152/95).
        p.Form1->Dbf1.MoveTo(4);
        bool ok = save(p.Form1.get(), "main.png");
        // The note editor: the grid scrolled to the note of the current
        // measurement, its cell being typed.
        {
            QTableView* grid = p.Form1->PrintDBGrid1;
            // Row 4 is the record MoveTo(4) made current, so the edited cell belongs to the
            // selected measurement.
            const QModelIndex note = p.Form1->GridModel->index(4, TGridModel::cNote);
            grid->setFocus();
            grid->setCurrentIndex(note);
            grid->scrollTo(note);
            grid->edit(note);
            // An opened cell editor takes the keyboard focus, which is how it is found here. If
            // the focus is on anything but a line edit the cast gives null and no text is added.
            if (auto* line = qobject_cast<QLineEdit*>(QApplication::focusWidget()))
                line->setText(line->text() + QStringLiteral(", tensiomètre : rythme irrégulier"));
            // The call to save stands before "&& ok" so that it still runs after an earlier
            // failure; the other way round, one failed picture would skip the rest.
            ok = save(p.Form1.get(), "note-editor.png") && ok;
            // Escape leaves the cell without committing the added text, so the later pictures show
            // the note as it was stored. The key is not sent when the focus never left the grid.
            if (QWidget* editor = QApplication::focusWidget(); editor && editor != grid)
                QTest::keyClick(editor, Qt::Key_Escape);
            grid->scrollTo(p.Form1->GridModel->index(4, TGridModel::cDate));
        }
        ok = save(p.CourbeForm.get(), "curves.png") && ok;
        // A reading's note on hover.
        {
            TChart* c = p.CourbeForm->DBChart1;
            // The date and time are those of index 4 and 152 is its systolic value. The conversion
            // to pixels comes after the window has been shown, because showing it loads the series
            // the axes are scaled to.
            const double x = TCourbeForm::Abscisse(*ParseDateText(QStringLiteral("16/12/2026")),
                                                   QStringLiteral("08:15:00"));
            const QPoint at(qRound(c->xAxis->coordToPixel(x)), qRound(c->yAxis->coordToPixel(152)));
            // A made-up mouse move stands in for a real pointer. sendEvent delivers it at once and
            // does not take ownership, so the event can live on the stack.
            QMouseEvent survol(QEvent::MouseMove, at, c->mapToGlobal(at), Qt::NoButton,
                               Qt::NoButton, Qt::NoModifier);
            QCoreApplication::sendEvent(c, &survol);
            QTest::qWait(50);
            // The tooltip is a window of its own: the curves and it, together.
            QImage image = p.CourbeForm->grab().toImage();
            // QTipLabel is Qt's private tooltip class, with no public header to cast to, hence the
            // search by class name.
            for (QWidget* w : QApplication::topLevelWidgets())
                if (w->inherits("QTipLabel") && w->isVisible()) {
                    QPainter painter(&image);
                    // The tooltip's position is in screen coordinates and is mapped into the
                    // window's; what falls outside the image is cut off. The painter ends with
                    // this block, before the image is saved.
                    painter.drawPixmap(p.CourbeForm->mapFromGlobal(w->pos()), w->grab());
                }
            ok = image.save(out + QStringLiteral("/curves-note.png"), "PNG") && ok;
            std::printf("%s/curves-note.png\n", qPrintable(out));
        }
        p.CourbeForm->hide();
        ok = save(p.ProposForm.get(), "about.png") && ok;
        p.ProposForm->hide();
        p.Form1->Aide()->Browser->setSource(QUrl(QStringLiteral("qrc:/aide/index.html")));
        ok = save(p.Form1->Aide(), "help.png") && ok;
        // The page is rendered directly, so its three labels are first filled from the main
        // window's fields.
        p.QuickReportImageListe->QRLabel18 = p.Form1->EditNOM->text();
        p.QuickReportImageListe->QRLabel19 = p.Form1->EditPRENOM->text();
        p.QuickReportImageListe->QRLabel20 = p.Form1->EditNAISSANCE->text();
        ok = p.QuickReportImageListe->RenderPage(1, 96).save(
                 out + QStringLiteral("/list-page1.png"), "PNG") &&
             ok;
        std::printf("%s/list-page1.png\n", qPrintable(out));

        // The doctor's report over the sample week, its first page.
        std::vector<TMesure> toutes;
        // This copy of the records serves twice: for the report's figures and, further down, for
        // finding duplicates in the import preview.
        p.Form1->Dbf1.ForEachLive([&](int, const TMesure& m) { toutes.push_back(m); });
        auto periode = PeriodeParDefaut(toutes, TodayDayNumber());
        TRapport rapport(
            {p.Form1->EditNOM->text(), p.Form1->EditPRENOM->text(), p.Form1->EditNAISSANCE->text()},
            Calculer(toutes, periode->first, periode->second));
        ok = rapport.Page(1, 96).save(out + QStringLiteral("/report-page1.png"), "PNG") && ok;
        std::printf("%s/report-page1.png\n", qPrintable(out));

        // Messages of the window: a value the grid refuses, a correction to a
        // measurement another program deleted, a button of a read-only table.
        struct {
            const char* file;
            QString text;
        } messages[] = {
            {"message-grid.png", QStringLiteral("« 12.5 » n'est pas un nombre entier.")},
            {"message-supprimee.png", kSupprimeeAilleurs},
            {"message-lecture-seule.png",
             QStringLiteral("Les mesures sont sur un support en lecture seule : elles peuvent "
                            "être consultées, pas modifiées.")},
        };
        for (const auto& m : messages) {
            // The box is shown by save and not run with exec, which would wait for a click. It
            // lives on the stack and is destroyed at the end of each turn, before its parent
            // window.
            QMessageBox box(QMessageBox::Critical, QApplication::applicationName(), m.text,
                            QMessageBox::Ok, p.Form1.get());
            ok = save(&box, m.file) && ok;
        }

        // The import preview: new measurements, one of them dated 2072, one
        // line repeated, one duplicate of the table.
        QByteArray csv = "Date;Heure;Systolique;Diastolique;Pouls\r\n"
                         "2026-12-14;08:15;128;82;67\r\n"
                         "2026-12-20;8:10;127;81;66\r\n"
                         "20/12/2026;20:35;133;84;69\r\n"
                         "21/12/2072;7:30:00;129;83;70\r\n"
                         "20/12/2026;20:35:00;133;84;69\r\n";
        // The first line equals the table's first reading, 14 December 08:15, 128/82/67. The third
        // and fifth are the same reading written 20:35 and 20:35:00, so the repeat shows only once
        // the times are read, not by comparing text.
        std::unique_ptr<QDialog> apercu(
            CreerDialogueApercu(p.Form1.get(), AnalyserCsv(csv, toutes)));
        ok = save(apercu.get(), "import-preview.png") && ok;
        apercu->hide();

        // The backup list: three days' copies, one kept by a restore, and
        // one that fails its check.
        for (int jour : {12, 13, 15})
            SauvegarderLe(TableFileName(), QDate(2026, 12, jour));
        const QString racine = DossierSauvegardes(TableFileName());
        // The copy of 13 December takes the name of one kept by a restore. This and the broken
        // copy below must be in place before CreerDialogue builds the list.
        QDir(racine).rename(QStringLiteral("2026-12-13"),
                            QStringLiteral("2026-12-14_210304_avant_restauration"));
        QDir().mkpath(racine + QStringLiteral("/2026-12-11"));
        QFile abimee(racine + QStringLiteral("/2026-12-11/Kardilog.dbf"));
        if (abimee.open(QIODevice::WriteOnly)) abimee.write("pas une table");
        // Closing writes the buffered text to disk, so the check reads the bad content and not an
        // empty file.
        abimee.close();
        std::unique_ptr<QDialog> sauvegardes(p.Form1->Sauvegardes->CreerDialogue());
        ok = save(sauvegardes.get(), "backups.png") && ok;
        sauvegardes->hide();
        // The column choice of a cuff's file whose header is not recognised:
        // the guess from its names, the systolic still to choose.
        const QByteArray brassard = "Nr;Datum;Zeit;Werte;Diast.;Puls;Bemerkung\r\n"
                                    "1;14.12.2026;08:15;128 mmHg;82 mmHg;67 bpm;\r\n"
                                    "2;14.12.2026;20:40;141 mmHg;91 mmHg;72 bpm;Arrhythmie\r\n"
                                    "3;15.12.2026;08:10;122 mmHg;79 mmHg;64 bpm;\r\n";
        const TEnteteCsv entete = LireEntete(brassard);
        // The guess made by LireEntete is passed back in as the dialog's starting choice.
        std::unique_ptr<QDialog> colonnes(
            CreerDialogueColonnes(p.Form1.get(), entete, entete.Proposees));
        ok = save(colonnes.get(), "import-columns.png") && ok;
        colonnes->hide();

        // Qt's own save dialog, in French, and a write that failed.
        QFileDialog dialogue(p.Form1.get(), QString(), DataFolder(),
                             QStringLiteral(" Images Bitmaps (*.BMP)"));
        // Only Qt's own dialog is made of widgets that grab can draw; a native one would belong to
        // the platform.
        dialogue.setOption(QFileDialog::DontUseNativeDialog);
        dialogue.setAcceptMode(QFileDialog::AcceptSave);
        ok = save(&dialogue, "save-dialog.png") && ok;
        dialogue.hide();
        // No disk is filled: the reason is the text for ENOSPC. Both arguments go into one arg
        // call, so a percent sign in the folder's path is not taken for a place marker.
        QMessageBox erreur(QMessageBox::Critical, QApplication::applicationName(),
                           QStringLiteral("Impossible d'écrire le fichier « %1/Mesures-DUPONT-"
                                          "Marie.csv » : %2.")
                               .arg(DataFolder(), RaisonSysteme(ENOSPC)),
                           QMessageBox::Ok, p.Form1.get());
        ok = save(&erreur, "write-error.png") && ok;
        return ok ? 0 : 1;
    } catch (const std::exception& e) {
        // Pictures written before the exception stay in OUTDIR.
        std::fprintf(stderr, "kardilog-screenshots: %s\n", e.what());
        return 1;
    }
}
