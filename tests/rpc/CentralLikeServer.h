/*
 * Offers a DSServerModule subclass backed by a real Firebird connection. It exposes queries shaped
 * like the central server's, plus test tables, through DataSetProviders. Each provider is wrapped
 * in a Counted decorator and registered under the provider's member name. The connection copies
 * the static params at connect time, so a test sets CentralLike::params before sessions connect.
 * Counted records every read (row count and Eof) and every apply into the process-wide providerLog
 * under its mutex. Tests can then see which providers were hit, across sessions.
 */
#pragma once
// Test providers over a real central database: the server class a test session gets has
// its own Firebird connection and the read and write transactions, and offers the central
// server's statements (and a few test tables) through DataSetProviders. Each provider is
// wrapped so a test can count the calls that reached it.

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "platform/db/Connection.h"
#include "platform/db/Query.h"
#include "platform/db/Transaction.h"
#include "platform/rpc/DataSetProvider.h"
#include "platform/rpc/DSServerModule.h"
#include "tests/rpc/TestServer.h"

namespace rpctest {

// What reached the providers, across sessions.
struct ProviderLog {
    // One mutex guards all three vectors, so code that reads them directly must lock it.
    std::mutex mutex;
    std::vector<std::pair<std::string, std::size_t>> reads;  // provider, rows in the packet
    // Holds one entry per read, in the same order as reads.
    std::vector<std::pair<std::string, bool>> eofs;
    std::vector<std::string> applies;
    void Clear() {
        std::lock_guard lock(mutex);
        reads.clear();
        eofs.clear();
        applies.clear();
    }
    // Counts the apply calls recorded under one name. For example,
    // {"DPFiliais","DPPairs","DPFiliais"} gives 2 for DPFiliais.
    std::size_t Applies(const std::string& provider) {
        std::lock_guard lock(mutex);
        std::size_t n = 0;
        for (const auto& a : applies) n += a == provider;
        return n;
    }
};
// Being inline, this is one instance shared by every translation unit that includes this header.
inline ProviderLog providerLog;

class Counted : public rpc::Provider {
public:
    Counted(std::string name, rpc::Provider& inner) : name_(std::move(name)), inner_(inner) {}
    // Logs only after the inner call returns, so a GetRecords that throws leaves no entry. The
    // lock is not held during the database work.
    rpc::DataPacket GetRecords(const rpc::GetRecordsRequest& r) override {
        auto packet = inner_.GetRecords(r);
        std::lock_guard lock(providerLog.mutex);
        providerLog.reads.emplace_back(name_, packet.Rows.size());
        providerLog.eofs.emplace_back(name_, packet.Eof);
        return packet;
    }
    // Logs before delegating, so applies that fail are counted too. The inner block releases the
    // lock before the inner call.
    rpc::ApplyResult ApplyUpdates(const rpc::Delta& d, int maxErrors) override {
        {
            std::lock_guard lock(providerLog.mutex);
            providerLog.applies.push_back(name_);
        }
        return inner_.ApplyUpdates(d, maxErrors);
    }

private:
    std::string name_;
    // Holds a reference, so the wrapped provider must outlive the wrapper. In CentralLike the
    // providers are declared before the wrappers, so they are built first and destroyed last.
    rpc::Provider& inner_;
};

class CentralLike : public rpc::DSServerModule {
public:
    static inline db::ConnectionParams params;
    // Goes up in the constructor and down in the destructor, which lets a test check how many
    // modules exist.
    static inline std::atomic<int> live{0};

