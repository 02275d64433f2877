/*
 * Listens for TCP clients with asio on the configured addresses. One listener thread drives all
 * acceptors and hands each accepted ServerConnection to a ConnectionThreadPool, which serves it to
 * its end. open_ holds every connection being served, so Stop can shut their channels and wait on
 * ended_ until Ended has removed each one. The public settings are copied into a shared
 * TransportSettings at Start, so later changes to them apply only at the next Start.
 */
#include "platform/rpc/DSTCPServerTransport.h"

#include "platform/rpc/ConnectionThreadPool.h"
#include "platform/rpc/Error.h"
#include "platform/rpc/ServerConnection.h"

namespace rpc {

namespace {

std::string Describe(const asio::ip::tcp::endpoint& ep) {
    // IPv6 addresses are bracketed to keep the port apart: ::1 with port 211 gives [::1]:211.
    if (ep.address().is_v6()) return "[" + ep.address().to_string() + "]:" + std::to_string(ep.port());
    return ep.address().to_string() + ":" + std::to_string(ep.port());
}

}  // namespace

DSTCPServerTransport::DSTCPServerTransport(DSServer& server) : server_(server) { server_.Register(this); }

DSTCPServerTransport::~DSTCPServerTransport() {
    Stop();
    // The pool goes after Stop and before unregistering; its destructor waits for every pool
    // thread to end.
    pool_.reset();
    server_.Unregister(this);
}

void DSTCPServerTransport::Start() {
    std::lock_guard ss(startStop_);
    if (context_) return;

    auto settings = std::make_shared<TransportSettings>();
    settings->Filters = Filters;
    for (const auto& item : settings->Filters.Items()) CreateTransportFilter(item);  // unknown ids fail here
    settings->AuthenticationManager = AuthenticationManager;
    settings->AdmissionTimeout = AdmissionTimeout;
    settings->SendTimeout = SendTimeout;
    settings->ReadAhead = ReadAhead;

    auto context = std::make_unique<asio::io_context>();
    std::vector<std::unique_ptr<asio::ip::tcp::acceptor>> acceptors;
    std::vector<std::string> listening;
    const bool everyAddress = BindAddresses.empty();
    // With no BindAddresses, both the IPv4 and IPv6 wildcards are tried. The IPv6 acceptor is set
    // v6_only, so the two can share one port.
    std::vector<std::string> addresses = everyAddress ? std::vector<std::string>{"0.0.0.0", "::"} : BindAddresses;
    uint16_t port = Port;

    for (const std::string& text : addresses) {
        std::error_code ec;
        asio::ip::address address = asio::ip::make_address(text, ec);
        if (ec) throw Error("Cannot listen on \"" + text + "\": " + ec.message());
        asio::ip::tcp::endpoint ep(address, port);
        auto acceptor = std::make_unique<asio::ip::tcp::acceptor>(*context);
        acceptor->open(ep.protocol(), ec);
        if (ec && everyAddress && address.is_v6()) continue;  // no IPv6 on this machine
        if (!ec && address.is_v6()) acceptor->set_option(asio::ip::v6_only(true), ec);
        if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec) acceptor->bind(ep, ec);
        // Only with the wildcard pair is an IPv6 address that cannot be bound skipped; an
        // explicitly listed address fails Start.
        if (ec && everyAddress && address.is_v6() && ec == std::errc::address_not_available) continue;
        if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
        if (ec) throw Error("Cannot listen on " + Describe(ep) + ": " + ec.message());
        auto local = acceptor->local_endpoint(ec);
        if (!ec) {
            // With Port 0, the first bind picks a free port and the later addresses reuse it, so
            // all listeners share one port.
            port = local.port();
            listening.push_back(Describe(local));
        }
        acceptors.push_back(std::move(acceptor));
    }

