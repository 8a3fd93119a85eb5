// The curves window: the systolic and diastolic pressures of every
// measurement present at start-up, as two lines in the order of entry.
#pragma once

#include "logbook/Controls.h"
#include "logbook/Graphiques.h"
#include "logbook/Mesures.h"

#include <QWidget>

class QCPGraph;

namespace kardilog {

class TForm1;

class TCourbeForm : public QWidget {
    Q_OBJECT
  public:
    // Opens its own table object on the measurement table, once.
    TCourbeForm(const QString& tableFile, TForm1* main);

    TMesureTable Dbf1{false}; // no calculated-fields handler: PAP and PAM stay empty
    TChart* DBChart1 = nullptr;
    QCPGraph* Series1 = nullptr;
    QCPGraph* Series2 = nullptr;
    QWidget* Panel1 = nullptr;
    TImage* Image2 = nullptr; // save
    TImage* Image1 = nullptr; // print

    void ShowModal();
    void Image1Click();
    void Image2Click();
    void PopupMenu1Popup();
    // The number of points of each series.
    int PointCount();
    // Fills the two series from the measurements read at start-up, once
    // (showing, printing, saving and PointCount do it first).
    void LoadSeries();

  signals:
    void hidden();

  protected:
    void hideEvent(QHideEvent* e) override {
        QWidget::hideEvent(e);
        emit hidden();
    }
    void contextMenuEvent(QContextMenuEvent* e) override;
    void paintEvent(QPaintEvent* e) override;

    void showEvent(QShowEvent* e) override;

  private:
    TForm1* Main;
    // The table's records as they were when the window was created, until
    // LoadSeries turns them into the series (a start does not pay for
    // decoding 20,000 measurements the user may never look at).
    TMesureTable::TRecordBytes StartRecords;
    bool SeriesLoaded = false;
};

} // namespace kardilog
