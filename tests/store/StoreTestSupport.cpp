/*
 * Provides the store service tests with their process, network, INI, log and database helpers.
 * Processes run through testsupport::RunProcess with merged output. Net runs the net program
 * against the registry folder given in STOCKLINK_SERVICE_DIR, which ServiceRegistry also sets for
 * the whole test process. CentralServer copies StockHubService into its own temporary folder,
 * writes its INI files, installs it on a free port, starts it through Net and waits until the port
 * accepts connections; its destructor stops and uninstalls it. The database helpers run queries on
 * a db::Connection against FILIAIS, RPL_LOGESTOQUE_REC and TESTE_LOTES of the central database.
 */
#include "tests/store/StoreTestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/db/Query.h"
#include "tests/support/Process.h"

namespace fs = std::filesystem;

namespace storetest {

ProcessResult RunProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                         int timeoutMs) {
    // With Output::Merged, stdout and stderr arrive in one string in the order they were written;
    // only that string is kept.
    auto r = testsupport::RunProcess(argv, env, timeoutMs, testsupport::Output::Merged);
    return {r.exitCode, std::move(r.out)};
}

// a{} leaves sin_port at zero, so bind lets the kernel pick an unused loopback port, and
// getsockname reads back which one it picked. The socket is closed before returning, so the port
// is only known to be free at that moment.
uint16_t FreePort() {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind failed");
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

// connect succeeds only while something accepts on the loopback port; this is the readiness test
// CentralServer waits on.
static bool Listening(uint16_t port) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
}

