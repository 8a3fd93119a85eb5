// The help window: the French HTML help shipped with the program, opened on
// its index page.
#pragma once

#include <QTextBrowser>
#include <QWidget>

namespace kardilog {

class TAideForm : public QWidget {
    Q_OBJECT
  public:
    TAideForm();
    QTextBrowser* Browser = nullptr;
    // Shows the window on the index page, beside the owner.
    void ShowIndex(QWidget* owner);
};

} // namespace kardilog
