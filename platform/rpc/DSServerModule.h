#pragma once
// Base of a server class: the providers and server methods one instance offers.
//
// The server creates one instance per client connection (session) at the connection's
// first call of the class and destroys it, in the connection's thread, when the connection
// ends. An instance serves one connection's calls one at a time and needs no lock.
//
//   class TServerMethods1 : public rpc::DSServerModule {
//   public:
//       TServerMethods1() {
//           AddProvider("DPIndice", DPIndice);
//           AddMethod("EchoString", [](const std::string& Value) { return Value; });
//       }
//   };

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rpc/Provider.h"

namespace rpc {

class DSServerModule {
public:
    // A server method: string arguments, a string result or none.
    using Method = std::function<std::optional<std::string>(const std::vector<std::string>& args)>;

    DSServerModule() = default;
    virtual ~DSServerModule() = default;
    DSServerModule(const DSServerModule&) = delete;
    DSServerModule& operator=(const DSServerModule&) = delete;

    Provider* FindProvider(std::string_view name) const;
    std::vector<std::string> ProviderNames() const;
    std::vector<std::string> MethodNames() const;
    // Runs a method; rpc::Error when there is none of that name or the argument count differs.
    std::optional<std::string> CallMethod(std::string_view name, const std::vector<std::string>& args);

protected:
    // The provider is a member of the instance; it is offered under `name`.
    void AddProvider(std::string name, Provider& provider);
    void AddMethod(std::string name, std::size_t argCount, Method method);
    // One string argument, a string result.
    void AddMethod(std::string name, std::function<std::string(const std::string&)> method);
    // One string argument, no result.
    void AddProcedure(std::string name, std::function<void(const std::string&)> method);

private:
    struct Entry {
        std::size_t argCount;
        Method method;
    };
    std::map<std::string, Provider*, std::less<>> providers_;
    std::map<std::string, Entry, std::less<>> methods_;
};

}  // namespace rpc