// When the deadline passes, ready is asked once more, so a condition that became true during the
// last sleep still counts. A 10 s timeout allows about 200 polls.
bool WaitFor(const std::function<bool()>& ready, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (ready()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return ready();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// Servidor is written as "host/port", the form the store splits into Server and Port entries.
IniKeys StoreIniKeys(const std::string& storePath, const IniKeys& extra) {
    const auto server = testdb::Server();
    IniKeys keys = {{"ServidorCentral", "127.0.0.1"},
                    {"UsuarioServidorCentral", kDsUser},
                    {"SenhaServidorCentral", kDsPassword},
                    {"Servidor", server.host + "/" + server.port},
                    {"Caminho", storePath},
                    {"Senha", server.password}};
    // The search is by name. A match is overwritten in place, so file order is kept; a new name is
    // appended. For example, extra {{"Caminho","x"},{"Novo","1"}} keeps Caminho fifth and adds
    // Novo seventh.
    for (const auto& [k, v] : extra) {
        auto it = std::find_if(keys.begin(), keys.end(), [&](const auto& kv) { return kv.first == k; });
        if (it != keys.end())
            it->second = v;
        else
            keys.emplace_back(k, v);
    }
    return keys;
}

void WriteIni(const std::string& path, const IniKeys& keys) {
    std::string text = "[Tolvena]\r\n";
    for (const auto& [k, v] : keys) text += k + "=" + v + "\r\n";
    WriteFile(path, text);
}

// Overwriting lets a test copy into the same folder twice. The returned path is the copy, and the
// copy is what gets run, so its INI files and logs are looked for in folder.
std::string CopyProgram(const std::string& program, const std::string& folder) {
    fs::path target = fs::path(folder) / fs::path(program).filename();
    fs::copy_file(program, target, fs::copy_options::overwrite_existing);
    return target.string();
}

std::vector<std::string> LogLines(const std::string& folder, const std::string& prefix) {
    // The file name uses the current local month and year ("%m%Y", two digits and then four), so
    // only the log of the month the test runs in is read.
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char month[16];
    std::strftime(month, sizeof month, "%m%Y", &tm);
    std::string text = ReadFile(folder + "/" + prefix + month + ".LOG");
    // A line that starts with a stamp begins an entry; the lines of a text with line breaks
    // follow it unstamped.
    auto stamped = [](const std::string& l) {
        // A '0' in the pattern accepts any digit and every other character must match exactly. The
        // stamp is 22 characters, which is why 22 is cut off below.
        static const char pattern[] = "00/00/0000 00:00:00 - ";
        if (l.size() < sizeof pattern - 1) return false;
        for (size_t i = 0; i + 1 < sizeof pattern; ++i) {
            bool digit = l[i] >= '0' && l[i] <= '9';
            if (pattern[i] == '0' ? !digit : l[i] != pattern[i]) return false;
        }
        return true;
    };
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // getline leaves the CR of CRLF lines; removing it keeps entry texts equal to what was
        // logged.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // A stamped line starts a new entry without its stamp. An unstamped line is joined to the
        // previous entry with "\n". Unstamped lines before any stamp become entries of their own.
        if (stamped(line))
            lines.push_back(line.substr(22));
        else if (!lines.empty())
            lines.back() += "\n" + line;
        else
            lines.push_back(line);
    }
    return lines;
}

std::string EventLog(const std::string& registryDir) { return ReadFile(registryDir + "/eventlog.txt"); }

std::string NetProgram() { return NET_PATH; }
std::string StockHubServiceProgram() { return STOCK_HUB_SERVICE_PATH; }
std::string StockPushServiceProgram() { return STOCK_PUSH_SERVICE_PATH; }

ProcessResult Net(const std::string& registryDir, const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& env) {
    std::vector<std::string> argv{NetProgram()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto all = env;
    // The registry folder is forced with [], overriding any caller value, while emplace lets a
    // caller's STOCKLINK_NET_TIMEOUT win. The process itself is killed after 90 s.
    all["STOCKLINK_SERVICE_DIR"] = registryDir;
    all.emplace("STOCKLINK_NET_TIMEOUT", "60");
    return RunProcess(argv, all, 90000);
}

// The first run of digits after "PID" is taken, and stol stops at the first non-digit, so "PID :
// 4242\n" gives 4242.
long ServicePid(const std::string& registryDir, const std::string& service) {
    auto out = Net(registryDir, {"query", service}).output;
    auto p = out.find("PID");
    if (p == std::string::npos) return 0;
    p = out.find_first_of("0123456789", p);
    return p == std::string::npos ? 0 : std::stol(out.substr(p));
}

// temp_ is declared before dir_, so it is built first and dir_ can name a folder inside it. setenv
// overwrites any earlier value, and children started later inherit it.
ServiceRegistry::ServiceRegistry() : dir_(temp_.File("registry")) {
    fs::create_directories(dir_);
    ::setenv("STOCKLINK_SERVICE_DIR", dir_.c_str(), 1);
}

// The variable is removed rather than restored to any value it had before.
ServiceRegistry::~ServiceRegistry() { ::unsetenv("STOCKLINK_SERVICE_DIR"); }

CentralServer::CentralServer(const std::string& registryDir) : registryDir_(registryDir) {
    std::string program = CopyProgram(StockHubServiceProgram(), dir_.Path());
    WriteFile(dir_.File("tolvena.ini"), std::string("[Tolvena]\nUsuarioServidorCentral=") + kDsUser +
                                            "\nSenhaServidorCentral=" + kDsPassword + "\n");
    // Until a test calls UseDatabase, the service is pointed at a path that does not exist.
    UseDatabase("/nonexistent/CENTRAL.FDB");
    port_ = FreePort();
    // The chosen port reaches the service through STOCKLINK_HUB_PORT, both at install and at
    // start.
    auto install = RunProcess({program, "/install", "SILENT"}, {{"STOCKLINK_SERVICE_DIR", registryDir_},
                                                                {"STOCKLINK_HUB_PORT", std::to_string(port_)}});
    if (install.exitCode != 0) throw std::runtime_error("StockHubService /install failed: " + install.output);
    auto start = Net(registryDir_, {"start", "StockHub"}, {{"STOCKLINK_HUB_PORT", std::to_string(port_)}});
    if (start.exitCode != 0) throw std::runtime_error("net start StockHub failed: " + start.output);
    started_ = true;
    // Starting the service does not mean it is accepting yet, so the constructor waits up to 10 s
    // for the port to take connections.
    if (!WaitFor([&] { return Listening(port_); }, std::chrono::seconds(10)))
        throw std::runtime_error("StockHubService does not listen on " + std::to_string(port_));
}

CentralServer::~CentralServer() {
    if (started_) Net(registryDir_, {"stop", "StockHub"});
    // Uninstalls through the copy in the private folder, the same program that was installed.
    RunProcess({dir_.File("StockHubService"), "/uninstall", "SILENT"}, {{"STOCKLINK_SERVICE_DIR", registryDir_},
                                                                       {"STOCKLINK_HUB_PORT", "0"}});
}

void CentralServer::UseDatabase(const std::string& path) {
    const auto server = testdb::Server();
    // Unlike WriteIni, this writes section "[Banco]" with LF line endings; Servidor again has the
    // "host/port" form.
    WriteFile(dir_.File("ServidorCentral.ini"), "[Banco]\nServidor=" + server.host + "/" + server.port +
                                                    "\nCaminho=" + path + "\nSenha=" + server.password + "\n");
}

std::unique_ptr<db::Connection> Connect(const testdb::TestDatabase& database) {
    auto c = std::make_unique<db::Connection>(database.Params());
    c->Open();
    return c;
}

int64_t QueryInt(db::Connection& connection, const std::string& sql) {
    db::Query q(connection);
    q.SetSQL(sql);
    q.Open();
    // Only the first column of the first row is read; an empty result gives 0.
    int64_t v = q.Eof() ? 0 : q.Fields(0).AsLargeInt();
    q.Close();
    return v;
}

void Exec(db::Connection& connection, const std::string& sql) { connection.ExecSQL(sql); }

void PrepareCentral(const testdb::TestDatabase& central, const std::vector<int>& storeCodes) {
    // "SET TERM ^" makes isql end statements at "^", so the trigger bodies, which contain ";", are
    // each sent whole; "SET TERM ; ^" switches back for the inserts.
    std::string script =
        "SET TERM ^ ;\n"
        "CREATE TABLE TESTE_LOTES (SEQUENCIALLOJAORIGEM BIGINT, TRANSACAO BIGINT)^\n"
        "CREATE EXCEPTION E_TESTE_REJEITADO 'produto rejeitado pelo teste'^\n"
        "CREATE TRIGGER TESTE_LOTES_AI FOR RPL_LOGESTOQUE_REC ACTIVE AFTER INSERT POSITION 10 AS\n"
        "BEGIN INSERT INTO TESTE_LOTES VALUES (NEW.SEQUENCIALLOJAORIGEM, CURRENT_TRANSACTION); END^\n"
        "CREATE TRIGGER TESTE_REJEITA_BI FOR RPL_LOGESTOQUE_REC ACTIVE BEFORE INSERT POSITION 10 AS\n"
        "BEGIN IF (NEW.CODIGOPRODUTO = 'REJEITADO') THEN EXCEPTION E_TESTE_REJEITADO; END^\n"
        "SET TERM ; ^\n";
    // CNPJ is 10000000000000 plus the code, so code 3 gives "10000000000003", 14 digits and unique
    // per store.
    for (int code : storeCodes)
        script += "INSERT INTO FILIAIS (CODIGO, CNPJ, ATIVA) VALUES (" + std::to_string(code) + ", '" +
                  std::to_string(10000000000000LL + code) + "', 'Y');\n";
    script += "COMMIT;\n";
    testdb::RunIsql(central.Path(), script);
}

std::vector<CentralRow> CentralRows(db::Connection& central, int store) {
    db::Query q(central);
    q.SetSQL("SELECT SEQUENCIALLOJAORIGEM, CODIGOPRODUTO, ESTOQUEATUAL FROM RPL_LOGESTOQUE_REC "
             "WHERE CODIGOLOJA = :LOJA ORDER BY SEQUENCIAL");
    // Rows are ordered by the central SEQUENCIAL, and a NULL stock becomes the text "NULL", so the
    // tests can tell it apart from an empty value.
    q.ParamByName("LOJA").AsInteger(store);
    std::vector<CentralRow> rows;
    for (q.Open(); !q.Eof(); q.Next())
        rows.push_back({q.Fields(0).AsLargeInt(), q.Fields(1).AsString(),
                        q.Fields(2).IsNull() ? "NULL" : q.Fields(2).AsString()});
    return rows;
}

std::vector<int> BatchSizes(db::Connection& central) {
    db::Query q(central);
    // Rows are grouped by the central transaction that stored them, and the groups are ordered by
    // their smallest origin sequence. Origins 1 and 2 in one transaction and 3 in another give {2,
    // 1}.
    q.SetSQL("SELECT TRANSACAO, COUNT(*) FROM TESTE_LOTES GROUP BY TRANSACAO ORDER BY MIN(SEQUENCIALLOJAORIGEM)");
    std::vector<int> sizes;
    for (q.Open(); !q.Eof(); q.Next()) sizes.push_back(q.Fields(1).AsInteger());
    return sizes;
}

int64_t Watermark(db::Connection& central, int store) {
    db::Query q(central);
    q.SetSQL("SELECT RPL_INDICEESTOQUE FROM FILIAIS WHERE CODIGO = :C");
    q.ParamByName("C").AsInteger(store);
    q.Open();
    // A missing store row and a NULL watermark both give -1.
    int64_t v = (q.Eof() || q.Fields(0).IsNull()) ? -1 : q.Fields(0).AsLargeInt();
    q.Close();
    return v;
}

std::string Heartbeat(db::Connection& central, int store) {
    db::Query q(central);
    q.SetSQL("SELECT RPL_ULTIMAATUALIZACAO FROM FILIAIS WHERE CODIGO = :C");
    q.ParamByName("C").AsInteger(store);
    q.Open();
    // A missing store row and a NULL value both give "".
    std::string v = (q.Eof() || q.Fields(0).IsNull()) ? "" : q.Fields(0).AsString();
    q.Close();
    return v;
}

}  // namespace storetest
