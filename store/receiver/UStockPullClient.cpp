/*
 * Implements the receiver's cycle. CycleWork copies the central FILIAIS rows into the local table
 * one by one, reads the store code and the highest SEQUENCIAL held from other stores, and opens
 * the central log above that number. PuxaRegistros then inserts those rows strictly ascending in
 * TransLogEstoqueREC, commits every 50, and reopens the central dataset every RowsPerFetch rows.
 * The FILIAIS statements are generated from kFiliais, and CopyRegisterRow maps each column
 * according to its Carried kind.
 */
#include "store/receiver/UStockPullClient.h"

#include <charconv>
#include <exception>
#include <stdexcept>
#include <string>

#include "common/DoSaveLog.h"

TStockPullClient* StockPullClient = nullptr;

namespace {

// Control codes reach the module through the global pointer, so they can only arrive after main
// has created it.
void ServiceController(uint32_t CtrlCode) { StockPullClient->Controller(CtrlCode); }

constexpr const char* kPadraoSql =
    "SELECT CODIGO\n"
    "     , CODIGOLOJA\n"
    "FROM PADRAO";

constexpr const char* kFiliaisSql =
    "SELECT * FROM FILIAIS\n"
    "WHERE CODIGO = :CODIGO";

// The store's own rows are excluded, so the watermark covers only other stores. MAX over no rows
// is NULL, which LeUltimoSequencial turns into "0".
constexpr const char* kIndiceSql =
    "SELECT CAST(MAX(SEQUENCIAL) AS VARCHAR(30)) AS SEQUENCIAL\n"
    "FROM RPL_LOGESTOQUE_REC\n"
    "WHERE CODIGOLOJA <> :CODIGOLOJA";

constexpr const char* kLogEstoqueRecSql =
    "SELECT FIRST 1 SEQUENCIAL\n"
    "             , SEQUENCIALLOJAORIGEM\n"
    "             , CODIGOLOJA\n"
    "             , CODIGOPRODUTO\n"
    "             , ESTOQUEATUAL\n"
    "FROM RPL_LOGESTOQUE_REC";

constexpr const char* kLogEstoqueRecInsertSql =
    "INSERT INTO RPL_LOGESTOQUE_REC (SEQUENCIAL, SEQUENCIALLOJAORIGEM, CODIGOLOJA, CODIGOPRODUTO, ESTOQUEATUAL)\n"
    "VALUES (:SEQUENCIAL, :SEQUENCIALLOJAORIGEM, :CODIGOLOJA, :CODIGOPRODUTO, :ESTOQUEATUAL)";

// Rows per committed batch in PuxaRegistros.
constexpr int kRowsPerCommit = 50;

// How a register column travels from the central row into the local one.
enum class Carried {
    Integer,     // a NULL arrives as 0
    Text,        // a NULL arrives as an empty text
    NumberText,  // decimal digits; a NULL (empty text) stays NULL
    DateTime,    // a NULL arrives as 1899-12-30 00:00:00
    Flag,        // T_YESNO: a NULL stays NULL, since its check admits no empty text
};

struct RegisterColumn {
    const char* name;
    Carried carried;
};

// FILIAIS in table order.
constexpr RegisterColumn kFiliais[] = {
    {"CODIGO", Carried::Integer},
    {"CNPJ", Carried::Text},
    {"INSCRICAOESTADUAL", Carried::Text},
    {"INSCRICAOMUNICIPAL", Carried::Text},
    {"RAZAOSOCIAL", Carried::Text},
    {"NOMEFANTASIA", Carried::Text},
    {"ENDERECO", Carried::Text},
    {"NUMERO", Carried::Integer},
    {"COMPLEMENTO", Carried::Text},
    {"BAIRRO", Carried::Text},
    {"CODIGOCIDADE", Carried::Integer},
    {"CODIGOESTADO", Carried::Integer},
    {"CEP", Carried::Text},
    {"EMAIL", Carried::Text},
    {"TELEFONE", Carried::Text},
    {"RPL_INDICEESTOQUE", Carried::NumberText},
    {"RPL_ULTIMAATUALIZACAO", Carried::DateTime},
    {"ATIVA", Carried::Flag},
};

// CODIGO is left out of SET because it is the key in WHERE, giving "UPDATE FILIAIS SET CNPJ =
// :CNPJ, ..., ATIVA = :ATIVA\nWHERE CODIGO = :CODIGO"; first keeps the comma off the first pair.
std::string FiliaisUpdateSql() {
    std::string sql = "UPDATE FILIAIS SET ";
    bool first = true;
    for (const auto& c : kFiliais) {
        if (std::string_view(c.name) == "CODIGO") continue;
        if (!first) sql += ", ";
        sql += std::string(c.name) + " = :" + c.name;
        first = false;
    }
    return sql + "\nWHERE CODIGO = :CODIGO";
}

// A non-empty column list marks every name after the first. Both lists follow kFiliais order, so
// the columns and the values line up: "INSERT INTO FILIAIS (CODIGO, CNPJ, ...)\nVALUES (:CODIGO,
// :CNPJ, ...)".
std::string FiliaisInsertSql() {
    std::string columns, values;
    for (const auto& c : kFiliais) {
        if (!columns.empty()) {
            columns += ", ";
            values += ", ";
        }
        columns += c.name;
        values += std::string(":") + c.name;
    }
    return "INSERT INTO FILIAIS (" + columns + ")\nVALUES (" + values + ")";
}

// The central register row into the statement's parameters of the same names.
void CopyRegisterRow(rpc::ClientDataSet& from, db::Query& to) {
    // Every kFiliais name must exist both as a field of the central row and as a parameter of the
    // target statement; both generated statements contain all of them, CODIGO included.
    for (const auto& c : kFiliais) {
        rpc::Field& f = from.FieldByName(c.name);
        db::Param& p = to.ParamByName(c.name);
        switch (c.carried) {
            case Carried::Integer:
                p.AsInteger(f.AsInteger());
                break;
            case Carried::Text:
                p.AsString(f.AsString());
                break;
            case Carried::NumberText: {
                std::string digits = f.AsString();
                // An empty text, as a NULL arrives, is stored as NULL rather than as "".
                if (digits.empty())
                    p.Clear();
                else
                    p.AsString(std::move(digits));
                break;
            }
            case Carried::DateTime:
                p.AsDateTime(f.AsDateTime());
                break;
            case Carried::Flag:
                // The flag is tested with IsNull rather than by an empty text.
                if (f.IsNull())
                    p.Clear();
                else
                    p.AsString(f.AsString());
                break;
        }
    }
}

// Only a complete decimal number is accepted. "120" gives 120, while "", "12a" or " 12" throw,
// stopping the pull before any transaction starts.
int64_t ParseSequencial(const std::string& text) {
    int64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size())
        throw std::runtime_error("Sequencial inválido: \"" + text + "\"");
    return v;
}

}  // namespace

