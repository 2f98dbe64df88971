/*
 * Test helpers that run the openssl command line to make key pairs and plain Ed25519 signatures,
 * plus base64 and hex converters for building fixtures. Each openssl call goes through runOpenssl,
 * which reports a failure as a gtest assertion. OpensslSigner keeps a reference to its TempDir, so
 * the directory must outlive it.
 */
#include "release/openssl_signer.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>

extern char** environ;

namespace vx::release::testing {

// A failed ASSERT here returns from this helper only. The caller keeps running, but the test is
// marked failed.
void runOpenssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargs;
  for (auto& a : argv) cargs.push_back(a.data());
  cargs.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input comes from /dev/null so that openssl never waits for terminal input.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "openssl", &actions, nullptr, cargs.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ASSERT_EQ(rc, 0) << "cannot start openssl";
  int status = 0;
  // Waits until the child has been reaped, retrying when a call is interrupted by a signal.
  while (::waitpid(pid, &status, 0) < 0) {
  }
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "openssl failed: " << args.front();
}

OpensslSigner::OpensslSigner(const testkit::TempDir& dir, const std::string& name)
    : dir_(dir), privateKeyPath_(dir.join(name + ".key")), publicKeyPath_(dir.join(name + ".pub")) {
  runOpenssl({"genpkey", "-algorithm", "ed25519", "-out", privateKeyPath_});
  runOpenssl({"pkey", "-in", privateKeyPath_, "-pubout", "-out", publicKeyPath_});
}

std::string OpensslSigner::sign(const std::string& path) const {
  const std::string out = dir_.join("signature.bin");
  // -rawin signs the file's bytes directly, as plain Ed25519needs. Each call overwrites the same
  // signature.bin, which tests may read right after sign().
  runOpenssl({"pkeyutl", "-sign", "-rawin", "-inkey", privateKeyPath_, "-in", path, "-out", out});
  return base64(testkit::readFile(out));
}

std::string writeForeignPublicKey(const testkit::TempDir& dir, const std::string& algorithm) {
  const std::string key = dir.join(algorithm + ".key");
  const std::string pub = dir.join(algorithm + ".pub");
  // Any name other than "rsa" gives a P-256 EC key.
  if (algorithm == "rsa") {
    runOpenssl({"genpkey", "-quiet", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024", "-out", key});
  } else {
    runOpenssl({"genpkey", "-quiet", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", key});
  }
  runOpenssl({"pkey", "-in", key, "-pubout", "-out", pub});
  return pub;
}

std::string base64(const std::string& data) {
  // EVP_EncodeBlock writes 4 characters for every 3 input bytes, rounded up, plus a NUL. For 64
  // bytes that is 4 * 22 + 1 = 89; it returns 88, and the resize drops the NUL.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string fromHex(const std::string& hex) {
  std::string out;
  // Each pair of hex digits becomes one byte; an odd last digit is ignored.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

}  // namespace vx::release::testing
