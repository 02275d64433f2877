#pragma once
// The client's view of one server class over a connection: its providers and methods.
//
//   rpc::DSProviderConnection DSPServer;
//   DSPServer.ServerClassName = "TServerMethods1";
//   DSPServer.SQLConnection = &ConnServer;
//
// A call on a closed connection opens it first.

#include <optional>
#include <string>
#include <vector>

#include "platform/rpc/Provider.h"
#include "platform/rpc/SQLConnection.h"

namespace rpc {

class DSProviderConnection {
public:
    std::string ServerClassName;
    rpc::SQLConnection* SQLConnection = nullptr;

    // AS_GetRecords. `fields` describes the rows when the request asks for no metadata.
    DataPacket GetRecords(const std::string& providerName, const GetRecordsRequest& request,
                          const std::vector<FieldDef>* fields = nullptr);
    ApplyResult ApplyUpdates(const std::string& providerName, const Delta& delta, int maxErrors);
    std::vector<ParamValue> GetParams(const std::string& providerName);
    std::vector<std::string> GetProviderNames();

    // A server method of the class: string arguments, the string result (none for a
    // method without one).
    std::optional<std::string> CallMethod(const std::string& methodName, const std::vector<std::string>& args);

private:
    rpc::SQLConnection& Connection();
};

}  // namespace rpc
