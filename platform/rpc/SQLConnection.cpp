/*
 * Opens a client session to the server over a Channel, runs the challenge handshake, and then
 * carries each request and its reply as one framed, filtered MessagePack message. Open reads its
 * settings from params_ and connects. It then reads the server's unfiltered hello, which holds the
 * filter list and a nonce, and sends a connect request through Request carrying a proof computed
 * from the password. channel_ and filters_ are set together and cleared together by Close. Request
 * needs both, and a broken channel or a badly shaped reply closes the connection.
 */
#include "platform/rpc/SQLConnection.h"

#include <charconv>

#include "platform/rpc/Admission.h"
#include "platform/rpc/Channel.h"
#include "platform/rpc/Error.h"
#include "platform/rpc/Limits.h"
#include "platform/rpc/SameText.h"
#include "platform/rpc/TransportFilter.h"

namespace rpc {

namespace {

constexpr std::chrono::milliseconds DefaultConnectTimeout{15000};
constexpr std::chrono::milliseconds DefaultCommunicationTimeout{600000};

// Reads a numeric setting. An absent or empty value gives fallback; otherwise the whole text must
// be a decimal integer within [lo, hi]. "Port=70000" or "Port=21x" throws, naming the key and the
// text.
int64_t Number(const ConnectionParams& params, const char* key, int64_t fallback, int64_t lo, int64_t hi) {
    std::string text = params.Value(key);
    if (text.empty()) return fallback;
    int64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || v < lo || v > hi)
        throw Error(std::string("Invalid value for ") + key + ": \"" + text + "\"");
    return v;
}

}  // namespace

SQLConnection::SQLConnection() = default;

SQLConnection::~SQLConnection() { Close(); }

bool SQLConnection::Connected() const { return channel_ != nullptr; }

void SQLConnection::Open() {
    // Open on an open connection does nothing, so settings changed since then take effect only
    // after Close.
    if (channel_) return;
    std::string protocol = params_.Value("CommunicationProtocol");
    if (!protocol.empty() && !SameText(protocol, "tcp/ip"))
        throw Error("Communication protocol \"" + protocol + "\" is not supported");
    std::string host = params_.Value("HostName");
    if (host.empty()) host = "localhost";
    // The port defaults to 211 when unset.
    auto port = static_cast<uint16_t>(Number(params_, "Port", 211, 1, 65535));
    std::chrono::milliseconds connectTimeout{Number(params_, "ConnectTimeout", DefaultConnectTimeout.count(), 0, INT32_MAX)};
    std::chrono::milliseconds timeout{
        Number(params_, "CommunicationTimeout", DefaultCommunicationTimeout.count(), 0, INT32_MAX)};
    std::string user = params_.Value("DSAuthenticationUser");
    std::string password = params_.Value("DSAuthenticationPassword");

    auto channel = std::make_unique<Channel>();
    channel->Connect(host, port, connectTimeout);

    // The server speaks first: its filter list and the admission nonce, unfiltered.
    json hello;
    try {
        // The hello is read with the connect timeout and without filters, since the filters are
        // only known once it arrives.
        hello = UnpackMessage(channel->ReadFrame(limits::MaxFrame, connectTimeout));
    } catch (const ConnectionClosed&) {
        throw Error("The server at " + host + ":" + std::to_string(port) + " closed the connection");
    } catch (const ProtocolError& e) {
        throw Error(std::string("Not a DataSnap server: ") + e.what());
    }
    // The nonce must be binary data of exactly NonceSize bytes; anything else is reported as not
    // being a server of this kind.
    if (!hello.is_object() || !hello.contains("filters") || !hello.contains("nonce") || !hello["nonce"].is_binary() ||
        hello["nonce"].get_binary().size() != NonceSize)
        throw Error("Not a DataSnap server at " + host + ":" + std::to_string(port));
    auto filters = std::make_unique<FilterChain>(TransportFilterCollection::FromJson(hello["filters"]));
    const auto& n = hello["nonce"].get_binary();
    std::string nonce(n.begin(), n.end());
    std::string proof = ComputeProof(password, nonce, user);

    json request{{"op", "connect"},
                 {"user", user},
                 {"proof", json::binary(std::vector<uint8_t>(proof.begin(), proof.end()))},
                 {"protocol", "tcp/ip"},
                 {"context", params_.Value("DatasnapContext")}};
    // The members are set before the connect request because Request sends through channel_ and
    // filters_.
    channel_ = std::move(channel);
    filters_ = std::move(filters);
    // A CommunicationTimeout of 0 means no limit, so the connect reply is bounded by the connect
    // timeout instead (15000 ms by default). The configured value applies from the next request
    // on.
    communicationTimeout_ = timeout.count() > 0 ? timeout : connectTimeout;
    try {
        Request(request);
    } catch (...) {
        // A refused or failed connect leaves the connection closed: Connected is false and a later
        // Open starts over.
        Close();
        throw;
    }
    communicationTimeout_ = timeout;
}

void SQLConnection::Close() {
    // Close may be called when already closed; the destructor calls it unconditionally.
    if (channel_) channel_->Close();
    channel_.reset();
    filters_.reset();
}

json SQLConnection::Request(const json& request) {
    if (!channel_) throw Error("Not connected to the DataSnap server");
    json reply;
    try {
        // The request is packed, filtered and sent as one frame; the reply frame is read up to
        // MaxFrame, unfiltered up to MaxMessage, and then unpacked.
        channel_->WriteFrame(filters_->Output(PackMessage(request)), communicationTimeout_);
        reply = UnpackMessage(
            filters_->Input(channel_->ReadFrame(limits::MaxFrame, communicationTimeout_), limits::MaxMessage));
    } catch (const ConnectionClosed&) {
        Close();
        throw Error("Connection to the DataSnap server was lost");
    } catch (const ProtocolError& e) {
        Close();
        throw Error(std::string("Invalid reply from the DataSnap server: ") + e.what());
    } catch (const Error&) {
        Close();
        throw;
    }
    // A reply must be a map with a boolean "ok"; any other shape closes the connection like a
    // protocol failure.
    if (!reply.is_object() || !reply.contains("ok") || !reply["ok"].is_boolean()) {
        Close();
        throw Error("Invalid reply from the DataSnap server");
    }
    if (!reply["ok"].get<bool>()) {
        std::string message = reply.contains("error") && reply["error"].is_string()
                                  ? reply["error"].get<std::string>()
                                  : std::string("The DataSnap server reported an error");
        // A server-reported error keeps the connection open unless the reply sets "fatal" to true.
        if (reply.contains("fatal") && reply["fatal"].is_boolean() && reply["fatal"].get<bool>()) Close();
        throw Error(message);
    }
    return reply;
}

}  // namespace rpc
