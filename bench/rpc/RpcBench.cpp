// The channel's cost over plain Firebird, measured in one run on the test server:
//   fetch: 100,000 central log rows read through a client dataset in packets of 500, against
//          the same SELECT read directly;
//   apply: 100,000 rows inserted through a client dataset, applied every 50 rows (one
//          transaction each), against the same prepared INSERT with a commit every 50 rows.
// Each side works on a database of its own, built the same way; the apply runs in alternating
// slices of a tenth each, so a busy machine weighs on both sides alike. Target: the channel
// adds at most 25% to the direct time.
//
// Needs FB_TEST_HOST, FB_TEST_PORT and FB_TEST_PASSWORD (scripts/firebird).
// Usage: rpc_bench [rows (100000)] [both|apply|fetch]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/db/Connection.h"
#include "platform/db/Query.h"
#include "platform/db/Transaction.h"
#include "platform/rpc/ClientDataSet.h"
#include "platform/rpc/DataSetProvider.h"
#include "platform/rpc/DSAuthenticationManager.h"
#include "platform/rpc/DSServer.h"
#include "platform/rpc/DSTCPServerTransport.h"
#include "platform/rpc/SQLConnection.h"
#include "tests/support/TestDb.h"

namespace {

// The server's read provider and the direct read run this same text, so both sides do the same
// work. The direct read binds SEQUENCIAL to "0" and CODIGOLOJA to 1, and every row here has
// CODIGOLOJA 2, so the query returns the whole table.
const char* const FetchSql =
    "SELECT SEQUENCIAL\n     , SEQUENCIALLOJAORIGEM\n     , CODIGOLOJA\n     , CODIGOPRODUTO\n     , ESTOQUEATUAL\n"
    "FROM RPL_LOGESTOQUE_REC\nWHERE CAST(SEQUENCIAL AS BIGINT) > :SEQUENCIAL\nAND CODIGOLOJA <> :CODIGOLOJA";
// FIRST 1 gives the client dataset its four columns while fetching at most one row when it opens.
const char* const InsertTargetSql =
    "SELECT FIRST 1 SEQUENCIALLOJAORIGEM\n             , CODIGOLOJA\n             , CODIGOPRODUTO\n"
    "             , ESTOQUEATUAL\nFROM RPL_LOGESTOQUE_REC";

// A global because the server builds BenchMethods with no arguments. main sets it before the
// server starts.
db::ConnectionParams serverParams;

// Member order matters: transactions bind to Connection, queries to a connection and a
// transaction, and providers to a query and a transaction. Members are built in declaration order,
// so moving one up would bind it to a member not yet built.
class BenchMethods : public rpc::DSServerModule {
public:
    BenchMethods() {
        Connection.SetDefaultTransaction(TransEscrita);
        // The parameters are copied when the connection opens, so every module instance reaches
        // the channel database.
        Connection.BeforeConnect = [](db::Connection& c) { c.Params() = serverParams; };
        TBLogEstoqueRec.SetSQL(InsertTargetSql);
        TBCadLogEstoqueREC.SetSQL(FetchSql);
        // These names are what the client datasets put in ProviderName.
        AddProvider("DPLogEstoqueRec", DPLogEstoqueRec);
        AddProvider("DPCadLogEstoqueREC", DPCadLogEstoqueREC);
    }
    db::Connection Connection;
    db::Transaction TransEscrita{Connection};
    // The fetch side reads in a read-only transaction of its own.
    db::Transaction TransLeitura{Connection, db::TxAccess::ReadOnly};
    db::Query TBLogEstoqueRec{Connection, &TransEscrita};
    db::Query TBCadLogEstoqueREC{Connection, &TransLeitura};
    rpc::DataSetProvider DPLogEstoqueRec{TBLogEstoqueRec, TransEscrita};
    rpc::DataSetProvider DPCadLogEstoqueREC{TBCadLogEstoqueREC, TransLeitura};
};

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// UPDATE OR INSERT ... MATCHING makes a second call harmless. channelDb gets it both in main and
// in Fill when the apply is skipped. Every inserted row names store 2.
void Prepare(db::Connection& c) {
    c.ExecSQL("UPDATE OR INSERT INTO FILIAIS (CODIGO) VALUES (2) MATCHING (CODIGO)");
}

// The rows to fetch when the apply is not measured: one EXECUTE BLOCK, committed.
void Fill(const db::ConnectionParams& params, int rows) {
    db::Connection c(params);
    c.Open();
    Prepare(c);
    // One statement inserts every row, so the fill costs little and is not timed.
    c.ExecSQL("EXECUTE BLOCK AS DECLARE I INTEGER = 1; BEGIN WHILE (I <= " + std::to_string(rows) +
              ") DO BEGIN INSERT INTO RPL_LOGESTOQUE_REC (SEQUENCIALLOJAORIGEM, CODIGOLOJA, CODIGOPRODUTO, "
              "ESTOQUEATUAL) VALUES (:I, 2, 'P' || MOD(:I, 5000), :I * 0.001); I = I + 1; END END");
}

// Inserts rows first to first + count - 1 on a connection the caller has already opened. The clock
// starts after SetSQL. Commits are counted from first, so a slice of 10,000 commits 200 times and
// then commits once more with nothing pending.
double DirectApply(db::Connection& c, int first, int count) {
    db::Transaction tx(c);
    db::Query q(c, &tx);
    q.SetSQL("INSERT INTO RPL_LOGESTOQUE_REC (SEQUENCIALLOJAORIGEM, CODIGOLOJA, CODIGOPRODUTO, ESTOQUEATUAL) "
             "VALUES (:SEQUENCIALLOJAORIGEM, :CODIGOLOJA, :CODIGOPRODUTO, :ESTOQUEATUAL)");
    auto start = std::chrono::steady_clock::now();
    tx.StartTransaction();
    for (int i = first; i < first + count; ++i) {
        // Bound as a string, as on the channel side, so both pay the same conversion.
        q.ParamByName("SEQUENCIALLOJAORIGEM").AsString(std::to_string(i));
        q.ParamByName("CODIGOLOJA").AsInteger(2);
        q.ParamByName("CODIGOPRODUTO").AsString("P" + std::to_string(i % 5000));
        q.ParamByName("ESTOQUEATUAL").AsCurrency(db::Currency{int64_t(i) * 10});
        q.ExecSQL();
        if ((i - first + 1) % 50 == 0) {
            tx.Commit();
            tx.StartTransaction();
        }
    }
    tx.Commit();
    return Seconds(start);
}

// Builds a new client dataset for each slice, and its clock includes the Open. Applying every 50
// posts matches DirectApply's commit every 50 rows.
double ChannelApply(rpc::DSProviderConnection& dsp, int first, int count) {
    rpc::ClientDataSet cds;
    cds.Name = "CDSLogEstoqueRec";
    cds.RemoteServer = &dsp;
    cds.ProviderName = "DPLogEstoqueRec";
    cds.PacketRecords = 500;
    // Prints the reason for a failed row. The nonzero count from ApplyUpdates then ends the
    // program, so no figure rests on a partial apply.
    cds.OnReconcileError = [](rpc::ClientDataSet&, const rpc::ReconcileError& e, rpc::UpdateKind,
                              rpc::ReconcileAction&) { std::fprintf(stderr, "apply failed: %s\n", e.what()); };
    auto start = std::chrono::steady_clock::now();
    cds.Open();
    for (int i = first; i < first + count; ++i) {
        cds.Insert();
        cds.FieldByName("SEQUENCIALLOJAORIGEM").AsString(std::to_string(i));
        cds.FieldByName("CODIGOLOJA").AsInteger(2);
        cds.FieldByName("CODIGOPRODUTO").AsString("P" + std::to_string(i % 5000));
        cds.FieldByName("ESTOQUEATUAL").AsCurrency(db::Currency{int64_t(i) * 10});
        cds.Post();
        if ((i - first + 1) % 50 == 0) {
            if (cds.ApplyUpdates(0) != 0) std::exit(1);
            cds.ReleaseAppliedRows();
        }
    }
    // Applies what is left when count is not a multiple of 50.
    if (cds.ApplyUpdates(0) != 0) std::exit(1);
    double s = Seconds(start);
    // Closed after the clock stops, so teardown is not counted.
    cds.Close();
    return s;
}

// Opens its own connection before the clock starts. The sum reads every field of every row, so
// each value is really fetched and converted. It is printed only when the row count is off.
double DirectFetch(const db::ConnectionParams& params, int expected) {
    db::Connection c(params);
    c.Open();
    db::Transaction tx(c, db::TxAccess::ReadOnly);
    db::Query q(c, &tx);
    q.SetSQL(FetchSql);
    auto start = std::chrono::steady_clock::now();
    q.ParamByName("SEQUENCIAL").AsString("0");
    q.ParamByName("CODIGOLOJA").AsInteger(1);
    int n = 0;
    int64_t sum = 0;
    // n counts rows in the loop's increment, after each Next.
    for (q.Open(); !q.Eof(); q.Next(), ++n) {
        sum += q.Fields(0).AsLargeInt() + q.Fields(1).AsLargeInt() + q.Fields(2).AsInteger();
        sum += static_cast<int64_t>(q.Fields(3).AsString().size()) + q.Fields(4).AsCurrency().units;
    }
    double s = Seconds(start);
    if (n != expected) std::fprintf(stderr, "direct fetch read %d rows (sum %lld)\n", n, static_cast<long long>(sum));
    return s;
}

// Same parameters as DirectFetch. Rows arrive in packets of 500 as Next moves on, so 100,000 rows
// take 200 packets.
double ChannelFetch(rpc::DSProviderConnection& dsp, int expected) {
    rpc::ClientDataSet cds;
    cds.RemoteServer = &dsp;
    cds.ProviderName = "DPCadLogEstoqueREC";
    cds.PacketRecords = 500;
    auto start = std::chrono::steady_clock::now();
    cds.Params().CreateParam("SEQUENCIAL").AsString("0");
    cds.Params().CreateParam("CODIGOLOJA").AsInteger(1);
    cds.Open();
    int n = 0;
    int64_t sum = 0;
    for (; !cds.Eof(); cds.Next(), ++n) {
        sum += cds.Fields(0).AsLargeInt() + cds.Fields(1).AsLargeInt() + cds.Fields(2).AsInteger();
        sum += static_cast<int64_t>(cds.Fields(3).AsString().size()) + cds.Fields(4).AsCurrency().units;
    }
    double s = Seconds(start);
    if (n != expected) std::fprintf(stderr, "channel fetch read %d rows (sum %lld)\n", n, static_cast<long long>(sum));
    return s;
}

// Extra time in percent of the direct time: direct 2.0 s and channel 2.4 s give +20.0%, within the
// target.
void Report(const char* what, double direct, double channel) {
    double extra = 100.0 * (channel - direct) / direct;
    std::printf("%-38s direct %8.3f s   channel %8.3f s   %+6.1f%%   %s\n", what, direct, channel, extra,
                extra <= 25.0 ? "within +25%" : "OVER +25%");
}

}  // namespace

