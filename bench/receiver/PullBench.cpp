// One receive cycle that pulls N central rows (default 100,000) into an empty store,
// against the raw insert of the same rows into another empty store, one prepared row per
// round trip with a commit every 50 rows, measured in the same run on the same server.
// The pull runs in a child process of its own so that its peak resident memory is its own.
//
// The two alternate for a number of rounds (default 3), each on fresh databases, and the
// medians are compared, since the machine's other load moves single runs a lot.
//
//   receiver_bench [rows [rounds]]      (needs FB_TEST_HOST, FB_TEST_PORT, FB_TEST_PASSWORD)

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "common/DoSaveLog.h"
#include "platform/db/Query.h"
#include "platform/db/Transaction.h"
#include "platform/settings/ProgramFolder.h"
#include "store/receiver/UStockPullClient.h"
#include "tests/store/StoreTestSupport.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// VmHWM in /proc/self/status is the process's peak resident set size in kB. strtol skips the
// blanks after the six characters of the label. The result is -1 when the line is missing.
long PeakKb() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

// Child: a receiver module in this process, started, one cycle.
int Pull(const std::string& port, const std::string& storePath) {
    // A temporary program folder for the settings file and the log, so the child writes nothing
    // outside it.
    testdb::TempDir folder;
    settings::SetProgramFolderForTesting(folder.Path());
    common::SetLogFolder(folder.Path());
    common::SetLogPrefix("StockPull_");
    // The settings file names the store database the cycle fills.
    storetest::WriteIni(folder.File("tolvena.ini"), storetest::StoreIniKeys(storePath, {{"MonitorarComando", "1"}}));
    ::setenv("STOCKLINK_HUB_PORT", port.c_str(), 1);
    TStockPullClient module;
    bool started = true;
    // The module is started as a service would be, with the flag passed by reference.
    module.ServiceStart(&module, started);
    // Peak taken after the start, so the output separates the start-up cost from what the cycle
    // adds.
    const long before = PeakKb();
    auto t0 = Clock::now();
    // Calls the timer's handler directly: exactly one receive cycle, without waiting for the
    // timer.
    module.Timer1Timer(&module.Timer1);
    const double s = Seconds(t0);
    // The parent parses this exact "pull seconds before peak" line with sscanf, so both sides must
    // change together.
    std::printf("pull %.3f %ld %ld\n", s, before, PeakKb());
    return 0;
}

// One central row, fields in the order of ReadCentral's SELECT.
struct Row {
    int64_t sequencial, origem;
    int loja;
    std::string produto;
    db::Decimal estoque;
};

// Read once, before any round, so no raw-insert timing includes the read. Ordering by SEQUENCIAL
// inserts the rows in central order.
std::vector<Row> ReadCentral(db::Connection& central) {
    db::Query q(central);
    q.SetSQL("SELECT SEQUENCIAL, SEQUENCIALLOJAORIGEM, CODIGOLOJA, CODIGOPRODUTO, ESTOQUEATUAL "
             "FROM RPL_LOGESTOQUE_REC ORDER BY SEQUENCIAL");
    std::vector<Row> rows;
    for (q.Open(); !q.Eof(); q.Next())
        rows.push_back({q.Fields(0).AsLargeInt(), q.Fields(1).AsLargeInt(), q.Fields(2).AsInteger(),
                        q.Fields(3).AsString(), q.Fields(4).AsDecimal()});
    return rows;
}

// Keeps each row's central SEQUENCIAL. The clock covers the transaction and every insert and
// commit. With 100,000 rows the loop commits 2,000 times and the final commit is empty; with 120
// rows it commits twice and the final commit carries 20 rows.
double RawInsert(db::Connection& store, const std::vector<Row>& rows) {
    auto t0 = Clock::now();
    db::Transaction tx(store);
    db::Query q(store, &tx);
    q.SetSQL("INSERT INTO RPL_LOGESTOQUE_REC (SEQUENCIAL, SEQUENCIALLOJAORIGEM, CODIGOLOJA, CODIGOPRODUTO, ESTOQUEATUAL) "
             "VALUES (:S, :O, :L, :P, :E)");
    tx.StartTransaction();
    int n = 0;
    for (const auto& r : rows) {
        q.ParamByName("S").AsLargeInt(r.sequencial);
        q.ParamByName("O").AsLargeInt(r.origem);
        q.ParamByName("L").AsInteger(r.loja);
        q.ParamByName("P").AsString(r.produto);
        q.ParamByName("E").AsDecimal(r.estoque);
        q.ExecSQL();
        // Counts rows since the last commit; reset after each one so every transaction holds 50
        // rows.
        if (++n == 50) {
            tx.Commit();
            tx.StartTransaction();
            n = 0;
        }
    }
    tx.Commit();
    return Seconds(t0);
}

}  // namespace

