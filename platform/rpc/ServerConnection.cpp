#include "platform/rpc/ServerConnection.h"

#include "platform/rpc/Admission.h"
#include "platform/rpc/DSAuthenticationManager.h"
#include "platform/rpc/DSTCPServerTransport.h"
#include "platform/rpc/Error.h"
#include "platform/rpc/Limits.h"
#include "platform/rpc/Wire.h"

namespace rpc {

namespace {

json Ok() { return json{{"ok", true}}; }

json Failure(const std::string& message, bool fatal) {
    json reply{{"ok", false}, {"error", message}};
    if (fatal) reply["fatal"] = true;
    return reply;
}

}  // namespace

ServerConnection::ServerConnection(DSTCPServerTransport& transport, std::shared_ptr<const TransportSettings> settings)
    : transport_(transport), settings_(std::move(settings)) {}

ServerConnection::~ServerConnection() { FreeInstances(); }

void ServerConnection::Serve() {
    try {
        channel_.Accepted();
        filters_ = FilterChain(settings_->Filters);
        Admit();
        for (;;) {
            json request = Receive(std::chrono::milliseconds(0));
            Send(Dispatch(request));
        }
    } catch (const ConnectionClosed&) {
    } catch (const ProtocolError& e) {
        try {
            Send(Failure(e.what(), true));
        } catch (...) {
        }
    } catch (const std::exception& e) {
        try {
            Send(Failure(e.what(), true));
        } catch (...) {
        }
    } catch (...) {
    }
    FreeInstances();
    channel_.Close();
}

void ServerConnection::FreeInstances() {
    // Destroyed one by one, so an instance whose destructor throws frees the others still.
    while (!instances_.empty()) {
        auto node = instances_.extract(instances_.begin());
        try {
            node.mapped().reset();
        } catch (...) {
        }
    }
}

json ServerConnection::Receive(std::chrono::milliseconds timeout) {
    std::string frame = channel_.ReadFrame(limits::MaxFrame, timeout);
    return UnpackMessage(filters_.Input(std::move(frame)));
}

void ServerConnection::Send(const json& message) {
    std::string frame = filters_.Output(PackMessage(message));
    if (frame.size() > limits::MaxFrame)
        frame = filters_.Output(PackMessage(Failure(
            "Reply of " + std::to_string(frame.size()) + " bytes exceeds the limit of " +
                std::to_string(limits::MaxFrame) + " bytes; ask for fewer rows per packet",
            false)));
    channel_.WriteFrame(frame, settings_->SendTimeout);
}

void ServerConnection::Admit() {
    std::string nonce = MakeNonce();
    json hello{{"server", "StockLink DataSnap"},
               {"version", 1},
               {"filters", settings_->Filters.ToJson()},
               {"nonce", json::binary(std::vector<uint8_t>(nonce.begin(), nonce.end()))}};
    // The filter list itself cannot be filtered: the client learns the filters from it.
    channel_.WriteFrame(PackMessage(hello), settings_->SendTimeout);

    json request;
    try {
        request = Receive(settings_->AdmissionTimeout);
    } catch (const ConnectionClosed&) {
        throw;
    } catch (const ProtocolError&) {
        throw;
    } catch (const Error&) {
        throw ProtocolError("No credentials within " + std::to_string(settings_->AdmissionTimeout.count()) + " ms");
    }
    if (!request.is_object() || !request.contains("op") || request["op"] != "connect")
        throw ProtocolError("Not admitted: the connection must present its credentials first");
    std::string user = StringMember(request, "user", limits::MaxName);
    std::string protocol = request.contains("protocol") ? StringMember(request, "protocol", limits::MaxName) : "tcp/ip";
    std::string context = request.contains("context") ? StringMember(request, "context", limits::MaxName) : "";
    const json& proof = Member(request, "proof");
    if (!proof.is_binary() || proof.get_binary().size() != ProofSize)
        throw ProtocolError("Malformed message: invalid credentials");
    DSPasswordProof password(nonce, user, std::string(proof.get_binary().begin(), proof.get_binary().end()));

    std::vector<std::string> roles;
    bool valid = true;
    if (settings_->AuthenticationManager)
        valid = settings_->AuthenticationManager->Authenticate(protocol, context, user, password, roles);
    if (!valid) {
        Send(Failure(AuthenticationRejected, false));
        throw ConnectionClosed("refused");
    }
    user_ = std::move(user);
    roles_ = std::move(roles);
    Send(Ok());
}

void ServerConnection::Authorize(const std::string& className, const std::string& method,
                                 const std::string& provider) {
    if (!settings_->AuthenticationManager) return;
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
    return *instances_.emplace(className, std::move(instance)).first->second;
}

Provider& ServerConnection::FindProvider(const std::string& className, const std::string& provider) {
    Provider* p = Instance(className).FindProvider(provider);
    if (!p) throw Error("Provider " + provider + " not found in " + className);
    return *p;
}

json ServerConnection::Dispatch(const json& request) {
    if (!request.is_object()) throw ProtocolError("Malformed message: expected a map");
    std::string op = StringMember(request, "op", 32);
    if (op == "connect") throw ProtocolError("Already admitted");
    std::string className = StringMember(request, "class", limits::MaxName);

    // Decode everything first: a malformed request ends the connection, a failing call does not.
    if (op == "GetRecords") {
        std::string provider = StringMember(request, "provider", limits::MaxName);
        GetRecordsRequest r;
        int64_t count = IntegerMember(request, "count");
        r.Count = (count <= 0 || count > static_cast<int64_t>(limits::MaxPacketRecords))
                      ? static_cast<int>(limits::MaxPacketRecords)
                      : static_cast<int>(count);
        r.MetaData = BoolMember(request, "metadata", false);
        r.Reset = BoolMember(request, "reset", false);
        if (request.contains("params")) r.Params = wire::DecodeParams(request["params"]);
        if (request.contains("commandText")) r.CommandText = StringMember(request, "commandText", limits::MaxMessage);
        try {
            Authorize(className, "AS_GetRecords", provider);
            DataPacket packet = FindProvider(className, provider).GetRecords(r);
            json rows = json::array();
            for (const Row& row : packet.Rows) rows.push_back(wire::EncodeRow(row, packet.Fields));
            json reply = Ok();
            if (r.MetaData) reply["fields"] = wire::EncodeFields(packet.Fields);
            reply["rows"] = std::move(rows);
            reply["eof"] = packet.Eof;
            return reply;
        } catch (const ProtocolError&) {
            throw;
        } catch (const std::exception& e) {
            return Failure(e.what(), false);
        }
    }
    if (op == "ApplyUpdates") {
        std::string provider = StringMember(request, "provider", limits::MaxName);
        int64_t maxErrors = IntegerMember(request, "maxErrors");
        if (maxErrors < -1 || maxErrors > INT32_MAX) throw ProtocolError("Malformed message: invalid maxErrors");
        Delta delta = wire::DecodeDelta(Member(request, "delta"));
        try {
            Authorize(className, "AS_ApplyUpdates", provider);
            ApplyResult result = FindProvider(className, provider).ApplyUpdates(delta, static_cast<int>(maxErrors));
            json errors = json::array();
            for (const auto& e : result.Errors) errors.push_back(json::array({e.Index, e.Message}));
            json reply = Ok();
            reply["errorCount"] = result.ErrorCount;
            reply["applied"] = result.Applied;
            reply["processed"] = result.Processed;
            reply["errors"] = std::move(errors);
            return reply;
        } catch (const ProtocolError&) {
            throw;
        } catch (const std::exception& e) {
            return Failure(e.what(), false);
        }
    }
    if (op == "GetParams") {
        std::string provider = StringMember(request, "provider", limits::MaxName);
        try {
            Authorize(className, "AS_GetParams", provider);
            json reply = Ok();
            reply["params"] = wire::EncodeParams(FindProvider(className, provider).GetParams());
            return reply;
        } catch (const std::exception& e) {
            return Failure(e.what(), false);
        }
    }
    if (op == "GetProviderNames") {
        try {
            Authorize(className, "AS_GetProviderNames", "");
            json reply = Ok();
            reply["names"] = Instance(className).ProviderNames();
            return reply;
        } catch (const std::exception& e) {
            return Failure(e.what(), false);
        }
    }
    if (op == "Call") {
        std::string method = StringMember(request, "method", limits::MaxName);
        const json& list = ArrayMember(request, "args", limits::MaxParams);
        std::vector<std::string> args;
        for (const auto& a : list) {
            if (!a.is_string()) throw ProtocolError("Malformed message: a server method argument is not a text");
            args.push_back(a.get<std::string>());
        }
        try {
            Authorize(className, method, "");
            auto result = Instance(className).CallMethod(method, args);
            json reply = Ok();
            reply["result"] = result ? json(*result) : json(nullptr);
            return reply;
        } catch (const std::exception& e) {
            return Failure(e.what(), false);
        }
    }
    return Failure("Unknown request " + op, false);
}

}  // namespace rpc
