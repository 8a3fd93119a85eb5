// What both chart windows share: the chart's look, the bitmap save with its
// dialog placement, the landscape print, and the hooks tests answer the save
// dialog and pick the printer with.
#pragma once

#include <QString>
#include <qcustomplot.h>

#include <functional>

class QCPBars;
class QCPItemLine;
class QCPItemText;
class QColor;
class QPrinter;
class QWidget;
class QImage;

namespace kardilog {

// A chart that draws itself when it is painted. The library's chart draws
// all its layers at every resize, so that its first one, when the window
// shows, costs a whole drawing before anything is on screen; this one keeps
// the new size and draws at the next paint. A replot still draws at once.
class TChart : public QCustomPlot {
  public:
    explicit TChart(QWidget* parent);
    // The data changed: the chart is drawn again at its next paint (changes
    // made before it is painted cost one drawing, and none while it is hidden).
    void Redraw();

  protected:
    void resizeEvent(QResizeEvent* e) override;
    void paintEvent(QPaintEvent* e) override;

  private:
    bool Stale = true; // the layers were not drawn at the present size
};

// A value mark: a text box on a background, joined to its point by an arrow
// of a fixed length in pixels (upwards, or downwards when `below`).
struct TMark {
    QCPItemLine* Arrow = nullptr;
    QCPItemText* Text = nullptr;
    void Set(double x, double y, const QString& text);
    void SetVisible(bool visible);
};
TMark AddMark(QCustomPlot* chart, int arrowLength, const QColor& background, bool below);

// Bars with a 3D depth: each bar gets a top and a side face, offset up and to
// the right by depthPercent of the bar's width, in the bar's own colour (no
// darker side).
QCPBars* AddBars3D(QCustomPlot* chart, double depthPercent);

// Title font and colours, no legend, no zoom or panning, white background.
void SetupChart(QCustomPlot* chart, const QString& title, double marginTopPercent);
// The chart drawn into an image of its own size on white.
QImage ChartImage(QCustomPlot* chart);
// The proposed bitmap name: name, one space, first name, ".bmp", made one
// plain file name (NomDeFichierPropre).
QString ProposedBitmapName(const QString& nom, const QString& prenom);
// Runs the save dialog (placed at owner + (145, 135)) and writes the chart as
// a BMP under the chosen name. Nothing is written when the user cancels.
void SaveChartBitmap(QWidget* owner, QCustomPlot* chart, const QString& proposed);
// Prints the chart on one landscape page with margins 6 % left and right and
// 5 % top and bottom; the printer's orientation is restored afterwards.
void PrintChart(QCustomPlot* chart, QPrinter& printer);
// The default printer, or none (nothing is printed, no message).
void WithDefaultPrinter(const std::function<void(QPrinter&)>& print);

// The data folder: $XDG_DATA_HOME/Kardilog (default ~/.local/share/Kardilog).
QString DataFolder();

// Test hooks. SaveDialogHook receives the proposed path and returns the chosen
// one (empty: cancelled). PrinterHook, when set, replaces the default printer.
extern std::function<QString(const QString& proposed)> SaveDialogHook;
extern std::function<void(const std::function<void(QPrinter&)>&)> PrinterHook;

} // namespace kardilog