    CentralLike() {
        ++live;
        Connection.SetDefaultTransaction(TransEscrita);
        // Copies the static params into the connection before each connect, so a change to params
        // only affects later connects.
        Connection.BeforeConnect = [](db::Connection& c) { c.Params() = params; };
        TBLogEstoqueRec.SetSQL(
            "SELECT FIRST 1 SEQUENCIALLOJAORIGEM\n             , CODIGOLOJA\n             , CODIGOPRODUTO\n"
            "             , ESTOQUEATUAL\nFROM RPL_LOGESTOQUE_REC");
        TBFiliais.SetSQL(
            "SELECT CODIGO\n     , CURRENT_TIMESTAMP AS DATAHORA\n     , RPL_ULTIMAATUALIZACAO \nFROM FILIAIS\n"
            "WHERE CODIGO = :CODIGO");
        TBIndice.SetSQL(
            "SELECT CODIGO\n     , COALESCE(RPL_INDICEESTOQUE, '0') AS RPL_INDICEESTOQUE\nFROM FILIAIS\n"
            "WHERE CODIGO = :CODIGO");
        // Returns central rows after a SEQUENCIAL watermark, leaving out the rows of the
        // requesting store.
        TBCadLogEstoqueREC.SetSQL(
            "SELECT SEQUENCIAL\n     , SEQUENCIALLOJAORIGEM\n     , CODIGOLOJA\n     , CODIGOPRODUTO\n"
            "     , ESTOQUEATUAL\nFROM RPL_LOGESTOQUE_REC\nWHERE CAST(SEQUENCIAL AS BIGINT) > :SEQUENCIAL\n"
            "AND CODIGOLOJA <> :CODIGOLOJA");
        TBCadFiliais.SetSQL("SELECT * FROM FILIAIS");
        TBPairs.SetSQL("SELECT A, B FROM PAIRS");
        TBMixed.SetSQL("SELECT \"Key\", \"Qty\" FROM \"Mixed Case\"");
        // Uses the same SQL as TBMixed. The two differ only in that poUseQuoteChar is set on
        // DPMixed and not on DPMixedBare.
        TBMixedBare.SetSQL("SELECT \"Key\", \"Qty\" FROM \"Mixed Case\"");
        DPFiliais.Options.poUseQuoteChar = true;
        DPMixed.Options.poUseQuoteChar = true;
        // Registers the wrappers, not the raw providers, so every call passes through Counted and
        // is logged.
        for (auto* p : {&cLog, &cFiliais, &cIndice, &cCadLog, &cCadFiliais, &cPairs, &cMixed, &cMixedBare})
            AddProvider(p->Name(), *p);
    }
    ~CentralLike() override { --live; }

    // Members are built in declaration order: the connection, then the transactions, queries,
    // providers and wrappers. Each one refers to those before it.
    db::Connection Connection;
    db::Transaction TransEscrita{Connection};
    db::Transaction TransLeitura{Connection, db::TxAccess::ReadOnly};
    db::Query TBLogEstoqueRec{Connection, &TransEscrita};
    db::Query TBFiliais{Connection, &TransEscrita};
    db::Query TBIndice{Connection, &TransLeitura};
    db::Query TBCadLogEstoqueREC{Connection, &TransLeitura};
    db::Query TBCadFiliais{Connection, &TransEscrita};
    db::Query TBPairs{Connection, &TransEscrita};
    db::Query TBMixed{Connection, &TransEscrita};
    db::Query TBMixedBare{Connection, &TransEscrita};
    rpc::DataSetProvider DPLogEstoqueRec{TBLogEstoqueRec, TransEscrita};
    rpc::DataSetProvider DPFiliais{TBFiliais, TransEscrita};
    rpc::DataSetProvider DPIndice{TBIndice, TransLeitura};
    rpc::DataSetProvider DPCadLogEstoqueREC{TBCadLogEstoqueREC, TransLeitura};
    rpc::DataSetProvider DPCadFiliais{TBCadFiliais, TransEscrita};
    rpc::DataSetProvider DPPairs{TBPairs, TransEscrita};
    rpc::DataSetProvider DPMixed{TBMixed, TransEscrita};
    rpc::DataSetProvider DPMixedBare{TBMixedBare, TransEscrita};

private:
    // Keeps its own copy of the name because Counted's name_ is private. Name() supplies the key
    // that AddProvider uses.
    struct Named : Counted {
        Named(std::string n, rpc::Provider& p) : Counted(n, p), name(std::move(n)) {}
        const std::string& Name() const { return name; }
        std::string name;
    };
    Named cLog{"DPLogEstoqueRec", DPLogEstoqueRec}, cFiliais{"DPFiliais", DPFiliais}, cIndice{"DPIndice", DPIndice},
        cCadLog{"DPCadLogEstoqueREC", DPCadLogEstoqueREC}, cCadFiliais{"DPCadFiliais", DPCadFiliais},
        cPairs{"DPPairs", DPPairs}, cMixed{"DPMixed", DPMixed}, cMixedBare{"DPMixedBare", DPMixedBare};
};

}  // namespace rpctest
