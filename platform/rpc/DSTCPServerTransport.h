#pragma once
// The TCP transport of a server: listeners on a port, one thread per client connection.
//
// Every IPv4 and IPv6 address of the machine is served unless BindAddresses names some
// (IPv6 is left out where the network stack has none). When a connection opens, the
// transport sends the client its filter list and a fresh admission nonce; every message
// after that passes the filters. The client must present its credentials first; then each
// request is authorized and dispatched to the session's instance of the server class.
// A malformed, oversized or premature message ends that connection only.

#include <asio.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/rpc/DSAuthenticationManager.h"
#include "platform/rpc/DSServer.h"
#include "platform/rpc/TransportFilter.h"

namespace rpc {

class ConnectionThreadPool;
class ServerConnection;
struct TransportSettings;

class DSTCPServerTransport {
public:
    explicit DSTCPServerTransport(DSServer& server);
    ~DSTCPServerTransport();  // stops
    DSTCPServerTransport(const DSTCPServerTransport&) = delete;
    DSTCPServerTransport& operator=(const DSTCPServerTransport&) = delete;

    // Settings; a change takes effect at the next start. Port 0 lets the system choose.
    uint16_t Port = 2507;
    TransportFilterCollection Filters;
    DSAuthenticationManager* AuthenticationManager = nullptr;  // none: every client admitted
    std::size_t PoolSize = 10;   // idle connection threads kept for reuse
    std::size_t MaxThreads = 0;  // 0: no upper limit
    std::vector<std::string> BindAddresses;  // empty: every IPv4 and IPv6 address
    std::chrono::milliseconds AdmissionTimeout{30000};
    std::chrono::milliseconds SendTimeout{120000};
    // Read a fetch's next packet while the client takes in the last one.
    bool ReadAhead = true;

    // Usually through DSServer::Start/Stop.
    void Start();
    void Stop();
    bool Started() const;

    // The port actually bound (Port, or the system's choice for 0).
    uint16_t BoundPort() const;
    // Addresses listened on, "0.0.0.0:2507", "[::]:2507".
    std::vector<std::string> ListenAddresses() const;
    std::size_t ConnectionCount() const;

    DSServer& Server() { return server_; }

private:
    friend class ServerConnection;
    void Accept(asio::ip::tcp::acceptor& acceptor);
    void RetryAccept(asio::ip::tcp::acceptor& acceptor);
    void Ended(ServerConnection* connection);

    DSServer& server_;
    std::unique_ptr<ConnectionThreadPool> pool_;
    std::unique_ptr<asio::io_context> context_;
    std::vector<std::unique_ptr<asio::ip::tcp::acceptor>> acceptors_;
    std::thread listener_;
    std::vector<std::string> listening_;
    uint16_t boundPort_ = 0;
    std::shared_ptr<const TransportSettings> activeSettings_;

    mutable std::mutex mutex_;
    std::condition_variable ended_;
    std::set<std::shared_ptr<ServerConnection>> open_;
    bool accepting_ = false;
    mutable std::mutex startStop_;
};

}  // namespace rpc
