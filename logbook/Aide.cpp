#include "logbook/Aide.h"

#include "logbook/Artwork.h"

#include <QVBoxLayout>

// The help pages live in the resources of a static library, which are
// registered by hand (outside any namespace, as the macro requires).
static void InitAideResources() {
    Q_INIT_RESOURCE(aide);
}

namespace kardilog {

TAideForm::TAideForm() : QWidget(nullptr) {
    InitAideResources();
    setObjectName(QStringLiteral("AideForm"));
    setWindowTitle(QStringLiteral("Aide de Kardilog"));
    setWindowIcon(art::ProgramIcon(64));
    resize(640, 520);
    Browser = new QTextBrowser(this);
    Browser->setOpenExternalLinks(false);
    Browser->setSearchPaths({QStringLiteral(":/aide")});
    QFont f(QStringLiteral("Liberation Sans"));
    f.setPixelSize(14);
    Browser->setFont(f);
    auto* layout = new QVBoxLayout(this); // a free window of our own, not a specified form
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(Browser);
}

void TAideForm::ShowIndex(QWidget* owner) {
    Browser->setSource(QUrl(QStringLiteral("qrc:/aide/index.html")));
    if (owner && !isVisible()) move(owner->window()->geometry().topLeft() + QPoint(40, 30));
    show();
    raise();
    activateWindow();
}

} // namespace kardilog
