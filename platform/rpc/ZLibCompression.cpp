/*
 * Frames outgoing messages with a one-byte marker and either copies them or deflates them, and
 * reverses that framing on incoming data with a cap on the inflated size. Each filter owns a
 * Streams pair of zlib states. Each state is initialized on the first message that needs it and
 * reset for every later one. A process-wide pool of up to 16 spare pairs hands the states of
 * destroyed filters to new filters, so their buffers are reused instead of allocated again.
 */
#include "platform/rpc/ZLibCompression.h"

#include <zlib.h>

#include <mutex>
#include <vector>

#include "platform/rpc/Error.h"

namespace rpc {

// The flags record which state has been through its Init call, so the destructor ends only those.
// A pair taken from the pool keeps its states initialized, and a later filter resets them instead
// of initializing them again.
struct ZLibCompression::Streams {
    z_stream deflater{};
    z_stream inflater{};
    bool deflating = false, inflating = false;
    ~Streams() {
        if (deflating) deflateEnd(&deflater);
        if (inflating) inflateEnd(&inflater);
    }
};

namespace {

// States of filters that are gone, for the filters of the next connections: a deflate state
// is a quarter of a megabyte, and allocating and freeing one per connection cost the
// server more than its statements (fresh pages on every init, heap trims on every end).
class SpareStreams {
public:
    static SpareStreams& Instance() {
        static SpareStreams* spares = new SpareStreams();  // never destroyed: filters may outlive statics
        return *spares;
    }
    // Returns the pair given back most recently, or null when the pool is empty, in which case the
    // constructor makes a fresh one.
    std::unique_ptr<ZLibCompression::Streams> Take() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (spare_.empty()) return nullptr;
        auto s = std::move(spare_.back());
        spare_.pop_back();
        return s;
    }
    void GiveBack(std::unique_ptr<ZLibCompression::Streams> s) {
        std::lock_guard<std::mutex> lock(mutex_);
        // Beyond 16 spares the pair is dropped here, and its destructor ends its zlib states.
        if (spare_.size() < kMaxSpare) spare_.push_back(std::move(s));
    }

private:
    static constexpr std::size_t kMaxSpare = 16;
    std::mutex mutex_;
    std::vector<std::unique_ptr<ZLibCompression::Streams>> spare_;
};

}  // namespace

ZLibCompression::ZLibCompression(std::size_t compressMoreThan)
    : compressMoreThan_(compressMoreThan), streams_(SpareStreams::Instance().Take()) {
    if (!streams_) streams_ = std::make_unique<Streams>();
}

ZLibCompression::~ZLibCompression() {
    if (streams_) SpareStreams::Instance().GiveBack(std::move(streams_));
}

std::string ZLibCompression::ProcessOutput(std::string_view message) const {
    std::string out;
    // The threshold is strict: with the default 1024, a message of 1024 bytes goes out plain as
    // 1025 bytes, and one of 1025 bytes is deflated. An empty message becomes the marker byte
    // alone.
    if (message.size() <= compressMoreThan_) {
        out.reserve(message.size() + 1);
        out.push_back(static_cast<char>(MarkerPlain));
        out.append(message);
        return out;
    }
    z_stream& zs = streams_->deflater;
    if (!streams_->deflating) {
        // Level 1, zlib format (header and checksum), as compress2 would write it.
        if (deflateInit(&zs, 1) != Z_OK) throw Error("ZLibCompression: deflateInit failed");
        streams_->deflating = true;
    } else if (deflateReset(&zs) != Z_OK) {
        throw Error("ZLibCompression: deflateReset failed");
    }
    // deflateBound is the worst case for these settings, so a single deflate call with Z_FINISH
    // has room to end the stream, and any result other than Z_STREAM_END means failure.
    uLong bound = deflateBound(&zs, static_cast<uLong>(message.size()));
    out.resize(1 + bound);
    out[0] = static_cast<char>(MarkerCompressed);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(message.data()));
    zs.avail_in = static_cast<uInt>(message.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + 1);
    zs.avail_out = static_cast<uInt>(bound);
    int rc = deflate(&zs, Z_FINISH);
    if (rc != Z_STREAM_END) throw Error("ZLibCompression: compression failed (" + std::to_string(rc) + ")");
    // total_out counts from the last reset, so it is exactly this message's compressed size.
    out.resize(1 + zs.total_out);
    return out;
}

std::string ZLibCompression::ProcessInput(std::string_view data, std::size_t maxMessage) const {
    if (data.empty()) throw ProtocolError("ZLibCompression: empty message");
    // Any marker other than 1 returns the remaining bytes unchanged, and a message of only the
    // marker yields an empty string.
    if (static_cast<unsigned char>(data[0]) != MarkerCompressed) return std::string(data.substr(1));

    z_stream& zs = streams_->inflater;
    if (!streams_->inflating) {
        if (inflateInit(&zs) != Z_OK) throw Error("ZLibCompression: inflateInit failed");
        streams_->inflating = true;
    } else if (inflateReset(&zs) != Z_OK) {
        throw Error("ZLibCompression: inflateReset failed");
    }
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + 1));
    zs.avail_in = static_cast<uInt>(data.size() - 1);

    std::string out;
    char chunk[64 * 1024];
    int rc = Z_OK;
    // Inflates in 64 KiB chunks and checks the cap before appending. A small stream that expands
    // hugely is refused after at most one chunk beyond maxMessage, and no more than maxMessage
    // bytes are ever kept.
    while (rc != Z_STREAM_END) {
        zs.next_out = reinterpret_cast<Bytef*>(chunk);
        zs.avail_out = sizeof chunk;
        rc = inflate(&zs, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) {
            // Z_BUF_ERROR with no input left means the stream wanted more bytes than were sent.
            if (rc == Z_BUF_ERROR && zs.avail_in == 0)
                throw ProtocolError("ZLibCompression: compressed message is cut short");
            throw ProtocolError(std::string("ZLibCompression: invalid compressed message (") +
                                (zs.msg ? zs.msg : "error " + std::to_string(rc)) + ")");
        }
        std::size_t produced = sizeof chunk - zs.avail_out;
        if (out.size() + produced > maxMessage)
            throw ProtocolError("ZLibCompression: message inflates beyond " + std::to_string(maxMessage) +
                                " bytes");
        out.append(chunk, produced);
        // A Z_OK call that has no input left and produces nothing means the stream stalled before
        // its end. Without this check the loop would repeat forever.
        if (rc == Z_OK && zs.avail_in == 0 && produced == 0)
            throw ProtocolError("ZLibCompression: compressed message is cut short");
    }
    // Z_STREAM_END with input still unread means trailing bytes after the zlib checksum.
    if (zs.avail_in != 0) throw ProtocolError("ZLibCompression: bytes after the end of the compressed message");
    return out;
}

}  // namespace rpc
