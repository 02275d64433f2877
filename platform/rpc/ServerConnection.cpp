/*
 * Runs one client connection on the server. Serve accepts the channel, builds the filter chain
 * from the shared settings and admits the client through a nonce-carrying hello and a credential
 * check. It then loops: receive one request, dispatch it, send one reply. Server-class instances
 * are created on first use for each class name and live until the connection ends. When a fetch is
 * not at its end, GetRecords only schedules the next packet; ReadAhead reads it after the reply
 * has gone out, and the next call that continues that fetch is answered from the stored packet.
 */
#include "platform/rpc/ServerConnection.h"

#include <algorithm>

#include "platform/rpc/Admission.h"
#include "platform/rpc/DSAuthenticationManager.h"
#include "platform/rpc/DSTCPServerTransport.h"
#include "platform/rpc/Error.h"
#include "platform/rpc/Limits.h"
#include "platform/rpc/Request.h"
#include "platform/rpc/RowCodec.h"
#include "platform/rpc/Wire.h"

namespace rpc {

namespace {

json Ok() { return json{{"ok", true}}; }

// The "fatal" key is present only on replies that end the connection; otherwise it is left out.
json Failure(const std::string& message, bool fatal) {
    json reply{{"ok", false}, {"error", message}};
    if (fatal) reply["fatal"] = true;
    return reply;
}

// Field definitions go out only when the request asked for metadata. Rows are packed against
// packet.Fields and sent as one JSON binary value, so the client must decode them with the same
// field list.
json PacketReply(const DataPacket& packet, bool metadata) {
    json reply = Ok();
    if (metadata) reply["fields"] = wire::EncodeFields(packet.Fields);
    std::string rows = wire::PackRows(packet.Rows, packet.Fields);
    reply["rows"] = json::binary(std::vector<uint8_t>(rows.begin(), rows.end()));
    reply["eof"] = packet.Eof;
    return reply;
}

}  // namespace

ServerConnection::ServerConnection(DSTCPServerTransport& transport, std::shared_ptr<const TransportSettings> settings)
    : transport_(transport), settings_(std::move(settings)) {}

// Serve has already emptied the map on its way out, and FreeInstances on an empty map does
// nothing, so this second call only matters when Serve never ran.
ServerConnection::~ServerConnection() { FreeInstances(); }

void ServerConnection::Serve() {
    try {
        channel_.Accepted();
        // The chain must exist before Admit, because every frame after the hello, the credentials
        // included, passes through it.
        filters_ = FilterChain(settings_->Filters);
        Admit();
        for (;;) {
            json request = Receive(std::chrono::milliseconds(0), limits::MaxMessage);
            Send(Dispatch(request));
            // Runs after Send, so the next packet is read while the client is still taking in this
            // reply.
            ReadAhead();
        }
    } catch (const ConnectionClosed&) {
    } catch (const std::exception& e) {
        // A broken request: the reason goes back as the last message.
        try {
            // The reason is marked fatal. Any failure while sending it or closing is swallowed,
            // since the connection ends either way.
            Send(Failure(e.what(), true));
            channel_.CloseGracefully(std::chrono::milliseconds(2000));
        } catch (...) {
        }
    } catch (...) {
    }
    // Reached on every way out of the loop, so instances are destroyed before the channel closes.
    FreeInstances();
    channel_.Close();
}

void ServerConnection::FreeInstances() {
    // Destroyed one by one, so an instance whose destructor throws frees the others still.
    while (!instances_.empty()) {
        // extract takes the node out of the map before it is reset, so the loop still advances
        // when a destructor throws.
        auto node = instances_.extract(instances_.begin());
        try {
            node.mapped().reset();
        } catch (...) {
        }
    }
}

json ServerConnection::Receive(std::chrono::milliseconds timeout, std::size_t maxMessage) {
    // The frame limit is one byte over maxMessage, capped at limits::MaxFrame; after the filters,
    // Input rejects any message over maxMessage.
    std::string frame = channel_.ReadFrame(std::min(maxMessage + 1, limits::MaxFrame), timeout);
    return UnpackMessage(filters_.Input(std::move(frame), maxMessage));
}

void ServerConnection::Send(const json& message) {
    std::string frame = filters_.Output(PackMessage(message));
    // A filtered reply larger than limits::MaxFrame is replaced by a non-fatal failure naming its
    // size, so the connection stays open and the client can ask again for fewer rows.
    if (frame.size() > limits::MaxFrame)
        frame = filters_.Output(PackMessage(Failure(
            "Reply of " + std::to_string(frame.size()) + " bytes exceeds the limit of " +
                std::to_string(limits::MaxFrame) + " bytes; ask for fewer rows per packet",
            false)));
    channel_.WriteFrame(frame, settings_->SendTimeout);
}

void ServerConnection::Admit() {
    // The nonce goes out in the hello and back into DSPasswordProof, which ties the client's proof
    // to this connection.
    std::string nonce = MakeNonce();
    json hello{{"server", "StockLink DataSnap"},
               {"version", 1},
               {"filters", settings_->Filters.ToJson()},
               {"nonce", json::binary(std::vector<uint8_t>(nonce.begin(), nonce.end()))}};
    // The filter list itself cannot be filtered: the client learns the filters from it.
    channel_.WriteFrame(PackMessage(hello), settings_->SendTimeout);

    json request;
    try {
        // Uses the admission timeout and the smaller admission message limit. ConnectionClosed and
        // ProtocolError pass through unchanged; any other rpc::Error, a timeout for instance,
        // becomes a ProtocolError such as "No credentials within 30000 ms".
        request = Receive(settings_->AdmissionTimeout, limits::MaxAdmissionMessage);
    } catch (const ConnectionClosed&) {
        throw;
    } catch (const ProtocolError&) {
        throw;
    } catch (const Error&) {
        throw ProtocolError("No credentials within " + std::to_string(settings_->AdmissionTimeout.count()) + " ms");
    }
    // The first message must be a connect; anything else ends the connection before any call runs.
    if (!request.is_object() || !request.contains("op") || request["op"] != "connect")
        throw ProtocolError("Not admitted: the connection must present its credentials first");
    Request r = DecodeRequest(request);
    DSPasswordProof password(nonce, r.user, r.proof);
    std::string user = r.user;

    std::vector<std::string> roles;
    bool valid = true;
    // With no authentication manager every client is admitted, with an empty role list.
    if (settings_->AuthenticationManager)
        valid = settings_->AuthenticationManager->Authenticate(r.protocol, r.context, user, password, roles);
    // A refused client gets a non-fatal failure and a graceful close; ConnectionClosed then makes
    // Serve end quietly, without a second reply.
    if (!valid) {
        Send(Failure(AuthenticationRejected, false));
        channel_.CloseGracefully(std::chrono::milliseconds(2000));
        throw ConnectionClosed("refused");
    }
    // User and roles are stored only after success; Authorize passes them on for every later call.
    user_ = std::move(user);
    roles_ = std::move(roles);
    Send(Ok());
}

void ServerConnection::Authorize(const std::string& className, const std::string& method,
                                 const std::string& provider) {
    // With no authentication manager every call is allowed.
    if (!settings_->AuthenticationManager) return;
    // The alias joins class and method, e.g. "Orders.AS_GetRecords".
    DSAuthorizeEventObject call{user_, roles_, className, method, className + "." + method, provider};
    if (!settings_->AuthenticationManager->Authorize(call))
        throw Error("User " + user_ + " is not authorized to call " + call.MethodAlias);
}

DSServerModule& ServerConnection::Instance(const std::string& className) {
    auto it = instances_.find(className);
    if (it != instances_.end()) return *it->second;
    std::string resolved;
    auto instance = transport_.Server().CreateInstance(className, resolved);
    if (!instance) throw Error("Server class " + className + " not found");
    // Cached under the name the client asked for, so later calls with that name reuse the same
    // instance.
    return *instances_.emplace(className, std::move(instance)).first->second;
}

Provider& ServerConnection::FindProvider(const std::string& className, const std::string& provider) {
    Provider* p = Instance(className).FindProvider(provider);
    if (!p) throw Error("Provider " + provider + " not found in " + className);
    return *p;
}

json ServerConnection::GetRecords(const Request& r) {
    Authorize(r.className, "AS_GetRecords", r.provider);
    const GetRecordsRequest& request = r.getRecords;
    FetchKey key{r.className, r.provider};
    DataPacket packet;
    auto ahead = readAhead_.find(key);
    // A reset or new parameters start the fetch over, so a stored packet no longer follows on from
    // the client's last one.
    const bool restarts = request.Reset || request.Params.has_value();
    // The stored packet is used only by a plain continuation: no restart and no command text. A
    // stored read error is raised now, as this call's own failure.
    if (ahead != readAhead_.end() && !restarts && request.CommandText.empty()) {
        Packet read = std::move(ahead->second);
        readAhead_.erase(ahead);
        if (!read.error.empty()) throw Error(read.error);
        packet = std::move(read.packet);
    } else {
        // A restart discards the stored packet, so a stale page is never served afterwards.
        if (ahead != readAhead_.end() && restarts) readAhead_.erase(ahead);
        packet = FindProvider(r.className, r.provider).GetRecords(request);
    }
    // The read-ahead asks for the same number of rows per packet as this call did.
    if (!packet.Eof && settings_->ReadAhead) readAheadDue_ = {key, request.Count};
    return PacketReply(packet, request.MetaData);
}

void ServerConnection::ReadAhead() {
    if (!readAheadDue_) return;
    // Cleared before reading, so a failing read is attempted once, not after every later request.
    auto [key, count] = *readAheadDue_;
    readAheadDue_.reset();
    Packet next;
    try {
        GetRecordsRequest request;
        request.Count = count;
        // Apart from Count the request keeps its defaults (no reset, parameters or command text),
        // so the provider simply continues the fetch.
        next.packet = FindProvider(key.first, key.second).GetRecords(request);
    } catch (const std::exception& e) {
        next.error = e.what();
        // An exception with an empty message still leaves a non-empty error, because GetRecords
        // tells a failed read by error.empty().
        if (next.error.empty()) next.error = "Reading the next packet failed";
    }
    // Replaces any packet already stored under the same class and provider.
    readAhead_[key] = std::move(next);
}

json ServerConnection::Dispatch(const json& message) {
    // Decoded in full first: a malformed request ends the connection, a failing call does not.
    Request r = DecodeRequest(message);
    // A second connect counts as a protocol error and ends the connection.
    if (r.op == Request::Op::Connect) throw ProtocolError("Already admitted");
    try {
        json reply = Ok();
        switch (r.op) {
        case Request::Op::GetRecords:
            return GetRecords(r);
        case Request::Op::ApplyUpdates: {
            Authorize(r.className, "AS_ApplyUpdates", r.provider);
            // Each row error goes back as a two-element array [index, message].
            ApplyResult result = FindProvider(r.className, r.provider).ApplyUpdates(r.delta, r.maxErrors);
            json errors = json::array();
            for (const auto& e : result.Errors) errors.push_back(json::array({e.Index, e.Message}));
            reply["errorCount"] = result.ErrorCount;
            reply["applied"] = result.Applied;
            reply["processed"] = result.Processed;
            reply["errors"] = std::move(errors);
            return reply;
        }
        case Request::Op::GetParams:
            Authorize(r.className, "AS_GetParams", r.provider);
            reply["params"] = wire::EncodeParams(FindProvider(r.className, r.provider).GetParams());
            return reply;
        case Request::Op::GetProviderNames:
            Authorize(r.className, "AS_GetProviderNames", "");
            reply["names"] = Instance(r.className).ProviderNames();
            return reply;
        case Request::Op::Call: {
            Authorize(r.className, r.method, "");
            auto result = Instance(r.className).CallMethod(r.method, r.args);
            // A method that returns no value answers with a JSON null result.
            reply["result"] = result ? json(*result) : json(nullptr);
            return reply;
        }
        case Request::Op::Connect:
        case Request::Op::Unknown:
            break;
        }
        // Reached for Unknown and Connect; the reply carries the op name as the client sent it.
        return Failure("Unknown request " + r.opName, false);
    } catch (const ProtocolError&) {
        throw;
    } catch (const std::exception& e) {
        return Failure(e.what(), false);
    }
}

}  // namespace rpc
