// Runs the fuzz entry without libFuzzer: every file of the corpus folders given, and a fixed
// series of mutations of each (byte changes, cuts, insertions, splices), so a build with any
// compiler exercises the decoder on hostile input. "--write-seeds DIR" writes the seed corpus.

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "platform/rpc/Message.h"
#include "platform/rpc/Provider.h"
#include "platform/rpc/RowCodec.h"
#include "platform/rpc/Wire.h"
#include "platform/rpc/ZLibCompression.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// An empty string passes a size of 0, which the fuzz entry handles like any other input.
void Run(const std::string& bytes) { LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()); }

// Gives a name and the framed bytes for each seed. Each message is packed and then passed through
// a filter's output side, the same path a peer's frame takes. This means the fuzz entry's
// ProcessInput and UnpackMessage first see well-formed input before any mutation.
std::vector<std::pair<std::string, std::string>> Seeds() {
    using rpc::json;
    // The two filters differ only in their constructor argument. Each message is framed once by
    // each, under the names .plain and .zlib.
    rpc::ZLibCompression plain(1u << 30), always(0);
    std::vector<rpc::FieldDef> fields = {{"SEQUENCIAL", db::FieldType::LargeInt, 8, 18, 0},
                                         {"CODIGOPRODUTO", db::FieldType::String, 20, 0, 0},
                                         {"ESTOQUEATUAL", db::FieldType::Decimal, 8, 18, 3},
                                         {"RPL_ULTIMAATUALIZACAO", db::FieldType::DateTime, 8, 0, 0},
                                         {"CODIGOLOJA", db::FieldType::Integer, 4, 9, 0}};
    rpc::Delta delta{fields, {}};
    // The five values follow the field order above: int64_t, string, Decimal, DateTime and
    // int32_t, matching LargeInt, String, Decimal, DateTime and Integer.
    rpc::Change ins{rpc::UpdateKind::Insert, {}, {int64_t(7), std::string("P1"), db::Decimal{1500, 3},
                                                  db::DateTime{2024, 5, 6, 7, 8, 9, 10}, int32_t(2)}, {true, true, true, false, true}};
    // The change starts with old and new values that both equal the insert's values. The next two
    // lines then make them differ, with a new value in field 2 and an empty variant as the old
    // value of field 3.
    rpc::Change mod{rpc::UpdateKind::Modify, ins.NewValues, ins.NewValues, {false, false, true, false, false}};
    mod.NewValues[2] = db::Decimal{-2, 3};
    mod.OldValues[3] = std::monostate{};
    rpc::Change del{rpc::UpdateKind::Delete, ins.NewValues, {}, {}};
    delta.Changes = {ins, mod, del};
    std::string proof(32, 'p');
    // Five entries carry an "op" and go through DecodeRequest. "hello" and "packet" have the keys
    // the fuzz entry decodes on the client side: "filters", "fields", and "rows" as binary.
    std::vector<std::pair<std::string, json>> messages = {
        {"connect", {{"op", "connect"}, {"user", "loja"}, {"proof", json::binary(std::vector<uint8_t>(proof.begin(), proof.end()))},
                     {"protocol", "tcp/ip"}, {"context", "datasnap/"}}},
        {"getrecords", {{"op", "GetRecords"}, {"class", "TServerMethods1"}, {"provider", "DPCadLogEstoqueREC"}, {"count", 500},
                        {"metadata", true}, {"reset", true},
                        {"params", rpc::wire::EncodeParams({{"SEQUENCIAL", std::string("0")}, {"CODIGOLOJA", int32_t(2)},
                                                            {"D", db::Decimal{5, 1}}, {"T", db::DateTime{2000, 1, 2, 3, 4, 5, 6}},
                                                            {"N", std::monostate{}}, {"F", 1.5}, {"L", int64_t(1) << 40}})}}},
        {"apply", {{"op", "ApplyUpdates"}, {"class", "TServerMethods1"}, {"provider", "DPLogEstoqueRec"}, {"maxErrors", 0},
                   {"delta", rpc::wire::EncodeDelta(delta)}}},
        {"call", {{"op", "Call"}, {"class", "TServerMethods1"}, {"method", "EchoString"}, {"args", {"abc"}}}},
        {"names", {{"op", "GetProviderNames"}, {"class", "TServerMethods1"}}},
        {"hello", {{"server", "StockLink DataSnap"}, {"version", 1},
                   {"filters", json::array({{{"id", "ZLibCompression"}, {"properties", json::array({json::array({"CompressMoreThan", "1024"})})}}})},
                   {"nonce", json::binary(std::vector<uint8_t>(32, 1))}}},
        {"packet", {{"ok", true}, {"fields", rpc::wire::EncodeFields(fields)},
                    {"rows", json::binary([&] {
                         // The third row is mod.OldValues, so the packed rows include an empty
                         // variant as well as set values.
                         std::string r = rpc::wire::PackRows({ins.NewValues, mod.NewValues, mod.OldValues}, fields);
                         return std::vector<uint8_t>(r.begin(), r.end());
                     }())},
                    {"eof", true}}},
    };
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [name, m] : messages) {
        std::string packed = rpc::PackMessage(m);
        out.emplace_back(name + ".plain", plain.ProcessOutput(packed));
        out.emplace_back(name + ".zlib", always.ProcessOutput(packed));
    }
    return out;
}

