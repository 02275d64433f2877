/*
 * Implements the framed TCP channel. Each call starts an asio operation on the channel's own
 * io_context, and Run drives it until it finishes or the deadline passes; on a deadline the
 * operation is cancelled and drained, then an Error is thrown. Connect or Accepted must run first:
 * Adopt records the native descriptor, so that Shutdown from another thread can wake a blocked
 * call through ::shutdown. The shutdown_ flag then makes every later read or write fail with
 * ConnectionClosed.
 */
#include "platform/rpc/Channel.h"

#include <sys/socket.h>

#include <array>

#include "platform/rpc/Error.h"

namespace rpc {

namespace {

// Error codes that mean either side closed the connection; these are reported as a plain
// "Connection closed" without the system message.
bool IsDisconnect(const std::error_code& ec) {
    return ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
           ec == asio::error::connection_aborted || ec == asio::error::operation_aborted ||
           ec == asio::error::bad_descriptor || ec == asio::error::shut_down || ec == asio::error::not_connected;
}

}  // namespace

Channel::Channel() : socket_(context_) {}

Channel::~Channel() { Close(); }

void Channel::Run(Duration timeout, const char* what, const std::function<void()>& cancel) {
    // A previous run or run_for leaves the context stopped, and a stopped context returns at once,
    // so it must be restarted first.
    context_.restart();
    if (timeout.count() > 0)
        context_.run_for(timeout);
    else
        context_.run();
    // A stopped context means every handler ran; one still running after run_for means the
    // deadline passed with the operation pending.
    if (!context_.stopped()) {
        // Deadline passed: cancelling completes the pending operation with an error. A read
        // may have been cut mid-frame, so only a last message may still be sent.
        if (cancel) {
            cancel();
        } else {
            std::error_code ec;
            socket_.cancel(ec);
        }
        // Runs the cancelled operation's handler to completion, so the lambdas that capture the
        // caller's locals finish before those locals go out of scope.
        context_.run();
        throw Error(std::string("Timed out ") + what);
    }
}

void Channel::Adopt() {
    std::lock_guard lock(mutex_);
    fd_ = socket_.native_handle();
    std::error_code ec;
    socket_.set_option(asio::ip::tcp::no_delay(true), ec);
    auto ep = socket_.remote_endpoint(ec);
    if (!ec) peer_ = ep.address().to_string() + ":" + std::to_string(ep.port());
    // Shutdown may have come before the descriptor was known (fd_ still -1), so it is applied here
    // once the socket exists.
    if (shutdown_) ::shutdown(fd_, SHUT_RDWR);
}

void Channel::Connect(const std::string& host, uint16_t port, Duration timeout) {
    asio::ip::tcp::resolver resolver(context_);
    std::error_code result = asio::error::host_not_found;
    asio::ip::tcp::resolver::results_type endpoints;
    resolver.async_resolve(host, std::to_string(port), [&](const std::error_code& ec, auto results) {
        result = ec;
        endpoints = std::move(results);
    });
    try {
        // On timeout the resolver is cancelled rather than the socket, which has no pending
        // operation yet; the Error from Run is replaced by one naming the host.
        Run(timeout, "resolving the server's address", [&] { resolver.cancel(); });
    } catch (const Error&) {
        throw Error("Timed out resolving " + host);
    }
    if (result) throw Error(host + ": " + result.message());

    // Starts non-zero, so result reads as success only once the connect handler stores a real
    // code.
    result = asio::error::would_block;
    asio::async_connect(socket_, endpoints, [&](const std::error_code& ec, const auto&) { result = ec; });
    try {
        Run(timeout, "connecting");
    } catch (const Error&) {
        throw Error("Timed out connecting to " + host + ":" + std::to_string(port));
    }
    if (result) throw Error(host + ":" + std::to_string(port) + ": " + result.message());
    Adopt();
}

void Channel::Accepted() { Adopt(); }

std::string Channel::ReadFrame(std::size_t maxFrame, Duration timeout) {
    if (shutdown_) throw ConnectionClosed("Connection closed");
    std::array<unsigned char, HeaderSize> header{};
    std::error_code result;
    std::string payload;
    bool oversized = false;
    uint32_t length = 0;
    // The payload read is chained inside the header handler, so one Run covers both reads and a
    // single deadline applies to the whole frame. Header bytes 00 00 01 00 give a length of 256.
    asio::async_read(socket_, asio::buffer(header), [&](const std::error_code& ec, std::size_t) {
        result = ec;
        if (ec) return;
        length = (uint32_t(header[0]) << 24) | (uint32_t(header[1]) << 16) | (uint32_t(header[2]) << 8) | header[3];
        // Both a zero length and an over-limit length stop here without reading the payload; the
        // check after Run tells them apart by length.
        if (length == 0 || length > maxFrame) {
            oversized = true;
            return;
        }
        payload.resize(length);
        asio::async_read(socket_, asio::buffer(payload),
                         [&](const std::error_code& ec2, std::size_t) { result = ec2; });
    });
    Run(timeout, "waiting for a message");
    if (result) {
        // After Shutdown, the failing operation can return any error code, so shutdown_ also maps
        // the failure to ConnectionClosed.
        if (IsDisconnect(result) || shutdown_) throw ConnectionClosed("Connection closed");
        throw ConnectionClosed("Connection lost: " + result.message());
    }
    if (oversized) {
        if (length == 0) throw ProtocolError("Malformed message: empty frame");
        throw ProtocolError("Message of " + std::to_string(length) + " bytes exceeds the limit of " +
                            std::to_string(maxFrame) + " bytes");
    }
    return payload;
}

void Channel::WriteFrame(std::string_view payload, Duration timeout) {
    // The length header has only 32 bits, so a larger payload cannot be framed.
    if (payload.size() > UINT32_MAX) throw Error("Message too large");
    uint32_t n = static_cast<uint32_t>(payload.size());
    std::array<unsigned char, HeaderSize> header{static_cast<unsigned char>(n >> 24),
                                                 static_cast<unsigned char>(n >> 16),
                                                 static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
    // Header and payload go out in one gathered write, and the payload is not copied into a new
    // buffer.
    std::array<asio::const_buffer, 2> buffers{asio::buffer(header), asio::buffer(payload.data(), payload.size())};
    if (shutdown_) throw ConnectionClosed("Connection closed");
    std::error_code result;
    asio::async_write(socket_, buffers, [&](const std::error_code& ec, std::size_t) { result = ec; });
    Run(timeout, "sending a message");
    if (result) {
        if (IsDisconnect(result) || shutdown_) throw ConnectionClosed("Connection closed");
        throw ConnectionClosed("Connection lost: " + result.message());
    }
}

void Channel::WriteRaw(std::string_view bytes, Duration timeout) {
    std::error_code result;
    asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()),
                      [&](const std::error_code& ec, std::size_t) { result = ec; });
    Run(timeout, "sending");
    if (result) throw ConnectionClosed("Connection lost: " + result.message());
}

