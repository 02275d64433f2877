/*
 * Runs one send cycle of a store's outgoing stock log to the central server. CycleWork reads the
 * store code, fetches the store's watermark from "DPIndice", seeds the local log through
 * CargaInicial while that watermark is "0", copies log rows above it into "DPLogEstoqueRec", and
 * on a clean apply stamps the register row through "DPFiliais". The send horizon, the pending load
 * range and the no-register flag live across cycles, and ConnectionsConfigured resets them. The
 * constructor must have configured the datasets before the first cycle, and CloseCycleDataSets
 * closes the cycle's datasets afterwards.
 */
#include "store/sender/UStockHubClient.h"

#include <exception>
#include <limits>
#include <string>

#include "common/DoSaveLog.h"

// ServiceController forwards through this pointer, so it must point at the module before any
// control code is dispatched.
TStockHubClient* StockHubClient = nullptr;

namespace {

// Handed out by GetServiceController; it passes each control code to the module through the global
// pointer.
void ServiceController(uint32_t CtrlCode) { StockHubClient->Controller(CtrlCode); }

constexpr const char* kPadraoSql =
    "SELECT CODIGO\n"
    "     , RPL_LOGESTOQUE\n"
    "     , CODIGOLOJA\n"
    "     , RPL_ULTIMAATUALIZACAO\n"
    "FROM PADRAO";

// Only up to the send horizon: a row below it can no longer appear later.
constexpr const char* kLogEstoqueEnvSql =
    "SELECT SEQUENCIAL\n"
    "     , CODIGOPRODUTO\n"
    "     , ESTOQUEATUAL\n"
    "FROM RPL_LOGESTOQUE_ENV\n"
    "WHERE SEQUENCIAL > :INDICE\n"
    "AND SEQUENCIAL <= :HORIZONTE\n"
    "ORDER BY SEQUENCIAL";

// Queues one row per product whose stock is non-zero, with NULL counted as zero. SEQUENCIAL is not
// supplied, and CargaInicial reads the outgoing-log generator before and after the insert to learn
// which numbers it drew.
constexpr const char* kCargaInicialSql =
    "INSERT INTO RPL_LOGESTOQUE_ENV(CODIGOPRODUTO, ESTOQUEATUAL)\n"
    "SELECT CODIGO, ESTOQUEATUAL FROM PRODUTOS \n"
    "WHERE COALESCE(ESTOQUEATUAL, 0.000) <> 0.000";

// Counts the rows of the last load's range, (DEPOIS, ATE], matching the pair kept in
// cargaPendente_.
constexpr const char* kCargaAindaPendenteSql =
    "SELECT COUNT(*) FROM RPL_LOGESTOQUE_ENV\n"
    "WHERE SEQUENCIAL > :DEPOIS AND SEQUENCIAL <= :ATE";

// Rows posted before each ApplyUpdates. A batch with failed rows ends the loop, so later rows wait
// for another cycle.
constexpr int kRowsPerApply = 50;

}  // namespace

// TBPadrao and TBCargaInicial run in the write transaction and TBLogEstoqueENV in the read one.
TStockHubClient::TStockHubClient()
    : TStoreService("StockHubClient", "Replicador de Estoque (Sender Client)"),
      TBPadrao(ConnBrestovia, &TransEscrita),
      TBLogEstoqueENV(ConnBrestovia, &TransLeitura),
      TBCargaInicial(ConnBrestovia, &TransEscrita) {
    // Adapts the member to the OnReconcileError signature so all three client datasets share it.
    // The handler only logs and leaves the reconcile action untouched.
    auto reconcile = [this](rpc::ClientDataSet& DataSet, const rpc::ReconcileError& E, rpc::UpdateKind UpdateKind,
                            rpc::ReconcileAction& Action) { CDSIndiceReconcileError(DataSet, E, UpdateKind, Action); };

    ConfigureClientDataSet(CDSLogEstoqueRec, "CDSLogEstoqueRec", "DPLogEstoqueRec");
    CDSLogEstoqueRec.OnReconcileError = reconcile;

    ConfigureClientDataSet(CdsFiliais, "CdsFiliais", "DPFiliais");
    CdsFiliais.OnReconcileError = reconcile;
    // CODIGO carries the store code, which CycleWork sets before each Open.
    CdsFiliais.Params().CreateParam("CODIGO");

    ConfigureClientDataSet(CDSIndice, "CDSIndice", "DPIndice");
    CDSIndice.OnReconcileError = reconcile;
    CDSIndice.Params().CreateParam("CODIGO");

    TBPadrao.SetSQL(kPadraoSql);
    TBLogEstoqueENV.SetSQL(kLogEstoqueEnvSql);
    TBCargaInicial.SetSQL(kCargaInicialSql);
}

