/*
 * Builds the central module that each client session gets: a pooled connection, three
 * transactions, seven queries behind six providers, and three server methods. Two providers over
 * the central stock log share one process-wide ApplyLock. Applies to "DPLogEstoqueRec" take it
 * exclusively, and each new fetch of "DPCadLogEstoqueREC" takes it shared just long enough to read
 * the generator's value, which becomes the fetch's hidden HORIZONTE bound. Connection parameters
 * are re-read from "ServidorCentral.ini" at every call and every connect.
 */
#include "central/ServerMethodsUnit1.h"

#include <mutex>
#include <shared_mutex>

#include "central/ConnectionPool.h"
#include "central/Utf16Text.h"
#include "common/DoSaveLog.h"
#include "platform/db/Client.h"
#include "platform/rpc/SameText.h"
#include "platform/settings/IniFile.h"
#include "platform/settings/ProgramFolder.h"

namespace {

constexpr const char* kHorizon = "HORIZONTE";

// The comparison uses rpc::SameText, so a client-sent parameter spelled "horizonte" in any case is
// caught as well.
bool IsHorizon(const std::string& name) { return rpc::SameText(name, kHorizon); }

// Applies of "DPLogEstoqueRec" hold `applies` exclusively, horizon reads hold it shared.
// Both pass `gate` first, and an apply keeps it: once an apply waits, no new reader gets
// ahead of it.
struct ApplyLock {
    std::mutex gate;
    std::shared_mutex applies;
};

// The function-local static is created once, thread-safely, and is shared by every module instance
// in the process.
ApplyLock& TheApplyLock() {
    static ApplyLock lock;
    return lock;
}

}  // namespace

rpc::ApplyResult TLogEstoqueRecProvider::ApplyUpdates(const rpc::Delta& delta, int maxErrors) {
    // An empty delta returns a default result without connecting or taking either lock.
    if (delta.Changes.empty()) return rpc::ApplyResult{};
    // Connected before the lock: other stores need not wait for this attachment.
    connection_.Open();
    // The gate stays held until the apply returns, so while this apply waits for `applies`, new
    // horizon readers block at the gate instead of slipping in ahead of it.
    std::lock_guard<std::mutex> gate(TheApplyLock().gate);
    std::unique_lock<std::shared_mutex> lock(TheApplyLock().applies);
    return rpc::DataSetProvider::ApplyUpdates(delta, maxErrors);
}

TCadLogEstoqueRecProvider::TCadLogEstoqueRecProvider(db::Query& dataSet, db::Transaction& transaction,
                                                     db::Query& horizon)
    : rpc::DataSetProvider(dataSet, transaction), dataSet_(dataSet), horizon_(horizon) {}

int64_t TCadLogEstoqueRecProvider::Horizon() {
    horizon_.Prepare();  // connects and prepares outside the lock
    // With no apply running every number the generator handed out is committed or gone;
    // readers need not exclude one another.
    { std::lock_guard<std::mutex> gate(TheApplyLock().gate); }
    // The shared hold waits for any running apply's exclusive hold to end, so the generator value
    // read next is not overtaken by an uncommitted insert.
    std::shared_lock<std::shared_mutex> lock(TheApplyLock().applies);
    horizon_.Open();
    int64_t h = horizon_.Fields(0).AsLargeInt();
    horizon_.Close();
    return h;
}

rpc::DataPacket TCadLogEstoqueRecProvider::GetRecords(const rpc::GetRecordsRequest& request) {
    // A fetch starts anew on Reset, on new parameters, or when the dataset is closed. Continuation
    // fetches and requests with their own CommandText go straight to the base class, so a
    // continued fetch keeps the horizon it started with.
    bool starts = request.Reset || request.Params || !dataSet_.Active();
    if (!request.CommandText.empty() || !starts) return rpc::DataSetProvider::GetRecords(request);
    rpc::GetRecordsRequest r = request;
    if (!r.Params) r.Params = GetParams();
    // Any HORIZONTE the client sent is removed before the current one is appended, so only the
    // server's value is ever bound.
    std::erase_if(*r.Params, [](const rpc::ParamValue& p) { return IsHorizon(p.Name); });
    try {
        r.Params->push_back({kHorizon, Horizon()});
    } catch (...) {
        // If reading the horizon fails, the dataset is closed so the next request counts as a
        // fresh start. A failing Close is ignored so that the original error is the one rethrown.
        try {
            dataSet_.Close();
        } catch (...) {
        }
        throw;
    }
    return rpc::DataSetProvider::GetRecords(r);
}

