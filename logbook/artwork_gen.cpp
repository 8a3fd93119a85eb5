// kardilog-artwork DIR: draws, when the program is built, the pictures its
// windows show at start-up, and writes them as the table of ready images the
// program loads instead of drawing them at every start (the main window's
// background, logo and buttons cost more to draw than the rest of the start):
//
//   DIR/artwork.bin            the pixels of every picture, each 64-byte aligned
//   DIR/artwork_pictures.cpp   the table (kPictures) and the bytes of
//                              artwork.bin, included by the assembler
//
// The pixels are those the drawing code gives on this machine, in the layout
// of a QImage, so a ready picture is the very picture drawing it would give.
#include "logbook/ArtworkDraw.h"

#include <QFile>
#include <QGuiApplication>
#include <QImage>

#include <cstdio>

using namespace kardilog::art;
using draw::TPictureKind;

namespace {

struct TWanted {
    TPictureKind Kind;
    int Icon;
    int Width, Height;
};

// Every size the windows ask for: the main window (background, logo, 48-pixel
// toolbar and 24-pixel chart buttons), the about box, the curves window's
// 32-pixel buttons and the window icon.
std::vector<TWanted> Wanted() {
    std::vector<TWanted> w{
        {TPictureKind::MainBackground, 0, 792, 566},
        {TPictureKind::AboutBackground, 0, 401, 236},
        {TPictureKind::Logo, 0, 369, 63},
        {TPictureKind::ProgramIcon, 0, 64, 64},
    };
    for (int size : {24, 32, 48})
        for (int icon = 0; icon <= static_cast<int>(TIcon::Import); ++icon)
            w.push_back({TPictureKind::Button, icon, size, size});
    return w;
}

QImage Draw(const TWanted& w) {
    switch (w.Kind) {
    case TPictureKind::Logo:
        return draw::Logo(w.Width, w.Height).toImage();
    case TPictureKind::MainBackground:
        return draw::MainBackground(w.Width, w.Height).toImage();
    case TPictureKind::AboutBackground:
        return draw::AboutBackground(w.Width, w.Height).toImage();
    case TPictureKind::Button:
        return draw::Button(static_cast<TIcon>(w.Icon), w.Width).toImage();
    case TPictureKind::ProgramIcon:
        return draw::ProgramIcon(w.Width).toImage();
    }
    return {};
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: kardilog-artwork DIR\n");
        return 2;
    }
    QGuiApplication app(argc, argv);
    const QString dir = QString::fromLocal8Bit(argv[1]);
    QByteArray bits;
    QString table;
    int count = 0;
    for (const TWanted& w : Wanted()) {
        const QImage img = Draw(w);
        if (img.isNull() || img.width() != w.Width || img.height() != w.Height) {
            std::fprintf(stderr, "kardilog-artwork: picture %d/%d not drawn\n",
                         static_cast<int>(w.Kind), w.Icon);
            return 1;
        }
        while (bits.size() % 64 != 0)
            bits.append('\0');
        table += QStringLiteral("    {TPictureKind(%1), %2, %3, %4, %5, %6, %7},\n")
                     .arg(static_cast<int>(w.Kind))
                     .arg(w.Icon)
                     .arg(w.Width)
                     .arg(w.Height)
                     .arg(static_cast<int>(img.format()))
                     .arg(img.bytesPerLine())
                     .arg(bits.size());
        bits.append(reinterpret_cast<const char*>(img.constBits()), img.sizeInBytes());
        ++count;
    }
    const QString binPath = dir + QStringLiteral("/artwork.bin");
    QFile bin(binPath);
    if (!bin.open(QIODevice::WriteOnly) || bin.write(bits) != bits.size() || !bin.flush()) {
        std::fprintf(stderr, "kardilog-artwork: cannot write %s\n", qPrintable(binPath));
        return 1;
    }
    const QString source =
        QStringLiteral("// Written by kardilog-artwork when the program is built.\n"
                       "#include \"logbook/ArtworkDraw.h\"\n\n"
                       "asm(\".section .rodata\\n\"\n"
                       "    \".balign 64\\n\"\n"
                       "    \".globl kardilog_artwork_bits\\n\"\n"
                       "    \".hidden kardilog_artwork_bits\\n\"\n"
                       "    \"kardilog_artwork_bits:\\n\"\n"
                       "    \".incbin \\\"%1\\\"\\n\"\n"
                       "    \".previous\\n\");\n"
                       "extern \"C\" const unsigned char kardilog_artwork_bits[];\n\n"
                       "namespace kardilog::art::draw {\n\n"
                       "const TPicture kPictures[] = {\n%2};\n"
                       "const int kPictureCount = %3;\n"
                       "const unsigned char* PictureBits() { return kardilog_artwork_bits; }\n\n"
                       "} // namespace kardilog::art::draw\n")
            .arg(binPath, table)
            .arg(count);
    const QString cppPath = dir + QStringLiteral("/artwork_pictures.cpp");
    QFile cpp(cppPath);
    const QByteArray text = source.toUtf8();
    if (!cpp.open(QIODevice::WriteOnly) || cpp.write(text) != text.size() || !cpp.flush()) {
        std::fprintf(stderr, "kardilog-artwork: cannot write %s\n", qPrintable(cppPath));
        return 1;
    }
    return 0;
}
