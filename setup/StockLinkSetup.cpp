// StockLinkSetup: the setup dialog of the stock integration.

#include <QApplication>

#include "setup/SetupPlatform.h"
#include "setup/untPrincipal.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("StockLinkSetup"));
    TForm1 form(setup::ProgramFolder());
    Form1 = &form;
    form.show();
    return app.exec();
}