// Applies 1 to 4 edits in a row. Each edit picks a position in the current string and one of six
// kinds of edit.
std::string Mutate(const std::string& seed, const std::vector<std::string>& all, std::mt19937& rng) {
    std::string s = seed;
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
        // An edit that cuts the string can leave it empty. Without this byte, rng() % s.size()
        // would divide by zero.
        if (s.empty()) s.push_back('\0');
        std::size_t at = rng() % s.size();
        switch (rng() % 6) {
        case 0: s[at] = static_cast<char>(rng()); break;
        case 1: s[at] ^= static_cast<char>(1u << (rng() % 8)); break;
        // Keeps only the first at bytes. When at is 0 the string becomes empty.
        case 2: s.resize(at); break;
        // Inserts 1 to 8 copies of one random byte before position at.
        case 3: s.insert(at, 1 + rng() % 8, static_cast<char>(rng())); break;
        case 4: {
            // all is the whole corpus, which holds at least the built-in seeds, so the modulo
            // never divides by zero.
            const std::string& other = all[rng() % all.size()];
            // Keeps the first at bytes of s and appends the tail of another entry, which may be
            // the seed itself. The empty check keeps % off a zero size.
            std::size_t from = other.empty() ? 0 : rng() % other.size();
            s = s.substr(0, at) + other.substr(from);
            break;
        }
        case 5: s[at] = "\x00\x7f\x80\xc0\xc1\xdc\xdd\xde\xdf\xff"[rng() % 10]; break;
        }
    }
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--write-seeds") == 0) {
        for (const auto& [name, bytes] : Seeds()) std::ofstream(std::string(argv[2]) + "/" + name, std::ios::binary) << bytes;
        return 0;
    }
    std::vector<std::string> corpus;
    for (const auto& [name, bytes] : Seeds()) corpus.push_back(bytes);
    // Only the top level of each folder is read. A path that cannot be opened as a folder makes
    // directory_iterator throw.
    for (int i = 1; i < argc; ++i)
        for (const auto& entry : std::filesystem::directory_iterator(argv[i])) {
            std::ifstream in(entry.path(), std::ios::binary);
            corpus.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
    // A fixed seed repeats the same series of mutations. This holds only for the same corpus,
    // because the corpus size feeds the splice choice and directory_iterator gives no set order.
    std::mt19937 rng(20240613);
    std::size_t runs = 0;
    for (const auto& seed : corpus) {
        Run(seed);
        // Each mutation starts from the seed itself, not from the previous mutation. With only the
        // 14 built-in seeds this gives 14 × 20000 = 280000 mutated runs.
        for (int m = 0; m < 20000; ++m, ++runs) Run(Mutate(seed, corpus, rng));
    }
    // runs counts only mutations. The unmutated inputs are counted by corpus.size().
    std::printf("replayed %zu inputs and %zu mutations\n", corpus.size(), runs);
    return 0;
}
