// Fuzz entry: bytes of one frame as a peer may send them, through the filter, the MessagePack
// decoder and the request and reply decoders. Only rpc::Error may come out of them.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "platform/rpc/Error.h"
#include "platform/rpc/Message.h"
#include "platform/rpc/Request.h"
#include "platform/rpc/RowCodec.h"
#include "platform/rpc/TransportFilter.h"
#include "platform/rpc/Wire.h"
#include "platform/rpc/ZLibCompression.h"

namespace {

// Equal value by value; doubles by their bits, so a NaN equals itself.
bool SameRows(const std::vector<rpc::Row>& a, const std::vector<rpc::Row>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].size() != b[i].size()) return false;
        for (std::size_t j = 0; j < a[i].size(); ++j) {
            const auto* x = std::get_if<double>(&a[i][j]);
            const auto* y = std::get_if<double>(&b[i][j]);
            if (x && y ? std::memcmp(x, y, sizeof *x) != 0 : !(a[i][j] == b[i][j])) return false;
        }
    }
    return true;
}

template <class F>
void Expect(F&& f) {
    try {
        f();
    } catch (const rpc::Error&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    // A smaller inflate bound than the server's keeps each run fast; the check is the same.
    rpc::ZLibCompression filter(1024);
    Expect([&] {
        rpc::json message = rpc::UnpackMessage(filter.ProcessInput(bytes, 1u << 20));
        Expect([&] {
            rpc::Request r = rpc::DecodeRequest(message);
            // What decoded must encode and decode again to the same.
            if (r.op == rpc::Request::Op::ApplyUpdates) {
                rpc::Delta again = rpc::wire::DecodeDelta(rpc::wire::EncodeDelta(r.delta));
                if (again.Changes.size() != r.delta.Changes.size() || again.Fields.size() != r.delta.Fields.size())
                    __builtin_trap();
            }
            if (r.op == rpc::Request::Op::GetRecords && r.getRecords.Params) {
                auto again = rpc::wire::DecodeParams(rpc::wire::EncodeParams(*r.getRecords.Params));
                if (again.size() != r.getRecords.Params->size()) __builtin_trap();
            }
        });
        if (!message.is_object()) return;
        // What a client decodes: a hello's filter list, a packet's fields and rows.
        if (message.contains("filters"))
            Expect([&] { rpc::FilterChain chain(rpc::TransportFilterCollection::FromJson(message["filters"])); });
        if (message.contains("fields"))
            Expect([&] {
                auto fields = rpc::wire::DecodeFields(message["fields"]);
                if (!message.contains("rows") || !message["rows"].is_binary()) return;
                const auto& b = message["rows"].get_binary();
                std::string_view bytes(reinterpret_cast<const char*>(b.data()), b.size());
                auto rows = rpc::wire::UnpackRows(bytes, fields, 100000);
                // Rows read back as they were written.
                auto again = rpc::wire::UnpackRows(rpc::wire::PackRows(rows, fields), fields, 100000);
                if (!SameRows(again, rows)) __builtin_trap();
            });
    });
    return 0;
}
