// Small controls the windows are built from: an image that acts as a button
// (hand cursor, hint, click on left-button release inside it).
#pragma once

#include <QLabel>
#include <QMouseEvent>

namespace kardilog {

class TImage : public QLabel {
    Q_OBJECT
  public:
    explicit TImage(QWidget* parent) : QLabel(parent) { setCursor(Qt::PointingHandCursor); }

  signals:
    void clicked();

  protected:
    void mouseReleaseEvent(QMouseEvent* e) override {
        if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()))
            emit clicked();
        QLabel::mouseReleaseEvent(e);
    }
};

} // namespace kardilog
