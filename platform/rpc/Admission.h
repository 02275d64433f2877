#pragma once
// Admission by user name and password without sending the password.
//
// The server opens every connection with a fresh random nonce; the client answers with
// HMAC-SHA256(key = password, data = label | nonce | user name). The server computes the
// same value from the password it expects and compares the two in constant time.

#include <string>
#include <string_view>

namespace rpc {

inline constexpr std::size_t NonceSize = 32;
inline constexpr std::size_t ProofSize = 32;

std::string MakeNonce();
std::string ComputeProof(std::string_view password, std::string_view nonce, std::string_view user);

// What a client proved about its password, as the authentication handler sees it.
class DSPasswordProof {
public:
    DSPasswordProof(std::string nonce, std::string user, std::string proof)
        : nonce_(std::move(nonce)), user_(std::move(user)), proof_(std::move(proof)) {}

    // True when the client's password is exactly `password` (whole string, letter case
    // included). Compared in constant time.
    bool Matches(std::string_view password) const;

private:
    std::string nonce_, user_, proof_;
};

}  // namespace rpc
