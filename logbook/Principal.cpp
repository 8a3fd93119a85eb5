#include "logbook/Principal.h"

#include "logbook/Aide.h"
#include "logbook/Artwork.h"
#include "logbook/Courbes.h"
#include "logbook/Echange.h"
#include "logbook/Graphiques.h"
#include "logbook/ImpressionListe.h"
#include "logbook/Messages.h"
#include "logbook/Plausibilite.h"
#include "logbook/Propos.h"
#include "logbook/Rapport.h"
#include "logbook/Sauvegardes.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDesktopServices>
#include <QHeaderView>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QRegion>
#include <QScreen>
#include <QSettings>
#include <QTimer>
#include <QUrl>
#include <qcustomplot.h>

#include <exception>
#include <utility>

namespace kardilog {

// When set, it answers in place of the dialog, so the handlers can run with nobody at the screen.
// ErrorHook does the same for error messages.
std::function<bool(const QString&)> ConfirmationHook;
std::function<void(const QString&)> ErrorHook;

namespace {

const QString kKey = QStringLiteral("SOFTWARE/Talvenix");
const QColor kBarColour(80, 80, 160);    // 10506320
const QColor kMarkColour(255, 255, 185); // 12189695

// The places of the window's controls by their component names, in pixels
// from the client area's top left (left, top, width, height). The chart's
// buttons and the toolbar's images have tables of their own, the captions
// sit under the images (Caption).
constexpr struct {
    QRect ImageFond, Image1, Label1, Label2, Label3, Label5, EditNOM, EditPRENOM, EditNAISSANCE,
        DBChart1, PrintDBGrid1, LabelCredit, LabelMail;
} kPlaces = {
    .ImageFond = {0, 0, 792, 566},        // background picture
    .Image1 = {12, 12, 369, 63},          // logo
    .Label1 = {28, 78, 405, 25},          // heading
    .Label2 = {24, 119, 200, 19},         // "Nom"
    .Label3 = {24, 143, 200, 19},         // "Prénom"
    .Label5 = {24, 167, 200, 19},         // "Date de naissance"
    .EditNOM = {264, 119, 113, 19},       // name, upper case
    .EditPRENOM = {264, 143, 113, 19},    // first name
    .EditNAISSANCE = {264, 167, 113, 19}, // birth date, masked
    .DBChart1 = {24, 198, 353, 290},      // bar chart
    .PrintDBGrid1 = {412, 119, 365, 369}, // measurement grid
    .LabelCredit = {140, 506, 513, 25},   // footer: credit line
    .LabelMail = {140, 531, 513, 18},     // footer: mail link
};

// Sizes are in pixels, not points, because the widgets have fixed pixel geometry; the text keeps
// its fit whatever the screen's logical DPI.
QFont Arial(int pixels, bool bold = false) {
    QFont f(QStringLiteral("Liberation Sans"));
    f.setPixelSize(pixels);
    f.setBold(bold);
    return f;
}

// White text on the window's picture. A palette, not a style sheet: every
// widget with a style sheet costs its own polish at the first show.
void WhiteText(QLabel* l) {
    QPalette p = l->palette();
    p.setColor(QPalette::WindowText, Qt::white);
    l->setPalette(p);
}

// `left` is the left edge of the image, not of the label. For 410 the label covers 402 to 466,
// whose middle, 434, is also the middle of the image.
QLabel* Caption(QWidget* parent, const QString& text, int left) {
    auto* l = new QLabel(text, parent);
    l->setFont(Arial(11));
    WhiteText(l);
    l->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    // Centred under its 48-pixel image, wide enough for "Supprimer".
    l->setGeometry(left - 8, 58, 64, 14);
    return l;
}

} // namespace

// True only for a click on Oui; closing the box without choosing counts as a refusal. Oui is the
// default button, so Enter accepts.
bool ShowConfirmation(QWidget* owner, const QString& message) {
    if (ConfirmationHook) return ConfirmationHook(message);
    QMessageBox box(QMessageBox::Question, QStringLiteral("Confirmation"), message,
                    QMessageBox::NoButton, owner);
    QPushButton* oui = box.addButton(QStringLiteral("&Oui"), QMessageBox::YesRole);
    box.addButton(QStringLiteral("&Non"), QMessageBox::NoRole);
    box.setDefaultButton(oui);
    // The box needs its final size before it is shown, because the centring below uses its width
    // and height.
    box.adjustSize();
    if (owner) {
        QRect o = owner->window()->frameGeometry();
        box.move(o.center() - QPoint(box.width() / 2, box.height() / 2));
    }
    box.exec();
    return box.clickedButton() == oui;
}

void ShowError(QWidget* owner, const QString& message) {
    if (ErrorHook) {
        ErrorHook(message);
        return;
    }
    QMessageBox::critical(owner, QApplication::applicationName(), message);
}

// The settings store is the user's QSettings file (the machine scope is not
// writable for a normal user here). A key that cannot be opened reads as
// empty values and ignores writes, without a message.
QString ReadRegistryString(const QString& key, const QString& name) {
    QSettings s;
    if (s.status() != QSettings::NoError) return {};
    return s.value(key + u'/' + name).toString();
}

void WriteRegistryString(const QString& key, const QString& name, const QString& value) {
    QSettings s;
    if (s.status() != QSettings::NoError || !s.isWritable()) return;
    s.setValue(key + u'/' + name, value);
}

TForm1::TForm1(const QString& tableFile) : QWidget(nullptr) {
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(QStringLiteral("KARDILOG 1.3"));
    setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
    setFixedSize(792, 566);
    setWindowIcon(art::ProgramIcon(64));
    setAttribute(Qt::WA_OpaquePaintEvent);

    CreerEntete();
    CreerIdentite();
    CreerGraphique();
    CreerBoutonsDuGraphique();
    CreerGrille();
    CreerBarreDOutils();
    CreerPied();
    RestMode();

    OuvrirTable(tableFile);
    LierGrille();

    auto* surveillance = new QTimer(this);
    connect(surveillance, &QTimer::timeout, this, [this] { SurveillerTable(); });
    surveillance->start(kSurveillanceMs);

    // Help on F1 anywhere in the window (the window sees keys first).
    qApp->installEventFilter(this);

    if (QScreen* s = QGuiApplication::primaryScreen())
        move(s->geometry().center() - QPoint(width() / 2, height() / 2));
    PrintDBGrid1->setFocus();
}

void TForm1::CreerEntete() {
    ImageFond = new QLabel(this);
    ImageFond->setGeometry(kPlaces.ImageFond);
    ImageFond->setPixmap(art::MainBackground(792, 566));

    Image1 = new QLabel(this);
    Image1->setGeometry(kPlaces.Image1);
    Image1->setPixmap(art::Logo(369, 63));

    Label1 = new QLabel(QStringLiteral("Surveillance de la pression artérielle"), this);
    Label1->setGeometry(kPlaces.Label1);
    Label1->setFont(Arial(24));
    WhiteText(Label1);
}

// The patient's identity: three labels and their edits.
void TForm1::CreerIdentite() {
    const char* idLabels[] = {"Nom", "Prénom", "Date de naissance"};
    QLabel** idLabelMembers[] = {&Label2, &Label3, &Label5};
    const QRect idLabelPlaces[] = {kPlaces.Label2, kPlaces.Label3, kPlaces.Label5};
    for (int i = 0; i < 3; ++i) {
        auto* l = new QLabel(QString::fromUtf8(idLabels[i]), this);
        l->setGeometry(idLabelPlaces[i]);
        l->setFont(Arial(13, true));
        WhiteText(l);
        *idLabelMembers[i] = l;
    }
    const QColor frame(0x20, 0x20, 0x50);
    EditNOM = new TEdit(this, frame);
    EditNOM->setObjectName(QStringLiteral("EditNOM"));
    EditNOM->setGeometry(kPlaces.EditNOM);
    EditPRENOM = new TEdit(this, frame);
    EditPRENOM->setObjectName(QStringLiteral("EditPRENOM"));
    EditPRENOM->setGeometry(kPlaces.EditPRENOM);
    EditNAISSANCE = new TEdit(this, frame);
    EditNAISSANCE->setObjectName(QStringLiteral("EditNAISSANCE"));
    EditNAISSANCE->setGeometry(kPlaces.EditNAISSANCE);
    for (QLineEdit* e : {EditNOM, EditPRENOM, EditNAISSANCE})
        e->setFont(Arial(12));
    // The mask after the font: its text is laid out once, in the final font.
    EditNAISSANCE->setInputMask(QStringLiteral("00/00/0000;_"));
    EditNAISSANCE->setMaxLength(10);
    EditPRENOM->installEventFilter(this);
    // The name turns every character into upper case, typed or assigned.
    connect(EditNOM, &QLineEdit::textChanged, this, [this](const QString& t) {
        if (t != t.toUpper()) {
            int pos = EditNOM->cursorPosition();
            EditNOM->setText(t.toUpper());
            EditNOM->setCursorPosition(pos);
            return;
        }
        EditNOMChange();
    });
    connect(EditPRENOM, &QLineEdit::textChanged, this, [this] { EditPRENOMChange(); });
    connect(EditNAISSANCE, &QLineEdit::textChanged, this, [this] { EditNAISSANCEChange(); });
}

// The bar chart of the current measurement.
void TForm1::CreerGraphique() {
    DBChart1 = new TChart(this);
    DBChart1->setObjectName(QStringLiteral("DBChart1"));
    DBChart1->setGeometry(kPlaces.DBChart1);
    SetupChart(DBChart1, QStringLiteral("Pression artérielle"), 5);
    ChartTitle = qobject_cast<QCPTextElement*>(DBChart1->plotLayout()->element(0, 0));
    Series1 = AddBars3D(DBChart1, 35); // 3D depth 35 %
    Series1->setName(QStringLiteral("KARDILOG"));
    Series1->setPen(Qt::NoPen);
    QLinearGradient bar(0, 0, 1, 0);
    bar.setCoordinateMode(QGradient::ObjectMode);
    bar.setColorAt(0, kBarColour.lighter(170));
    bar.setColorAt(0.5, kBarColour);
    bar.setColorAt(1, kBarColour.darker(130));
    Series1->setBrush(bar);
    Series1->setWidth(0.6);
    auto ticker = QSharedPointer<QCPAxisTickerText>::create();
    const char* names[] = {"PAS", "PAD", "PAP", "PAM"};
    for (int i = 0; i < 4; ++i)
        ticker->addTick(i + 1, QString::fromLatin1(names[i]));
    DBChart1->xAxis->setTicker(ticker);
    DBChart1->xAxis->setRange(0.4, 4.6);
    DBChart1->xAxis->setTickLabelFont(Arial(11));
    DBChart1->yAxis->setTickLabelFont(Arial(11));
    for (TMark& mark : Marks)
        mark = AddMark(DBChart1, 20, kMarkColour, false);
}

// The chart's buttons, 24 x 24 at left 384, one under the other.
void TForm1::CreerBoutonsDuGraphique() {
    struct ChartButton {
        TImage** member;
        art::TIcon icon;
        const char* hint;
        int top;
        void (TForm1::*handler)();
    } chartButtons[] = {
        {&Image15, art::TIcon::Copy, "Copier", 278, &TForm1::Image15Click},
        {&Image12, art::TIcon::Save, "Enregistrer", 304, &TForm1::Image12Click},
        {&Image13, art::TIcon::Print, "Imprimer", 330, &TForm1::Image13Click},
        {&Image14, art::TIcon::Show, "Afficher", 356, &TForm1::Image14Click},
        {&Image16, art::TIcon::Help, "Aide", 382, &TForm1::Image16Click},
        {&Image17, art::TIcon::Report, "Rapport pour le médecin", 408, &TForm1::Image17Click},
        {&Image18, art::TIcon::Export, "Exporter les mesures", 434, &TForm1::Image18Click},
        {&Image19, art::TIcon::Import, "Importer des mesures", 460, &TForm1::Image19Click},
    };
    for (auto& b : chartButtons) {
        auto* img = new TImage(this);
        img->setGeometry(384, b.top, 24, 24);
        img->setPixmap(art::Button(b.icon, 24));
        img->setToolTip(QString::fromUtf8(b.hint));
        connect(img, &TImage::clicked, this,
                [this, h = b.handler] { Guard([this, h] { (this->*h)(); }); });
        *b.member = img;
    }
}

// The grid (its model comes once the table is open: LierGrille).
void TForm1::CreerGrille() {
    PrintDBGrid1 = new QTableView(this);
    PrintDBGrid1->setObjectName(QStringLiteral("PrintDBGrid1"));
    PrintDBGrid1->setGeometry(kPlaces.PrintDBGrid1);
    PrintDBGrid1->setFrameShape(QFrame::NoFrame);
    PrintDBGrid1->setShowGrid(false);
    PrintDBGrid1->verticalHeader()->hide();
    PrintDBGrid1->verticalHeader()->setDefaultSectionSize(18);
    PrintDBGrid1->horizontalHeader()->setFont(Arial(11));
    // The narrowest a column can be dragged: what the header works out for
    // itself from this font (its widest character and margins), given here
    // because working it out asks fontconfig for the family's fallbacks.
    PrintDBGrid1->horizontalHeader()->setMinimumSectionSize(19);
    PrintDBGrid1->horizontalHeader()->setHighlightSections(false);
    PrintDBGrid1->setFont(Arial(12));
    PrintDBGrid1->setSelectionMode(QAbstractItemView::SingleSelection);
    PrintDBGrid1->setTabKeyNavigation(true);
    PrintDBGrid1->setEditTriggers(QAbstractItemView::DoubleClicked |
                                  QAbstractItemView::EditKeyPressed |
                                  QAbstractItemView::AnyKeyPressed);
    // White cells and white fixed cells, a line between rows only.
    PrintDBGrid1->setStyleSheet(QStringLiteral(
        "QTableView { background: white; color: black; selection-background-color: #000080;"
        " selection-color: white; }"
        "QTableView::item { border-bottom: 1px solid #c0c0c0; }"
        "QHeaderView { background: white; }"
        "QHeaderView::section { background: white; color: black; border: none;"
        " border-bottom: 1px solid #808080; padding: 0 3px; }"));
    // Polished now, with its style sheet and fonts, the grid measures its
    // header once when the model comes; polished at the first show, it would
    // measure it a second time under the new style.
    PrintDBGrid1->ensurePolished();
    GridModel = new TGridModel(Dbf1, this);
    PrintDBGrid1->setItemDelegate(new TGridDelegate(PrintDBGrid1));
    PrintDBGrid1->installEventFilter(this);
}

// The toolbar: 48 x 48 images at top 10, their captions under them.
void TForm1::CreerBarreDOutils() {
    struct ToolButton {
        TImage** member;
        art::TIcon icon;
        int left;
        void (TForm1::*handler)();
    } tools[] = {
        {&Image5, art::TIcon::New, 410, &TForm1::Image5Click},
        {&Image6, art::TIcon::Validate, 410, &TForm1::Image6Click},
        {&Image10, art::TIcon::Modify, 463, &TForm1::Image10Click},
        {&Image4, art::TIcon::Cancel, 463, &TForm1::Image4Click},
        {&Image8, art::TIcon::Delete, 517, &TForm1::Image8Click},
        {&Image9, art::TIcon::Copy, 571, &TForm1::Image9Click},
        {&Image11, art::TIcon::Print, 625, &TForm1::Image11Click},
        {&Image7, art::TIcon::About, 679, &TForm1::Image7Click},
        {&Image3, art::TIcon::Quit, 733, &TForm1::Image3Click},
    };
    for (auto& t : tools) {
        auto* img = new TImage(this);
        img->setGeometry(t.left, 10, 48, 48);
        img->setPixmap(art::Button(t.icon, 48));
        connect(img, &TImage::clicked, this,
                [this, h = t.handler] { Guard([this, h] { (this->*h)(); }); });
        *t.member = img;
    }
    Label30 = Caption(this, QStringLiteral("Nouveau"), 410);
    Label4 = Caption(this, QStringLiteral("Modifier"), 463);
    Label6 = Caption(this, QStringLiteral("Supprimer"), 517);
    Label7 = Caption(this, QStringLiteral("Copier"), 571);
    Label8 = Caption(this, QStringLiteral("Imprimer"), 625);
    Label9 = Caption(this, QStringLiteral("A propos"), 679);
    Label10 = Caption(this, QStringLiteral("Quitter"), 733);
}

void TForm1::CreerPied() {
    LabelCredit = new QLabel(
        QStringLiteral("Kardilog : carnet de surveillance tensionnelle à domicile"), this);
    LabelCredit->setGeometry(kPlaces.LabelCredit);
    LabelCredit->setAlignment(Qt::AlignCenter);
    LabelCredit->setFont(Arial(13, true));
    WhiteText(LabelCredit);
    LabelMail = new QLabel(this);
    LabelMail->setGeometry(kPlaces.LabelMail);
    LabelMail->setAlignment(Qt::AlignCenter);
    LabelMail->setFont(Arial(12));
    LabelMail->setText(
        QStringLiteral("<a style=\"color:#ffd080\" "
                       "href=\"mailto:contact@kardilog.invalid\">contact@kardilog.invalid</a>"));
    LabelMail->setOpenExternalLinks(true);
    LabelMail->setCursor(Qt::PointingHandCursor);
}

void TForm1::OuvrirTable(const QString& tableFile) {
    // Binding: the table opens while the window loads; its first fetch sets
    // the chart title. A failure ends the construction with the error.
    Dbf1.OnRowsChanged = [this] { GridModel->RowsChanged(); };
    Dbf1.OnDataChange = [this] { DataSource1DataChange(); };
    Dbf1.BeforePost = [this](const TMesure& m) { return MesureAcceptee(m); };
    // A post or a cancel, from the toolbar or the grid, ends the editing mode:
    // an Annuler left showing after a post could not cancel anything.
    Dbf1.OnBrowse = [this] {
        if (EditingModeV) RestMode();
    };
    Dbf1.Open(tableFile.toStdString());
    Sauvegardes = new TSauvegardes(this, tableFile, Dbf1, [this] {
        return std::vector<TMesureTable*>{&Dbf1, CourbeForm ? &CourbeForm->Dbf1 : nullptr};
    });
    // Notes that cannot be read leave the measurements usable; said once.
    if (const QString why = Dbf1.RaisonNotes(); !why.isEmpty())
        QTimer::singleShot(0, this, [this, why] { ShowError(this, why); });
    if (Dbf1.ReadOnly())
        for (TImage* img : {Image5, Image10, Image8, Image19})
            img->setToolTip(Dbf1.ReadOnlyReason());
}

void TForm1::LierGrille() {
    // The grid gets its model once the table is open: its headers are laid
    // out once, for the rows present, not once empty and again for the rows.
    PrintDBGrid1->setModel(GridModel);
    // The note after the layout's columns, reached by Tab or by scrolling.
    const int widths[] = {91, 54, 70, 70, 0, 62, 260};
    for (int c = 0; c < TGridModel::cCount; ++c)
        PrintDBGrid1->setColumnWidth(c, widths[c]);
    PrintDBGrid1->setColumnHidden(TGridModel::cPap, true);
    connect(PrintDBGrid1->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            [this](const QModelIndex& current) {
                if (CellPending) return; // the refused cell is edited again first
                if (current.isValid() && current.row() != Dbf1.Row())
                    Guard([&] { Dbf1.MoveTo(current.row()); });
                // A refused post keeps the grid on the row being edited.
                SyncGridCurrent();
            });
    connect(GridModel, &TGridModel::valueRefused, this, &TForm1::CellRefused);
    SyncGridCurrent();
}

// The callbacks capture this window, so they are cleared before the members are destroyed; a late
// notification from the table would otherwise reach widgets that are going away.
TForm1::~TForm1() {
    qApp->removeEventFilter(this);
    Dbf1.OnDataChange = nullptr;
    Dbf1.OnRowsChanged = nullptr;
}

// The windows are lent: nothing here deletes them, so they must stay alive while the buttons can
// be used. The about and curves buttons do nothing while their pointer is null; the list report
// must be set before its print button is used.
void TForm1::SetWindows(TProposForm* propos, TQuickReportImageListe* liste, TCourbeForm* courbes) {
    ProposForm = propos;
    QuickReportImageListe = liste;
    CourbeForm = courbes;
}

void TForm1::Guard(const std::function<void()>& action) {
    try {
        action();
    } catch (const db::EAbort&) {
        // Abandoned on purpose (a store the patient declined): no message.
    } catch (const std::exception& e) {
        ShowError(this, MessagePourLePatient(e));
    }
}

// ---- table to model

void TForm1::DataSource1DataChange() {
    // Current includes values that are not posted yet, so the chart follows an edit while it is
    // being made.
    TMesure m = Dbf1.Current();
    ChartTitle->setText(Classification(m.PasOr0(), m.PadOr0()));
    // The bars: PAS, PAD, PAP, PAM of the current record; none while PAS is empty.
    QVector<double> keys{1, 2, 3, 4};
    QVector<double> values{double(m.PasOr0()), double(m.PadOr0()), double(m.Pap()),
                           double(m.Pam())};
    bool visible = m.Pas.has_value();
    Series1->setData(keys, values);
    Series1->setVisible(visible);
    // Starting at 10 keeps the axis from collapsing when the record is empty. For 120 over 80 the
    // values are 120, 80, 40 and 93, so the axis ends at 156; the extra 30 % leaves room for the
    // marks above the bars.
    double top = 10;
    for (double v : values)
        top = std::max(top, v);
    // The pulse pressure is negative when the diastolic is the higher value: 80 over 120 gives
    // -40, and the axis then starts there instead of at 0.
    double bottom = 0;
    for (double v : values)
        bottom = std::min(bottom, v);
    DBChart1->yAxis->setRange(bottom, top * 1.3);
    for (int i = 0; i < 4; ++i) {
        Marks[i].SetVisible(visible);
        // The mark of a negative bar is anchored at the zero line, while its text keeps the real
        // value, such as -40.
        Marks[i].Set(i + 1, std::max(0.0, values[i]), QString::number(values[i]));
    }
    DBChart1->Redraw();
    SyncGridCurrent();
}

void TForm1::SyncGridCurrent() {
    // A view without a model has no selection model either, and the calls below need one.
    if (PrintDBGrid1->model() != GridModel) return; // the table is opening
    int row = Dbf1.Row();
    QModelIndex cur = PrintDBGrid1->currentIndex();
    if (row < 0 || (cur.isValid() && cur.row() == row)) return;
    // Keeps the user's column, so that moving the table does not throw the cell cursor back to the
    // left.
    int column = cur.isValid() ? cur.column() : 0;
    // Without the blocker, currentRowChanged would call MoveTo while the table is still reporting
    // its own move. The view misses the signal as well, which is why its viewport is repainted by
    // hand below.
    QSignalBlocker block(PrintDBGrid1->selectionModel());
    PrintDBGrid1->selectionModel()->setCurrentIndex(GridModel->index(row, column),
                                                    QItemSelectionModel::ClearAndSelect);
    PrintDBGrid1->viewport()->update();
}

bool TForm1::MesureAcceptee(const TMesure& m) {
    if (const QString why = RaisonRefus(m); !why.isEmpty()) {
        ShowError(this, why);
        return false;
    }
    // Typing mistakes (a swapped pair, a missing or extra digit, a mistyped
    // year) are asked about before they are stored.
    return Plausible(m) || ShowConfirmation(this, kQuestionPlausibilite);
}

void TForm1::SurveillerTable() {
    // Not under a question, nor under a cell being typed (a refresh would
    // close its editor).
    const QWidget* focus = QApplication::focusWidget();
    if (QApplication::activeModalWidget() ||
        (focus && focus != PrintDBGrid1 && PrintDBGrid1->isAncestorOf(focus)))
        return;
    Guard([this] { Dbf1.RefreshIfChanged(); });
}

void TForm1::CellRefused(const QModelIndex& index, const QString& typed, const QString& reason) {
    CellPending = true;
    // After the editor has closed: the reason, then the cell edited again
    // with the text typed, on its row.
    QTimer::singleShot(0, this, [this, index = QPersistentModelIndex(index), typed, reason] {
        ShowError(this, reason);
        CellPending = false;
        if (!index.isValid()) return;
        PrintDBGrid1->setCurrentIndex(index);
        PrintDBGrid1->edit(index);
        if (auto* line = qobject_cast<QLineEdit*>(PrintDBGrid1->indexWidget(index))) {
            line->setText(typed);
            line->setFocus();
        }
    });
}

bool TForm1::RefuseReadOnly() {
    if (!Dbf1.ReadOnly()) return false;
    ShowError(this, Dbf1.ReadOnlyReason());
    return true;
}

// ---- identity

void TForm1::FormShow() {
    // A setText that changes the field also fires textChanged, so a loaded value is written
    // straight back to the settings; a name stored in lower case is thereby saved in upper case.
    EditNOM->setText(ReadRegistryString(kKey, QStringLiteral("Kardilog1")));
    EditPRENOM->setText(ReadRegistryString(kKey, QStringLiteral("Kardilog2")));
    EditNAISSANCE->setText(ReadRegistryString(kKey, QStringLiteral("Kardilog3")));
}

// QLineEdit::text() leaves out the empty positions of a mask, so "1_/02/1950" would become
// "1/02/1950" and the digits would shift. Here it becomes "1 /02/1950", still ten characters.
QString TForm1::NaissanceText() const {
    // The masked text with its literals, an empty position as a space:
    // an empty date is "  /  /    ".
    return EditNAISSANCE->displayText().replace(u'_', u' ');
}

void TForm1::EditNOMChange() {
    WriteRegistryString(kKey, QStringLiteral("Kardilog1"), EditNOM->text());
}
void TForm1::EditPRENOMChange() {
    WriteRegistryString(kKey, QStringLiteral("Kardilog2"), EditPRENOM->text());
}
void TForm1::EditNAISSANCEChange() {
    WriteRegistryString(kKey, QStringLiteral("Kardilog3"), NaissanceText());
}

// ---- toolbar

void TForm1::RestMode() {
    // The flag follows the toolbar, not the table: an insert or edit begun inside the grid does
    // not set it, and the focus-out rule in eventFilter relies on that difference.
    EditingModeV = false;
    Image5->show();
    Image10->show();
    Image6->hide();
    Image4->hide();
    Label30->setText(QStringLiteral("Nouveau"));
    Label4->setText(QStringLiteral("Modifier"));
}

void TForm1::EditMode() {
    EditingModeV = true;
    Image5->hide();
    Image10->hide();
    Image6->show();
    Image4->show();
    Label30->setText(QStringLiteral("Valider"));
    Label4->setText(QStringLiteral("Annuler"));
}

void TForm1::Image5Click() {
    if (RefuseReadOnly()) return;
    Dbf1.Insert();
    TMesure m = Dbf1.Current();
    m.Date = TodayDayNumber();
    m.Heure = NowTimeText().left(8);
    Dbf1.SetValue(m);
    EditMode();
}

void TForm1::Image10Click() {
    if (RefuseReadOnly()) return;
    Dbf1.Edit();
    EditMode();
}

void TForm1::Image6Click() {
    // The post asks MesureAcceptee first; a refusal or "&Non" leaves the
    // record in editing.
    Dbf1.Post();
    Dbf1.Refresh();
    RestMode();
}

void TForm1::Image4Click() {
    Dbf1.Cancel();
    RestMode();
}

void TForm1::Image8Click() {
    if (RefuseReadOnly()) return;
    // Nothing to delete: said at once instead of a question with no object.
    if (Dbf1.IsEmpty()) {
        ShowError(this, QStringLiteral("Il n'y a aucune mesure à supprimer : la table est vide."));
        return;
    }
    if (ShowConfirmation(this,
                         QStringLiteral("Voulez-vous supprimer cet enregistrement ?         ")))
        Dbf1.Delete();
}

QString TForm1::CopyText() {
    return CopyTableText(Dbf1);
}

void TForm1::Image9Click() {
    if (!ShowConfirmation(
            this,
            QStringLiteral("Copier le contenu de la table vers le presse papiers ?         ")))
        return;
    QGuiApplication::clipboard()->clear();
    QGuiApplication::clipboard()->setText(CopyText());
}

void TForm1::Image11Click() {
    if (!ShowConfirmation(
            this, QStringLiteral("Imprimer les données présentes dans la table ?         ")))
        return;
    // The identity is copied at each print, so the list carries what the fields hold now, not what
    // they held at start-up.
    QuickReportImageListe->QRLabel18 = EditNOM->text();
    QuickReportImageListe->QRLabel19 = EditPRENOM->text();
    QuickReportImageListe->QRLabel20 = NaissanceText();
    QuickReportImageListe->Print();
}

void TForm1::Image7Click() {
    if (ProposForm) ProposForm->ShowModalOver(this);
}

void TForm1::Image3Click() {
    if (ShowConfirmation(
            this, QStringLiteral("Voulez-vous vraiment quitter le programme ?           "))) {
        // Quitting posts nothing: a record being edited is not saved.
        Terminated = true;
        // Only asks the event loop to stop; control first returns through the handler to the loop.
        QCoreApplication::exit(0);
    }
}

TAideForm* TForm1::Aide() {
    if (!AideForm) Sauvegardes->RelierAide((AideForm = std::make_unique<TAideForm>()).get());
    return AideForm.get();
}

void TForm1::Image16Click() {
    Aide()->ShowIndex(this);
}

// ---- chart buttons

void TForm1::Image15Click() {
    if (!ShowConfirmation(
            this, QStringLiteral("Copier l' histogramme vers le presse papiers ?         ")))
        return;
    QGuiApplication::clipboard()->clear();
    QGuiApplication::clipboard()->setImage(ChartImage(DBChart1));
}

void TForm1::Image12Click() {
    SaveChartBitmap(this, DBChart1, ProposedBitmapName(EditNOM->text(), EditPRENOM->text()));
}

void TForm1::Image13Click() {
    if (!ShowConfirmation(
            this, QStringLiteral("Imprimer l' histogramme de la pression artérielle ?         ")))
        return;
    WithDefaultPrinter([this](QPrinter& p) { PrintChart(DBChart1, p); });
}

void TForm1::Image14Click() {
    if (CourbeForm) CourbeForm->ShowModal();
}

void TForm1::Image17Click() {
    ActionRapport(this, Dbf1, {EditNOM->text(), EditPRENOM->text(), NaissanceText()});
}

void TForm1::Image18Click() {
    ActionExporter(this, Dbf1, EditNOM->text(), EditPRENOM->text());
}

void TForm1::Image19Click() {
    // The import appends at the end of the table: a measurement being typed
    // is validated or cancelled first, never posted on the user's behalf.
    if (EditingModeV) {
        ShowError(this, QStringLiteral("Validez ou annulez d'abord la mesure en cours."));
        return;
    }
    if (RefuseReadOnly()) return;
    // The import's preview has judged every line: its measurements are not
    // asked about again one by one.
    auto hook = std::exchange(Dbf1.BeforePost, nullptr);
    struct TRestore {
        TMesureTable& T;
        std::function<bool(const TMesure&)> Hook;
        ~TRestore() { T.BeforePost = std::move(Hook); }
    } restore{Dbf1, std::move(hook)};
    ActionImporter(this, Dbf1);
}

// The mask clips the square corners of the chart widget. It is computed from the chart's present
// rectangle, so a change of size needs another call.
void TForm1::RoundChartRegion() {
    QPainterPath path;
    path.addRoundedRect(QRectF(DBChart1->rect()), 15, 15);
    DBChart1->setMask(QRegion(path.toFillPolygon().toPolygon()));
    DBChart1->update();
}

// ---- window events

void TForm1::showEvent(QShowEvent* e) {
    QWidget::showEvent(e);
    // Qt sends a show event each time the window is shown, and the flag keeps later ones from
    // reloading the identity over what has been typed.
    if (!Shown) {
        Shown = true;
        FormShow();
    }
    RoundChartRegion();
}

void TForm1::closeEvent(QCloseEvent* e) {
    if (Dbf1.State() == TMesureTable::dsEdit || Dbf1.State() == TMesureTable::dsInsert) {
        // A measurement being typed is stored as Validate stores it; one that
        // is refused or declined keeps the window open, still in editing. A
        // new row the patient typed nothing into is dropped.
        const TMesure m = Dbf1.Current();
        bool done = false;
        if (Dbf1.State() == TMesureTable::dsInsert && !m.Pas && !m.Pad && !m.Pouls) {
            Dbf1.Cancel();
            done = true;
        } else {
            Guard([&] {
                Dbf1.Post();
                done = true;
            });
        }
        if (!done) {
            e->ignore();
            return;
        }
    }
    Dbf1.Close();
    QWidget::closeEvent(e);
}

bool TForm1::event(QEvent* e) {
    if (e->type() == QEvent::WindowActivate) {
        RoundChartRegion();
        SurveillerTable();
    }
    return QWidget::event(e);
}

// Child widgets that leave the event unhandled pass it up to their parent, so a right click on
// them can end here as well.
void TForm1::contextMenuEvent(QContextMenuEvent* e) {
    // The window's popup menu runs the quit action.
    e->accept();
    Guard([this] { Image3Click(); });
}

void TForm1::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), QColor(81, 81, 164));
}

