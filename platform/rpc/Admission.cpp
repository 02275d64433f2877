/*
 * Builds and checks the password proof of the admission exchange. MakeNonce draws the server's
 * random challenge, and ComputeProof is the HMAC that both sides compute. DSPasswordProof::Matches
 * recomputes that HMAC from a candidate password and compares it with the proof the client sent.
 */
#include "platform/rpc/Admission.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "platform/rpc/Error.h"

namespace rpc {

namespace {
constexpr std::string_view Label = "StockLink DataSnap admission v1";
}

std::string MakeNonce() {
    std::string nonce(NonceSize, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(nonce.data()), static_cast<int>(nonce.size())) != 1)
        throw Error("No random bytes for the admission nonce");
    return nonce;
}

std::string ComputeProof(std::string_view password, std::string_view nonce, std::string_view user) {
    std::string data;
    data.reserve(Label.size() + 1 + nonce.size() + user.size());
    // The zero byte ends the fixed label, so the label's bytes stay apart from the nonce that
    // follows.
    data.append(Label).push_back('\0');
    data.append(nonce).append(user);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!HMAC(EVP_sha256(), password.data(), static_cast<int>(password.size()),
              reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &length))
        throw Error("HMAC-SHA256 failed");
    return std::string(reinterpret_cast<char*>(mac), length);
}

bool DSPasswordProof::Matches(std::string_view password) const {
    // A proof of any other length is refused before comparing, because CRYPTO_memcmp reads exactly
    // ProofSize bytes from both buffers.
    if (proof_.size() != ProofSize) return false;
    std::string expected = ComputeProof(password, nonce_, user_);
    bool same = CRYPTO_memcmp(expected.data(), proof_.data(), ProofSize) == 0;
    // Wipes the expected MAC from memory before the string is freed.
    OPENSSL_cleanse(expected.data(), expected.size());
    return same;
}

}  // namespace rpc
