#pragma once
// A client that speaks the channel's bytes itself, to look at and to break the wire format.

#include <string>

#include "platform/rpc/Admission.h"
#include "platform/rpc/Channel.h"
#include "platform/rpc/Limits.h"
#include "platform/rpc/Message.h"
#include "platform/rpc/ZLibCompression.h"

namespace rpctest {

class RawClient {
public:
    static constexpr std::chrono::milliseconds Timeout{5000};

    explicit RawClient(uint16_t port, const std::string& host = "127.0.0.1") {
        channel.Connect(host, port, Timeout);
        hello = rpc::UnpackMessage(channel.ReadFrame(rpc::limits::MaxFrame, Timeout));
        const auto& n = hello["nonce"].get_binary();
        nonce.assign(n.begin(), n.end());
    }

    // Sends a message as the filter would.
    void Send(const rpc::json& message) { SendFrame(filter.ProcessOutput(rpc::PackMessage(message))); }
    void SendFrame(const std::string& frame) { channel.WriteFrame(frame, Timeout); }
    std::string ReadFrame() { return channel.ReadFrame(rpc::limits::MaxFrame, Timeout); }
    rpc::json Receive() { return rpc::UnpackMessage(filter.ProcessInput(ReadFrame())); }

    rpc::json Admit(const std::string& user, const std::string& password) {
        std::string proof = rpc::ComputeProof(password, nonce, user);
        Send({{"op", "connect"},
              {"user", user},
              {"proof", rpc::json::binary(std::vector<uint8_t>(proof.begin(), proof.end()))}});
        return Receive();
    }

    // True when the server has closed the connection (reads end).
    bool Closed() {
        try {
            for (int i = 0; i < 4; ++i) ReadFrame();
        } catch (const rpc::ConnectionClosed&) {
            return true;
        }
        return false;
    }

    rpc::Channel channel;
    rpc::ZLibCompression filter{1024};
    rpc::json hello;
    std::string nonce;
};

}  // namespace rpctest