TStockPullClient::TStockPullClient()
    : TStoreService("StockPullClient", "Replicador de Estoque (Receiver Client)"),
      TBPadrao(ConnBrestovia, &TransEscrita),
      TBFiliais(ConnBrestovia, &TransEscrita),
      TBIndice(ConnBrestovia, &TransLeitura),
      TransLogEstoqueREC(ConnBrestovia, db::TxAccess::ReadWrite),
      TBLogEstoqueREC(ConnBrestovia, &TransLogEstoqueREC),
      TBFiliaisUpdate(ConnBrestovia, &TransEscrita),
      TBFiliaisInsert(ConnBrestovia, &TransEscrita),
      TBLogEstoqueRECInsert(ConnBrestovia, &TransLogEstoqueREC) {
    // One handler serves both datasets that send changes back.
    auto reconcile = [this](rpc::ClientDataSet& DataSet, const rpc::ReconcileError& E, rpc::UpdateKind UpdateKind,
                            rpc::ReconcileAction& Action) {
        CDSLogEstoqueRecReconcileError(DataSet, E, UpdateKind, Action);
    };

    ConfigureClientDataSet(CdsFiliais, "CdsFiliais", "DPCadFiliais");
    CdsFiliais.OnReconcileError = reconcile;

    ConfigureClientDataSet(CDSLogEstoqueREC, "CDSLogEstoqueREC", "DPCadLogEstoqueREC");
    CDSLogEstoqueREC.OnReconcileError = reconcile;
    // Both parameters are filled by CycleWork before each opening; PuxaRegistros later moves
    // SEQUENCIAL forward.
    CDSLogEstoqueREC.Params().CreateParam("SEQUENCIAL");
    CDSLogEstoqueREC.Params().CreateParam("CODIGOLOJA");

    ConfigureClientDataSet(CdsCargaInicial, "CdsCargaInicial", "DPCargaInicial");
    CdsCargaInicial.Params().CreateParam("CODIGOLOJA");

    TBPadrao.SetSQL(kPadraoSql);
    TBFiliais.SetSQL(kFiliaisSql);
    TBIndice.SetSQL(kIndiceSql);
    TBLogEstoqueREC.SetSQL(kLogEstoqueRecSql);
    TBFiliaisUpdate.SetSQL(FiliaisUpdateSql());
    TBFiliaisInsert.SetSQL(FiliaisInsertSql());
    TBLogEstoqueRECInsert.SetSQL(kLogEstoqueRecInsertSql);
}

