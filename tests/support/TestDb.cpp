/*
 * Builds Firebird databases on the test server. Each builds an isql script that connects as SYSDBA
 * over TCP to "host/port:path", and runs it through isql-fb via popen. Server reads the
 * environment, and ParamsFor turns that into driver parameters. CreateDatabase creates the file
 * and loads the schema, plus the store fixture when asked. For a store it then inserts the PADRAO
 * row through a driver connection. TestDatabase declares dir_ before path_, so the folder exists
 * before the file is created and is destroyed after the other members.
 */
#include "tests/support/TestDb.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "platform/db/Query.h"

namespace testdb {
namespace {

std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// Makes an SQL string literal by doubling each quote: O'Brien becomes 'O''Brien'.
std::string Quote(const std::string& s) {
    std::string r = "'";
    for (char c : s) {
        r += c;
        if (c == '\'') r += '\'';
    }
    return r + "'";
}

// Closes the quote, adds an escaped quote and reopens it: a'b becomes 'a'\''b'.
std::string ShellQuote(const std::string& s) {
    std::string r = "'";
    for (char c : s) {
        if (c == '\'') r += "'\\''";
        else r += c;
    }
    return r + "'";
}

std::string Target(const ServerEnv& env, const std::string& path) {
    return env.host + "/" + env.port + ":" + path;
}

// Runs isql over TCP with `script` on its input; the script (which holds the password) is a
// private file of the database's folder, removed right after.
void Isql(const std::string& folder, const std::string& script) {
    // The pid in the name keeps concurrent test processes apart when they share a folder.
    std::string file = folder + "/.isql-" + std::to_string(getpid()) + ".sql";
    {
        std::ofstream out(file, std::ios::trunc);
        // The file is narrowed to owner access before the password is written to it.
        std::filesystem::permissions(file, std::filesystem::perms::owner_read |
                                               std::filesystem::perms::owner_write);
        out << script;
        if (!out) throw std::runtime_error("cannot write " + file);
    }
    // Unsetting FIREBIRD, ISC_USER and ISC_PASSWORD leaves the script's CONNECT as the only source
    // of credentials. -bail stops at the first error, and 2>&1 puts the error text into the
    // exception.
    std::string cmd = "env -u FIREBIRD -u ISC_USER -u ISC_PASSWORD isql-fb -q -bail -i " +
                      ShellQuote(file) + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) {
        std::filesystem::remove(file);
        throw std::runtime_error("cannot run isql-fb");
    }
    std::string output;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) output.append(buf, n);
    int rc = pclose(p);
    // The script is removed before rc is checked, so it is gone on failure too.
    std::filesystem::remove(file);
    if (rc != 0) throw std::runtime_error("isql-fb failed (" + std::to_string(rc) + "):\n" + output);
}

std::string Connect(const ServerEnv& env, const std::string& path) {
    return "CONNECT " + Quote(Target(env, path)) + " USER 'SYSDBA' PASSWORD " + Quote(env.password) + ";\n";
}

}  // namespace

ServerEnv Server() {
    ServerEnv env{Env("FB_TEST_HOST"), Env("FB_TEST_PORT"), Env("FB_TEST_PASSWORD")};
    if (env.host.empty()) env.host = "127.0.0.1";
    if (env.port.empty())
        throw std::runtime_error(
            "FB_TEST_PORT is not set: start a server with scripts/firebird start DIR PORT and "
            "export FB_TEST_HOST, FB_TEST_PORT and FB_TEST_PASSWORD");
    // An empty password that is set is accepted; only an unset one throws.
    if (!std::getenv("FB_TEST_PASSWORD"))
        throw std::runtime_error("FB_TEST_PASSWORD is not set (see scripts/firebird env)");
    return env;
}

db::ConnectionParams ParamsFor(const std::string& path) {
    ServerEnv env = Server();
    db::ConnectionParams p;
    p.Add("DriverID=FB");
    p.Add("User_Name=SYSDBA");
    p.Add("Password=" + env.password);
    p.Add("Protocol=TCPIP");
    p.Add("Server=" + env.host);
    p.Add("Port=" + env.port);
    p.Add("CharacterSet=ISO8859_1");
    p.Add("Database=" + path);
    return p;
}

std::string SchemaScript() { return STOCKLINK_SCHEMA_SQL; }
std::string StoreFixtureScript() { return STOCKLINK_STORE_FIXTURE_SQL; }
std::string BuiltCentralFdb() { return STOCKLINK_CENTRAL_FDB; }

db::ConnectionParams CreateDatabase(const std::string& path, Kind kind, const StoreOptions& store) {
    ServerEnv env = Server();
    // The INPUT lines run the schema scripts in the session that CREATE DATABASE has just
    // connected.
    std::string script = "SET SQL DIALECT 3;\nCREATE DATABASE " + Quote(Target(env, path)) +
                         " USER 'SYSDBA' PASSWORD " + Quote(env.password) +
                         " PAGE_SIZE 8192 DEFAULT CHARACTER SET ISO8859_1;\n" +
                         "INPUT " + Quote(SchemaScript()) + ";\n";
    if (kind == Kind::Store) script += "INPUT " + Quote(StoreFixtureScript()) + ";\n";
    script += "COMMIT;\n";
    Isql(std::filesystem::path(path).parent_path().string(), script);

    db::ConnectionParams params = ParamsFor(path);
    // Parameters let an unset option become NULL rather than an empty string or zero.
    if (kind == Kind::Store) {
        db::Connection conn(params);
        db::Query q(conn);
        q.SetSQL("INSERT INTO PADRAO (CODIGO, CGC, CODIGOLOJA) VALUES (1, :CGC, :LOJA)");
        if (store.cgc) q.ParamByName("CGC").AsString(*store.cgc);
        else q.ParamByName("CGC").Clear();
        if (store.storeCode) q.ParamByName("LOJA").AsInteger(*store.storeCode);
        else q.ParamByName("LOJA").Clear();
        q.ExecSQL();
        conn.Close();
    }
    return params;
}

void RunIsql(const std::string& path, const std::string& script) {
    Isql(std::filesystem::path(path).parent_path().string(),
         Connect(Server(), path) + script + "\nCOMMIT;\n");
}

TestDatabase::TestDatabase(Kind kind, const StoreOptions& store, const std::string& fileName) {
    // With no fileName given, the name depends on kind: CENTRAL.FDB or TOLVENA.FDB.
    path_ = dir_.File(fileName.empty() ? (kind == Kind::Central ? "CENTRAL.FDB" : "TOLVENA.FDB") : fileName);
    params_ = CreateDatabase(path_, kind, store);
}

}  // namespace testdb
