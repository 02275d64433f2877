#pragma once
// A client's request as the server decodes it, before anything runs.

#include <string>
#include <vector>

#include "platform/rpc/Message.h"
#include "platform/rpc/Provider.h"

namespace rpc {

struct Request {
    enum class Op { Connect, GetRecords, ApplyUpdates, GetParams, GetProviderNames, Call, Unknown };
    Op op = Op::Unknown;
    std::string opName;
    // Connect
    std::string user, protocol, context, proof;
    // Every other request names a class; provider calls name a provider, methods a method.
    std::string className, provider, method;
    GetRecordsRequest getRecords;
    int maxErrors = 0;
    Delta delta;
    std::vector<std::string> args;
};

// Throws rpc::ProtocolError when the message is not a well-formed request.
Request DecodeRequest(const json& message);

}  // namespace rpc
