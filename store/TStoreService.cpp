/*
 * Builds the shared service module and runs its timer cycle. The constructor wires a DataSnap
 * connection to the central server, a Firebird connection with a read-write default transaction
 * and a read-only one, the timer, and the eight service handlers. Start and continue rerun both
 * connection set-ups under ConnectionLock. Execute enables the timer and processes requests until
 * the service thread is terminated. Each tick connects whichever side is down, runs CycleWork when
 * both stand, then tears everything down through a FinalBlock before any error leaves.
 */
#include "store/TStoreService.h"

#include <cstdlib>
#include <exception>

#include "common/DoSaveLog.h"
#include "platform/settings/IniFile.h"
#include "platform/settings/ProgramFolder.h"

namespace store {

namespace {

// A positive decimal number from the environment, or def.
long EnvNumber(const char* name, long def, long max) {
    const char* text = std::getenv(name);
    // An unset or empty variable yields def without parsing.
    if (!text || !*text) return def;
    char* end = nullptr;
    long v = std::strtol(text, &end, 10);
    // The whole text must be digits and end within (0, max], otherwise def: "3051x" stops end at
    // 'x', and "0", "-1" or "70000" for the port (max 65535) all give def.
    if (*end != '\0' || v <= 0 || v > max) return def;
    return v;
}

}  // namespace

// The header declares ConnBrestovia before both transactions, so it is already constructed when
// they bind to it here; reordering those fields would hand them an unconstructed connection.
TStoreService::TStoreService(std::string serviceName, std::string displayName)
    : TransEscrita(ConnBrestovia, db::TxAccess::ReadWrite), TransLeitura(ConnBrestovia, db::TxAccess::ReadOnly) {
    Name = std::move(serviceName);
    DisplayName = std::move(displayName);

    ConnServer.ConnectionName = "DataSnapCONNECTION";
    ConnServer.DriverName = "DataSnap";
    ConnServer.LoginPrompt = false;
    auto& sp = ConnServer.Params();
    sp.Add("DriverUnit=Data.DBXDataSnap");
    sp.Add("CommunicationProtocol=tcp/ip");
    sp.Add("DatasnapContext=datasnap/");
    sp.Add("DriverName=DataSnap");
    sp.Add("HostName=localhost");
    // The central port is 2507 unless STOCKLINK_HUB_PORT holds a valid port, e.g. "3051" gives
    // Port=3051.
    sp.Add("Port=" + std::to_string(EnvNumber(kCentralPortVariable, kCentralPort, 65535)));
    sp.Add("Filters={}");

    DSPServer.ServerClassName = "TServerMethods1";
    // The providers of every dataset set up through ConfigureClientDataSet are reached over this
    // DataSnap connection.
    DSPServer.SQLConnection = &ConnServer;

    auto& lp = ConnBrestovia.Params();
    lp.Add("User_Name=SYSDBA");
    lp.Add("Password=");
    lp.Add("Protocol=TCPIP");
    lp.Add("Server=localhost");
    lp.Add("CharacterSet=ISO8859_1");
    lp.Add("PageSize=8192");
    lp.Add("Database=C:\\TESTE SPED\\TOLVENA.FDB");
    lp.Add("DriverID=FB");
    ConnBrestovia.SetDefaultTransaction(TransEscrita);

    // The interval is at most one day (86400000 ms) and 10000 ms without the variable.
    Timer1.SetInterval(static_cast<uint32_t>(EnvNumber(kTimerIntervalVariable, kTimerInterval, 86400000)));
    // Each handler captures this, so it must not outlive the module.
    Timer1.OnTimer = [this](svc::TTimer* Sender) { Timer1Timer(Sender); };

    AfterInstall = [this](svc::TService* Sender) { ServiceAfterInstall(Sender); };
    AfterUninstall = [this](svc::TService* Sender) { ServiceAfterUninstall(Sender); };
    OnContinue = [this](svc::TService* Sender, bool& Continued) { ServiceContinue(Sender, Continued); };
    OnExecute = [this](svc::TService* Sender) { ServiceExecute(Sender); };
    OnPause = [this](svc::TService* Sender, bool& Paused) { ServicePause(Sender, Paused); };
    OnShutdown = [this](svc::TService* Sender) { ServiceShutdown(Sender); };
    OnStart = [this](svc::TService* Sender, bool& Started) { ServiceStart(Sender, Started); };
    OnStop = [this](svc::TService* Sender, bool& Stopped) { ServiceStop(Sender, Stopped); };
}

TStoreService::~TStoreService() = default;

std::string TStoreService::IniFileName() { return settings::ProgramFolder() + "tolvena.ini"; }

void TStoreService::ConfigureClientDataSet(rpc::ClientDataSet& DataSet, std::string name,
                                           std::string providerName) {
    DataSet.Name = std::move(name);
    DataSet.RemoteServer = &DSPServer;
    DataSet.ProviderName = std::move(providerName);
    DataSet.PacketRecords = 500;
}

void TStoreService::ServiceAfterInstall(svc::TService*) { common::DoSaveLog("Instalou o Serviço"); }

void TStoreService::ServiceAfterUninstall(svc::TService*) { common::DoSaveLog("Desinstalou o Serviço"); }

void TStoreService::ConfiguraConexoes() {
    // Timer1Timer holds this same mutex for a whole cycle, so parameters are never rewritten while
    // a cycle is connected.
    std::lock_guard<std::mutex> lock(ConnectionLock);
    ConfiguraConexaoCentral(*this);
    ConfiguraConexaoLocal(*this);
    // The hook runs last, after both set-ups have written their new parameters.
    ConnectionsConfigured();
}

bool TStoreService::MonitorarComando() {
    // A fresh IniFile on every call, so an edited switch takes effect at the next cycle without a
    // restart.
    return settings::IniFile(IniFileName()).ReadBool("Tolvena", "MonitorarComando", false);
}

int TStoreService::LeCodigoLoja(db::Query& TBPadrao) {
    TBPadrao.Close();
    TBPadrao.Open();
    // An empty PADRAO yields store code 0.
    const int codigo = TBPadrao.Eof() ? 0 : TBPadrao.FieldByName("CODIGOLOJA").AsInteger();
    // Closed at once: an open cursor keeps its automatic read-write transaction running, which
    // would hold back the send horizon and leave later writes in that transaction uncommitted.
    TBPadrao.Close();
    return codigo;
}

void TStoreService::ServiceStart(svc::TService*, bool&) {
    // If a set-up throws, the start fails before the log line is written.
    ConfiguraConexoes();
    common::DoSaveLog("Iniciou o Serviço");
}

void TStoreService::ServiceExecute(svc::TService*) {
    // The main thread owns the timer: these wait until it has switched it.
    Timer1.SetEnabled(true);
    while (!ServiceThread()->Terminated()) ServiceThread()->ProcessRequests(true);
    // Once the service thread is terminated, the timer is switched off so no further cycle is
    // scheduled.
    Timer1.SetEnabled(false);
}

void TStoreService::ServicePause(svc::TService*, bool&) { common::DoSaveLog("Pausou o Serviço"); }

void TStoreService::ServiceContinue(svc::TService*, bool&) {
    // A continue rereads the settings, so changes made while paused apply from the next cycle.
    ConfiguraConexoes();
    common::DoSaveLog("Reiniciou o Serviço");
}

void TStoreService::ServiceStop(svc::TService*, bool&) { common::DoSaveLog("Parou o Serviço"); }

void TStoreService::ServiceShutdown(svc::TService*) { common::DoSaveLog("Fechou o Serviço"); }

void TStoreService::Timer1Timer(svc::TTimer*) {
    // Switched off first so a slow cycle cannot be re-entered by another tick; the final block
    // switches it back on, which is why the interval runs from the end of one cycle.
    Timer1.SetEnabled(false);
    // A unique_lock rather than a lock_guard, because the final block releases it explicitly
    // before the timer is re-enabled.
    std::unique_lock<std::mutex> lock(ConnectionLock);
    // Holds the work's error so the teardown below always runs before it leaves.
    std::exception_ptr workError;
    try {
        // The cycle never retries with another password: the parameters are the set-up's.
        if (!ConnServer.Connected()) {
            try {
                // A failed open is only logged; the Connected check below then skips the work for
                // this cycle.
                ConnServer.Open();
            } catch (const std::exception& e) {
                common::DoSaveLog(e.what());
            }
        }
        if (!ConnBrestovia.Connected()) {
            try {
                ConnBrestovia.Open();
            } catch (const std::exception& e) {
                common::DoSaveLog(e.what());
            }
        }
        // Both sides must stand: the work reads from the central server and writes to the store.
        if (ConnServer.Connected() && ConnBrestovia.Connected()) CycleWork();
    } catch (...) {
        workError = std::current_exception();
    }

    // Each Run executes even if an earlier one failed; datasets close before their connections,
    // and the lock is released before the timer resumes.
    FinalBlock Final;
    CloseCycleDataSets(Final);
    Final.Run([&] { ConnServer.Close(); });
    Final.Run([&] { ConnBrestovia.Close(); });
    Final.Run([&] { lock.unlock(); });
    Final.Run([&] { Timer1.SetEnabled(true); });

    // The work's error takes precedence; a teardown failure is raised only when the work
    // succeeded.
    if (workError) std::rethrow_exception(workError);
    Final.Rethrow();
}

}  // namespace store
