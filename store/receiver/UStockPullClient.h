#pragma once
// StockPullService's module: the receive cycle of the store stock receiver.
//
// Each cycle copies the central register of stores ("DPCadFiliais") into the local FILIAIS,
// works out the receive watermark (the highest SEQUENCIAL held of another store), fetches the
// central rows of the other stores above it ("DPCadLogEstoqueREC", 500 per packet, in
// ascending SEQUENCIAL) and inserts them with their central number into the local
// RPL_LOGESTOQUE_REC, committing every 50 rows and at the end.
//
// Exactly once, in order: the central server makes its rows visible in ascending order, so
// what this store holds must always be a prefix of that order. The pull therefore inserts
// strictly ascending and stops at the first row or commit that fails: the rows before it
// stay (committed), a batch whose commit failed is rolled back, and nothing above a missing
// row is ever stored, so the next cycle's watermark asks for exactly what is missing.

#include <cstdint>
#include <string>

#include "platform/db/Query.h"
#include "platform/db/Transaction.h"
#include "platform/rpc/ClientDataSet.h"
#include "store/TStoreService.h"

class TStockPullClient : public store::TStoreService {
public:
    TStockPullClient();
    ~TStockPullClient() override;

    svc::TServiceController GetServiceController() override;

    rpc::ClientDataSet CdsFiliais;
    rpc::ClientDataSet CDSLogEstoqueREC;
    rpc::ClientDataSet CdsCargaInicial;
    db::Query TBPadrao;
    db::Query TBFiliais;
    db::Query TBIndice;
    db::Transaction TransLogEstoqueREC;
    db::Query TBLogEstoqueREC;

    // Rows read through one opening of CDSLogEstoqueREC before it is opened again above the
    // last row inserted, so that a long backlog is not held in memory at once.
    int RowsPerFetch = 10000;

    void CDSLogEstoqueRecReconcileError(rpc::ClientDataSet& DataSet, const rpc::ReconcileError& E,
                                        rpc::UpdateKind UpdateKind, rpc::ReconcileAction& Action);

protected:
    void CycleWork() override;
    void CloseCycleDataSets(store::FinalBlock& Final) override;

private:
    void CopiaFiliais();
    std::string LeUltimoSequencial(int codigoLoja);
    void PuxaRegistros(const std::string& UltimoSequencial);
    // One row of CDSLogEstoqueREC into the local log, in TransLogEstoqueREC; `anterior` is
    // the number inserted before it (or the watermark), which it must exceed.
    void InsereRegistro(int64_t& anterior);

    // What posting an edited or a new row through TBFiliais, and a new row through
    // TBLogEstoqueREC, writes.
    db::Query TBFiliaisUpdate;
    db::Query TBFiliaisInsert;
    db::Query TBLogEstoqueRECInsert;
};

// The module of the running program, made by the main routine.
extern TStockPullClient* StockPullClient;