void Channel::Shutdown() {
    // Close clears fd_ under the same lock, so ::shutdown never runs on a descriptor that was
    // already closed.
    std::lock_guard lock(mutex_);
    shutdown_ = true;
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void Channel::Close() {
    std::lock_guard lock(mutex_);
    fd_ = -1;
    std::error_code ec;
    if (socket_.is_open()) {
        socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
        socket_.close(ec);
    }
}

void Channel::CloseGracefully(Duration linger) {
    std::error_code ec;
    // Half-closes the sending side, so the peer sees end of stream after the data already queued.
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    if (!ec && !shutdown_) {
        std::array<char, 4096> sink;
        // Reads and discards data until any error, end of stream included, then issues no further
        // read; the context then runs out of work and Run returns before the linger time.
        std::function<void()> drain = [&] {
            socket_.async_read_some(asio::buffer(sink), [&](const std::error_code& e, std::size_t) {
                if (!e) drain();
            });
        };
        drain();
        try {
            // A timeout while lingering is ignored, because Close follows either way.
            Run(linger, "closing");
        } catch (const Error&) {
        }
    }
    Close();
}

bool Channel::IsOpen() const {
    std::lock_guard lock(mutex_);
    // Open means a descriptor was adopted and Shutdown has not been called.
    return fd_ >= 0 && !shutdown_;
}

std::string Channel::PeerAddress() const {
    std::lock_guard lock(mutex_);
    return peer_;
}

}  // namespace rpc
