// The "ZLibCompression" filter as a unit: threshold, stream format, hostile input.

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include "platform/rpc/Error.h"
#include "platform/rpc/Message.h"
#include "platform/rpc/TransportFilter.h"
#include "platform/rpc/ZLibCompression.h"

namespace {

// Builds a standard zlib stream with compress2. The buffer is sized by compressBound and then
// trimmed to the real length. The return code is not checked.
std::string Deflate(const std::string& s, int level = 9) {
    uLongf n = compressBound(s.size());
    std::string out(n, '\0');
    compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(s.data()), s.size(), level);
    out.resize(n);
    return out;
}

// With a threshold of 1024, sizes up to and including 1024 go out raw behind marker 2. Sizes of
// 1025 and above get marker 1 and a compressed body. Every case must round-trip through
// ProcessInput.
TEST(ZLibCompression, ThresholdAndMarkers) {
    rpc::ZLibCompression f(1024);
    struct Case {
        std::size_t size;
        unsigned char marker;
    } cases[] = {{0, 2}, {1, 2}, {1024, 2}, {1025, 1}, {100000, 1}};
    for (const auto& c : cases) {
        std::string message(c.size, 'x');
        std::string wire = f.ProcessOutput(message);
        ASSERT_FALSE(wire.empty());
        EXPECT_EQ(static_cast<unsigned char>(wire[0]), c.marker) << c.size;
        if (c.marker == 2) {
            EXPECT_EQ(wire.substr(1), message);
        } else {
            // zlib format at the fastest level: CMF 0x78, FLG 0x01.
            EXPECT_EQ(static_cast<unsigned char>(wire[1]), 0x78);
            EXPECT_EQ(static_cast<unsigned char>(wire[2]), 0x01);
            EXPECT_LT(wire.size(), message.size());
        }
        EXPECT_EQ(f.ProcessInput(wire), message) << c.size;
    }
}

// A default-built filter strips any first byte other than 1 and returns the rest as-is. Marker 1
// inflates a standard stream whatever level produced it.
TEST(ZLibCompression, AnyOtherMarkerIsRaw) {
    rpc::ZLibCompression f;
    for (unsigned char marker : {0, 2, 3, 0x78, 0xff})
        EXPECT_EQ(f.ProcessInput(std::string(1, static_cast<char>(marker)) + "abc"), "abc");
    // Marker 1 with a stream that another zlib compressed at another level.
    EXPECT_EQ(f.ProcessInput("\x01" + Deflate("hello world", 9)), "hello world");
}

// Each input must throw ProtocolError with the expected text under a 1 MiB output limit. For
// example, the 64 MiB of zeros in the bomb inflate far past that limit.
TEST(ZLibCompression, RefusesHostileInput) {
    rpc::ZLibCompression f(1024);
    std::string stream = Deflate(std::string(5000, 'a'));
    const std::pair<std::string, const char*> cases[] = {
        {"", "empty"},
        {"\x01", "cut short"},
        {"\x01" + stream.substr(0, stream.size() / 2), "cut short"},
        {"\x01" + stream + "junk", "after the end"},
        {"\x01not a zlib stream", "invalid"},
        {"\x01" + Deflate(std::string(64u << 20, '\0')), "inflates beyond"},  // a bomb: 64 MB from ~64 KB
    };
    for (const auto& [input, text] : cases) {
        try {
            f.ProcessInput(input, 1 << 20);
            // Reached only when nothing was thrown. An exception of another type propagates and
            // fails the test.
            ADD_FAILURE() << "accepted: " << text;
        } catch (const rpc::ProtocolError& e) {
            EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
        }
    }
}

// A filter destroyed after an inflate failure mid-stream, while its deflate state is half used,
// must leave nothing that spoils a later filter. The check repeats three times.
TEST(ZLibCompression, AFilterAfterOneThatFailedMidStreamStartsClean) {
    const std::string message(5000, 'b');
    const std::string stream = Deflate(message);
    for (int round = 0; round < 3; ++round) {
        {
            rpc::ZLibCompression failed(1024);
            failed.ProcessOutput(std::string(3000, 'c'));  // a deflate state half used
            EXPECT_THROW(failed.ProcessInput("\x01" + stream.substr(0, stream.size() / 2), 1 << 20),
                         rpc::ProtocolError);
        }
        rpc::ZLibCompression next(1024);  // may take over the states of the one that ended
        EXPECT_EQ(next.ProcessInput("\x01" + stream, 1 << 20), message);
        EXPECT_EQ(next.ProcessInput(next.ProcessOutput(message), 1 << 20), message);
    }
}

// The filter list must survive a JSON round trip with its properties. A chain built from it must
// compress 1025 bytes (marker 1). An unknown filter id, or a threshold that is not a number, must
// throw rpc::Error when the chain is built.
TEST(TransportFilter, ListRoundTripAndUnknownFilter) {
    rpc::TransportFilterCollection filters;
    filters.AddFilter("ZLibCompression", {"CompressMoreThan=1024"});
    auto back = rpc::TransportFilterCollection::FromJson(filters.ToJson());
    ASSERT_EQ(back.Items().size(), 1u);
    EXPECT_EQ(back.Items()[0].FilterId, "ZLibCompression");
    EXPECT_EQ(back.Items()[0].Property("CompressMoreThan"), "1024");
    rpc::FilterChain chain(back);
    EXPECT_EQ(static_cast<unsigned char>(chain.Output(std::string(1025, 'y'))[0]), 1);

    rpc::TransportFilterCollection unknown;
    unknown.AddFilter("PC1");
    EXPECT_THROW(rpc::FilterChain{unknown}, rpc::Error);
    rpc::TransportFilterCollection bad;
    bad.AddFilter("ZLibCompression", {"CompressMoreThan=many"});
    EXPECT_THROW(rpc::FilterChain{bad}, rpc::Error);
}

TEST(Message, RefusesMalformedMessagePack) {
    std::string deep(100, '\x91');  // arrays of one element, nested 100 deep
    deep.push_back('\xc0');
    const std::pair<std::string, const char*> cases[] = {
        {"", "empty"},
        {"\xc1", "Malformed"},                     // a byte MessagePack never uses
        {"\xdd\xff\xff\xff\xff", "Malformed"},     // an array claiming 4 billion items
        {"\xdb\xff\xff\xff\xf0" "abc", "Malformed"},  // a text claiming 4 GB
        {deep, "nested deeper"},
        {rpc::PackMessage({{"a", 1}}) + "x", "Malformed"},  // bytes after the value
    };
    // Same pattern as with zlib: each input must throw ProtocolError whose message contains the
    // expected text.
    for (const auto& [input, text] : cases) {
        try {
            rpc::UnpackMessage(input);
            ADD_FAILURE() << "accepted: " << text;
        } catch (const rpc::ProtocolError& e) {
            EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
        }
    }
    // A valid message with a nested array and binary data must come back unchanged.
    rpc::json ok = {{"op", "Call"}, {"args", {"a", "b"}}, {"bin", rpc::json::binary({1, 2, 3})}};
    EXPECT_EQ(rpc::UnpackMessage(rpc::PackMessage(ok)), ok);
}

}  // namespace
