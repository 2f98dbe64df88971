// Release keys and detached signatures: an Ed25519 public key in a PEM block
// (PKIX form) and a 64-byte plain Ed25519 signature in standard base64.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"
#include "release/ed25519.h"

namespace vx::release {

// Largest key file accepted.
inline constexpr size_t maxKeyFileSize = 65536;

// Checks that the input file was signed by the holder of the key. The input
// is mapped, not read into memory, so it may be of any size.
Error verifyFile(const std::string& keyPath, const std::string& inputPath, const std::string& signaturePath);

// readKeyFile, then parsePublicKey.
Result<PublicKey> readPublicKey(const std::string& path);

// The key file's bytes: a regular file (links followed) of 1 to
// maxKeyFileSize bytes.
Result<std::string> readKeyFile(const std::string& path);

// The Ed25519 key of the first PEM block of `data`; `path` names the file in
// messages.
Result<PublicKey> parsePublicKey(std::string_view data, const std::string& path);

// Verifies the signature text (the signature file's content) over `input`.
Error verifyBytes(const PublicKey& key, std::span<const unsigned char> input, std::string_view signature,
                  const std::string& signaturePath);

}  // namespace vx::release
