// Test helper: release keys and detached signatures made with the openssl
// command line, the way a publisher makes them.
#pragma once

#include <string>
#include <vector>

#include "tests/testkit/temp_dir.h"

namespace vx::release::testing {

// Runs openssl with the arguments; fails the current test when it does not
// exit with status 0.
void runOpenssl(const std::vector<std::string>& args);

class OpensslSigner {
 public:
  // Makes a fresh Ed25519 key pair inside `dir`.
  explicit OpensslSigner(const testkit::TempDir& dir, const std::string& name = "release");

  // The public key file (PEM, PKIX form).
  const std::string& publicKeyPath() const { return publicKeyPath_; }
  // The signature of the file's bytes, in standard base64 without a newline.
  std::string sign(const std::string& path) const;

 private:
  const testkit::TempDir& dir_;
  std::string privateKeyPath_;
  std::string publicKeyPath_;
};

// A PEM public key file of another algorithm ("rsa" or "ec").
std::string writeForeignPublicKey(const testkit::TempDir& dir, const std::string& algorithm);

std::string base64(const std::string& data);
std::string fromHex(const std::string& hex);

}  // namespace vx::release::testing
