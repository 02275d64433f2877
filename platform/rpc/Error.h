#pragma once
// Channel errors: what() is the text the caller shows or logs unchanged.

#include <stdexcept>
#include <string>

namespace rpc {

class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The peer broke the protocol (malformed, oversized or out-of-order message): the
// connection cannot go on and is closed.
class ProtocolError : public Error {
public:
    using Error::Error;
};

// The connection is gone (closed by the peer, reset, shut down by a stop).
class ConnectionClosed : public Error {
public:
    using Error::Error;
};

}  // namespace rpc
