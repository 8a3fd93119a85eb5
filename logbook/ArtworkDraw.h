// The code that draws the logbook's pictures. The program does not run it for
// the pictures of its windows: those are drawn once, when the program is
// built, by kardilog-artwork into a table of ready images (see Artwork.cpp);
// only sizes outside that table and the printed strip are drawn at run time.
#pragma once

#include "logbook/Artwork.h"

namespace kardilog::art::draw {

QPixmap Logo(int w, int h);
QPixmap MainBackground(int w, int h);
QPixmap AboutBackground(int w, int h);
QPixmap Button(TIcon icon, int size);
QImage PrintStrip(int w, int h);
QPixmap ProgramIcon(int size);

} // namespace kardilog::art::draw

#include <cstddef>

namespace kardilog::art::draw {

// The table of ready images, written by kardilog-artwork when the program is
// built: one entry per picture, its pixels (QImage layout, rows of
// BytesPerLine bytes, 64-byte aligned) at Offset in PictureBits().
enum class TPictureKind : int { Logo, MainBackground, AboutBackground, Button, ProgramIcon };
struct TPicture {
    TPictureKind Kind;
    int Icon; // a TIcon for a button, else 0
    int Width, Height;
    int Format; // a QImage::Format
    int BytesPerLine;
    std::size_t Offset;
};
extern const TPicture kPictures[];
extern const int kPictureCount;
const unsigned char* PictureBits();

} // namespace kardilog::art::draw
