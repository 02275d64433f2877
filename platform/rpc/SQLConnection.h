#pragma once
// A client connection to a DataSnap-like server over TCP, set up from a parameter list:
//
//   "CommunicationProtocol=tcp/ip", "HostName=localhost", "Port=2507",
//   "DatasnapContext=datasnap/", "DSAuthenticationUser=...", "DSAuthenticationPassword=...",
//   optional "ConnectTimeout=15000" and "CommunicationTimeout=600000" (milliseconds, 0: none).
//
// Other keys (DriverUnit, DriverName, Filters) are kept and not used: the client takes the
// filters the server announces. The password never leaves this process: the connection
// answers the server's challenge with a proof of it. Not thread-safe: one thread uses a
// connection at a time.

#include <chrono>
#include <memory>
#include <string>

#include "platform/db/ConnectionParams.h"
#include "platform/rpc/Message.h"

namespace rpc {

using ConnectionParams = db::ConnectionParams;

class Channel;
class FilterChain;

class SQLConnection {
public:
    SQLConnection();
    ~SQLConnection();
    SQLConnection(const SQLConnection&) = delete;
    SQLConnection& operator=(const SQLConnection&) = delete;

    std::string ConnectionName;
    std::string DriverName;
    bool LoginPrompt = false;  // no prompt exists; kept for the settings that name it

    ConnectionParams& Params() { return params_; }
    const ConnectionParams& Params() const { return params_; }

    // Connects and presents the credentials; nothing when connected. Throws rpc::Error with
    // the network error or the server's refusal text.
    void Open();
    void Close();
    bool Connected() const;

    // One request and its reply. A reply that reports failure throws rpc::Error with the
    // server's message; a broken connection throws and leaves this one closed.
    json Request(const json& request);

private:
    ConnectionParams params_;
    std::unique_ptr<Channel> channel_;
    std::unique_ptr<FilterChain> filters_;
    std::chrono::milliseconds communicationTimeout_{0};
};

}  // namespace rpc
