// The seam between the dataset framework and Qt: a data link whose
// notifications arrive as Qt signals, for the views bound to a data source.
#pragma once

#include "platform/dataset/db_dataset.h"

#include <QObject>

namespace kardilog {

class TQtDataLink : public QObject, public db::TDataLink {
    Q_OBJECT
  public:
    using QObject::QObject;

  signals:
    void activeChanged(bool active);
    // The records changed as a whole (open, refresh, scroll, post, delete).
    void dataSetChanged();
    // A value of the current record changed; field is null when several did.
    void recordChanged(db::TField* field);
    void editingChanged(bool editing);

  protected:
    void ActiveChanged() override { emit activeChanged(Active()); }
    void DataSetChanged() override { emit dataSetChanged(); }
    void DataSetScrolled(int32_t) override { emit dataSetChanged(); }
    void LayoutChanged() override { emit dataSetChanged(); }
    void RecordChanged(db::TField* field) override { emit recordChanged(field); }
    void EditingChanged() override { emit editingChanged(Editing()); }
};

} // namespace kardilog
