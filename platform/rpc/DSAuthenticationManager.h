#pragma once
// Admission of client connections and authorization of their calls.
//
// OnUserAuthenticate runs once per connection, in its thread, when the client presents its
// credentials. The password itself never reaches the server: `Password` is the client's
// proof of it, and the handler asks it whether it matches the password it expects:
//
//   mgr.OnUserAuthenticate = [](auto& Sender, const std::string& Protocol, const std::string& Context,
//                               const std::string& User, const rpc::DSPasswordProof& Password,
//                               bool& valid, std::vector<std::string>& UserRoles) {
//       valid = User == expectedUser && Password.Matches(expectedPassword);
//   };
//
// `valid` arrives true. A manager without an OnUserAuthenticate handler admits nobody.
// OnUserAuthorize runs before every call of an admitted client; `valid` arrives true.

#include <functional>
#include <string>
#include <vector>

#include "platform/rpc/Admission.h"

namespace rpc {

// The call being authorized.
struct DSAuthorizeEventObject {
    std::string UserName;
    std::vector<std::string> UserRoles;
    std::string ServerClassName;  // "TServerMethods1"
    std::string MethodName;       // "AS_GetRecords", "AS_ApplyUpdates", "EchoString", ...
    std::string MethodAlias;      // "TServerMethods1.AS_GetRecords"
    std::string ProviderName;     // for provider calls
};

class DSAuthenticationManager {
public:
    using UserAuthenticateEvent = std::function<void(
        DSAuthenticationManager& Sender, const std::string& Protocol, const std::string& Context,
        const std::string& User, const DSPasswordProof& Password, bool& valid, std::vector<std::string>& UserRoles)>;
    using UserAuthorizeEvent = std::function<void(DSAuthenticationManager& Sender,
                                                  const DSAuthorizeEventObject& AuthorizeEventObject, bool& valid)>;

    UserAuthenticateEvent OnUserAuthenticate;
    UserAuthorizeEvent OnUserAuthorize;

    // Used by the transport. A handler that throws refuses.
    bool Authenticate(const std::string& protocol, const std::string& context, const std::string& user,
                      const DSPasswordProof& password, std::vector<std::string>& roles);
    bool Authorize(const DSAuthorizeEventObject& call);
};

inline constexpr const char* AuthenticationRejected =
    "Authentication manager rejected user credentials. This may due to invalid combination of DS user name and "
    "password";

}  // namespace rpc
