#pragma once
// The service module of StockHubService: the Windows-style service "StockHub" that carries
// the DataSnap server through which the stores reach the central database.
//
// The server listens from the moment the module is created, in every run of the program
// ("/install" and "/uninstall" included), so a run while the service holds the port fails
// as it creates the module. Stop and pause close the listener and every open connection;
// start and continue open it again.
//
// The port is 2507. Tests move it with the environment variable STOCKLINK_HUB_PORT (a
// decimal port number, 0 lets the system choose); an installed service never sets it.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/rpc/DSAuthenticationManager.h"
#include "platform/rpc/DSServer.h"
#include "platform/rpc/DSTCPServerTransport.h"
#include "platform/service/TService.h"

inline constexpr uint16_t kStockHubPort = 2507;
inline constexpr const char* kStockHubPortVariable = "STOCKLINK_HUB_PORT";

// The port the server binds: kStockHubPort, or the value of STOCKLINK_HUB_PORT when set and
// not empty. Throws std::runtime_error naming the variable for a value that is no port.
uint16_t StockHubPort();

class TStockHub : public svc::TService {
public:
    TStockHub();
    ~TStockHub() override;

    svc::TServiceController GetServiceController() override;

    // The destructor stops the server before any of these goes.
    rpc::DSServer DSServer1;
    rpc::DSTCPServerTransport DSTCPServerTransport1{DSServer1};
    rpc::DSAuthenticationManager DSAuthenticationManager1;
    rpc::DSServerClass DSServerClass1{DSServer1};

    void ServiceStart(svc::TService* Sender, bool& Started);
    void DSServerClass1GetClass(rpc::DSServerClass& DSServerClass, rpc::PersistentClass& PersistentClass);
    void DSAuthenticationManager1UserAuthenticate(rpc::DSAuthenticationManager& Sender, const std::string& Protocol,
                                                  const std::string& Context, const std::string& User,
                                                  const rpc::DSPasswordProof& Password, bool& valid,
                                                  std::vector<std::string>& UserRoles);
    void DSAuthenticationManager1UserAuthorize(rpc::DSAuthenticationManager& Sender,
                                               const rpc::DSAuthorizeEventObject& AuthorizeEventObject, bool& valid);

protected:
    bool DoStop() override;
    bool DoPause() override;
    bool DoContinue() override;
};

extern TStockHub* StockHub;

// The unit's control handler: hands the code to StockHub's Controller.
void ServiceController(uint32_t CtrlCode);
