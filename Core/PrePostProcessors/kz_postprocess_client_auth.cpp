// Keyed hashes between the worker pool and its worker processes (libsodium).

#include "Core/PrePostProcessors/kz_postprocess_client_auth.h"

#include <sodium.h>

#include <stdexcept>
#include <string_view>

namespace KZ {

namespace {

// Views of literals: a thread that talks to a worker may still sign a request
// while the process exits, and exit frees none of them.
constexpr std::string_view kWorkerProofLabel = "KZ worker proof\n";
constexpr std::string_view kRequestTokenLabel = "KZ pool request\n";

// Thread-safe and idempotent: every use may call it.
void sodiumReady()
{
    if (::sodium_init() < 0) {
        throw std::runtime_error("the cryptographic library cannot be initialised");
    }
}

ProofBytes labelled(std::string_view label, const ProofBytes& payload)
{
    ProofBytes message(label.begin(), label.end());
    message.insert(message.end(), payload.begin(), payload.end());
    return message;
}

}  // namespace

ProofBytes randomBytesGet(size_t count)
{
    sodiumReady();
    ProofBytes bytes(count);
    ::randombytes_buf(bytes.data(), bytes.size());
    return bytes;
}

std::string workerSecretMake()
{
    static const char digits[] = "0123456789abcdef";
    std::string secret;
    for (const uint8_t value : randomBytesGet(32)) {
        secret += digits[value >> 4];
        secret += digits[value & 0xfu];
    }
    return secret;
}

ProofBytes hmacSha256(const std::string& key, const ProofBytes& message)
{
    sodiumReady();
    crypto_auth_hmacsha256_state state;
    ProofBytes digest(crypto_auth_hmacsha256_BYTES);
    ::crypto_auth_hmacsha256_init(&state, reinterpret_cast<const unsigned char*>(key.data()), key.size());
    ::crypto_auth_hmacsha256_update(&state, message.data(), message.size());
    ::crypto_auth_hmacsha256_final(&state, digest.data());
    ::sodium_memzero(&state, sizeof(state));
    return digest;
}

ProofBytes workerProofGet(const std::string& secret, const ProofBytes& challenge)
{
    return hmacSha256(secret, labelled(kWorkerProofLabel, challenge));
}

ProofBytes requestTokenGet(const std::string& secret, uint64_t sequence, const std::string& action)
{
    ProofBytes payload;
    for (int shift = 56; shift >= 0; shift -= 8) {
        payload.push_back(static_cast<uint8_t>(sequence >> shift));
    }
    payload.insert(payload.end(), action.begin(), action.end());
    return hmacSha256(secret, labelled(kRequestTokenLabel, payload));
}

bool proofEqual(const ProofBytes& expected, const ProofBytes& given)
{
    return expected.size() == given.size() && !expected.empty() &&
           ::sodium_memcmp(expected.data(), given.data(), expected.size()) == 0;
}

}  // namespace KZ
