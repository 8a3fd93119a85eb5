// The pictures of the windows come from the table of ready images drawn when
// the program was built (ArtworkDraw.h): a start copies them instead of
// stroking and filling the background, the logo and two dozen buttons again.
// A size the table does not hold is drawn, by the same code.
#include "logbook/Artwork.h"

#include "logbook/ArtworkDraw.h"

#include <QImage>

namespace kardilog::art {

namespace {

// The ready picture of that kind and size, or a null pixmap.
QPixmap Ready(draw::TPictureKind kind, int icon, int w, int h) {
    for (int i = 0; i < draw::kPictureCount; ++i) {
        const draw::TPicture& p = draw::kPictures[i];
        if (p.Kind != kind || p.Icon != icon || p.Width != w || p.Height != h) continue;
        // The pixmap reads the table's bytes in place, read-only: painting on
        // it would first take a copy.
        return QPixmap::fromImage(QImage(draw::PictureBits() + p.Offset, p.Width, p.Height,
                                         p.BytesPerLine, static_cast<QImage::Format>(p.Format)));
    }
    return {};
}

} // namespace

QPixmap Logo(int w, int h) {
    QPixmap pm = Ready(draw::TPictureKind::Logo, 0, w, h);
    return pm.isNull() ? draw::Logo(w, h) : pm;
}

QPixmap MainBackground(int w, int h) {
    QPixmap pm = Ready(draw::TPictureKind::MainBackground, 0, w, h);
    return pm.isNull() ? draw::MainBackground(w, h) : pm;
}

QPixmap AboutBackground(int w, int h) {
    QPixmap pm = Ready(draw::TPictureKind::AboutBackground, 0, w, h);
    return pm.isNull() ? draw::AboutBackground(w, h) : pm;
}

QPixmap Button(TIcon icon, int size) {
    QPixmap pm = Ready(draw::TPictureKind::Button, static_cast<int>(icon), size, size);
    return pm.isNull() ? draw::Button(icon, size) : pm;
}

QImage PrintStrip(int w, int h) {
    return draw::PrintStrip(w, h);
}

QPixmap ProgramIcon(int size) {
    QPixmap pm = Ready(draw::TPictureKind::ProgramIcon, 0, size, size);
    return pm.isNull() ? draw::ProgramIcon(size) : pm;
}

} // namespace kardilog::art
