#pragma once
// One TCP connection carrying length-prefixed frames: 4 bytes of length (big-endian), then
// that many bytes. Each channel has an io_context of its own, so a blocking call with a
// deadline is an asynchronous operation run for at most that long (asio's blocking-client
// pattern), and only the thread that uses the channel runs it.

#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace rpc {

class Channel {
public:
    using Duration = std::chrono::milliseconds;  // 0: no deadline
    static constexpr std::size_t HeaderSize = 4;

    Channel();
    ~Channel();
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    asio::io_context& Context() { return context_; }
    asio::ip::tcp::socket& Socket() { return socket_; }

    // Client side: resolves host and connects to the first address that answers.
    void Connect(const std::string& host, uint16_t port, Duration timeout);
    // Server side: the socket was accepted into this channel's context.
    void Accepted();

    // A frame's payload. Throws rpc::ConnectionClosed when the peer has gone,
    // rpc::ProtocolError for a length of 0 or above maxFrame, rpc::Error on a timeout.
    std::string ReadFrame(std::size_t maxFrame, Duration timeout);
    void WriteFrame(std::string_view payload, Duration timeout);
    // Raw bytes, for peers that speak before framing (and for tests).
    void WriteRaw(std::string_view bytes, Duration timeout);

    // From any thread: wakes a blocked read or write of the owning thread, which then fails
    // with rpc::ConnectionClosed; later calls fail the same way.
    void Shutdown();
    void Close();
    // Closes after a last message: stops sending, discards what the peer still sends until it
    // closes too or the time is up, then closes. Closing with unread input would reset the
    // connection and could drop that last message before the peer reads it.
    void CloseGracefully(Duration linger);
    bool IsOpen() const;

    std::string PeerAddress() const;

private:
    void Run(Duration timeout, const char* what, const std::function<void()>& cancel = {});
    void Adopt();

    asio::io_context context_;
    asio::ip::tcp::socket socket_;
    mutable std::mutex mutex_;      // guards fd_ against close during a shutdown
    int fd_ = -1;
    std::atomic<bool> shutdown_{false};
    std::string peer_;
};

}  // namespace rpc