bool TForm1::eventFilter(QObject* o, QEvent* e) {
    if (e->type() == QEvent::KeyPress) {
        auto* k = static_cast<QKeyEvent*>(e);
        QWidget* w = qobject_cast<QWidget*>(o);
        if (k->key() == Qt::Key_F1 && k->modifiers() == Qt::NoModifier && w &&
            w->window() == this) {
            Image16Click();
            return true;
        }
        if (o == EditPRENOM && EditPRENOM->cursorPosition() == 0 && k->text().size() == 1) {
            QChar c = k->text()[0];
            if (c >= u'a' && c <= u'z') {
                QKeyEvent upper(QEvent::KeyPress, k->key(), k->modifiers() | Qt::ShiftModifier,
                                QString(c.toUpper()));
                QCoreApplication::sendEvent(EditPRENOM, &upper);
                return true;
            }
        }
        if (o == PrintDBGrid1 && k->key() == Qt::Key_Delete &&
            (k->modifiers() & Qt::ControlModifier)) {
            if (RefuseReadOnly()) return true;
            if (!Dbf1.IsEmpty() &&
                ShowConfirmation(this, QStringLiteral("Supprimer l'enregistrement ?")))
                Guard([this] { Dbf1.Delete(); });
            return true;
        }
        if (o == PrintDBGrid1 && k->key() == Qt::Key_Escape &&
            Dbf1.State() != TMesureTable::dsBrowse) {
            Dbf1.Cancel();
            return true;
        }
    }
    if (o == PrintDBGrid1 && e->type() == QEvent::FocusOut) {
        // Leaving the grid cancels an untouched inserted row.
        if (Dbf1.State() == TMesureTable::dsInsert && !EditingModeV) {
            TMesure m = Dbf1.Current();
            if (!m.Date && m.Heure.isEmpty() && !m.Pas && !m.Pad && !m.Pouls) Dbf1.Cancel();
        }
    }
    return QWidget::eventFilter(o, e);
}

} // namespace kardilog
