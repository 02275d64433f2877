#pragma once
// StockPushService's module: the send cycle of the store stock sender.
//
// Each cycle reads the store code (PADRAO) and the store's send watermark ("DPIndice"),
// loads the current stock into the outgoing log while the watermark is "0", sends the rows
// of RPL_LOGESTOQUE_ENV above the watermark, up to the send horizon (SendHorizon.h), in
// ascending order into "DPLogEstoqueRec", 50 per central transaction, and stamps the
// store's register row through "DPFiliais" when the last apply reported no error.
//
// A store without a register row (or store code 0) sends nothing and loads nothing: rows
// stored before its row exists would move no watermark and be sent again by every later
// cycle. One line says so when the state begins.

#include <cstdint>
#include <optional>
#include <utility>

#include "platform/db/Query.h"
#include "platform/rpc/ClientDataSet.h"
#include "store/TStoreService.h"
#include "store/sender/SendHorizon.h"

class TStockHubClient : public store::TStoreService {
public:
    TStockHubClient();
    ~TStockHubClient() override;

    svc::TServiceController GetServiceController() override;

    rpc::ClientDataSet CDSLogEstoqueRec;
    rpc::ClientDataSet CdsFiliais;
    rpc::ClientDataSet CDSIndice;
    db::Query TBPadrao;
    db::Query TBLogEstoqueENV;
    db::Query TBCargaInicial;

    void CDSIndiceReconcileError(rpc::ClientDataSet& DataSet, const rpc::ReconcileError& E,
                                 rpc::UpdateKind UpdateKind, rpc::ReconcileAction& Action);

protected:
    void CycleWork() override;
    void CloseCycleDataSets(store::FinalBlock& Final) override;
    void ConnectionsConfigured() override;

private:
    // The initial load, unless the rows of one this process ran are still waiting to be
    // stored (the watermark stays "0" until the first row of the store is).
    void CargaInicial();

    store::SendHorizon horizonte_;
    // Numbers (after, upTo] drawn by the last initial load that inserted rows.
    std::optional<std::pair<int64_t, int64_t>> cargaPendente_;
    bool semCadastroLogado_ = false;
};

// The module of the running program, made by the main routine.
extern TStockHubClient* StockHubClient;
