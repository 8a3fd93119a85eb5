// The curves window: the systolic and diastolic pressures of every dated
// measurement, as two lines over time in date and time order, read from the
// table each time the window is shown. The home thresholds (135 and 85 mmHg)
// are dashed lines, each reading's points are coloured by its category, and
// the line under the title gives the averages of the last 7 and 30 days. The last 30 days show
// first; the rest is reached by dragging the chart sideways, the mouse wheel (zoom) or the arrow,
// +, - and Home keys. Escape or a right click anywhere closes it. The pointer
// over a reading shows its date, time, values and note.
#pragma once

#include "logbook/Controls.h"
#include "logbook/Graphiques.h"
#include "logbook/Mesures.h"

#include <QWidget>

#include <optional>
#include <vector>

class QCPAbstractItem;
class QCPGraph;
class QCPItemStraightLine;
class QCPTextElement;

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
    // The points of the readings of each category (TCategorie's order), both
    // pressures of a reading in the colour of its category.
    QCPGraph* Categories[3] = {};
    QCPItemStraightLine* SeuilSystolique = nullptr;  // dashed, at 135 mmHg
    QCPItemStraightLine* SeuilDiastolique = nullptr; // dashed, at 85 mmHg
    QCPTextElement* Moyennes = nullptr;              // the line under the title
    QWidget* Panel1 = nullptr;
    TImage* Image2 = nullptr; // save
    TImage* Image1 = nullptr; // print

    void ShowModal();
    void Image1Click();
    void Image2Click();
    void PopupMenu1Popup();
    // The number of points of each series.
    int PointCount();
    // Fills the two series from the table as it is now (showing does it
    // first; printing, saving and PointCount when the window was not shown).
    void LoadSeries();
    // The x value of a measurement: seconds since 1 January 1970 (UTC) of
    // its day and time, as the axis' date ticker reads them.
    static double Abscisse(double dayNumber, const QString& heure);
    // The line under the title: the averages of the readings of the last 7
    // and the last 30 days up to `aujourdhui` (both included).
    static QString TexteDesMoyennes(const std::vector<TMesure>& mesures, double aujourdhui);
    static constexpr int kJoursVisibles = 30;
    // What the pointer at `pixel` of the chart shows: the reading whose point
    // is nearest within a few pixels (its date, time, pressures, pulse and
    // note), or empty.
    QString TexteAuPoint(const QPoint& pixel) const;

  signals:
    void hidden();

  protected:
    void hideEvent(QHideEvent* e) override {
        QWidget::hideEvent(e);
        emit hidden();
    }
    void contextMenuEvent(QContextMenuEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
    void paintEvent(QPaintEvent* e) override;

    void showEvent(QShowEvent* e) override;

  private:
    // The value marks of the points in view, when they are few enough to read.
    void PlaceMarks();
    // Moves the visible range by `fraction` of its width, or scales it.
    void Scroll(double fraction);
    void Zoom(double factor);
    TForm1* Main;
    std::vector<QCPAbstractItem*> Marks; // the value marks in view
    std::vector<TMesure> Vues; // the dated live measurements, in entry order, with their notes
    struct TLecture {
        double X;
        size_t Mesure; // in Vues
    };
    std::vector<TLecture> Lectures; // in the order of the curves
    bool SeriesLoaded = false;      // while shown: what the window shows
    double First = 0, Last = 0;     // the data's x range
};

} // namespace kardilog
