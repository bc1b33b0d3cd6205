#pragma once
// Proofs between the worker pool and its worker processes.
//
// Every worker process gets a secret of its own in its environment. The pool
// sends nothing derived from it until the process on the worker's port has
// answered a fresh random challenge with a keyed hash (HMAC-SHA256) of it;
// afterwards each request that loads, runs or unloads a script carries a
// keyed hash of its sequence number and action, which the worker accepts once.
// The secret itself never travels over the socket. The two hashes start with
// different labels, so that no proof a worker gives can serve as a request
// token.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace KZ {

using ProofBytes = std::vector<uint8_t>;

// A fresh secret for one worker process: 32 random bytes as 64 hexadecimal digits.
std::string workerSecretMake();

// `count` bytes from the system's cryptographic random source.
ProofBytes randomBytesGet(size_t count);

// HMAC-SHA256 of `message` under `key`.
ProofBytes hmacSha256(const std::string& key, const ProofBytes& message);

// The worker's answer to `challenge`: HMAC(secret, "KZ worker proof\n" + challenge).
ProofBytes workerProofGet(const std::string& secret, const ProofBytes& challenge);

// The token of request number `sequence`:
// HMAC(secret, "KZ pool request\n" + sequence as 8 bytes big-endian + action).
ProofBytes requestTokenGet(const std::string& secret, uint64_t sequence, const std::string& action);

// True when both are equal, compared in time that does not depend on where they differ.
bool proofEqual(const ProofBytes& expected, const ProofBytes& given);

}  // namespace KZ
