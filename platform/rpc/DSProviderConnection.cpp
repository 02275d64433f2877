/*
 * Sends each provider or method call as one JSON request that names ServerClassName. Decoding then
 * reads the reply, turning a ProtocolError into rpc::Error and closing the connection.
 * Connection() supplies the SQLConnection and opens it when it is not connected. Counts and
 * indices in replies are checked against the request's own sizes, or against limits constants,
 * before they are used.
 */
#include "platform/rpc/DSProviderConnection.h"

#include "platform/rpc/Error.h"
#include "platform/rpc/Limits.h"
#include "platform/rpc/RowCodec.h"
#include "platform/rpc/Wire.h"

namespace rpc {

namespace {

// A reply that does not have the shape asked for ends the connection like any broken reply.
template <class F>
auto Decoding(rpc::SQLConnection& connection, F&& decode) {
    // decode runs after Request has returned. Only ProtocolError is caught here; other exceptions
    // from decode pass through with the connection left open.
    try {
        return decode();
    } catch (const ProtocolError& e) {
        connection.Close();
        throw Error(std::string("Invalid reply from the DataSnap server: ") + e.what());
    }
}

}  // namespace

rpc::SQLConnection& DSProviderConnection::Connection() {
    // A missing SQLConnection raises rpc::Error. A closed one is opened here, so callers never
    // have to open it themselves.
    if (!SQLConnection) throw Error("DSProviderConnection has no SQLConnection");
    if (!SQLConnection->Connected()) SQLConnection->Open();
    return *SQLConnection;
}

DataPacket DSProviderConnection::GetRecords(const std::string& providerName, const GetRecordsRequest& request,
                                            const std::vector<FieldDef>* fields) {
    json message{{"op", "GetRecords"},
                 {"class", ServerClassName},
                 {"provider", providerName},
                 {"count", request.Count},
                 {"metadata", request.MetaData},
                 {"reset", request.Reset}};
    // Params and commandText are sent only when present, so the server sees them absent rather
    // than empty.
    if (request.Params) message["params"] = wire::EncodeParams(*request.Params);
    if (!request.CommandText.empty()) message["commandText"] = request.CommandText;
    auto& connection = Connection();
    json reply = connection.Request(message);
    return Decoding(connection, [&] {
        DataPacket packet;
        // Field descriptions come from the reply when it carries them; otherwise the caller's
        // `fields` must describe the rows. With neither, the rows cannot be decoded.
        if (reply.contains("fields"))
            packet.Fields = wire::DecodeFields(reply["fields"]);
        else if (fields)
            packet.Fields = *fields;
        else
            throw ProtocolError("no field descriptions");
        const json& rows = Member(reply, "rows");
        // Rows must arrive as a binary value. They are unpacked against packet.Fields, with at
        // most limits::MaxPacketRecords records.
        if (!rows.is_binary()) throw ProtocolError("rows are not binary");
        const auto& bytes = rows.get_binary();
        packet.Rows = wire::UnpackRows(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                                       packet.Fields, limits::MaxPacketRecords);
        // A reply without eof counts as the last packet.
        packet.Eof = BoolMember(reply, "eof", true);
        return packet;
    });
}

ApplyResult DSProviderConnection::ApplyUpdates(const std::string& providerName, const Delta& delta, int maxErrors) {
    json message{{"op", "ApplyUpdates"},
                 {"class", ServerClassName},
                 {"provider", providerName},
                 {"maxErrors", maxErrors},
                 {"delta", wire::EncodeDelta(delta)}};
    auto& connection = Connection();
    json reply = connection.Request(message);
    return Decoding(connection, [&] {
        ApplyResult result;
        int64_t count = IntegerMember(reply, "errorCount");
        // The server cannot report more errors than rows sent: with 3 changes, an errorCount of 4
        // or of -1 is rejected.
        if (count < 0 || count > static_cast<int64_t>(delta.Changes.size())) throw ProtocolError("invalid error count");
        result.ErrorCount = static_cast<int>(count);
        result.Applied = BoolMember(reply, "applied", false);
        int64_t processed = IntegerMember(reply, "processed");
        if (processed < 0 || processed > static_cast<int64_t>(delta.Changes.size()))
            throw ProtocolError("invalid count of rows processed");
        result.Processed = static_cast<std::size_t>(processed);
        // At most one error per change is accepted. Each must be a pair of unsigned row index and
        // message, with the index inside the delta: for 3 changes, 2 is accepted and 3 is not.
        for (const auto& e : ArrayMember(reply, "errors", delta.Changes.size())) {
            if (!e.is_array() || e.size() != 2 || !e[0].is_number_unsigned() || !e[1].is_string())
                throw ProtocolError("invalid row error");
            auto index = e[0].get<uint64_t>();
            if (index >= delta.Changes.size()) throw ProtocolError("row error for no row");
            result.Errors.push_back(RowError{static_cast<std::size_t>(index), e[1].get<std::string>()});
        }
        return result;
    });
}

std::vector<ParamValue> DSProviderConnection::GetParams(const std::string& providerName) {
    auto& connection = Connection();
    json reply = connection.Request({{"op", "GetParams"}, {"class", ServerClassName}, {"provider", providerName}});
    return Decoding(connection, [&] { return wire::DecodeParams(Member(reply, "params")); });
}

std::vector<std::string> DSProviderConnection::GetProviderNames() {
    auto& connection = Connection();
    json reply = connection.Request({{"op", "GetProviderNames"}, {"class", ServerClassName}});
    return Decoding(connection, [&] {
        std::vector<std::string> names;
        // The names are capped at limits::MaxFields entries, and each must be a string.
        for (const auto& n : ArrayMember(reply, "names", limits::MaxFields)) {
            if (!n.is_string()) throw ProtocolError("invalid provider name");
            names.push_back(n.get<std::string>());
        }
        return names;
    });
}

std::optional<std::string> DSProviderConnection::CallMethod(const std::string& methodName,
                                                            const std::vector<std::string>& args) {
    auto& connection = Connection();
    json reply =
        connection.Request({{"op", "Call"}, {"class", ServerClassName}, {"method", methodName}, {"args", args}});
    return Decoding(connection, [&]() -> std::optional<std::string> {
        const json& r = Member(reply, "result");
        // A null result means the method has none and yields nullopt; any other non-string ends
        // the connection as a broken reply.
        if (r.is_null()) return std::nullopt;
        if (!r.is_string()) throw ProtocolError("invalid method result");
        return r.get<std::string>();
    });
}

}  // namespace rpc
