// A logbook process that enters one measurement through the main window,
// says "validated" once Validate has returned, then waits to be killed.
#include "logbook/Programme.h"

#include <QApplication>
#include <QtTest>

#include <cstdio>

using namespace kardilog;

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    InitialiseApplication();
    TProgramme p;
    p.Form1->show();
    QTest::mouseClick(p.Form1->Image5, Qt::LeftButton);
    TMesure m = p.Form1->Dbf1.Current();
    m.Pas = 131;
    m.Pad = 84;
    m.Pouls = 66;
    p.Form1->Dbf1.SetValue(m);
    QTest::mouseClick(p.Form1->Image6, Qt::LeftButton);
    std::printf("validated\n");
    std::fflush(stdout);
    return app.exec();
}