TStockPullClient::~TStockPullClient() = default;

// The free function above, which reaches the module through the global pointer.
svc::TServiceController TStockPullClient::GetServiceController() { return ServiceController; }

void TStockPullClient::CDSLogEstoqueRecReconcileError(rpc::ClientDataSet&, const rpc::ReconcileError& E,
                                                      rpc::UpdateKind, rpc::ReconcileAction&) {
    // Only the error's text is logged; the Action is left as the dataset passed it.
    common::DoSaveLog(E.what());
}

void TStockPullClient::CopiaFiliais() {
    CdsFiliais.Open();
    for (CdsFiliais.First(); !CdsFiliais.Eof(); CdsFiliais.Next()) {
        // Closed before the parameter changes so that the next Open runs for the new CODIGO.
        TBFiliais.Close();
        TBFiliais.ParamByName("CODIGO").AsInteger(CdsFiliais.FieldByName("CODIGO").AsInteger());
        TBFiliais.Open();
        // The local row's existence decides between UPDATE and INSERT.
        const bool existe = !TBFiliais.Eof();
        // Read to its end, so that its automatic transaction ends before the write.
        while (!TBFiliais.Eof()) TBFiliais.Next();

        // Outside any explicit transaction: each row is committed at once.
        db::Query& post = existe ? TBFiliaisUpdate : TBFiliaisInsert;
        CopyRegisterRow(CdsFiliais, post);
        post.ExecSQL();
    }
}

std::string TStockPullClient::LeUltimoSequencial(int codigoLoja) {
    TBIndice.Close();
    TBIndice.ParamByName("CODIGOLOJA").AsInteger(codigoLoja);
    TBIndice.Open();
    std::string sequencial;
    // A NULL MAX reads as empty text and becomes "0", so a store that holds nothing asks for
    // everything.
    if (!TBIndice.Eof()) sequencial = TBIndice.FieldByName("SEQUENCIAL").AsString();
    return sequencial.empty() ? "0" : sequencial;
}

void TStockPullClient::CycleWork() {
    CopiaFiliais();

    // The register is copied first, so the store code and watermark are read after this cycle's
    // writes.
    const int codigoLoja = LeCodigoLoja(TBPadrao);
    const std::string UltimoSequencial = LeUltimoSequencial(codigoLoja);

    CDSLogEstoqueREC.Close();
    // The watermark is sent as text, as read, so values beyond int range pass through unchanged.
    CDSLogEstoqueREC.Params().ParamByName("SEQUENCIAL").AsString(UltimoSequencial);
    CDSLogEstoqueREC.Params().ParamByName("CODIGOLOJA").AsInteger(codigoLoja);
    CDSLogEstoqueREC.Open();
    TBLogEstoqueREC.Open();
    // With nothing above the watermark, no transaction is started; the datasets are closed by
    // CloseCycleDataSets.
    if (CDSLogEstoqueREC.IsEmpty()) return;

    PuxaRegistros(UltimoSequencial);
}

void TStockPullClient::InsereRegistro(int64_t& anterior) {
    rpc::Field& sequencial = CDSLogEstoqueREC.FieldByName("SEQUENCIAL");
    const int64_t numero = sequencial.AsLargeInt();
    // Stored out of order, a row would let the watermark pass a lower one for good.
    if (numero <= anterior)
        throw std::runtime_error("Registro " + std::to_string(numero) +
                                 " recebido fora de ordem do Servidor Central (depois de " +
                                 std::to_string(anterior) + ")");

    db::Query& q = TBLogEstoqueRECInsert;
    // The number is stored as the central server sent it.
    q.ParamByName("SEQUENCIAL").AsString(sequencial.AsString());
    std::string origem = CDSLogEstoqueREC.FieldByName("SEQUENCIALLOJAORIGEM").AsString();
    if (origem.empty())
        q.ParamByName("SEQUENCIALLOJAORIGEM").Clear();
    else
        q.ParamByName("SEQUENCIALLOJAORIGEM").AsString(std::move(origem));
    q.ParamByName("CODIGOLOJA").AsInteger(CDSLogEstoqueREC.FieldByName("CODIGOLOJA").AsInteger());
    q.ParamByName("CODIGOPRODUTO").AsString(CDSLogEstoqueREC.FieldByName("CODIGOPRODUTO").AsString());
    q.ParamByName("ESTOQUEATUAL").AsCurrency(CDSLogEstoqueREC.FieldByName("ESTOQUEATUAL").AsCurrency());
    q.ExecSQL();
    // Advanced only after ExecSQL succeeds, so a failed insert leaves anterior at the last stored
    // row.
    anterior = numero;
}

