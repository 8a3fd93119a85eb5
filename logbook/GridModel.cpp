/*
 * Shows the table of measurements in a Qt view and takes the edits typed there. The model keeps no
 * copy of the rows: data reads them from the table at each request. An edit goes from the
 * delegate's editor to setData, which has ReadCell check the text on a scratch record, moves the
 * table to the row and only then changes it. Signals of the data link come back through
 * CurrentChanged, which refreshes the current row, while RowsChanged resets the whole view. The
 * delegate draws plain one-line cells itself and leaves all others to the base class.
 */
#include "logbook/GridModel.h"

#include "logbook/Notes.h"
#include "logbook/Plausibilite.h"

#include <QApplication>
#include <QFont>
#include <QLineEdit>
#include <QPainter>
#include <QTextLayout>

#include <optional>

namespace kardilog {

TGridModel::TGridModel(TMesureTable& table, QObject* parent)
    : QAbstractTableModel(parent), Table(table) {
    Link.SetDataSource(&Table.DataSource());
    connect(&Link, &TQtDataLink::recordChanged, this, [this] { CurrentChanged(); });
    connect(&Link, &TQtDataLink::editingChanged, this, [this] { CurrentChanged(); });
    // None of the three signals resets the model, not even this one; when rows are added, removed
    // or reordered, RowsChanged has to be called.
    connect(&Link, &TQtDataLink::dataSetChanged, this, [this] { CurrentChanged(); });
}

// A closed table has no rows but keeps its columns, so the headers stay. A valid parent is a cell,
// and cells have no children.
int TGridModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() || !Table.Active() ? 0 : Table.RowCount();
}

int TGridModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : cCount;
}

QString TGridModel::ColumnTitle(int column) {
    static const char* titles[cCount] = {"Date", "Heure", "Systolique", "Diastolique",
                                         "PAP",  "Pouls", "Note"};
    return column >= 0 && column < cCount ? QString::fromUtf8(titles[column]) : QString();
}

QVariant TGridModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount() || index.column() >= cCount) return {};
    // The test relies on the order of the column constants: from cPas on all are numbers except
    // the note. headerData repeats it, and the two must agree for titles to line up with their
    // values.
    if (role == Qt::TextAlignmentRole)
        return index.column() >= cPas && index.column() != cNote
                   ? QVariant(Qt::AlignRight | Qt::AlignVCenter)
                   : QVariant(Qt::AlignLeft | Qt::AlignVCenter);
    if (role == Qt::ToolTipRole) {
        // The note is the tooltip of every column in its row; an invalid value means no tooltip.
        const QString note = Table.At(index.row()).Note;
        return note.isEmpty() ? QVariant() : QVariant(note);
    }
    if (role != Qt::DisplayRole && role != Qt::EditRole) return {};
    TMesure m = Table.At(index.row());
    // A missing value shows as an empty cell, not as 0, and ReadCell turns empty text back into a
    // missing value.
    auto num = [](const std::optional<int>& v) { return v ? QString::number(*v) : QString(); };
    switch (index.column()) {
    case cDate:
        return m.Date ? DateText(*m.Date) : QString();
    case cHeure:
        return m.Heure;
    case cPas:
        return num(m.Pas);
    case cPad:
        return num(m.Pad);
    case cPap:
        return QString::number(m.Pap());
    case cPouls:
        return num(m.Pouls);
    case cNote:
        return m.Note;
    }
    return {};
}

QVariant TGridModel::headerData(int section, Qt::Orientation o, int role) const {
    if (o != Qt::Horizontal) return {};
    if (role == Qt::DisplayRole) return ColumnTitle(section);
    if (role == Qt::TextAlignmentRole && section >= 0 && section < cCount)
        return section >= cPas && section != cNote ? QVariant(Qt::AlignRight | Qt::AlignVCenter)
                                                   : QVariant(Qt::AlignLeft | Qt::AlignVCenter);
    return {};
}

Qt::ItemFlags TGridModel::flags(const QModelIndex& index) const {
    if (!index.isValid()) return Qt::NoItemFlags;
    Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    // PAP is calculated; a read-only table takes no edit.
    if (index.column() != cPap && !Table.ReadOnly()) f |= Qt::ItemIsEditable;
    return f;
}

