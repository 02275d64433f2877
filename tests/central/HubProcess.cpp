/*
 * Helpers for the central-server tests. They run child programs with captured output and a
 * deadline, choose a free TCP port, probe sockets and /proc, and replace files in one rename.
 * HubProcess prepares a program folder, its INI files and environment variables, then installs,
 * starts, stops and queries the service through the net program. Session holds one client
 * connection to "TServerMethods1" and builds datasets on named providers; SendLog and ReadLogAbove
 * act as a store's send and receive sides. Exec and Scalar each open their own connection.
 */
#include "HubProcess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/db/Query.h"
#include "platform/service/ServiceManager.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace hubtest {

// Forks, points the child's stdout and stderr at pipes, and calls execv, which does no PATH
// search, so argv[0] must be a path to the program.
ProcessResult Run(const std::vector<std::string>& argv, int timeoutMs) {
    int out[2], err[2];
    // O_CLOEXEC keeps these pipe ends out of the executed program. The dup2 copies on 1 and 2 are
    // not close-on-exec, so only those survive.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    ProcessResult r;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    bool open[2] = {true, true};
    int fds[2] = {out[0], err[0]};
    // Loops until both pipes reach end-of-file, which needs the parent's write ends closed above.
    // A read returning 0 or an error marks a pipe closed, and its poll slot then gets fd -1, which
    // poll ignores.
    while (open[0] || open[1]) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // At the deadline the child is killed and the output read so far is kept. waitpid below
        // reaps it and reports 128 + 9 = 137.
        if (left.count() <= 0) {
            ::kill(pid, SIGKILL);
            break;
        }
        pollfd p[2] = {{open[0] ? fds[0] : -1, POLLIN, 0}, {open[1] ? fds[1] : -1, POLLIN, 0}};
        // A failed poll, such as one interrupted by a signal, retries with the time left
        // recomputed.
        if (::poll(p, 2, int(left.count())) < 0) continue;
        char buf[4096];
        for (int i = 0; i < 2; ++i) {
            if (!p[i].revents) continue;
            ssize_t n = ::read(fds[i], buf, sizeof buf);
            if (n <= 0) open[i] = false;
            else (i == 0 ? r.out : r.err).append(buf, size_t(n));
        }
    }
    ::close(out[0]);
    ::close(err[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A normal exit gives its status; a death by signal gives 128 plus the signal number, so
    // SIGTERM gives 143.
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

// Binds with port 0 so the kernel picks an unused port, reads it back with getsockname, then
// releases it.
uint16_t FreePort() {
    for (int attempt = 0; attempt < 50; ++attempt) {
        int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        socklen_t len = sizeof a;
        if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            ::close(s);
            continue;
        }
        uint16_t port = ntohs(a.sin_port);
        ::close(s);
        // The same port must be free on IPv6 too, where the machine has it.
        int s6 = ::socket(AF_INET6, SOCK_STREAM, 0);
        // Without IPv6 sockets the IPv4 check is all there is.
        if (s6 < 0) return port;
        int one = 1;
        ::setsockopt(s6, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        sockaddr_in6 a6{};
        a6.sin6_family = AF_INET6;
        a6.sin6_addr = in6addr_any;
        a6.sin6_port = htons(port);
        // IPV6_V6ONLY, set above, makes this bind test the IPv6 port alone, without also claiming
        // the IPv4 one just released.
        bool ok = ::bind(s6, reinterpret_cast<sockaddr*>(&a6), sizeof a6) == 0;
        ::close(s6);
        if (ok) return port;
    }
    // Reached when all 50 attempts failed to bind or clashed on IPv6.
    throw std::runtime_error("no free TCP port");
}

bool Listening(uint16_t port) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
}

// The state letter follows ") " after the command name, which rfind finds even when the name
// contains ')'. A missing file means the process is gone. An unexpected layout counts as alive.
bool ProcessAlive(uint32_t pid) {
    std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty()) return false;
    auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
}

// A file that cannot be opened yields an empty string, which ProcessAlive treats as a gone
// process.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Writes a sibling .tmp file and renames it over path, so a reader sees either the old file or the
// whole new one.
void WriteFile(const std::string& path, const std::string& text) {
    std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out) throw std::runtime_error("cannot write " + tmp);
    }
    fs::rename(tmp, path);
}

