/*
 * Turns one decoded message map into a Request, checking each member's presence, type and length
 * as it is read, so nothing downstream sees a malformed value. The operation name decides which
 * members are read. A connect reads only credentials; every other operation first needs a class
 * name. An unrecognised operation name still returns, with op left at Unknown and only the class
 * name filled, so the caller must refuse it.
 */
#include "platform/rpc/Request.h"

#include "platform/rpc/Admission.h"
#include "platform/rpc/Error.h"
#include "platform/rpc/Limits.h"
#include "platform/rpc/Wire.h"

namespace rpc {

Request DecodeRequest(const json& message) {
    if (!message.is_object()) throw ProtocolError("Malformed message: expected a map");
    Request r;
    r.opName = StringMember(message, "op", 32);
    if (r.opName == "connect") {
        r.op = Request::Op::Connect;
        r.user = StringMember(message, "user", limits::MaxName);
        // Absent members take defaults: protocol becomes "tcp/ip" and context becomes empty text.
        r.protocol = message.contains("protocol") ? StringMember(message, "protocol", limits::MaxName) : "tcp/ip";
        r.context = message.contains("context") ? StringMember(message, "context", limits::MaxName) : "";
        const json& proof = Member(message, "proof");
        // The proof must be binary data of exactly ProofSize bytes; a text of the right length is
        // refused as well.
        if (!proof.is_binary() || proof.get_binary().size() != ProofSize)
            throw ProtocolError("Malformed message: invalid credentials");
        r.proof.assign(proof.get_binary().begin(), proof.get_binary().end());
        return r;
    }
    r.className = StringMember(message, "class", limits::MaxName);
    if (r.opName == "GetRecords") {
        r.op = Request::Op::GetRecords;
        r.provider = StringMember(message, "provider", limits::MaxName);
        // Out-of-range counts are clamped, not refused. With MaxPacketRecords of N, a count of 0,
        // -3 or N+1 becomes N, while 10 stays 10.
        int64_t count = IntegerMember(message, "count");
        // Zero or less asks for every row; the server still sends them in bounded packets.
        r.getRecords.Count = (count <= 0 || count > static_cast<int64_t>(limits::MaxPacketRecords))
                                 ? static_cast<int>(limits::MaxPacketRecords)
                                 : static_cast<int>(count);
        r.getRecords.MetaData = BoolMember(message, "metadata", false);
        r.getRecords.Reset = BoolMember(message, "reset", false);
        if (message.contains("params")) r.getRecords.Params = wire::DecodeParams(message["params"]);
        if (message.contains("commandText"))
            r.getRecords.CommandText = StringMember(message, "commandText", limits::MaxMessage);
    } else if (r.opName == "ApplyUpdates") {
        r.op = Request::Op::ApplyUpdates;
        r.provider = StringMember(message, "provider", limits::MaxName);
        int64_t maxErrors = IntegerMember(message, "maxErrors");
        // Only -1 (no limit) and 0 through INT32_MAX fit the int passed to ApplyUpdates; any other
        // value is refused rather than truncated.
        if (maxErrors < -1 || maxErrors > INT32_MAX) throw ProtocolError("Malformed message: invalid maxErrors");
        r.maxErrors = static_cast<int>(maxErrors);
        r.delta = wire::DecodeDelta(Member(message, "delta"));
    } else if (r.opName == "GetParams") {
        r.op = Request::Op::GetParams;
        r.provider = StringMember(message, "provider", limits::MaxName);
    } else if (r.opName == "GetProviderNames") {
        r.op = Request::Op::GetProviderNames;
    } else if (r.opName == "Call") {
        r.op = Request::Op::Call;
        r.method = StringMember(message, "method", limits::MaxName);
        // The argument list is read with a limit of MaxParams items, and every argument must be a
        // text.
        for (const auto& a : ArrayMember(message, "args", limits::MaxParams)) {
            if (!a.is_string()) throw ProtocolError("Malformed message: a server method argument is not a text");
            r.args.push_back(a.get<std::string>());
        }
    }
    return r;
}

}  // namespace rpc