// Returns the reason for a refusal, or an empty string when the text is accepted. The field in m
// is written only after its checks pass, so a refused text leaves m as it was.
QString TGridModel::ReadCell(int column, const QString& typed, TMesure& m) {
    // The reason of the storing rule for one field alone.
    auto rule = [](auto set) {
        TMesure alone;
        // A plausible date is filled in so that a refusal concerns the field under test and not a
        // date left out.
        alone.Date = kPremierJourPlausible;
        set(alone);
        return RaisonRefus(alone);
    };
    const QString text = typed.trimmed();
    auto number = [&](std::optional<int> TMesure::*field) -> QString {
        if (text.isEmpty()) {
            (m.*field).reset();
            return {};
        }
        // A number too big for an int fails the conversion and is reported as not a whole number,
        // while 1000 converts and is reported as too wide. A negative one goes on to the storing
        // rule.
        bool ok = false;
        const int v = text.toInt(&ok);
        if (!ok) return QStringLiteral("« %1 » n'est pas un nombre entier.").arg(text);
        // The stored fields are 3 digits wide.
        if (v > 999)
            return QStringLiteral("%1 est trop grand : la valeur s'écrit avec 3 chiffres au plus.")
                .arg(text);
        if (QString r = rule([&](TMesure& a) { a.*field = v; }); !r.isEmpty()) return r;
        m.*field = v;
        return {};
    };
    switch (column) {
    case cDate: {
        // An untouched mask, "__/__/____" or "//", counts as no date. The answer is then the
        // storing rule's own, and m keeps the date it had.
        if (QString(text).remove(u'_').remove(u'/').trimmed().isEmpty())
            return rule([](TMesure& a) { a.Date.reset(); });
        auto d = ParseDateText(text);
        if (!d)
            return QStringLiteral("« %1 » n'est pas une date valide : elle s'écrit JJ/MM/AAAA.")
                .arg(text);
        m.Date = d;
        return {};
    }
    case cHeure: {
        // A masked editor gives "__:__:__" for an empty time, "08:15:__" for
        // a time typed without its seconds.
        QString h = QString(typed).replace(u'_', u' ').remove(u' ');
        if (QString(h).remove(u':').isEmpty()) {
            m.Heure.clear();
            return {};
        }
        // "08:15:__" has become "08:15:" by now; the last colon goes, the rule sees "08:15", and
        // "08:15:00" is stored.
        if (h.size() == 6 && h.endsWith(u':')) h.chop(1);
        if (QString r = rule([&](TMesure& a) { a.Heure = h; }); !r.isEmpty()) return r;
        // Stored as every other time of the table: HH:MM:SS.
        m.Heure = h.size() == 5 ? h + QStringLiteral(":00") : h;
        return {};
    }
    case cPas:
        return number(&TMesure::Pas);
    case cPad:
        return number(&TMesure::Pad);
    case cPouls:
        return number(&TMesure::Pouls);
    case cNote: {
        // Blanks at its end are not kept (the field pads with them).
        QString note = typed;
        // Works on the text as typed, not the trimmed one, so blanks at the start of a note are
        // kept.
        while (note.endsWith(u' '))
            note.chop(1);
        if (QString r = RaisonRefusNote(note); !r.isEmpty()) return r;
        m.Note = note;
        return {};
    }
    }
    // A column without a case, such as PAP, gives no reason and changes nothing; setData turns PAP
    // away beforehand.
    return {};
}

bool TGridModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    if (!index.isValid() || role != Qt::EditRole || index.column() == cPap) return false;
    if (index.row() >= rowCount() || Table.ReadOnly()) return false;
    const QString typed = value.toString();
    {
        // Checked before the row is entered: a refused value changes nothing.
        TMesure probe;
        QString why = ReadCell(index.column(), typed, probe);
        // The table's own reason about notes is asked for only when the note itself has passed.
        if (why.isEmpty() && index.column() == cNote) why = Table.RaisonNotes();
        if (!why.isEmpty()) {
            emit valueRefused(index, typed, why);
            return false;
        }
    }
    Table.MoveTo(index.row());
    if (Table.Row() != index.row()) return false; // the row could not be entered
    // Read after the move, so that the other fields are those of the edited row. The second
    // ReadCell has the same text that passed on the probe, hence its result is not looked at. No
    // dataChanged is emitted here; that is left to CurrentChanged.
    TMesure m = Table.Current();
    ReadCell(index.column(), typed, m);
    Table.SetValue(m);
    return true;
}

// A reset makes the view drop its selection and current cell, so it is kept for changes of the
// rows themselves.
void TGridModel::RowsChanged() {
    beginResetModel();
    endResetModel();
    LastCurrent = Table.Row();
}

void TGridModel::CurrentChanged() {
    int row = Table.Row();
    // The whole row is announced, because a change in one pressure also changes the calculated
    // PAP. Without a current row nothing is sent.
    if (row >= 0 && row < rowCount()) emit dataChanged(index(row, 0), index(row, cCount - 1));
    LastCurrent = row;
}