// Copies the service binary into its own folder and picks a port. The environment variables set
// here go to every child that Run forks, and the START and PIPE variables are cleared so values
// from this process do not reach them.
HubProcess::HubProcess() {
    folder_ = dir_.File("prog/");
    fs::create_directories(folder_);
    program_ = folder_ + "StockHubService";
    fs::copy_file(STOCKHUB_PATH, program_);
    port_ = FreePort();
    ::setenv("STOCKLINK_SERVICE_DIR", RegistryDir().c_str(), 1);
    ::setenv("STOCKLINK_HUB_PORT", std::to_string(port_).c_str(), 1);
    ::setenv("STOCKLINK_NET_TIMEOUT", "20", 1);
    ::unsetenv("STOCKLINK_SERVICE_START");
    ::unsetenv("STOCKLINK_SERVICE_PIPE");
    // The central database must exist before PointAt writes its path into ServidorCentral.ini.
    central_ = std::make_unique<testdb::TestDatabase>(testdb::Kind::Central);
    SetCredentials(kUser, kPassword);
    PointAt(central_->Path());
}

// Each step has its own try, so one failure does not skip the next and nothing leaves the
// destructor. A service that is still running is killed, then polled up to 100 times 20 ms apart.
HubProcess::~HubProcess() {
    try {
        if (State() != "STOPPED") Net("stop");
    } catch (...) {
    }
    try {
        auto st = svc::ServiceManager().Query("StockHub");
        if (st.State != svc::TCurrentStatus::csStopped && st.Pid) ::kill(pid_t(st.Pid), SIGKILL);
        for (int i = 0; i < 100 && svc::ServiceManager().Query("StockHub").State != svc::TCurrentStatus::csStopped; ++i)
            std::this_thread::sleep_for(20ms);
    } catch (...) {
    }
}

// Rewrites tolvena.ini whole, so anything else in that file is lost.
void HubProcess::SetCredentials(const std::string& user, const std::string& password) {
    WriteTolvenaIni("[Tolvena]\r\nUsuarioServidorCentral=" + user + "\r\nSenhaServidorCentral=" + password + "\r\n");
}

void HubProcess::WriteTolvenaIni(const std::string& text) { WriteFile(folder_ + "tolvena.ini", text); }

// The server is written as host/port of the test database server, and VendorLib is left empty.
void HubProcess::PointAt(const std::string& databasePath) {
    auto env = testdb::Server();
    WriteFile(folder_ + "ServidorCentral.ini", "[Banco]\r\nServidor=" + env.host + "/" + env.port +
                                                   "\r\nCaminho=" + databasePath + "\r\nVendorLib=\r\nSenha=" +
                                                   env.password + "\r\n");
}

// The program path goes first so execv gets it as both argv[0] and the file to run.
ProcessResult HubProcess::Program(std::vector<std::string> args) {
    args.insert(args.begin(), program_);
    return Run(args);
}

ProcessResult HubProcess::Net(const std::string& verb) { return Run({NET_PATH, verb, "StockHub"}); }

// installed_ makes repeated Start calls install only once. A non-zero exit throws with stderr.
void HubProcess::Install() {
    if (installed_) return;
    auto r = Program({"/install", "/silent"});
    if (r.exitCode != 0) throw std::runtime_error("install failed: " + r.err);
    installed_ = true;
}

void HubProcess::Start() {
    Install();
    auto r = Net("start");
    if (r.exitCode != 0) throw std::runtime_error("net start failed: " + r.out + r.err);
}

void HubProcess::Stop() {
    auto r = Net("stop");
    if (r.exitCode != 0) throw std::runtime_error("net stop failed: " + r.out + r.err);
}

// "STATE: RUNNING\n" yields "RUNNING". A failed query or a missing marker yields "ERROR " plus
// stderr, which the destructor treats as not stopped, so it attempts a stop.
std::string HubProcess::State() {
    auto r = Net("query");
    auto pos = r.out.find("STATE: ");
    if (r.exitCode != 0 || pos == std::string::npos) return "ERROR " + r.err;
    return r.out.substr(pos + 7, r.out.find('\n', pos) - pos - 7);
}

