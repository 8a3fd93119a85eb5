/*
 * Builds and runs a small frameless window that blocks its caller until it is hidden. The
 * constructor lays out the labels and wires a timer that animates one of them, while ShowModalOver
 * places the window, restarts the animation and waits in a local event loop. Hiding the window
 * leads to hideEvent, which stops the timer and emits the signal that ends that loop.
 */
#include "logbook/Propos.h"

#include "logbook/Artwork.h"

#include <QContextMenuEvent>
#include <QEventLoop>
#include <QGraphicsOpacityEffect>
#include <QPainter>

namespace kardilog {

namespace {
QFont Arial(int pixels, bool bold = false) {
    QFont f(QStringLiteral("Liberation Sans"));
    f.setPixelSize(pixels);
    f.setBold(bold);
    return f;
}
// Coloured text on the window's picture: a palette, not a style sheet (a
// widget with a style sheet costs its own style at the start).
void TextColour(QLabel* l, const QColor& c) {
    QPalette p = l->palette();
    p.setColor(QPalette::WindowText, c);
    l->setPalette(p);
}
} // namespace

TProposForm::TProposForm() : QWidget(nullptr) {
    setObjectName(QStringLiteral("ProposForm"));
    setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
    setWindowModality(Qt::ApplicationModal);
    setFixedSize(401, 236);

    Image1 = new QLabel(this);
    Image1->setGeometry(16, 14, 369, 63);
    Image1->setPixmap(art::Logo(369, 63));
    Label1 = new QLabel(QStringLiteral("Kardilog, carnet de pression artérielle"), this);
    Label1->setGeometry(16, 88, 369, 20);
    Label1->setFont(Arial(15, true));
    TextColour(Label1, Qt::white);
    Label1->setAlignment(Qt::AlignCenter);
    Label2 = new QLabel(
        QStringLiteral("Écrit pour les patients qui mesurent leur tension chez eux"), this);
    Label2->setGeometry(16, 110, 369, 18);
    Label2->setFont(Arial(12));
    TextColour(Label2, Qt::white);
    Label2->setAlignment(Qt::AlignCenter);

    FadeLines = {QStringLiteral("Mesures enregistrées à chaque validation"),
                 QStringLiteral("Classement de chaque mesure"),
                 QStringLiteral("Courbes, liste imprimée, copie vers un tableur"),
                 QStringLiteral("Table au format dBase IV")};
    FadeLabel1 = new QLabel(FadeLines.first(), this);
    FadeLabel1->setGeometry(16, 140, 369, 22);
    FadeLabel1->setFont(Arial(13, true));
    TextColour(FadeLabel1, QColor(0xff, 0xd0, 0x80));
    FadeLabel1->setAlignment(Qt::AlignCenter);
    // setGraphicsEffect hands the effect to the label, so the raw pointer captured by the timer's
    // handler stays valid as long as the label keeps this effect.
    auto* effect = new QGraphicsOpacityEffect(FadeLabel1);
    FadeLabel1->setGraphicsEffect(effect);
    // Each line fades in and out within its 1250 ms.
    FadeTimer.setInterval(50);
    connect(&FadeTimer, &QTimer::timeout, this, [this, effect] {
        // 25 steps. Opacity climbs from 0 at step 0 to 0.96 at step 12, then falls from 0.96 at
        // step 13 to 0 at step 25. The text changes right after step 25, while the label is
        // invisible, and the modulo returns to the first line after the last.
        constexpr int steps = 1250 / 50;
        double t = double(FadeStep) / steps;
        effect->setOpacity(t < 0.5 ? t * 2 : (1 - t) * 2);
        if (++FadeStep > steps) {
            FadeStep = 0;
            FadeIndex = (FadeIndex + 1) % FadeLines.size();
            FadeLabel1->setText(FadeLines[FadeIndex]);
        }
    });

    const QString link = QStringLiteral("<a style=\"color:white\" href=\"%1\">%2</a>");
    LinkWeb = new QLabel(
        link.arg(QStringLiteral("https://kardilog.invalid/"), QStringLiteral("kardilog.invalid")),
        this);
    LinkWeb->setGeometry(16, 180, 369, 18);
    LinkMail = new QLabel(link.arg(QStringLiteral("mailto:contact@kardilog.invalid"),
                                   QStringLiteral("contact@kardilog.invalid")),
                          this);
    LinkMail->setGeometry(16, 202, 369, 18);
    for (QLabel* l : {LinkWeb, LinkMail}) {
        l->setFont(Arial(12));
        l->setAlignment(Qt::AlignCenter);
        l->setOpenExternalLinks(true);
        l->setCursor(Qt::PointingHandCursor);
    }
}

void TProposForm::ShowModalOver(QWidget* owner) {
    if (owner) {
        // The top-level window's geometry is in screen coordinates, as move() expects for this
        // parentless window; a child widget's own geometry would be relative to its parent.
        QRect o = owner->window()->geometry();
        move(o.center() - QPoint(width() / 2, height() / 2));
    }
    QEventLoop loop;
    // Connected before show(), so that no hide can be missed. The loop lives on the stack and the
    // connection goes with it, so a later opening never signals an old loop.
    connect(this, &TProposForm::hidden, &loop, &QEventLoop::quit);
    // The form is reused between openings, so the animation starts again from the first line.
    FadeIndex = FadeStep = 0;
    FadeLabel1->setText(FadeLines.first());
    FadeTimer.start();
    show();
    raise();
    activateWindow();
    loop.exec();
}

void TProposForm::contextMenuEvent(QContextMenuEvent* e) {
    e->accept();
    PopupMenu1Popup();
}

void TProposForm::hideEvent(QHideEvent* e) {
    FadeTimer.stop();
    QWidget::hideEvent(e);
    emit hidden();
}

void TProposForm::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), QColor(168, 0, 0)); // colour 168: dark red
    // Drawn at the first paint: most starts never show the about box.
    if (Background.isNull()) Background = art::AboutBackground(width(), height());
    // The window's size is fixed, so the picture made once stays the right size.
    p.drawPixmap(0, 0, Background);
    p.setPen(Qt::black);
    // A one-pixel outline is drawn on x + width and y + height, so the rectangle is shrunk by one
    // to keep its right and bottom edges inside the window.
    p.drawRect(rect().adjusted(0, 0, -1, -1));
}

} // namespace kardilog