QWidget* TGridDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                                     const QModelIndex& index) const {
    QWidget* w = QStyledItemDelegate::createEditor(parent, option, index);
    if (auto* edit = qobject_cast<QLineEdit*>(w)) {
        // A 0 in the mask allows a digit without requiring it, so half-filled texts do reach
        // ReadCell, which has to cope with them.
        if (index.column() == TGridModel::cDate) edit->setInputMask(QStringLiteral("00/00/0000;_"));
        if (index.column() == TGridModel::cHeure) edit->setInputMask(QStringLiteral("00:00:00;_"));
        if (index.column() == TGridModel::cNote) edit->setMaxLength(kNoteMax);
    }
    return w;
}

QRect TGridDelegate::TextRect(const QStyleOptionViewItem& option, const QStyle* style) const {
    // Boxes are kept relative to their cell's corner, so one entry serves every row: text at (103,
    // 40) in a cell at (100, 40) is stored as (3, 0) and gives (103, 60) for the cell at (100,
    // 60). Icons and check boxes are not part of the key; paint sends such cells elsewhere before
    // calling this.
    for (const TTextBox& b : TextBoxes)
        if (b.Cell == option.rect.size() && b.Alignment == option.displayAlignment &&
            b.Font == option.font)
            return b.Text.translated(option.rect.topLeft());
    QRect r = style->subElementRect(QStyle::SE_ItemViewItemText, &option, option.widget);
    // A handful of column widths and alignments; a change of font or row
    // height starts again.
    if (TextBoxes.size() >= 16) TextBoxes.clear();
    TextBoxes.push_back({option.rect.size(), option.displayAlignment, option.font,
                         r.translated(-option.rect.topLeft())});
    return r;
}

void TGridDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                          const QModelIndex& index) const {
    QStyleOptionViewItem opt = option;
    initStyleOption(&opt, index);
    constexpr QStyle::State special =
        QStyle::State_Selected | QStyle::State_HasFocus | QStyle::State_Editing;
    constexpr auto decorated =
        QStyleOptionViewItem::HasCheckIndicator | QStyleOptionViewItem::HasDecoration;
    // Selection, focus, open editors, icons and right-to-left text are left to the base class. It
    // receives the untouched option, since it fills in its own copy.
    if ((opt.state & special) || (opt.features & decorated) || opt.direction != Qt::LeftToRight) {
        QStyledItemDelegate::paint(painter, option, index);
        return;
    }
    const QWidget* widget = opt.widget;
    const QStyle* style = widget ? widget->style() : QApplication::style();
    QRect textRect;
    std::optional<QTextLayout> layout;
    QPointF at;
    if (!opt.text.isEmpty()) {
        // The style's text drawing: the text rectangle less the focus frame's
        // margin on both sides, one line, centred vertically on whole pixels.
        const int margin = style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, widget) + 1;
        textRect = TextRect(opt, style).adjusted(margin, 0, -margin, 0);
        QTextOption textOption;
        textOption.setWrapMode(opt.features & QStyleOptionViewItem::WrapText
                                   ? QTextOption::WordWrap
                                   : QTextOption::ManualWrap);
        textOption.setTextDirection(opt.direction);
        textOption.setAlignment(QStyle::visualAlignment(opt.direction, opt.displayAlignment));
        layout.emplace(opt.text, opt.font);
        layout->setTextOption(textOption);
        layout->beginLayout();
        QTextLine line = layout->createLine();
        // The width must be set before the next line is asked for, as it decides how much text the
        // first one takes; a valid second line means the text did not fit on one.
        line.setLineWidth(textRect.width());
        const bool oneLine = !layout->createLine().isValid();
        layout->endLayout();
        // Nothing has been painted up to here, so handing the cell over does not draw it twice.
        if (!oneLine || line.naturalTextWidth() > textRect.width()) {
            // Wrapped or elided by the style.
            QStyledItemDelegate::paint(painter, option, index);
            return;
        }
        const QRect box =
            QStyle::alignedRect(opt.direction, opt.displayAlignment,
                                QSize(textRect.width(), static_cast<int>(line.height())), textRect);
        at = QPointF(textRect.x(), box.y());
    }
    painter->save();
    painter->setClipRect(opt.rect);
    style->drawPrimitive(QStyle::PE_PanelItemViewItem, &opt, painter, widget);
    if (layout) {
        // Selected cells have left already, so the plain text colour is right; the group dims it
        // for a disabled view or an inactive window, as the palette says.
        QPalette::ColorGroup group =
            opt.state & QStyle::State_Enabled ? QPalette::Normal : QPalette::Disabled;
        if (group == QPalette::Normal && !(opt.state & QStyle::State_Active))
            group = QPalette::Inactive;
        painter->setPen(opt.palette.color(group, QPalette::Text));
        layout->draw(painter, at);
    }
    painter->restore();
}

} // namespace kardilog
