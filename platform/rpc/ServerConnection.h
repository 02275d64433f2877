#pragma once
// One client connection on the server side: the session with its server-class instances.

#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "platform/rpc/Channel.h"
#include "platform/rpc/DSServerModule.h"
#include "platform/rpc/Message.h"
#include "platform/rpc/Request.h"
#include "platform/rpc/TransportFilter.h"

namespace rpc {

class DSTCPServerTransport;
class DSAuthenticationManager;

// The transport's settings as they stood at its start.
struct TransportSettings {
    TransportFilterCollection Filters;
    DSAuthenticationManager* AuthenticationManager = nullptr;
    std::chrono::milliseconds AdmissionTimeout{30000};
    std::chrono::milliseconds SendTimeout{120000};
    bool ReadAhead = true;
};

class ServerConnection {
public:
    ServerConnection(DSTCPServerTransport& transport, std::shared_ptr<const TransportSettings> settings);
    ~ServerConnection();

    Channel& GetChannel() { return channel_; }
    // Runs the whole connection, in its pool thread.
    void Serve();

private:
    void Admit();
    json Dispatch(const json& request);
    json GetRecords(const Request& r);
    void ReadAhead();
    void Authorize(const std::string& className, const std::string& method, const std::string& provider);
    DSServerModule& Instance(const std::string& className);
    Provider& FindProvider(const std::string& className, const std::string& provider);
    json Receive(std::chrono::milliseconds timeout, std::size_t maxMessage);
    void Send(const json& message);
    void FreeInstances();

    DSTCPServerTransport& transport_;
    std::shared_ptr<const TransportSettings> settings_;
    Channel channel_;
    FilterChain filters_;
    std::string user_;
    std::vector<std::string> roles_;
    std::map<std::string, std::unique_ptr<DSServerModule>, std::less<>> instances_;

    // The next packet of a fetch, read while the client takes in the last one. It is served
    // to the next call that continues that fetch; a call that starts the fetch again drops it.
    struct Packet {
        DataPacket packet;
        std::string error;  // the read failed: the next call gets this error
    };
    using FetchKey = std::pair<std::string, std::string>;  // class, provider
    std::map<FetchKey, Packet> readAhead_;
    std::optional<std::pair<FetchKey, int>> readAheadDue_;  // key, rows per packet
};

}  // namespace rpc
