// Stands in for a service program that this build does not make yet. Named like one of
// them, it carries that program's service: "StockHubService.exe" the service "StockHub",
// "StockPushService.exe" "StockHubClient", "StockPullService.exe" "StockPullClient". It
// installs, uninstalls and runs (doing nothing) like them, and appends the command line of
// every run with arguments to $STOCKLINK_STANDIN_LOG.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/service/Service.h"

namespace {

class TStandIn : public svc::TService {
public:
    TStandIn(const std::string& name, const std::string& displayName) {
        Name = name;
        DisplayName = displayName;
    }
    svc::TServiceController GetServiceController() override;
};

TStandIn* StandIn = nullptr;

void ServiceController(uint32_t CtrlCode) { StandIn->Controller(CtrlCode); }

svc::TServiceController TStandIn::GetServiceController() { return ServiceController; }

void Log(int argc, char** argv, const std::string& program) {
    const char* log = std::getenv("STOCKLINK_STANDIN_LOG");
    if (!log || argc < 2) return;  // runs as a service are not logged
    std::string line = program;
    for (int i = 1; i < argc; ++i) line += std::string(" ") + argv[i];
    if (FILE* f = std::fopen(log, "a")) {
        std::fprintf(f, "%s\n", line.c_str());
        std::fclose(f);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string program = argv[0];
    program = program.substr(program.rfind('/') + 1);
    Log(argc, argv, program);

    std::string name, displayName;
    if (program == "StockHubService.exe")
        name = "StockHub", displayName = "Replicador de Estoque (Sender)";
    else if (program == "StockPushService.exe")
        name = "StockHubClient", displayName = "Replicador de Estoque (Sender Client)";
    else if (program == "StockPullService.exe")
        name = "StockPullClient", displayName = "Replicador de Estoque (Receiver Client)";
    else
        return 0;

    svc::SetProcessArgs(argc, argv);
    auto& app = svc::Application();
    app.Initialize();
    app.CreateForm(StandIn, name, displayName);
    return app.Run();
}