uint32_t HubProcess::Pid() { return svc::ServiceManager().Query("StockHub").Pid; }

// Builds the connection without opening it: tcp/ip to host on the fixture's port, with the given
// credentials and a 60000 ms timeout.
std::unique_ptr<rpc::SQLConnection> HubProcess::Connect(const std::string& user, const std::string& password,
                                                        const std::string& host) const {
    auto c = std::make_unique<rpc::SQLConnection>();
    c->DriverName = "DataSnap";
    for (const char* p : {"DriverUnit=Data.DBXDataSnap", "CommunicationProtocol=tcp/ip", "DatasnapContext=datasnap/",
                          "DriverName=DataSnap"})
        c->Params().Add(p);
    c->Params().Add("HostName=" + host);
    c->Params().Add("Port=" + std::to_string(port_));
    c->Params().Add("DSAuthenticationUser=" + user);
    c->Params().Add("DSAuthenticationPassword=" + password);
    c->Params().Add("CommunicationTimeout=60000");
    return c;
}

// server borrows conn's pointer, so the Session must outlive every dataset made by DataSet.
Session::Session(std::unique_ptr<rpc::SQLConnection> c) : conn(std::move(c)) {
    server.ServerClassName = "TServerMethods1";
    server.SQLConnection = conn.get();
}

std::unique_ptr<rpc::ClientDataSet> Session::DataSet(const std::string& provider, int packetRecords) {
    auto ds = std::make_unique<rpc::ClientDataSet>();
    ds->Name = "Cds" + provider;
    ds->RemoteServer = &server;
    ds->ProviderName = provider;
    ds->PacketRecords = packetRecords;
    return ds;
}

// Origin numbers run on from firstOrigin, so three rows from 51 carry 51, 52 and 53. Messages are
// collected only when errors is non-null.
int Session::SendLog(int store, const std::vector<std::pair<std::string, std::string>>& rows, int64_t firstOrigin,
                     std::vector<std::string>* errors) {
    auto cds = DataSet("DPLogEstoqueRec");
    cds->OnReconcileError = [errors](rpc::ClientDataSet&, const rpc::ReconcileError& E, rpc::UpdateKind,
                                     rpc::ReconcileAction&) {
        if (errors) errors->push_back(E.what());
    };
    cds->Open();
    int64_t origin = firstOrigin;
    for (const auto& [product, stock] : rows) {
        cds->Append();
        cds->FieldByName("SEQUENCIALLOJAORIGEM").AsLargeInt(origin++);
        cds->FieldByName("CODIGOLOJA").AsInteger(store);
        // Leaving CODIGOPRODUTO unset lets a test send a row with no product.
        if (product != "<null>") cds->FieldByName("CODIGOPRODUTO").AsString(product);
        cds->FieldByName("ESTOQUEATUAL").AsCurrency(db::Currency::Parse(stock));
        cds->Post();
    }
    return cds->ApplyUpdates(0);
}

// The walk from First to Eof fetches every packet, so the result holds all rows above the
// watermark.
std::vector<int64_t> Session::ReadLogAbove(int64_t watermark, int store) {
    auto cds = DataSet("DPCadLogEstoqueREC");
    cds->Params().CreateParam("SEQUENCIAL").AsString(std::to_string(watermark));
    cds->Params().CreateParam("CODIGOLOJA").AsInteger(store);
    cds->Open();
    std::vector<int64_t> seen;
    for (cds->First(); !cds->Eof(); cds->Next()) seen.push_back(cds->FieldByName("SEQUENCIAL").AsLargeInt());
    return seen;
}

// Opens and drops its own connection on each call, so nothing is held between calls.
void Exec(const db::ConnectionParams& params, const std::string& sql) {
    db::Connection c(params);
    c.Open();
    c.ExecSQL(sql);
}

// Only the first column of the first row is returned.
int64_t Scalar(const db::ConnectionParams& params, const std::string& sql) {
    db::Connection c(params);
    db::Query q(c);
    q.SetSQL(sql);
    q.Open();
    return q.Fields(0).AsLargeInt();
}

}  // namespace hubtest
