// Small controls the windows are built from: an image that acts as a button
// (hand cursor, hint, click on left-button release inside it) and a flat
// text box.
#pragma once

#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>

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

// A flat text box: white, black text, a one-pixel frame and two pixels of
// space left and right of the text. Drawn by hand rather than by a style
// sheet: a widget with a style sheet costs its own style at the first show.
class TEdit : public QLineEdit {
  public:
    TEdit(QWidget* parent, const QColor& frame) : QLineEdit(parent), Frame(frame) {
        setFrame(false);
        setTextMargins(3, 1, 3, 1); // the frame, then the space
        QPalette p = palette();
        // The roles a style sheet's background and colour set.
        for (QPalette::ColorRole r : {QPalette::Base, QPalette::Window, QPalette::Button})
            p.setColor(r, Qt::white);
        for (QPalette::ColorRole r : {QPalette::Text, QPalette::WindowText, QPalette::ButtonText})
            p.setColor(r, Qt::black);
        setPalette(p);
    }

  protected:
    void paintEvent(QPaintEvent* e) override {
        {
            QPainter p(this);
            p.fillRect(rect(), Qt::white);
        }
        QLineEdit::paintEvent(e);
        QPainter p(this);
        p.setPen(Frame);
        p.setBrush(Qt::NoBrush);
        p.drawRect(rect().adjusted(0, 0, -1, -1));
    }

  private:
    QColor Frame;
};

} // namespace kardilog
