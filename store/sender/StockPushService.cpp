// StockPushService: the store stock sender, a service program.

#include "common/DoSaveLog.h"
#include "platform/service/Service.h"
#include "store/sender/UStockHubClient.h"

int main(int argc, char** argv) {
    svc::SetProcessArgs(argc, argv);
    common::SetLogPrefix("StockHub_");
    auto& app = svc::Application();
    if (!app.DelayInitialize || app.Installing()) app.Initialize();
    app.CreateForm(StockHubClient);
    return app.Run();
}
