// The about box: logo, credit, a text fading through the author's
// qualifications one line at a time, two links. A right click closes it.
#pragma once

#include <QLabel>
#include <QStringList>
#include <QTimer>
#include <QWidget>

namespace kardilog {

class TProposForm : public QWidget {
    Q_OBJECT
  public:
    TProposForm();

    QLabel* Image1 = nullptr;     // logo
    QLabel* Label1 = nullptr;     // credit
    QLabel* Label2 = nullptr;     // profession
    QLabel* FadeLabel1 = nullptr; // the fading line
    QLabel* LinkWeb = nullptr;
    QLabel* LinkMail = nullptr;
    QTimer FadeTimer; // 1250 ms per line
    QStringList FadeLines;
    int FadeIndex = 0;

    void ShowModalOver(QWidget* owner);
    void PopupMenu1Popup() { hide(); }

  signals:
    void hidden();

  protected:
    void contextMenuEvent(QContextMenuEvent* e) override;
    void hideEvent(QHideEvent* e) override;
    void paintEvent(QPaintEvent* e) override;

  private:
    QPixmap Background;
    int FadeStep = 0;
};

// The name the design notes give the about box's class.
using TAboutBox = TProposForm;

} // namespace kardilog
