// Whole runs of the installation, the removal, the connection test and the start of the
// dialog against the test server, with the program folder at the application folder.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "FakeDialog.h"
#include "platform/db/Query.h"
#include "platform/service/ServiceManager.h"
#include "setup/ServiceCommands.h"
#include "setup/TForm1Procedures.h"
#include "tests/support/TestDb.h"

using setup::ShellCommand;
using setup::TForm1Procedures;
using setup_test::FakeDialog;

namespace {

// Typed CNPJs come in punctuated and digits-only form; kRegister shows both stored as digits only,
// so kMatriz becomes 11222333000181.
const std::string kMatriz = "11.222.333/0001-81";
const std::string kFilial2 = "22333444000190";
const std::string kFilial5 = "33.444.555/0001-02";
// kIdle equals the caption FakeDialog starts with, and kBusy is the caption a run that ends in an
// error leaves behind.
const std::string kIdle = "Integração de Estoque Norva";
const std::string kBusy = "Realizando integração norva, por favor aguarde...";

using Rows = std::vector<std::vector<std::string>>;

// Opens a connection of its own for every call, so the checks never share the procedures'
// connection. Every column comes back as text and NULL becomes "<null>", which lets rows be
// compared with kRegister.
Rows Select(const db::ConnectionParams& params, const std::string& sql) {
    db::Connection conn(params);
    conn.Open();
    db::Query q(conn);
    q.SetSQL(sql);
    q.Open();
    Rows rows;
    for (; !q.Eof(); q.Next()) {
        std::vector<std::string> row;
        for (size_t i = 0; i < q.FieldCount(); ++i)
            row.push_back(q.Fields(i).IsNull() ? "<null>" : q.Fields(i).AsString());
        rows.push_back(row);
    }
    q.Close();
    conn.Close();
    return rows;
}

// Runs one statement on a connection of its own and closes it again.
void Exec(const db::ConnectionParams& params, const std::string& sql) {
    db::Connection conn(params);
    conn.Open();
    conn.ExecSQL(sql);
    conn.Close();
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Empty pieces are dropped, so a trailing newline in the command log does not count: "a\nb\n"
// gives two items.
std::vector<std::string> Split(const std::string& text, char sep) {
    std::vector<std::string> out;
    std::stringstream in(text);
    for (std::string item; std::getline(in, item, sep);)
        if (!item.empty()) out.push_back(item);
    return out;
}

// The filiais rows expected after an installation with Type's boxes. Codes 1, 2 and 5 are the
// numbers of edtMatriz, edtFilial2 and edtFilial5, each CNPJ is stored as digits only and ATIVA is
// Y. The code 9 row that FillLogs adds is not among them.
const Rows kRegister = {
    // CODIGO, CNPJ, INSCRICAOESTADUAL .. TELEFONE, RPL_INDICEESTOQUE, RPL_ULTIMAATUALIZACAO, ATIVA
    {"1", "11222333000181", "", "", "", "", "", "<null>", "", "", "<null>", "<null>", "", "", "", "<null>", "<null>", "Y"},
    {"2", "22333444000190", "", "", "", "", "", "<null>", "", "", "<null>", "<null>", "", "", "", "<null>", "<null>", "Y"},
    {"5", "33444555000102", "", "", "", "", "", "<null>", "", "", "<null>", "<null>", "", "", "", "<null>", "<null>", "Y"},
};

// The expected Launch order: every service program is installed before any net start, and the hub
// program and its start come only at the head office.
std::vector<ShellCommand> InstallCommands(bool matriz) {
    using setup::Net;
    using setup::ServiceProgram;
    std::vector<ShellCommand> c;
    if (matriz) c.push_back(ServiceProgram("StockHubService.exe", "/install"));
    c.push_back(ServiceProgram("StockPullService.exe", "/install"));
    c.push_back(ServiceProgram("StockPushService.exe", "/install"));
    if (matriz) c.push_back(Net("start StockHub"));
    c.push_back(Net("start StockPullClient"));
    c.push_back(Net("start StockHubClient"));
    return c;
}

// The reverse of InstallCommands: every net stop first, then each /uninstall.
std::vector<ShellCommand> RemovalCommands(bool matriz) {
    using setup::Net;
    using setup::ServiceProgram;
    std::vector<ShellCommand> c;
    if (matriz) c.push_back(Net("stop StockHub"));
    c.push_back(Net("stop StockPullClient"));
    c.push_back(Net("stop StockHubClient"));
    if (matriz) c.push_back(ServiceProgram("StockHubService.exe", "/uninstall"));
    c.push_back(ServiceProgram("StockPullService.exe", "/uninstall"));
    c.push_back(ServiceProgram("StockPushService.exe", "/uninstall"));
    return c;
}

// A loopback port that nobody listens on right now.
int FreePort() {
    // sin_port is left at 0, so bind lets the system pick an unused loopback port, which
    // getsockname then reads back. The socket is closed before returning, so the port is known to
    // be free only at that moment.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("no free port");
    close(fd);
    return ntohs(addr.sin_port);
}

class SetupRun : public ::testing::Test {
protected:
    // Points the setup code at the temporary root through environment variables, overwriting any
    // earlier values. A failed ASSERT_EQ on the port ends SetUp early and fails the test.
    void SetUp() override {
        server = testdb::Server();
        ASSERT_EQ(server.port, "3050") << "StockLinkSetup reaches its databases on port 3050: run the test server there";
        setenv("STOCKLINK_ROOT", root.Path().c_str(), 1);
        setenv("STOCKLINK_NET", SETUP_NET_PROGRAM, 1);
        commandLog = root.File("commands.log");
        setenv("STOCKLINK_STANDIN_LOG", commandLog.c_str(), 1);
        setenv("STOCKLINK_SERVICE_DIR", (root.Path() + "/services").c_str(), 1);
        setenv("STOCKLINK_NET_TIMEOUT", "10", 1);
        // The central service of this test listens on a port of its own.
        setenv("STOCKLINK_HUB_PORT", std::to_string(FreePort()).c_str(), 1);
        folder = root.Path() + "/c/VELDO SYSTEM/BRESTOVIA/";
        std::filesystem::create_directories(folder);
        // Every test starts with the server's password as Senha, plus an Outra key that the
        // head-office test expects to survive when ServidorCentral is appended.
        WriteFile("tolvena.ini", "[Tolvena]\r\nSenha=" + server.password + "\r\nSenhaAlternativa=\r\nOutra=1\r\n");
    }

    void TearDown() override {
        // Leave no service of this test running.
        try {
            // Any registered service that is not stopped gets a Stop with a 10 s wait, so one
            // test's services do not carry into the next. Errors become a test failure instead of
            // an exception leaving TearDown.
            svc::ServiceManager mgr;
            for (const auto& reg : mgr.registry().List())
                if (mgr.Query(reg.Name).State != svc::TCurrentStatus::csStopped)
                    mgr.Control(reg.Name, svc::ControlCode::Stop, std::chrono::seconds(10));
        } catch (const std::exception& e) {
            ADD_FAILURE() << "stopping the test's services: " << e.what();
        }
    }

    // Names of the registered services, and whether each runs, once every one of `names`
    // is in the wanted state (the commands run detached).
    std::map<std::string, bool> Services(const std::set<std::string>& names, bool running) {
        // Polls up to 500 times at 20 ms, about 10 s. When waiting for stopped services it also
        // needs the registry to hold exactly names.size() entries, so Services({}, false) returns
        // only once nothing is registered. The last snapshot is returned either way, so a timeout
        // shows up in the caller's comparison.
        svc::ServiceManager mgr;
        std::map<std::string, bool> out;
        for (int i = 0; i < 500; ++i) {
            out.clear();
            for (const auto& reg : mgr.registry().List())
                out[reg.Name] = mgr.Query(reg.Name).State == svc::TCurrentStatus::csRunning;
            bool done = true;
            for (const auto& n : names) done = done && out.count(n) && out[n] == running;
            if (done && (running || out.size() == names.size())) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return out;
    }

    void MakeStore(const std::optional<std::string>& cgc, std::optional<int> code = std::nullopt) {
        // The new database's connection parameters go to store, which Padrao and the other checks
        // read from.
        store = testdb::CreateDatabase(folder + "TOLVENA.FDB", testdb::Kind::Store, {cgc, code});
    }
    // Rows that a run must clear.
    void FillLogs(const db::ConnectionParams& params) {
        // Adds one row to each log table and a filiais row with code 9, none of which kRegister
        // contains, so the checks after a run show that the run removed them.
        Exec(params, "insert into rpl_logestoque_env (codigoproduto, estoqueatual) values ('P', 1)");
        Exec(params, "insert into rpl_logestoque_rec (sequencial, codigoloja, codigoproduto, estoqueatual) values (7, 3, 'P', 2)");
        Exec(params, "insert into filiais (codigo, cnpj) values (9, '99')");
    }
    void ExpectEmptyLogs(const db::ConnectionParams& params) {
        EXPECT_EQ(Select(params, "select count(*) from rpl_logestoque_env"), (Rows{{"0"}}));
        EXPECT_EQ(Select(params, "select count(*) from rpl_logestoque_rec"), (Rows{{"0"}}));
    }
    Rows Register(const db::ConnectionParams& params) {
        return Select(params, "select * from filiais order by codigo");
    }
    Rows Padrao() { return Select(store, "select codigoloja, rpl_logestoque, rpl_ultimaatualizacao from padrao"); }

    void Type(FakeDialog& d) {
        // Boxes 3, 4 and 6 to 10 stay empty; only the three typed boxes end up as kRegister rows.
        d.texts["edtMatriz"] = kMatriz;
        d.texts["edtFilial2"] = kFilial2;
        d.texts["edtFilial5"] = kFilial5;
        d.texts["edtIPServidor"] = "10.1.1.1";
    }
    void WriteFile(const std::string& name, const std::string& content) {
        // Binary mode keeps the \r\n line ends exact, because the tests compare whole ini files
        // byte for byte.
        std::ofstream(folder + name, std::ios::binary) << content;
    }
    bool Exists(const std::string& name) { return std::filesystem::exists(folder + name); }

    // The stand-ins' lines, once as many as expected have arrived (they run detached).
    std::multiset<std::string> Launched(size_t expected) {
        // Polls up to 500 times at 10 ms, about 5 s, until the log has at least expected lines,
        // because the detached commands append to it in their own time.
        for (int i = 0; i < 500; ++i) {
            if (Split(ReadFile(commandLog), '\n').size() >= expected) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        auto lines = Split(ReadFile(commandLog), '\n');
        return {lines.begin(), lines.end()};
    }
    std::multiset<std::string> StandInLines(const std::vector<ShellCommand>& commands) {
        // Only programs named in the comma-separated SETUP_STANDINS write to the log, so only they
        // get an expected line. net.exe lines are expected only when SETUP_NET_PROGRAM is
        // setup_service_standin, which logs under that name.
        const auto standins = Split(SETUP_STANDINS, ',');
        const bool netIsStandIn = std::string(SETUP_NET_PROGRAM).find("setup_service_standin") != std::string::npos;
        std::multiset<std::string> lines;
        for (const auto& c : commands) {
            if (c.file == "net.exe") {
                if (netIsStandIn) lines.insert("setup_service_standin " + c.parameters);
                continue;
            }
            // file holds a quoted path. Taking from after the last backslash with this length
            // leaves out the closing quote: "C:\X\A.exe" with its quotes has 12 chars and its last
            // backslash at 5, so substr(6, 5) gives A.exe.
            const std::string program = c.file.substr(c.file.rfind('\\') + 1, c.file.size() - c.file.rfind('\\') - 2);
            if (std::find(standins.begin(), standins.end(), program) != standins.end())
                lines.insert(program + " " + c.parameters);
        }
        return lines;
    }

    testdb::ServerEnv server;
    testdb::TempDir root;
    std::string folder, commandLog;
    db::ConnectionParams store;
};

}  // namespace

// Each case rewrites the store's cgc and then runs PreparaConexao and VerificaMatriz, so each
// comparison sees only that case's value. Punctuation is ignored on both sides, but a leading zero
// or one differing digit fails, and a NULL cgc never counts as the head office.
TEST_F(SetupRun, VerificaMatrizComparesDigitsOnly) {
    MakeStore("11.222.333/0001-81");
    struct Case {
        std::optional<std::string> cgc;
        std::string typed;
        bool matriz;
    } cases[] = {
        {"11.222.333/0001-81", "11222333000181", true},
        {"11222333000181", "11.222.333/0001-81", true},
        {"11222333000181", "011222333000181", false},
        {"11222333000181", "11222333000182", false},
        {std::nullopt, "11222333000181", false},
    };
    FakeDialog dialog;
    TForm1Procedures procs(dialog, folder);
    for (const auto& c : cases) {
        db::Connection conn(store);
        conn.Open();
        db::Query q(conn);
        q.SetSQL("update padrao set cgc = :CGC");
        if (c.cgc) q.ParamByName("CGC").AsString(*c.cgc);
        else q.ParamByName("CGC").Clear();
        q.ExecSQL();
        conn.Close();
        dialog.texts["edtMatriz"] = c.typed;
        procs.PreparaConexao("TOLVENA.FDB", "localhost");
        EXPECT_EQ(procs.VerificaMatriz(), c.matriz) << c.cgc.value_or("<null>") << " / " << c.typed;
    }
}

TEST_F(SetupRun, FormShowShowsThisServersCnpjAndAddress) {
    MakeStore("11.222.333/0001-81");
    FakeDialog dialog;
    TForm1Procedures procs(dialog, folder);
    // FormShow fills both labels from the store and this machine without showing a message, and it
    // leaves the procedures' connection closed.
    procs.FormShow();
    EXPECT_TRUE(dialog.messages.empty());
    EXPECT_TRUE(dialog.errors.empty());
    EXPECT_FALSE(dialog.closed);
    EXPECT_EQ(dialog.captions["lbCNPJLocal"], "CNPJ deste Servidor= 11.222.333/0001-81");
    EXPECT_EQ(dialog.captions["lbIPLocal"], "IP deste Servidor=" + TForm1Procedures::GetLocalIP(""));
    EXPECT_FALSE(procs.FDConn().Connected());
}

TEST_F(SetupRun, ConnectionTestWithTheAlternativePassword) {
    MakeStore("11.222.333/0001-81");
    // The wrong Senha forces a fallback to SenhaAlternativa; on success lbTitulo returns to kIdle
    // and the connection stays open.
    WriteFile("tolvena.ini", "[Tolvena]\r\nSenha=not-the-password\r\nSenhaAlternativa=" + server.password + "\r\n");
    FakeDialog dialog;
    TForm1Procedures procs(dialog, folder);
    dialog.texts["edtIPServidor"] = "127.0.0.1";
    procs.btnTesteConnMatrizClick();
    EXPECT_EQ(dialog.messages, std::vector<std::string>{
                                   "A CONEXÃO COM O BANCO \"TOLVENA.FDB\" DO BRESTOVIA DA MATRIZ \r"
                                   "FOI REALIZADA COM SUCESSO PODE PROSSEGUIR COM A CONFIGURAÇÃO!!!"});
    EXPECT_EQ(dialog.captions["lbTitulo"], kIdle);
    EXPECT_TRUE(procs.FDConn().Connected());

    // A second procedures object with a dialog of its own keeps the failure's messages and caption
    // apart from the first. On failure, lbTitulo keeps the testing caption instead of returning to
    // kIdle.
    FakeDialog failing;
    TForm1Procedures other(failing, folder);
    failing.texts["edtIPServidor"] = "127.0.0.2";  // nobody listens there
    other.btnTesteConnMatrizClick();
    EXPECT_EQ(failing.messages, std::vector<std::string>{
                                    "CONEXÃO COM O BANCO \"TOLVENA.FDB\" DO BRESTOVIA DA MATRIZ \r"
                                    "FALHOU, VERIFIQUE O IP DA MATRIZ, FIREWALL E SE FUNCIONA\r"
                                    "CONECTANDO AO BANCO DE DADOS PELO IB-EXPERT !"});
    EXPECT_EQ(failing.captions["lbTitulo"], "Testando conexão com a Matriz...");
    EXPECT_FALSE(other.FDConn().Connected());
}

TEST_F(SetupRun, HeadOfficeInstallationAndRemoval) {
    // At the head office the store's cgc equals edtMatriz, so the hub program and CENTRAL.FDB are
    // part of the run. The two replication columns are set beforehand so that Padrao shows the run
    // cleared them to NULL.
    MakeStore("11222333000181");
    FillLogs(store);
    Exec(store, "update padrao set rpl_logestoque = 5, rpl_ultimaatualizacao = current_timestamp");
    FakeDialog dialog;
    dialog.runCommands = true;
    // Commands really run, and each pause sleeps a quarter of its length (750 ms of a 3000 ms
    // pause), giving the detached programs time between steps.
    dialog.sleepScale = 0.25;
    Type(dialog);
    TForm1Procedures procs(dialog, folder);

    procs.btnConfigurarClick();

    ASSERT_TRUE(dialog.errors.empty()) << dialog.errors.front();
    EXPECT_EQ(Services({"StockHub", "StockHubClient", "StockPullClient"}, true),
              (std::map<std::string, bool>{{"StockHub", true}, {"StockHubClient", true}, {"StockPullClient", true}}));
    EXPECT_EQ(dialog.messages, (std::vector<std::string>{
                                   "SERVIÇO STOCKPULLCLIENT INSTALADO E INICIADO COM SUCESSO!!!",
                                   "SERVIÇOS INSTALADOS COM SUCESSO!!!",
                                   "CONFIGURAÇÃO NO SERVIDOR DA MATRIZ REALIZADA COM SUCESSO!!! "
                                   "REALIZE O MESMO PROCESSO NOS SERVIDORES DAS FILIAIS!!!!!"}));
    EXPECT_EQ(dialog.sleeps, (std::vector<int>{1000, 1000, 1000, 1000, 1000, 3000, 3000}));
    EXPECT_EQ(dialog.launches, InstallCommands(true));
    EXPECT_EQ(dialog.captions["lbTitulo"], "Integração de Estoque Norva concluída!!!");
    // Message of row 3 after the receiver's program, before any service starts.
    const auto& ev = dialog.events;
    // at returns an event's index, or events.size() when the event is missing, so a missing event
    // on the left of EXPECT_LT fails the check.
    auto at = [&](const std::string& e) { return std::find(ev.begin(), ev.end(), e) - ev.begin(); };
    EXPECT_LT(at("launch \"C:\\VELDO SYSTEM\\BRESTOVIA\\StockPullService.exe\" /install"),
              at("message: SERVIÇO STOCKPULLCLIENT INSTALADO E INICIADO COM SUCESSO!!!"));
    EXPECT_LT(at("message: SERVIÇO STOCKPULLCLIENT INSTALADO E INICIADO COM SUCESSO!!!"),
              at("launch net.exe start StockHub"));

    // The installation copies these files into folder; CENTRAL.FDB is made only at the head
    // office.
    for (const char* f : {"StockHubService.exe", "StockPushService.exe", "CENTRAL.FDB", "Central.ini", "StockPullService.exe"})
        EXPECT_TRUE(Exists(f)) << f;
    // codigoloja 1 is the number of edtMatriz, and both columns set before the run are back to
    // NULL.
    EXPECT_EQ(Padrao(), (Rows{{"1", "<null>", "<null>"}}));
    EXPECT_EQ(Register(store), kRegister);
    ExpectEmptyLogs(store);
    // CENTRAL.FDB gets the same register and empty logs as the store.
    const db::ConnectionParams central = testdb::ParamsFor(folder + "CENTRAL.FDB");
    EXPECT_EQ(Register(central), kRegister);
    ExpectEmptyLogs(central);
    // ServidorCentral is appended after Outra and every earlier key is kept. At the head office
    // its value is localhost, not the typed 10.1.1.1.
    EXPECT_EQ(ReadFile(folder + "tolvena.ini"),
              "[Tolvena]\r\nSenha=" + server.password + "\r\nSenhaAlternativa=\r\nOutra=1\r\nServidorCentral=localhost\r\n");
    // Checks that no second file named Tolvena.ini appears beside tolvena.ini.
    EXPECT_FALSE(Exists("Tolvena.ini"));
    EXPECT_EQ(ReadFile(folder + "Central.ini"),
              "[Banco]\r\nServidor=localhost\r\nCaminho=C:\\VELDO SYSTEM\\BRESTOVIA\\CENTRAL.FDB");
    // The log is compared as a multiset, so order is not checked, only that each logged command
    // appears as often as planned.
    EXPECT_EQ(Launched(StandInLines(InstallCommands(true)).size()), StandInLines(InstallCommands(true)));

    // A second installation while the services run stops at the first program in use.
    {
        FakeDialog twice;
        Type(twice);
        TForm1Procedures other(twice, folder);
        other.btnConfigurarClick();
        ASSERT_EQ(twice.errors.size(), 1u);
        // Copying the running hub program fails before anything launches, and the error text
        // starts with the Cannot create file message for it. padrao keeps the values the first run
        // left.
        EXPECT_EQ(twice.errors[0].rfind("Cannot create file \"" + folder + "StockHubService.exe\".", 0), 0u)
            << twice.errors[0];
        EXPECT_TRUE(twice.launches.empty());
        EXPECT_EQ(Padrao(), (Rows{{"1", "<null>", "<null>"}}));
    }

    // Removal at the head office.
    std::filesystem::remove(commandLog);
    // The same dialog: its connection is still on the central database, which the removal
    // lets go of before it deletes the file.
    ASSERT_TRUE(procs.FDConn().Connected());
    // Reuses the installation's dialog and procedures, since the removal must release the
    // connection left on CENTRAL.FDB. launches, sleeps and messages are cleared, but events,
    // captions and errors keep the installation's entries.
    FakeDialog& removal = dialog;
    removal.launches.clear();
    removal.sleeps.clear();
    removal.messages.clear();
    // A fresh FakeDialog's texts empty every box; only edtMatriz is then set, here as digits only.
    removal.texts = FakeDialog().texts;
    removal.texts["edtMatriz"] = "11222333000181";
    procs.btnRemoverIntegracaoClick();
    ASSERT_TRUE(removal.errors.empty()) << removal.errors.front();
    // Waits until no service is registered at all.
    EXPECT_EQ(Services({}, false), (std::map<std::string, bool>{}));
    EXPECT_EQ(removal.launches, RemovalCommands(true));
    EXPECT_EQ(removal.sleeps, (std::vector<int>{1000, 3000, 3000, 1000, 1000, 1000, 1000}));
    EXPECT_EQ(removal.messages, (std::vector<std::string>{
                                    "SERVIÇO STOCKRHUB MATRIZ PARADO E REMOVIDO COM SUCESSO!!!",
                                    "SERVIÇO STOCKPULLCLIENT PARADO E REMOVIDO COM SUCESSO!!!",
                                    "SERVIÇOS PARADOS E REMOVIDOS COM SUCESSO!!!",
                                    "DESINSTALAÇÃO E REMOÇÃO DA INTEGRAÇÃO EFETUADA COM SUCESSO!!!"}));
    EXPECT_EQ(Launched(StandInLines(RemovalCommands(true)).size()), StandInLines(RemovalCommands(true)));
    EXPECT_EQ(removal.captions["lbTitulo"], kIdle);
    for (const char* f : {"StockHubService.exe", "StockPushService.exe", "CENTRAL.FDB", "Central.ini", "StockPullService.exe"})
        EXPECT_FALSE(Exists(f)) << f;
    EXPECT_TRUE(Exists("tolvena.ini"));
    // Removal clears codigoloja, leaves filiais empty and keeps tolvena.ini.
    EXPECT_EQ(Padrao(), (Rows{{"<null>", "<null>", "<null>"}}));
    EXPECT_TRUE(Register(store).empty());
    ExpectEmptyLogs(store);

    // A second removal: the files are gone, so the warning comes once before the end.
    FakeDialog second;
    // A new dialog with runCommands off, so the commands are only recorded. Because the files are
    // gone, one warning message comes before the final one, and there is no error.
    second.texts["edtMatriz"] = "11222333000181";
    TForm1Procedures third(second, folder);
    third.btnRemoverIntegracaoClick();
    ASSERT_TRUE(second.errors.empty()) << second.errors.front();
    EXPECT_EQ(second.messages, (std::vector<std::string>{
                                   "SERVIÇO STOCKRHUB MATRIZ PARADO E REMOVIDO COM SUCESSO!!!",
                                   "SERVIÇO STOCKPULLCLIENT PARADO E REMOVIDO COM SUCESSO!!!",
                                   "SERVIÇOS PARADOS E REMOVIDOS COM SUCESSO!!!",
                                   "ARQUIVOS NÃO ENCONTRADOS NO DIRETÓRIO OU AINDA EM USO, VERIFIQUE SE OS SERVIÇOS PARARAM!!!",
                                   "DESINSTALAÇÃO E REMOÇÃO DA INTEGRAÇÃO EFETUADA COM SUCESSO!!!"}));
}

TEST_F(SetupRun, BranchInstallationAndRemoval) {
    // The store's cgc is kFilial5, which is typed in edtFilial5, so the run sets up branch 5
    // without the hub program or CENTRAL.FDB.
    MakeStore(kFilial5);
    FillLogs(store);
    FakeDialog dialog;
    dialog.runCommands = true;
    dialog.sleepScale = 0.25;
    Type(dialog);
    TForm1Procedures procs(dialog, folder);

    procs.btnConfigurarClick();

    ASSERT_TRUE(dialog.errors.empty()) << dialog.errors.front();
    EXPECT_EQ(Services({"StockHubClient", "StockPullClient"}, true),
              (std::map<std::string, bool>{{"StockHubClient", true}, {"StockPullClient", true}}));
    EXPECT_EQ(dialog.messages, (std::vector<std::string>{
                                   "SERVIÇO STOCKPULLCLIENT INSTALADO E INICIADO COM SUCESSO!!!",
                                   "SERVIÇOS INSTALADOS COM SUCESSO!!!",
                                   "CONFIGURAÇÃO NO SERVIDOR DA FILIAL 5 REALIZADA COM SUCESSO!!!"}));
    EXPECT_EQ(dialog.sleeps, (std::vector<int>{1000, 1000, 1000, 3000, 3000}));
    EXPECT_EQ(dialog.launches, InstallCommands(false));
    EXPECT_FALSE(Exists("CENTRAL.FDB"));
    EXPECT_FALSE(Exists("StockHubService.exe"));
    for (const char* f : {"StockPushService.exe", "Central.ini", "StockPullService.exe"}) EXPECT_TRUE(Exists(f)) << f;
    EXPECT_EQ(Padrao(), (Rows{{"5", "<null>", "<null>"}}));
    EXPECT_EQ(Register(store), kRegister);
    ExpectEmptyLogs(store);
    // At a branch, ServidorCentral and Central.ini's Servidor both take the address typed in
    // edtIPServidor.
    EXPECT_NE(ReadFile(folder + "tolvena.ini").find("ServidorCentral=10.1.1.1\r\n"), std::string::npos);
    EXPECT_EQ(ReadFile(folder + "Central.ini"),
              "[Banco]\r\nServidor=10.1.1.1\r\nCaminho=C:\\VELDO SYSTEM\\BRESTOVIA\\CENTRAL.FDB");
    EXPECT_EQ(Launched(StandInLines(InstallCommands(false)).size()), StandInLines(InstallCommands(false)));

    std::filesystem::remove(commandLog);
    // A new dialog for the removal, with edtMatriz in punctuated form and every other box empty.
    FakeDialog removal;
    removal.runCommands = true;
    removal.sleepScale = 0.25;
    removal.texts["edtMatriz"] = kMatriz;
    TForm1Procedures again(removal, folder);
    again.btnRemoverIntegracaoClick();
    ASSERT_TRUE(removal.errors.empty()) << removal.errors.front();
    EXPECT_EQ(Services({}, false), (std::map<std::string, bool>{}));
    EXPECT_EQ(removal.launches, RemovalCommands(false));
    EXPECT_EQ(removal.sleeps, (std::vector<int>{3000, 3000, 1000, 1000, 1000}));
    EXPECT_EQ(removal.messages, (std::vector<std::string>{
                                    "SERVIÇO STOCKPULLCLIENT PARADO E REMOVIDO COM SUCESSO!!!",
                                    "SERVIÇOS PARADOS E REMOVIDOS COM SUCESSO!!!",
                                    "DESINSTALAÇÃO E REMOÇÃO DA INTEGRAÇÃO EFETUADA COM SUCESSO!!!"}));
    EXPECT_EQ(Launched(StandInLines(RemovalCommands(false)).size()), StandInLines(RemovalCommands(false)));
    for (const char* f : {"StockPushService.exe", "Central.ini", "StockPullService.exe"}) EXPECT_FALSE(Exists(f)) << f;
    EXPECT_EQ(Padrao(), (Rows{{"<null>", "<null>", "<null>"}}));
    EXPECT_TRUE(Register(store).empty());
}

TEST_F(SetupRun, BranchWhoseCnpjIsInNoBox) {
    // The store's cgc matches no typed box, and the run stops with an error about an empty string
    // given as an integer. The files copied before that stay, nothing launches, padrao and the
    // logs stay as they were, and lbTitulo stays kBusy although busyNow is false again.
    MakeStore("44.555.666/0001-03");
    FillLogs(store);
    FakeDialog dialog;
    dialog.runCommands = true;
    Type(dialog);
    TForm1Procedures procs(dialog, folder);

    procs.btnConfigurarClick();

    EXPECT_EQ(dialog.errors, std::vector<std::string>{"'' is not a valid integer value"});
    EXPECT_TRUE(dialog.messages.empty());
    EXPECT_TRUE(dialog.launches.empty());
    EXPECT_EQ(dialog.captions["lbTitulo"], kBusy);
    EXPECT_FALSE(Exists("CENTRAL.FDB"));
    EXPECT_FALSE(Exists("StockHubService.exe"));
    for (const char* f : {"StockPushService.exe", "Central.ini", "StockPullService.exe"}) EXPECT_TRUE(Exists(f)) << f;
    EXPECT_EQ(Padrao(), (Rows{{"<null>", "7", "<null>"}})) << "unchanged";
    // Besides the code 9 row from FillLogs, filiais holds no rows.
    EXPECT_EQ(Register(store).size(), 1u);
    EXPECT_EQ(Select(store, "select count(*) from rpl_logestoque_env"), (Rows{{"1"}}));
    EXPECT_EQ(ReadFile(folder + "tolvena.ini").find("ServidorCentral"), std::string::npos);
    EXPECT_FALSE(dialog.busyNow);
}

TEST_F(SetupRun, TheDatabaseErrorEndsARunWithItsOwnText) {
    // A store database without the replication tables: the first statement fails.
    MakeStore("11222333000181");
    // Dropping rpl_logestoque_rec makes a statement on it fail. ShowError gets the database's own
    // text naming the table, nothing launches and lbTitulo stays kBusy.
    Exec(store, "drop table rpl_logestoque_rec");
    FakeDialog dialog;
    Type(dialog);
    TForm1Procedures procs(dialog, folder);
    procs.btnConfigurarClick();
    ASSERT_EQ(dialog.errors.size(), 1u);
    EXPECT_NE(dialog.errors[0].find("RPL_LOGESTOQUE_REC"), std::string::npos) << dialog.errors[0];
    EXPECT_TRUE(dialog.launches.empty());
    EXPECT_EQ(dialog.captions["lbTitulo"], kBusy);
    // The statements before it stay done.
    EXPECT_EQ(Select(store, "select count(*) from filiais"), (Rows{{"0"}}));
}