int main(int argc, char** argv) {
    const int rows = argc > 1 ? std::atoi(argv[1]) : 100000;
    const std::string what = argc > 2 ? argv[2] : "both";  // both | apply | fetch
    try {
        // Separate databases, so the inserts of one side never lengthen the other side's table or
        // its fetch.
        testdb::TestDatabase directDb(testdb::Kind::Central), channelDb(testdb::Kind::Central);
        // Must be set before server.Start, because the modules read it when they connect.
        serverParams = channelDb.Params();
        {
            // This connection closes at the end of the block, before the server opens its own.
            db::Connection c(channelDb.Params());
            c.Open();
            Prepare(c);
        }

        rpc::DSServer server;
        rpc::DSTCPServerTransport transport{server};
        rpc::DSAuthenticationManager auth;
        rpc::DSServerClass serverClass{server};
        transport.Port = 0;
        transport.BindAddresses = {"127.0.0.1"};
        transport.Filters.AddFilter("ZLibCompression", {"CompressMoreThan=1024"});
        transport.AuthenticationManager = &auth;
        // Accepts only the user and password that the client sends below.
        auth.OnUserAuthenticate = [](rpc::DSAuthenticationManager&, const std::string&, const std::string&,
                                     const std::string& User, const rpc::DSPasswordProof& Password, bool& valid,
                                     std::vector<std::string>&) { valid = User == "bench" && Password.Matches("bench"); };
        // Serves BenchMethods under the class name that dsp.ServerClassName asks for.
        serverClass.OnGetClass = [](rpc::DSServerClass&, rpc::PersistentClass& c) {
            c = rpc::PersistentClass::Of<BenchMethods>("TServerMethods1");
        };
        server.Start();

        rpc::SQLConnection conn;
        for (std::string p : {"CommunicationProtocol=tcp/ip", "HostName=127.0.0.1", "DatasnapContext=datasnap/",
                              "DSAuthenticationUser=bench", "DSAuthenticationPassword=bench"})
            conn.Params().Add(p);
        conn.Params().Add("Port=" + std::to_string(transport.BoundPort()));
        rpc::DSProviderConnection dsp;
        dsp.ServerClassName = "TServerMethods1";
        dsp.SQLConnection = &conn;
        conn.Open();

        std::printf("%d rows, Firebird at %s:%s, channel on loopback with ZLibCompression\n", rows,
                    testdb::Server().host.c_str(), testdb::Server().port.c_str());
        const bool doApply = what == "both" || what == "apply";
        const bool doFetch = what == "both" || what == "fetch";
        if (doApply) {
            // In alternating slices, so that both sides meet the same load on a shared machine.
            db::Connection direct(directDb.Params());
            direct.Open();
            Prepare(direct);
            // Each slice has rows / 10 rows, and slice k starts at 1 + k * slice, so the slices
            // follow on without gaps.
            const int slices = 10, slice = rows / slices;
            double directApply = 0, channelApply = 0;
            for (int k = 0; k < slices; ++k) {
                int first = 1 + k * slice;
                // Even slices run direct first and odd ones channel first, so neither side always
                // comes second.
                if (k % 2 == 0) {
                    directApply += DirectApply(direct, first, slice);
                    channelApply += ChannelApply(dsp, first, slice);
                } else {
                    channelApply += ChannelApply(dsp, first, slice);
                    directApply += DirectApply(direct, first, slice);
                }
            }
            Report("apply, batches of 50 (one tx each)", directApply, channelApply);
        } else {
            // Without the apply the tables would be empty, so both get the same rows before the
            // fetch.
            Fill(directDb.Params(), rows);
            Fill(channelDb.Params(), rows);
        }
        if (doFetch) {
            // Best of three each, alternating, so neither side profits from a warmer cache.
            double directFetch = 1e9, channelFetch = 1e9;
            for (int i = 0; i < 3; ++i) {
                directFetch = std::min(directFetch, DirectFetch(directDb.Params(), rows));
                channelFetch = std::min(channelFetch, ChannelFetch(dsp, rows));
            }
            Report("fetch, packets of 500 (best of 3)", directFetch, channelFetch);
        }
        // The client closes before the server stops.
        conn.Close();
        server.Stop();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench failed: %s\n", e.what());
        return 1;
    }
    return 0;
}
