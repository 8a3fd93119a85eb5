// The grid's model: the measurement table seen through its current-record
// notifications. Rows are read one at a time when the view asks for them, so
// a paint reads only the visible rows; edits go through the table, which
// posts the row when the grid leaves it.
#pragma once

#include "logbook/DataLink.h"
#include "logbook/Mesures.h"

#include <QAbstractTableModel>
#include <QStyledItemDelegate>

#include <vector>

namespace kardilog {

class TGridModel : public QAbstractTableModel {
    Q_OBJECT
  public:
    // Columns in the grid's order; PAP is hidden by the view. The note comes
    // last, after the columns of the window's layout: Tab from the pulse
    // reaches it and the grid scrolls to it, and every cell of a row with a
    // note shows the note as its tooltip.
    enum TColumn { cDate, cHeure, cPas, cPad, cPap, cPouls, cNote, cCount };

    explicit TGridModel(TMesureTable& table, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation o, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;

    // Called by the window when the table's rows change as a whole (rows are
    // inserted or removed), and by the data link when the current record changes.
    void RowsChanged();
    void CurrentChanged();

    static QString ColumnTitle(int column);

    // Reads the text typed in a cell of `column` into `m`. Returns why it
    // cannot be that value, in French (empty when it was read): a date that
    // is missing or no date, a time that is not HH:MM or HH:MM:SS (a time
    // without seconds is kept with ":00"), a number that is not a whole one,
    // has more than 3 digits or is below 1, a note that cannot be stored
    // (RaisonRefusNote).
    static QString ReadCell(int column, const QString& typed, TMesure& m);

  signals:
    // setData refused the text typed in the cell at `index`, for `reason`.
    void valueRefused(const QModelIndex& index, const QString& typed, const QString& reason);

  private:
    TMesureTable& Table;
    // Follows the data source: a changed value or state of the current
    // record repaints its row.
    TQtDataLink Link;
    int LastCurrent = -1;
};

// Cell editors with the fields' edit masks: DATE typed as 99/99/0000, HEURE
// as 90:00:00, an empty position shown as "_".
//
// Painting: a cell that is neither selected, current nor being edited (all
// but one of the rows on screen) is painted with one text layout instead of
// the style's several (the style lays the text out again for each of the
// check, decoration and text rectangles, and twice more to elide and draw
// it). The result is the same pixels: the item panel (the row line of the
// grid's style sheet) is drawn by the style, the text in the style's text
// rectangle with its margins, alignment and colour. The grid's item rule sets
// no colour or font of its own, which this relies on. Any other cell, and a
// text that does not fit on one line of its cell (the style wraps or elides
// it), is left to the style.
class TGridDelegate : public QStyledItemDelegate {
    Q_OBJECT
  public:
    using QStyledItemDelegate::QStyledItemDelegate;
    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                          const QModelIndex& index) const override;
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;

  private:
    // The style's text rectangle of a cell, relative to the cell: it depends
    // on the cell's size, alignment and font, not on its text.
    struct TTextBox {
        QSize Cell;
        Qt::Alignment Alignment;
        QFont Font;
        QRect Text;
    };
    QRect TextRect(const QStyleOptionViewItem& option, const QStyle* style) const;
    mutable std::vector<TTextBox> TextBoxes;
};

} // namespace kardilog
