#pragma once
// The "ZLibCompression" filter.
//
// A message longer than the threshold goes out as marker 1 and a zlib stream (with header
// and checksum, level 1); every other one as marker 2 and its bytes. Incoming: marker 1 is
// inflated, any other marker is followed by the message itself.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/rpc/Limits.h"
#include "platform/rpc/TransportFilter.h"

namespace rpc {

class ZLibCompression : public TransportFilter {
public:
    static constexpr const char* FilterId = "ZLibCompression";
    static constexpr std::size_t DefaultCompressMoreThan = 1024;
    static constexpr unsigned char MarkerCompressed = 1;
    static constexpr unsigned char MarkerPlain = 2;

    explicit ZLibCompression(std::size_t compressMoreThan = DefaultCompressMoreThan);
    ~ZLibCompression() override;

    std::string Id() const override { return FilterId; }
    std::string ProcessOutput(std::string_view message) const override;
    // A stream that inflates beyond maxMessage, is cut short or has bytes after its end is
    // refused with rpc::ProtocolError.
    std::string ProcessInput(std::string_view data, std::size_t maxMessage = limits::MaxMessage) const override;

    std::size_t CompressMoreThan() const { return compressMoreThan_; }

    struct Streams;

private:
    std::size_t compressMoreThan_;
    // One deflate and one inflate state, reset between messages: setting one up costs more
    // than compressing a typical message. A filter serves one connection, in one thread;
    // its states pass to a later filter when it ends.
    std::unique_ptr<Streams> streams_;
};

}  // namespace rpc
