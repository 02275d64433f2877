#pragma once
// What the store service tests share: programs run as processes, the central server as a
// service, monthly log files, and small database helpers.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/db/Connection.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestDb.h"

namespace storetest {

// Keys of section "Tolvena" of a tolvena.ini, in file order.
using IniKeys = std::vector<std::pair<std::string, std::string>>;

struct ProcessResult {
    int exitCode = -1;
    std::string output;  // stdout and stderr
};

// Runs argv[0] with the test's environment plus `env` (an empty value removes a variable);
// killed after timeoutMs.
ProcessResult RunProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
                         int timeoutMs = 60000);

// A TCP port of 127.0.0.1 that nothing listens on right now.
uint16_t FreePort();

// Polls `ready` every 50 ms until it holds or `timeout` passes; returns its last answer.
bool WaitFor(const std::function<bool()>& ready, std::chrono::milliseconds timeout);

using testsupport::ReadFile;
using testsupport::WriteFile;

// The keys of a store program on the test server: the central server on 127.0.0.1 with the
// test's DataSnap credentials, the store database at `storePath`. An `extra` key replaces
// the one of the same name or is added at the end.
IniKeys StoreIniKeys(const std::string& storePath, const IniKeys& extra = {});

// Section "Tolvena" with `keys` in a tolvena.ini at `path` (replacing the file), CRLF lines.
void WriteIni(const std::string& path, const IniKeys& keys);

// Copies the program file into folder (its program folder: INI files and logs live there).
std::string CopyProgram(const std::string& program, const std::string& folder);

// The texts of the lines of this month's log "<prefix>MMYYYY.LOG" in folder, without stamps.
std::vector<std::string> LogLines(const std::string& folder, const std::string& prefix = "StockHub_");

// The event log of the service registry in `registryDir`.
std::string EventLog(const std::string& registryDir);

// Paths of the programs under test.
std::string NetProgram();
std::string StockHubServiceProgram();
std::string StockPushServiceProgram();

// Runs `net <args>` with the registry of registryDir; returns its result.
ProcessResult Net(const std::string& registryDir, const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& env = {});

// The process id `net query` shows for a service of registryDir; 0 when it shows none.
long ServicePid(const std::string& registryDir, const std::string& service);

// The DataSnap credentials both sides use in the tests.
inline constexpr const char* kDsUser = "loja";
inline constexpr const char* kDsPassword = "s3nh@-central";

// StockHubService installed and started as a service in a folder of its own, on a free port,
// serving the central database named by UseDatabase (read again at every session).
class CentralServer {
public:
    explicit CentralServer(const std::string& registryDir);
    ~CentralServer();  // stops and uninstalls
    CentralServer(const CentralServer&) = delete;
    CentralServer& operator=(const CentralServer&) = delete;

    void UseDatabase(const std::string& path);
    uint16_t Port() const { return port_; }
    const std::string& Folder() const { return dir_.Path(); }

private:
    testdb::TempDir dir_;
    std::string registryDir_;
    uint16_t port_ = 0;
    bool started_ = false;
};

// A temporary service registry (STOCKLINK_SERVICE_DIR) for the test process and its children.
class ServiceRegistry {
public:
    ServiceRegistry();
    ~ServiceRegistry();
    const std::string& Dir() const { return dir_; }

private:
    testdb::TempDir temp_;
    std::string dir_;
};

// Database helpers on a test database.
std::unique_ptr<db::Connection> Connect(const testdb::TestDatabase& database);
int64_t QueryInt(db::Connection& connection, const std::string& sql);
void Exec(db::Connection& connection, const std::string& sql);

// The central database for one store: a register row for every code given (no watermark),
// plus two test objects: TESTE_LOTES, which records the central transaction of every row
// stored (so batches can be counted), and a trigger that refuses every row whose product is
// "REJEITADO" with the message "produto rejeitado pelo teste".
void PrepareCentral(const testdb::TestDatabase& central, const std::vector<int>& storeCodes);

// Central rows of a store as (SEQUENCIALLOJAORIGEM, CODIGOPRODUTO, ESTOQUEATUAL text), in
// central order.
struct CentralRow {
    int64_t origem;
    std::string produto;
    std::string estoque;
};
std::vector<CentralRow> CentralRows(db::Connection& central, int store);
// The sizes of the central transactions that stored rows, in order.
std::vector<int> BatchSizes(db::Connection& central);
// FILIAIS.RPL_INDICEESTOQUE of a store (-1 when NULL).
int64_t Watermark(db::Connection& central, int store);
// FILIAIS.RPL_ULTIMAATUALIZACAO of a store as text ("" when NULL).
std::string Heartbeat(db::Connection& central, int store);

}  // namespace storetest
