/*
 * Keeps providers and methods in maps ordered by name whose comparator also accepts string_view,
 * so lookups need no string copy. Methods run only after their argument count is checked. The
 * one-argument AddMethod and AddProcedure wrap their function into the general Method with
 * argCount 1.
 */
#include "platform/rpc/DSServerModule.h"

#include "platform/rpc/Error.h"

namespace rpc {

Provider* DSServerModule::FindProvider(std::string_view name) const {
    auto it = providers_.find(name);
    return it == providers_.end() ? nullptr : it->second;
}

std::vector<std::string> DSServerModule::ProviderNames() const {
    std::vector<std::string> names;
    for (const auto& [name, p] : providers_) names.push_back(name);
    return names;
}

std::vector<std::string> DSServerModule::MethodNames() const {
    std::vector<std::string> names;
    for (const auto& [name, m] : methods_) names.push_back(name);
    return names;
}

std::optional<std::string> DSServerModule::CallMethod(std::string_view name, const std::vector<std::string>& args) {
    auto it = methods_.find(name);
    if (it == methods_.end()) throw Error("Server method " + std::string(name) + " not found");
    // Because the count is checked here, the wrapped one-argument methods can read args[0] without
    // a bounds check.
    if (args.size() != it->second.argCount)
        throw Error("Server method " + std::string(name) + " takes " + std::to_string(it->second.argCount) +
                    " argument(s), not " + std::to_string(args.size()));
    return it->second.method(args);
}

// Adding a name again replaces the earlier entry. Only a pointer to the provider is stored, so the
// provider must live as long as the module.
void DSServerModule::AddProvider(std::string name, Provider& provider) { providers_[std::move(name)] = &provider; }

void DSServerModule::AddMethod(std::string name, std::size_t argCount, Method method) {
    methods_[std::move(name)] = Entry{argCount, std::move(method)};
}

void DSServerModule::AddMethod(std::string name, std::function<std::string(const std::string&)> method) {
    AddMethod(std::move(name), 1, [m = std::move(method)](const std::vector<std::string>& args) {
        return std::optional<std::string>(m(args[0]));
    });
}

void DSServerModule::AddProcedure(std::string name, std::function<void(const std::string&)> method) {
    AddMethod(std::move(name), 1, [m = std::move(method)](const std::vector<std::string>& args) {
        m(args[0]);
        // An empty optional tells the caller the procedure has no result.
        return std::optional<std::string>();
    });
}

}  // namespace rpc
