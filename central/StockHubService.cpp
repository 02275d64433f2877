/*
 * Runs the stock hub service: it reads the delayed-initialization switch, initializes now unless
 * that is deferred, sets the log prefix, creates the StockHub module and runs the application. The
 * module is created only after initialization.
 */
#include "central/StockHubService.h"

#include "central/UStockHub.h"
#include "common/DoSaveLog.h"
#include "platform/service/CommandLine.h"
#include "platform/settings/IniFile.h"
#include "platform/settings/ProgramFolder.h"

void ReadDelayInicialize(svc::TServiceApplication& app) {
    settings::IniFile ini(settings::ProgramFolder() + "tolvena.ini");
    // Any non-zero integer turns delayed initialization on, and 0 (the default) turns it off.
    app.DelayInitialize = ini.ReadInteger("Tolvena", "DelayInicialize", 0) != 0;
}

void InitializeUnlessDelayed(svc::TServiceApplication& app) {
    // Installing or uninstalling always initializes immediately, whatever the setting.
    if (!app.DelayInitialize || app.Installing()) app.Initialize();
}

int StockHubServiceMain(int argc, char** argv) {
    svc::SetProcessArgs(argc, argv);
    common::SetLogPrefix("ZIRAVIVUZODIZ_");
    svc::TServiceApplication& app = svc::Application();
    ReadDelayInicialize(app);
    InitializeUnlessDelayed(app);
    // Creating the module starts the TCP server in its constructor, so a busy port fails here,
    // before Run.
    app.CreateForm(StockHub);
    return app.Run();
}