std::vector<rpc::ParamValue> TCadLogEstoqueRecProvider::GetParams() {
    // HORIZONTE is removed from the list the client sees, which also keeps it out of the
    // parameters used at 388.
    auto params = rpc::DataSetProvider::GetParams();
    std::erase_if(params, [](const rpc::ParamValue& p) { return IsHorizon(p.Name); });
    return params;
}

// A connection whose commit failed is closed first. Release keeps only connected ones, so that
// attachment is discarded rather than pooled. Close errors are ignored.
TServerMethods1::PoolLease::~PoolLease() {
    if (!keep) {
        try {
            connection->Close();
        } catch (...) {
        }
    }
    central::ConnectionPool::Instance().Release(std::move(connection));
}

// lease_ is declared before Connection, so the reference binds to the pooled object. By the same
// order, lease_ is destroyed after every transaction and query. Acquire may return an unconnected
// connection, in which case BeforeConnect supplies its parameters at the first statement.
TServerMethods1::TServerMethods1()
    : lease_{central::ConnectionPool::Instance().Acquire(CentralConnectionParams())}, Connection(*lease_.connection) {
    // Release's keep test looks at this default transaction, TransEscrita.
    Connection.SetDefaultTransaction(TransEscrita);
    // The statements of one session are those of the next: prepared once per attachment.
    Connection.SetStatementCacheSize(32);
    // The callback must be set again for every module, because Release clears it before pooling.
    Connection.BeforeConnect = [this](db::Connection& Sender) { ConnectionBeforeConnect(Sender); };

    TBLogEstoqueRec.SetSQL(
        "SELECT FIRST 1 SEQUENCIALLOJAORIGEM\n"
        "             , CODIGOLOJA\n"
        "             , CODIGOPRODUTO\n"
        "             , ESTOQUEATUAL\n"
        "FROM RPL_LOGESTOQUE_REC");
    TBFiliais.SetSQL(
        "SELECT CODIGO\n"
        "     , CURRENT_TIMESTAMP AS DATAHORA\n"
        "     , RPL_ULTIMAATUALIZACAO \n"
        "FROM FILIAIS\n"
        "WHERE CODIGO = :CODIGO");
    TBIndice.SetSQL(
        "SELECT CODIGO\n"
        "     , COALESCE(RPL_INDICEESTOQUE, '0') AS RPL_INDICEESTOQUE\n"
        "FROM FILIAIS\n"
        "WHERE CODIGO = :CODIGO");
    TBCadFiliais.SetSQL("SELECT * FROM FILIAIS");
    // Ordered and bounded by the horizon (see the header).
    TBCadLogEstoqueREC.SetSQL(
        "SELECT SEQUENCIAL\n"
        "     , SEQUENCIALLOJAORIGEM\n"
        "     , CODIGOLOJA\n"
        "     , CODIGOPRODUTO\n"
        "     , ESTOQUEATUAL\n"
        "FROM RPL_LOGESTOQUE_REC\n"
        "WHERE CAST(SEQUENCIAL AS BIGINT) > :SEQUENCIAL\n"
        "AND CODIGOLOJA <> :CODIGOLOJA\n"
        "AND SEQUENCIAL <= :HORIZONTE\n"
        "ORDER BY SEQUENCIAL");
    // GEN_ID with an increment of 0 reads the generator's current value without advancing it.
    TBHorizonteLog.SetSQL("SELECT GEN_ID(GEN_RPL_LOGESTOQUE_REC_ID, 0) FROM RDB$DATABASE");
    // R1 is kept when its SEQUENCIAL is the highest of some store-and-product group. When
    // SEQUENCIAL values are unique, that is the latest row per pair, restricted to other stores.
    TBCargaInicial.SetSQL(
        "SELECT R1.SEQUENCIAL\n"
        "     , R1.SEQUENCIALLOJAORIGEM\n"
        "     , R1.CODIGOLOJA\n"
        "     , R1.CODIGOPRODUTO\n"
        "     , R1.ESTOQUEATUAL\n"
        "FROM RPL_LOGESTOQUE_REC R1\n"
        "WHERE R1.CODIGOLOJA <> :CODIGOLOJA\n"
        "AND EXISTS (SELECT R2.CODIGOLOJA\n"
        "                 , R2.CODIGOPRODUTO\n"
        "                 , MAX(R2.SEQUENCIAL)\n"
        "FROM RPL_LOGESTOQUE_REC R2\n"
        "GROUP BY R2.CODIGOLOJA, R2.CODIGOPRODUTO\n"
        "HAVING MAX(R2.SEQUENCIAL) = R1.SEQUENCIAL)\n"
        "ORDER BY R1.SEQUENCIAL");

    DPFiliais.Options.poUseQuoteChar = true;
    AddProvider("DPLogEstoqueRec", DPLogEstoqueRec);
    AddProvider("DPFiliais", DPFiliais);
    AddProvider("DPIndice", DPIndice);
    AddProvider("DPCadFiliais", DPCadFiliais);
    AddProvider("DPCadLogEstoqueREC", DPCadLogEstoqueREC);
    AddProvider("DPCargaInicial", DPCargaInicial);

    AddMethod("EchoString", [this](const std::string& Value) { return EchoString(Value); });
    AddMethod("ReverseString", [this](const std::string& Value) { return ReverseString(Value); });
    AddProcedure("LogErro", [this](const std::string& Erro) { LogErro(Erro); });
}