void TStockPullClient::PuxaRegistros(const std::string& UltimoSequencial) {
    // Read once, so a pull logs both lines or neither.
    const bool monitorar = MonitorarComando();
    if (monitorar) common::DoSaveLog("Iniciando envio de registros");

    int NumeroComandos = 0;
    int Contagem = 0;
    // The watermark is also the first lower bound: the first row must exceed it.
    int64_t anterior = ParseSequencial(UltimoSequencial);
    int lidos = 0;  // since CDSLogEstoqueREC was opened

    // Ends the transaction without letting its own failure hide the one being handled.
    auto rollbackQuietly = [this] {
        try {
            if (TransLogEstoqueREC.Active()) TransLogEstoqueREC.Rollback();
        } catch (...) {
        }
    };

    TransLogEstoqueREC.StartTransaction();
    try {
        CDSLogEstoqueREC.First();
        while (!CDSLogEstoqueREC.Eof()) {
            InsereRegistro(anterior);
            ++NumeroComandos;
            ++Contagem;
            // After rows 1 to 50 the batch is committed and counting starts again; rows 51 to 100
            // form the next batch.
            if (NumeroComandos == kRowsPerCommit) {
                try {
                    TransLogEstoqueREC.Commit();
                } catch (...) {
                    // Nothing above this batch may be stored before it: undo it and leave the
                    // rest to the next cycle, which asks again from the last committed row.
                    rollbackQuietly();
                    // The rolled-back rows are taken off the count, e.g. 150 counted with the
                    // third batch failing reports 100. The function then returns normally, since
                    // no transaction is active.
                    Contagem -= NumeroComandos;
                    NumeroComandos = 0;
                    break;
                }
                NumeroComandos = 0;
                try {
                    TransLogEstoqueREC.StartTransaction();
                } catch (...) {
                    // The previous batch is already committed and no transaction is active, so the
                    // end-of-pull commit is skipped.
                    break;
                }
            }
            // After RowsPerFetch rows, the reopening asks only for rows above anterior, the last
            // one inserted. The continue skips Next, so the new opening's current row is read
            // next.
            if (++lidos == RowsPerFetch) {
                // The client dataset keeps every row it fetched; go on above this one instead.
                lidos = 0;
                CDSLogEstoqueREC.Close();
                CDSLogEstoqueREC.Params().ParamByName("SEQUENCIAL").AsString(std::to_string(anterior));
                CDSLogEstoqueREC.Open();
                continue;
            }
            CDSLogEstoqueREC.Next();
        }
    } catch (...) {
        // A row, or the fetch of the next packet, failed: the rows before it are a prefix
        // of the central order and are kept; the failed one and those after it wait.
        if (TransLogEstoqueREC.Active()) {
            // The rows inserted so far are committed if possible, otherwise rolled back; either
            // way the error goes on to Timer1Timer.
            try {
                TransLogEstoqueREC.Commit();
            } catch (...) {
                rollbackQuietly();
            }
        }
        throw;
    }

    // Commits the final partial batch, e.g. 73 rows give 50 committed in the loop and 23 here.
    if (TransLogEstoqueREC.Active()) {
        try {
            TransLogEstoqueREC.Commit();
        } catch (...) {
            rollbackQuietly();
            // A failed final commit undoes its batch and propagates, so the count line is not
            // written.
            throw;
        }
    }

    if (monitorar) common::DoSaveLog("Finalizou o envio de " + std::to_string(Contagem) + " registro(s)");
}

// Only the datasets each cycle opens; every close runs even if an earlier one fails.
void TStockPullClient::CloseCycleDataSets(store::FinalBlock& Final) {
    Final.Run([&] { CdsFiliais.Close(); });
    Final.Run([&] { CDSLogEstoqueREC.Close(); });
    Final.Run([&] { TBPadrao.Close(); });
    Final.Run([&] { TBLogEstoqueREC.Close(); });
}
