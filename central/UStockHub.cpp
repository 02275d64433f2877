/*
 * Builds the service module that hosts the central server. It configures a TCP transport with
 * compression and login checks against "tolvena.ini", and a server class that hands each
 * connection a TServerMethods1. Stop, pause and the destructor halt the server and close every
 * pooled attachment, and continue restarts the server.
 */
#include "central/UStockHub.h"

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "central/ConnectionPool.h"
#include "central/ServerMethodsUnit1.h"
#include "platform/settings/IniFile.h"
#include "platform/settings/ProgramFolder.h"

// ServiceController dereferences this pointer, so it must be set before any control code arrives.
TStockHub* StockHub = nullptr;

void ServiceController(uint32_t CtrlCode) { StockHub->Controller(CtrlCode); }

// An unset or empty variable gives the default port. "3054" gives 3054, while "30x", "-1" and
// "70000" throw, and "0" is accepted.
uint16_t StockHubPort() {
    const char* env = std::getenv(kStockHubPortVariable);
    if (!env || !*env) return kStockHubPort;
    char* end = nullptr;
    // errno is cleared so that an out-of-range value, which strtol reports through errno, is not
    // confused with a leftover error.
    errno = 0;
    long port = std::strtol(env, &end, 10);
    if (errno != 0 || *end != '\0' || end == env || port < 0 || port > 65535)
        throw std::runtime_error(std::string(kStockHubPortVariable) + " is not a TCP port number: \"" + env + "\"");
    return static_cast<uint16_t>(port);
}

TStockHub::TStockHub() {
    Name = "StockHub";
    DisplayName = "Replicador de Estoque (Sender)";
    OnStart = [this](svc::TService* Sender, bool& Started) { ServiceStart(Sender, Started); };

    DSTCPServerTransport1.Port = StockHubPort();
    // Messages larger than 1024 bytes are compressed.
    DSTCPServerTransport1.Filters.AddFilter("ZLibCompression", {"CompressMoreThan=1024"});
    DSTCPServerTransport1.AuthenticationManager = &DSAuthenticationManager1;
    DSTCPServerTransport1.PoolSize = 10;
    DSTCPServerTransport1.MaxThreads = 0;

    DSAuthenticationManager1.OnUserAuthenticate =
        [this](rpc::DSAuthenticationManager& Sender, const std::string& Protocol, const std::string& Context,
               const std::string& User, const rpc::DSPasswordProof& Password, bool& valid,
               std::vector<std::string>& UserRoles) {
            DSAuthenticationManager1UserAuthenticate(Sender, Protocol, Context, User, Password, valid, UserRoles);
        };
    DSAuthenticationManager1.OnUserAuthorize = [this](rpc::DSAuthenticationManager& Sender,
                                                      const rpc::DSAuthorizeEventObject& AuthorizeEventObject,
                                                      bool& valid) {
        DSAuthenticationManager1UserAuthorize(Sender, AuthorizeEventObject, valid);
    };
    DSServerClass1.OnGetClass = [this](rpc::DSServerClass& DSServerClass, rpc::PersistentClass& PersistentClass) {
        DSServerClass1GetClass(DSServerClass, PersistentClass);
    };

    // The server starts as the module is loaded; a port held by another process fails the
    // creation of the module, and with it the whole run.
    DSServer1.Start();
}

TStockHub::~TStockHub() {
    try {
        // Stop errors are ignored so that the pool is still cleared and no attachment outlives the
        // module.
        DSServer1.Stop();
    } catch (...) {
    }
    central::ConnectionPool::Instance().Clear();
}

svc::TServiceController TStockHub::GetServiceController() { return ServiceController; }

void TStockHub::ServiceStart(svc::TService*, bool&) { DSServer1.Start(); }

bool TStockHub::DoStop() {
    // The server is stopped before the idle attachments are closed.
    DSServer1.Stop();
    central::ConnectionPool::Instance().Clear();
    return svc::TService::DoStop();
}

bool TStockHub::DoPause() {
    DSServer1.Stop();
    // A paused server holds no attachment of the central database.
    central::ConnectionPool::Instance().Clear();
    return svc::TService::DoPause();
}

bool TStockHub::DoContinue() {
    // The base continue runs first, and the server restarts only afterwards.
    bool result = svc::TService::DoContinue();
    DSServer1.Start();
    return result;
}

void TStockHub::DSServerClass1GetClass(rpc::DSServerClass&, rpc::PersistentClass& PersistentClass) {
    PersistentClass = rpc::PersistentClass::Of<TServerMethods1>("TServerMethods1");
}

void TStockHub::DSAuthenticationManager1UserAuthenticate(rpc::DSAuthenticationManager&, const std::string&,
                                                         const std::string&, const std::string& User,
                                                         const rpc::DSPasswordProof& Password, bool& valid,
                                                         std::vector<std::string>&) {
    // Read at every connect, so a changed setting applies to the next connection.
    settings::IniFile ini(settings::ProgramFolder() + "tolvena.ini");
    std::string user = ini.ReadString("Tolvena", "UsuarioServidorCentral", "");
    std::string password = ini.ReadString("Tolvena", "SenhaServidorCentral", "");
    // An empty user or password in the file rejects every login. The user name comparison is
    // case-sensitive.
    valid = !user.empty() && !password.empty() && User == user && Password.Matches(password);
}

void TStockHub::DSAuthenticationManager1UserAuthorize(rpc::DSAuthenticationManager&,
                                                      const rpc::DSAuthorizeEventObject&, bool& valid) {
    // Every request of an authenticated user is authorized.
    valid = true;
}
