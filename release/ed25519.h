// Ed25519 public keys in PKIX form and plain Ed25519 signatures.
#pragma once

#include <array>
#include <span>
#include <string_view>

#include "core/error.h"

namespace vx::release {

using PublicKey = std::array<unsigned char, 32>;

inline constexpr size_t ed25519SignatureSize = 64;

// "public key is not Ed25519": the DER holds a well-formed key of another
// algorithm.
const Error& errNotEd25519();

// The key of a DER-encoded SubjectPublicKeyInfo. Malformed data (or data
// after the structure) fails with a parse error; a key of another algorithm
// with errNotEd25519().
Result<PublicKey> parsePkixPublicKey(std::string_view der);

// Plain Ed25519 (no pre-hashing, no context). False for a signature of the
// wrong size.
bool verifyEd25519(const PublicKey& key, std::span<const unsigned char> message,
                   std::span<const unsigned char> signature);

}  // namespace vx::release
