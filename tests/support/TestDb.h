#pragma once
// Test databases on the private Firebird server that scripts/firebird runs.
//
// The server comes from the environment: FB_TEST_HOST (default 127.0.0.1), FB_TEST_PORT and
// FB_TEST_PASSWORD (both required; a missing one throws std::runtime_error saying so).
// Every database lives in a temporary folder of its own that is removed with its owner.
//
//   testdb::TestDatabase central(testdb::Kind::Central);
//   db::Connection conn(central.Params());          // ready: SYSDBA, TCPIP, ISO8859_1
//
//   testdb::TestDatabase store(testdb::Kind::Store, {.cgc = "12.345.678/0001-95", .storeCode = 2});
//
// Kind::Central: the replication objects (the same scripts that build CENTRAL.FDB), PADRAO
// empty. Kind::Store: the same plus the product triggers of the store application
// (tests/fixtures/store_products.sql) and its one PADRAO row (CODIGO 1).

#include <optional>
#include <string>

#include "platform/db/ConnectionParams.h"
#include "tests/support/TempDir.h"

namespace testdb {

struct ServerEnv {
    std::string host;
    std::string port;
    std::string password;
};

// Reads FB_TEST_HOST / FB_TEST_PORT / FB_TEST_PASSWORD; throws when port or password is unset.
ServerEnv Server();

// Parameters for a database file on the test server, as the programs write them:
// DriverID=FB, User_Name=SYSDBA, Password, Protocol=TCPIP, Server, Port, CharacterSet=ISO8859_1,
// Database=path.
db::ConnectionParams ParamsFor(const std::string& path);

// A fresh temporary folder, removed (with everything in it) by the destructor.
using TempDir = testsupport::TempDir;

enum class Kind { Central, Store };

struct StoreOptions {
    std::optional<std::string> cgc;   // PADRAO.CGC, NULL when unset
    std::optional<int> storeCode;     // PADRAO.CODIGOLOJA, NULL when unset (logging off)
};

// Creates the database file `path` on the test server (page size 8192, dialect 3, default
// character set ISO8859_1) with the objects of `kind`; returns its parameters.
db::ConnectionParams CreateDatabase(const std::string& path, Kind kind, const StoreOptions& store = {});

// Runs an isql script (SET TERM etc. allowed) against an existing database of the test server.
// Throws std::runtime_error with isql's output when it fails.
void RunIsql(const std::string& path, const std::string& script);

// Paths of the SQL scripts and of the CENTRAL.FDB the build made.
std::string SchemaScript();
std::string StoreFixtureScript();
std::string BuiltCentralFdb();

// One database in its own temporary folder.
class TestDatabase {
public:
    explicit TestDatabase(Kind kind, const StoreOptions& store = {}, const std::string& fileName = "");
    const std::string& Path() const { return path_; }
    const db::ConnectionParams& Params() const { return params_; }
    const TempDir& Dir() const { return dir_; }

private:
    TempDir dir_;
    std::string path_;
    db::ConnectionParams params_;
};

}  // namespace testdb
