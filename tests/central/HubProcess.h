#pragma once
// StockHubService as the tests run it: the program copied into a program folder of its own
// with its INI files, a central database on the test server, the registry of services in
// the same temporary folder, and the service started and stopped through the net program.
//
// The DataSnap port is a free loopback port chosen per fixture and handed to the program
// through STOCKLINK_HUB_PORT, so the tests never need port 2507.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/db/Connection.h"
#include "platform/rpc/ClientDataSet.h"
#include "platform/rpc/DSProviderConnection.h"
#include "platform/rpc/SQLConnection.h"
#include "tests/support/TestDb.h"

namespace hubtest {

struct ProcessResult {
    int exitCode = -1;  // 128 + signal when killed
    std::string out, err;
};

// Runs a program with the test's environment; killed after timeoutMs.
ProcessResult Run(const std::vector<std::string>& argv, int timeoutMs = 60000);

// A TCP port that nothing listens on, on IPv4 and IPv6 (as far as the machine has it).
uint16_t FreePort();

// True when a TCP connect to 127.0.0.1:port succeeds.
bool Listening(uint16_t port);

// True while the process runs (a zombie that nobody reaped has ended).
bool ProcessAlive(uint32_t pid);

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& text);

class HubProcess {
public:
    // Prepares everything and installs the service; Start() runs it.
    HubProcess();
    ~HubProcess();  // stops the service (killing it when it will not stop) and removes it all

    const std::string& Folder() const { return folder_; }      // the program folder, ending in '/'
    const std::string& Program() const { return program_; }
    std::string RegistryDir() const { return dir_.File("registry"); }
    std::string EventLog() const { return RegistryDir() + "/eventlog.txt"; }
    uint16_t Port() const { return port_; }
    testdb::TestDatabase& Central() { return *central_; }

    // "tolvena.ini" and "ServidorCentral.ini" of the program folder.
    void SetCredentials(const std::string& user, const std::string& password);
    void WriteTolvenaIni(const std::string& text);
    void PointAt(const std::string& databasePath);  // ServidorCentral.ini for a test database

    ProcessResult Program(std::vector<std::string> args);  // the program with switches
    ProcessResult Net(const std::string& verb);            // net <verb> StockHub
    void Install();
    void Start();
    void Stop();
    std::string State();  // "RUNNING", "PAUSED", "STOPPED", ...
    uint32_t Pid();

    // A client connection with the credentials given (the fixture's by default).
    std::unique_ptr<rpc::SQLConnection> Connect(const std::string& user = "loja2", const std::string& password = "s3nh@",
                                                const std::string& host = "127.0.0.1") const;

    static constexpr const char* kUser = "loja2";
    static constexpr const char* kPassword = "s3nh@";

private:
    testdb::TempDir dir_;
    std::string folder_, program_;
    uint16_t port_ = 0;
    std::unique_ptr<testdb::TestDatabase> central_;
    bool installed_ = false;
};

// The client side of one session: a connection, the provider connection on
// "TServerMethods1", and client datasets on its providers.
struct Session {
    explicit Session(std::unique_ptr<rpc::SQLConnection> c);
    std::unique_ptr<rpc::SQLConnection> conn;
    rpc::DSProviderConnection server;
    std::unique_ptr<rpc::ClientDataSet> DataSet(const std::string& provider, int packetRecords = 500);

    // Sends log rows (product, stock) as the send cycle does, numbered from firstOrigin, in
    // one apply with no error allowed; "<null>" leaves the product out. Returns the failed
    // rows' count and collects their messages.
    int SendLog(int store, const std::vector<std::pair<std::string, std::string>>& rows, int64_t firstOrigin,
                std::vector<std::string>* errors = nullptr);
    // The central numbers of the other stores' rows above `watermark`, as the receive cycle
    // reads them (packets of 500).
    std::vector<int64_t> ReadLogAbove(int64_t watermark, int store);
};

// Direct SQL on a test database.
void Exec(const db::ConnectionParams& params, const std::string& sql);
int64_t Scalar(const db::ConnectionParams& params, const std::string& sql);

// A suite with the central server running as a service and stores 1, 2 and 3 registered.
class HubSuite : public ::testing::Test {
protected:
    void SetUp() override {
        hub_ = std::make_unique<HubProcess>();
        hub_->Start();
        for (int code : {1, 2, 3}) Exec("INSERT INTO FILIAIS (CODIGO) VALUES (" + std::to_string(code) + ")");
    }
    void Exec(const std::string& sql) { hubtest::Exec(hub_->Central().Params(), sql); }
    int64_t Scalar(const std::string& sql) { return hubtest::Scalar(hub_->Central().Params(), sql); }

    std::unique_ptr<HubProcess> hub_;
};

}  // namespace hubtest