TStockHubClient::~TStockHubClient() = default;

svc::TServiceController TStockHubClient::GetServiceController() { return ServiceController; }

void TStockHubClient::CDSIndiceReconcileError(rpc::ClientDataSet& DataSet, const rpc::ReconcileError& E,
                                              rpc::UpdateKind, rpc::ReconcileAction&) {
    common::DoSaveLog(DataSet.Name + " - " + E.what());
}

// Drops the horizon, the remembered load range and the logged flag, so the next cycle starts from
// nothing.
void TStockHubClient::ConnectionsConfigured() {
    horizonte_.Reset();
    cargaPendente_.reset();
    semCadastroLogado_ = false;
}

// Runs while the watermark is "0". If the last load's rows are gone from the log, that range is
// forgotten and a new load runs.
void TStockHubClient::CargaInicial() {
    if (cargaPendente_) {
        db::Query pendente(ConnBrestovia, &TransLeitura);
        pendente.SetSQL(kCargaAindaPendenteSql);
        pendente.ParamByName("DEPOIS").AsLargeInt(cargaPendente_->first);
        pendente.ParamByName("ATE").AsLargeInt(cargaPendente_->second);
        pendente.Open();
        const bool ainda = pendente.Fields(0).AsLargeInt() > 0;
        pendente.Close();
        if (ainda) return;  // its rows are still in the log, waiting for their first apply
        cargaPendente_.reset();
    }
    // If the generator reads 10 here and 15 after the insert, the load drew 11..15, which is kept
    // as (10, 15].
    const int64_t antes = store::OutgoingLogGenerator(ConnBrestovia);
    TBCargaInicial.Close();
    TBCargaInicial.ExecSQL();
    // An insert that touched no rows leaves nothing pending, so the next cycle with watermark "0"
    // tries the load again.
    if (TBCargaInicial.RowsAffected() > 0)
        cargaPendente_ = std::make_pair(antes, store::OutgoingLogGenerator(ConnBrestovia));
}