TServerMethods1::~TServerMethods1() {
    // What is still running is committed, as closing the connection would do.
    for (db::Transaction* t : {&TransEscrita, &TransLeitura, &TransLogEstoqueRec}) {
        try {
            if (t->Active()) t->Commit();
        } catch (...) {
            lease_.keep = false;
        }
    }
}

std::string TServerMethods1::EchoString(const std::string& Value) { return Value; }

std::string TServerMethods1::ReverseString(const std::string& Value) { return central::ReverseUtf16(Value); }

void TServerMethods1::LogErro(const std::string& Erro) { common::DoSaveLog(Erro); }

// Assigning the whole list replaces any parameters set earlier on the pooled connection.
void TServerMethods1::ConnectionBeforeConnect(db::Connection& Sender) {
    // Read before every connect, so a changed file applies to the next one.
    Sender.Params() = CentralConnectionParams();
}

// Every call re-reads the file and also resets the client library from VendorLib. Entries are
// always added in the same order, so an unchanged file yields the same pool key. A changed value,
// such as Senha, yields a new key, and attachments made with the old one are not reused.
db::ConnectionParams CentralConnectionParams() {
    settings::IniFile ini(settings::ProgramFolder() + "ServidorCentral.ini");
    std::string servidor = ini.ReadString("Banco", "Servidor", "localhost");
    std::string caminho = ini.ReadString("Banco", "Caminho", "C:\\VELDO SYSTEM\\BRESTOVIA\\CENTRAL.FDB");
    db::SetVendorLib(ini.ReadString("Banco", "VendorLib", ""));
    std::string senha = ini.ReadString("Banco", "Senha", "");

    db::ConnectionParams p;
    p.Add("User_Name=SYSDBA");
    p.Add("Password=" + senha);
    p.Add("Protocol=TCPIP");
    p.Add("Server=" + servidor);
    p.Add("CharacterSet=ISO8859_1");
    p.Add("PageSize=8192");
    p.Add("Database=" + caminho);
    p.Add("DriverID=FB");
    return p;
}
