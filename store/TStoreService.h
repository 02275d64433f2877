#pragma once
// The frame of the two store services: the service module with the components both carry,
// the eight service handlers, the two connection set-ups and the shape of the timer cycle.
//
// A store service derives its module from TStoreService, adds the components of its own
// cycle, and fills in the two hooks of the cycle:
//
//   class TStockPullClient : public store::TStoreService {
//   public:
//       TStockPullClient() : TStoreService("StockPullClient", "Replicador de Estoque (Receiver Client)") {
//           ConfigureClientDataSet(CdsFiliais, "CdsFiliais", "DPCadFiliais");
//       }
//       svc::TServiceController GetServiceController() override;   // the program's own
//   protected:
//       void CycleWork() override;                               // both connections stand
//       void CloseCycleDataSets(store::FinalBlock& Final) override {
//           Final.Run([&] { CdsFiliais.Close(); });
//       }
//   };
//
// Timer1Timer runs in the main thread: timer off, connection lock, connect whichever side is
// down (a failure is logged and caught), CycleWork when both stand, then the final block:
// CloseCycleDataSets, disconnect ConnServer, disconnect ConnBrestovia, release the lock,
// timer on, each action run even after a failure. An error of the work, or of the final
// block, leaves Timer1Timer after all of that; the main loop writes it to the event log.
//
// Every log line goes through common::DoSaveLog; the program sets its prefix in main.

#include <cstdint>
#include <mutex>
#include <string>

#include "platform/db/Client.h"
#include "platform/db/Connection.h"
#include "platform/db/Query.h"
#include "platform/db/Transaction.h"
#include "platform/rpc/ClientDataSet.h"
#include "platform/rpc/DSProviderConnection.h"
#include "platform/rpc/SQLConnection.h"
#include "platform/service/TService.h"
#include "platform/service/TTimer.h"
#include "store/FinalBlock.h"

namespace store {

// The cycle's interval, from the end of one cycle to the start of the next.
inline constexpr uint32_t kTimerInterval = 10000;
// The central server's port.
inline constexpr uint16_t kCentralPort = 2507;

// Test hooks, read when a module is created: the central server's port in place of 2507
// (the same variable moves the central server's listener), and the timer interval in
// milliseconds in place of 10000.
inline constexpr const char* kCentralPortVariable = "STOCKLINK_HUB_PORT";
inline constexpr const char* kTimerIntervalVariable = "STOCKLINK_STORE_TIMER_MS";

// The Firebird driver link: the client library that the first connect of the process loads.
struct TFDPhysFBDriverLink {
    std::string VendorLib;
    void SetVendorLib(const std::string& value) {
        VendorLib = value;
        db::SetVendorLib(value);
    }
};

// The data-access layer's wait cursor: nothing to show in a service.
struct TFDGUIxWaitCursor {
    std::string Provider = "Forms";
};

class TStoreService : public svc::TService {
public:
    TStoreService(std::string serviceName, std::string displayName);
    ~TStoreService() override;

    rpc::SQLConnection ConnServer;
    rpc::DSProviderConnection DSPServer;
    db::Connection ConnBrestovia;
    db::Transaction TransEscrita;
    db::Transaction TransLeitura;
    TFDPhysFBDriverLink FDPhysFBDriverLink1;
    TFDGUIxWaitCursor FDGUIxWaitCursor1;
    svc::TTimer Timer1;

    // Serializes the set-ups of a start or continue against the cycles; held by a cycle from
    // before its first connect until after its last disconnect.
    std::mutex ConnectionLock;

    void ServiceAfterInstall(svc::TService* Sender);
    void ServiceAfterUninstall(svc::TService* Sender);
    void ServiceStart(svc::TService* Sender, bool& Started);
    void ServiceExecute(svc::TService* Sender);
    void ServicePause(svc::TService* Sender, bool& Paused);
    void ServiceContinue(svc::TService* Sender, bool& Continued);
    void ServiceStop(svc::TService* Sender, bool& Stopped);
    void ServiceShutdown(svc::TService* Sender);

    // One timer cycle (main thread).
    void Timer1Timer(svc::TTimer* Sender);

    // "tolvena.ini" in the program folder.
    static std::string IniFileName();

protected:
    // The switch of the cycles' progress lines, read anew each time.
    static bool MonitorarComando();
    // The store code: CODIGOLOJA of the first row of TBPadrao (a query of PADRAO), 0 for no
    // row or NULL; the query is left closed.
    static int LeCodigoLoja(db::Query& TBPadrao);

    // A client dataset of the cycle on DSPServer, 500 rows per packet.
    void ConfigureClientDataSet(rpc::ClientDataSet& DataSet, std::string name, std::string providerName);

    // The cycle's work, under the connection lock, with both connections up.
    virtual void CycleWork() = 0;
    // Runs after the set-ups of a start or continue, under the connection lock: whatever the
    // cycle keeps about its connections is to be forgotten.
    virtual void ConnectionsConfigured() {}
    // The first actions of the final block: each dataset closed through Final.Run.
    virtual void CloseCycleDataSets(FinalBlock& Final) = 0;

private:
    // Both set-ups and ConnectionsConfigured, under the connection lock.
    void ConfiguraConexoes();
};

// The set-ups of a start and a continue (the caller holds the connection lock).
void ConfiguraConexaoCentral(TStoreService& Module);
void ConfiguraConexaoLocal(TStoreService& Module);

}  // namespace store