void TStockHubClient::CycleWork() {
    int RetornoCDS = 0;

    const int codigoLoja = LeCodigoLoja(TBPadrao);

    CDSIndice.Close();
    CDSIndice.Params().ParamByName("CODIGO").AsInteger(codigoLoja);
    CDSIndice.Open();
    // An empty result means the central has no register row for this store. The flag keeps the
    // message to once per stretch of such cycles and clears when the row appears.
    if (CDSIndice.IsEmpty()) {
        if (!semCadastroLogado_)
            common::DoSaveLog("Loja " + std::to_string(codigoLoja) +
                              " sem cadastro no Servidor Central: nada foi enviado");
        semCadastroLogado_ = true;
        return;
    }
    semCadastroLogado_ = false;
    const std::string indice = CDSIndice.FieldByName("RPL_INDICEESTOQUE").AsString();

    // Any other watermark means store rows already reached the central, so a remembered load range
    // no longer matters.
    if (indice == "0")
        CargaInicial();
    else
        cargaPendente_.reset();

    const bool monitorar = MonitorarComando();

    int NumeroComandos = 0;
    int Contagem = 0;
    // First only whether anything lies above the watermark: an idle cycle needs neither the
    // horizon nor the central dataset. The horizon is fixed before the read that sends.
    TBLogEstoqueENV.Close();
    TBLogEstoqueENV.ParamByName("INDICE").AsString(indice);
    // The largest int64 lets only the watermark limit the probe. If nothing lies above it, the
    // central dataset is never opened and the horizon never advanced.
    TBLogEstoqueENV.ParamByName("HORIZONTE").AsLargeInt(std::numeric_limits<int64_t>::max());
    TBLogEstoqueENV.Open();
    if (!TBLogEstoqueENV.Eof()) {
        TBLogEstoqueENV.Close();
        CDSLogEstoqueRec.Open();
        TBLogEstoqueENV.ParamByName("HORIZONTE").AsLargeInt(horizonte_.Advance(ConnBrestovia));
        TBLogEstoqueENV.Open();
    }

    // Tested again because the re-read can be empty when every pending row lies above the new
    // horizon.
    if (!TBLogEstoqueENV.Eof()) {
        if (monitorar) common::DoSaveLog("Iniciou o envio de registros");
        while (!TBLogEstoqueENV.Eof()) {
            CDSLogEstoqueRec.Insert();
            CDSLogEstoqueRec.FieldByName("SEQUENCIALLOJAORIGEM").AsString(TBLogEstoqueENV.FieldByName("SEQUENCIAL").AsString());
            CDSLogEstoqueRec.FieldByName("CODIGOLOJA").AsInteger(codigoLoja);
            CDSLogEstoqueRec.FieldByName("CODIGOPRODUTO").AsString(TBLogEstoqueENV.FieldByName("CODIGOPRODUTO").AsString());
            CDSLogEstoqueRec.FieldByName("ESTOQUEATUAL").AsCurrency(TBLogEstoqueENV.FieldByName("ESTOQUEATUAL").AsCurrency());
            CDSLogEstoqueRec.Post();
            ++NumeroComandos;
            ++Contagem;
            // With 120 rows, applies run after rows 50 and 100, and the last 20 go in the final
            // apply below.
            if (NumeroComandos == kRowsPerApply) {
                // A non-zero failed-row count leaves the loop with the counter unreset.
                if (CDSLogEstoqueRec.ApplyUpdates(0) > 0) break;
                // Stored: keep only what is still pending, however long the backlog.
                CDSLogEstoqueRec.ReleaseAppliedRows();
                NumeroComandos = 0;
            }
            TBLogEstoqueENV.Next();
        }
        // The rest, or after a failed batch that whole batch once more.
        RetornoCDS = CDSLogEstoqueRec.ApplyUpdates(0);
        if (monitorar)
            common::DoSaveLog("Finalizou o envio de " + std::to_string(Contagem) + " registro(s)");
    }

    // Zero also when nothing was sent, so an idle cycle still stamps the register row.
    if (RetornoCDS == 0) {
        try {
            CdsFiliais.Close();
            CdsFiliais.Params().ParamByName("CODIGO").AsInteger(codigoLoja);
            CdsFiliais.Open();
            if (!CdsFiliais.IsEmpty()) {
                CdsFiliais.Edit();
                // Copies the row's DATAHORA into RPL_ULTIMAATUALIZACAO and applies that one
                // change. An exception is logged and not rethrown.
                CdsFiliais.FieldByName("RPL_ULTIMAATUALIZACAO").AsDateTime(CdsFiliais.FieldByName("DATAHORA").AsDateTime());
                CdsFiliais.Post();
                CdsFiliais.ApplyUpdates(0);
            }
        } catch (const std::exception& e) {
            common::DoSaveLog(e.what());
        }
    }
}

// CdsFiliais and TBCargaInicial are not closed here; each is closed at the start of its next use.
void TStockHubClient::CloseCycleDataSets(store::FinalBlock& Final) {
    Final.Run([&] { CDSLogEstoqueRec.Close(); });
    Final.Run([&] { CDSIndice.Close(); });
    Final.Run([&] { TBPadrao.Close(); });
    Final.Run([&] { TBLogEstoqueENV.Close(); });
}
