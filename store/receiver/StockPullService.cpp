// StockPullService: the store stock receiver, a service program.

#include "common/DoSaveLog.h"
#include "platform/service/Service.h"
#include "store/receiver/UStockPullClient.h"

int main(int argc, char** argv) {
    // The arguments are stored before Application is reached, so install and uninstall switches
    // can be seen.
    svc::SetProcessArgs(argc, argv);
    common::SetLogPrefix("StockPull_");
    auto& app = svc::Application();
    // Initialization runs at once unless it is delayed, and always while installing.
    if (!app.DelayInitialize || app.Installing()) app.Initialize();
    app.CreateForm(StockPullClient);
    return app.Run();
}
