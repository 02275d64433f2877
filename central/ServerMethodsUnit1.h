#pragma once
// The server class that the central server hands out, one instance per client connection:
// a connection to the central database (an attachment kept between sessions, see
// ConnectionPool.h), its transactions, six queries each published by a provider, and three
// server methods.
//
// Every central log row reaches a receiver exactly once and in order:
// - applies through "DPLogEstoqueRec" are serialized across the process, one apply
//   transaction at a time from its first insert to its commit, so central numbers (drawn in
//   insert order) become visible in ascending order;
// - "DPCadLogEstoqueREC" returns its rows in ascending SEQUENCIAL and only up to a horizon:
//   the generator's value read while no apply runs, below which every number is final. A
//   read-committed cursor walking the log would otherwise pass the rows of an apply still
//   running and then meet the later rows of that same apply once it commits, and the
//   receiver's watermark would jump over the rows it passed.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/db/Connection.h"
#include "platform/db/Query.h"
#include "platform/db/Transaction.h"
#include "platform/rpc/DSServerModule.h"
#include "platform/rpc/DataSetProvider.h"
#include "platform/rpc/Provider.h"

// The provider of "DPLogEstoqueRec": reads in the query's transaction (TransEscrita), applies
// in a transaction of their own (TransLogEstoqueRec), which each apply starts and commits
// while it holds the process-wide lock. Joining a write transaction that a fetch of the
// same session keeps open would commit the rows later, outside the lock.
class TLogEstoqueRecProvider : public rpc::DataSetProvider {
public:
    TLogEstoqueRecProvider(db::Query& dataSet, db::Transaction& transaction)
        : rpc::DataSetProvider(dataSet, transaction), connection_(transaction.GetConnection()) {}
    rpc::ApplyResult ApplyUpdates(const rpc::Delta& delta, int maxErrors) override;

private:
    db::Connection& connection_;
};

// The provider of "DPCadLogEstoqueREC": each fetch it starts reads the rows up to the
// horizon of that moment (hidden parameter HORIZONTE, which a client cannot set).
class TCadLogEstoqueRecProvider : public rpc::DataSetProvider {
public:
    TCadLogEstoqueRecProvider(db::Query& dataSet, db::Transaction& transaction, db::Query& horizon);
    rpc::DataPacket GetRecords(const rpc::GetRecordsRequest& request) override;
    std::vector<rpc::ParamValue> GetParams() override;

private:
    int64_t Horizon();
    db::Query& dataSet_;
    db::Query& horizon_;
};

class TServerMethods1 : public rpc::DSServerModule {
public:
    TServerMethods1();
    ~TServerMethods1() override;

    // Server methods.
    std::string EchoString(const std::string& Value);
    std::string ReverseString(const std::string& Value);
    void LogErro(const std::string& Erro);

    void ConnectionBeforeConnect(db::Connection& Sender);

    std::string Name = "ServerMethods1";

private:
    // The session's attachment, taken from the pool and given back when the module goes,
    // after everything below that uses it.
    struct PoolLease {
        std::unique_ptr<db::Connection> connection;
        bool keep = true;
        ~PoolLease();
    };
    PoolLease lease_;

public:
    db::Connection& Connection;
    db::Transaction TransEscrita{Connection, db::TxAccess::ReadWrite};
    db::Transaction TransLeitura{Connection, db::TxAccess::ReadOnly};
    db::Transaction TransLogEstoqueRec{Connection, db::TxAccess::ReadWrite};

    db::Query TBLogEstoqueRec{Connection, &TransEscrita};
    db::Query TBFiliais{Connection, &TransEscrita};
    db::Query TBIndice{Connection, &TransLeitura};
    db::Query TBCadFiliais{Connection, &TransEscrita};
    db::Query TBCadLogEstoqueREC{Connection, &TransLeitura};
    db::Query TBCargaInicial{Connection, &TransLeitura};
    db::Query TBHorizonteLog{Connection, &TransLeitura};

    TLogEstoqueRecProvider DPLogEstoqueRec{TBLogEstoqueRec, TransLogEstoqueRec};
    rpc::DataSetProvider DPFiliais{TBFiliais, TransEscrita};
    rpc::DataSetProvider DPIndice{TBIndice, TransLeitura};
    rpc::DataSetProvider DPCadFiliais{TBCadFiliais, TransEscrita};
    TCadLogEstoqueRecProvider DPCadLogEstoqueREC{TBCadLogEstoqueREC, TransLeitura, TBHorizonteLog};
    rpc::DataSetProvider DPCargaInicial{TBCargaInicial, TransLeitura};
};

// The parameter list of the central database, from "ServidorCentral.ini" as it is now.
db::ConnectionParams CentralConnectionParams();
