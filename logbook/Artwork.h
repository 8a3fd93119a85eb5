// The logbook's pictures, all drawn by code: the logo, the window
// backgrounds, the toolbar and chart button images, the decorative strip of
// the printed list and the program icon.
#pragma once

#include <QPixmap>
#include <QString>

namespace kardilog::art {

enum class TIcon {
    New,
    Validate,
    Modify,
    Cancel,
    Delete,
    Copy,
    Print,
    About,
    Quit, // toolbar, 48 x 48
    Save,
    Show,
    Help, // chart buttons
    Report,
    Export,
    Import, // chart buttons of the report and the exchange of measurements
};

QPixmap Logo(int w, int h);
QPixmap MainBackground(int w, int h);
QPixmap AboutBackground(int w, int h);
QPixmap Button(TIcon icon, int size);
// The strip down the left side of a printed page, for a box of w x h units.
QImage PrintStrip(int w, int h);
QPixmap ProgramIcon(int size);

} // namespace kardilog::art
