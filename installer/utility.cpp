/*
 * Handles the hidden verify-offline-signature command. Any other first argument returns an
 * unhandled result. Otherwise it reads --key, --input and --signature, verifies the file, and maps
 * the outcome to status 2, 1 or 0.
 */
#include "installer/utility.h"

#include "core/options.h"
#include "release/verify.h"

namespace vx::installer {

UtilityResult runUtilityCommand(std::span<const std::string> args, Writer& messages) {
  if (args.empty() || args.front() != "verify-offline-signature") return {};
  FlagSet flags("verify-offline-signature", messages);
  std::string key;
  std::string input;
  std::string signature;
  flags.stringVar(&key, "key", "", "Ed25519 public key");
  flags.stringVar(&input, "input", "", "signed input file");
  flags.stringVar(&signature, "signature", "", "detached base64 signature");
  if (flags.parse(args.subspan(1))) return {true, 2};
  // Any of the three missing, or positional arguments left over after the flags, is a usage error
  // with status 2.
  if (key.empty() || input.empty() || signature.empty() || !flags.args().empty()) {
    (void)messages.write("verify offline signature: --key, --input and --signature are required\n");
    return {true, 2};
  }
  if (Error err = release::verifyFile(key, input, signature)) {
    (void)messages.write(fmt::format("verify offline signature: {}\n", err.message()));
    return {true, 1};
  }
  return {true, 0};
}

}  // namespace vx::installer
