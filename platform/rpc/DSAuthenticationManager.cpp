/*
 * Wraps the two user handlers so the transport gets a plain yes or no: with no authenticate
 * handler, or one that throws, the user is refused. With no authorize handler, every call is
 * allowed.
 */
#include "platform/rpc/DSAuthenticationManager.h"

namespace rpc {

bool DSAuthenticationManager::Authenticate(const std::string& protocol, const std::string& context,
                                           const std::string& user, const DSPasswordProof& password,
                                           std::vector<std::string>& roles) {
    if (!OnUserAuthenticate) return false;
    // Starts true, so a handler that never sets valid admits the user.
    bool valid = true;
    try {
        OnUserAuthenticate(*this, protocol, context, user, password, valid, roles);
    } catch (...) {
        return false;
    }
    return valid;
}

bool DSAuthenticationManager::Authorize(const DSAuthorizeEventObject& call) {
    bool valid = true;
    if (OnUserAuthorize) OnUserAuthorize(*this, call, valid);
    return valid;
}

}  // namespace rpc