    if (!pool_) pool_ = std::make_unique<ConnectionThreadPool>(PoolSize, MaxThreads);
    {
        std::lock_guard lock(mutex_);
        accepting_ = true;
    }
    context_ = std::move(context);
    acceptors_ = std::move(acceptors);
    listening_ = std::move(listening);
    boundPort_ = port;
    activeSettings_ = std::move(settings);
    // Accepts are queued before the thread runs the context, so run() has work and does not return
    // at once.
    for (auto& a : acceptors_) Accept(*a);
    listener_ = std::thread([this] { context_->run(); });
}

void DSTCPServerTransport::Accept(asio::ip::tcp::acceptor& acceptor) {
    // Runs in the listener thread: nothing may escape it, or the whole process ends.
    std::shared_ptr<ServerConnection> connection;
    try {
        connection = std::make_shared<ServerConnection>(*this, activeSettings_);
    } catch (const std::exception&) {
        RetryAccept(acceptor);  // a channel needs descriptors of its own
        return;
    }
    acceptor.async_accept(connection->GetChannel().Socket(), [this, &acceptor, connection](const std::error_code& ec) {
        // An aborted accept or a closed acceptor means Stop is closing it. No new accept is
        // queued, so the context runs out of work and the listener thread ends.
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
        if (ec) {
            RetryAccept(acceptor);
            return;
        }
        {
            std::lock_guard lock(mutex_);
            // Once Stop has cleared accepting_, a connection accepted late is dropped and no
            // further accept is queued.
            if (!accepting_) return;
            open_.insert(connection);
        }
        try {
            // The task holds its own shared_ptr, so the connection outlives its removal from open_
            // until the task ends.
            pool_->Submit([this, connection] {
                connection->Serve();
                Ended(connection.get());
            });
        } catch (const std::exception&) {
            Ended(connection.get());  // no thread for it: the connection closes unserved
        }
        Accept(acceptor);
    });
}

void DSTCPServerTransport::RetryAccept(asio::ip::tcp::acceptor& acceptor) {
    // Out of descriptors and the like: try again shortly rather than spin. A timer of its
    // own, so one listener's retry does not cancel another's.
    auto timer = std::make_shared<asio::steady_timer>(*context_, std::chrono::milliseconds(50));
    timer->async_wait([this, &acceptor, timer](const std::error_code& e) {
        if (!e && acceptor.is_open()) Accept(acceptor);
    });
}

void DSTCPServerTransport::Ended(ServerConnection* connection) {
    std::lock_guard lock(mutex_);
    // Only the first matching entry is removed. The notification wakes Stop, which checks again
    // whether open_ is empty.
    for (auto it = open_.begin(); it != open_.end(); ++it)
        if (it->get() == connection) {
            open_.erase(it);
            break;
        }
    ended_.notify_all();
}

void DSTCPServerTransport::Stop() {
    std::lock_guard ss(startStop_);
    if (!context_) return;
    {
        std::lock_guard lock(mutex_);
        accepting_ = false;
    }
    // The acceptors are closed on the listener thread, which drives them, so closing does not race
    // with their pending accept handlers.
    asio::post(*context_, [this] {
        std::error_code ec;
        for (auto& a : acceptors_) a->close(ec);
    });
    listener_.join();
    acceptors_.clear();
    context_.reset();
    listening_.clear();

    std::unique_lock lock(mutex_);
    // Each open channel is shut down, then Stop waits until Ended has removed every connection
    // from open_.
    for (const auto& c : open_) c->GetChannel().Shutdown();
    ended_.wait(lock, [this] { return open_.empty(); });
    activeSettings_.reset();
}

bool DSTCPServerTransport::Started() const {
    std::lock_guard ss(startStop_);
    return context_ != nullptr;
}

uint16_t DSTCPServerTransport::BoundPort() const { return boundPort_; }

std::vector<std::string> DSTCPServerTransport::ListenAddresses() const { return listening_; }

std::size_t DSTCPServerTransport::ConnectionCount() const {
    std::lock_guard lock(mutex_);
    return open_.size();
}

}  // namespace rpc