// Returns 1 on any failed pull, and also when any round's store ends with a row count other than
// rows.
int main(int argc, char** argv) {
    try {
        // The child mode: the same executable run again with "--pull", the hub port and the store
        // path, taking exactly four arguments.
        if (argc == 4 && std::string(argv[1]) == "--pull") return Pull(argv[2], argv[3]);
        const int rows = argc > 1 ? std::atoi(argv[1]) : 100000;
        // At least one round, so the medians always have a value.
        const int rounds = std::max(1, argc > 2 ? std::atoi(argv[2]) : 3);

        storetest::ServiceRegistry registry;
        storetest::CentralServer hub(registry.Dir());
        testdb::TestDatabase central(testdb::Kind::Central);
        // Two other stores, 1,000 products each.
        testdb::RunIsql(central.Path(),
                        "SET TERM ^ ;\n"
                        "EXECUTE BLOCK AS DECLARE I INTEGER = 1; BEGIN\n"
                        "  WHILE (I <= " + std::to_string(rows) + ") DO BEGIN\n"
                        "    INSERT INTO RPL_LOGESTOQUE_REC (SEQUENCIALLOJAORIGEM, CODIGOLOJA, CODIGOPRODUTO, ESTOQUEATUAL)\n"
                        "    VALUES (:I, 2 + 2 * MOD(:I, 2), 'P' || MOD(:I, 1000), MOD(:I, 97) + 0.125);\n"
                        "    I = I + 1;\n"
                        "  END\n"
                        "END^\n"
                        "SET TERM ; ^\n"
                        "COMMIT;\n");
        // The hub is pointed at the central database only after the fill has committed.
        hub.UseDatabase(central.Path());
        auto centralConn = storetest::Connect(central);

        const std::vector<Row> data = ReadCentral(*centralConn);
        std::vector<double> raws, pulls;
        long before = -1, peak = -1;
        bool complete = true;
        for (int round = 1; round <= rounds; ++round) {
            {
                // A fresh store each round. The inner block drops the raw store and its connection
                // before the pull starts, so both are not held at once.
                testdb::TestDatabase rawStore(testdb::Kind::Store, {{}, 3});
                auto rawConn = storetest::Connect(rawStore);
                raws.push_back(RawInsert(*rawConn, data));
            }
            testdb::TestDatabase pullStore(testdb::Kind::Store, {{}, 3});
            // /proc/self/exe re-runs this binary, so the child's peak memory is not mixed with the
            // parent's.
            auto child = storetest::RunProcess(
                {"/proc/self/exe", "--pull", std::to_string(hub.Port()), pullStore.Path()}, {}, 3600 * 1000);
            double pull = -1;
            long b = -1, p = -1;
            // The line is searched for, not read from the start, so output printed before it does
            // not break the parse.
            auto at = child.output.find("pull ");
            // Any failed pull ends the whole bench and prints the child's output.
            if (child.exitCode != 0 || at == std::string::npos ||
                std::sscanf(child.output.c_str() + at, "pull %lf %ld %ld", &pull, &b, &p) != 3) {
                std::fprintf(stderr, "pull failed (%d): %s\n", child.exitCode, child.output.c_str());
                return 1;
            }
            pulls.push_back(pull);
            // The worst figures over all rounds, not the last round's.
            before = std::max(before, b);
            peak = std::max(peak, p);
            auto pullConn = storetest::Connect(pullStore);
            const int64_t pulled = storetest::QueryInt(*pullConn, "SELECT COUNT(*) FROM RPL_LOGESTOQUE_REC");
            // Stays false once any round pulls fewer or more rows than the central holds.
            complete = complete && pulled == rows;
            std::printf("round %d: raw %.2f s, receive cycle %.2f s (ratio %.3f), %lld rows pulled\n", round,
                        raws.back(), pull, pull / raws.back(), static_cast<long long>(pulled));
            // Flushed so each round's line shows while later rounds are still running.
            std::fflush(stdout);
        }
        // Sorts a copy. With an even count it takes the upper middle value: 4 rounds give index 2.
        auto median = [](std::vector<double> v) {
            std::sort(v.begin(), v.end());
            return v[v.size() / 2];
        };
        const double raw = median(raws), pull = median(pulls);
        std::printf("rows                      %d, %d round(s), medians:\n", rows, rounds);
        // rows / time gives throughput; the ratio below is pull / raw of the two medians.
        std::printf("raw insert, commit per 50 %8.2f s  %8.0f rows/s   (baseline)\n", raw, rows / raw);
        std::printf("receive cycle             %8.2f s  %8.0f rows/s   ratio %.3f (target <= 1.25)\n", pull,
                    rows / pull, pull / raw);
        std::printf("receiver peak resident    %8.1f MB (%.1f MB before the cycle; target < 64 MB)\n", peak / 1024.0,
                    before / 1024.0);
        return complete ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
