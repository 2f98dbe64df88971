/*
 * Checks parsePkixPublicKey and verifyEd25519 with one fixed DER key and a signature of the empty
 * message. The key must parse and verify. Malformed DER, a changed message or signature, and
 * signatures of the wrong size must all be refused, with the messages the parser gives.
 */
#include "release/ed25519.h"

#include <gtest/gtest.h>

#include "release/openssl_signer.h"

namespace vx::release {
namespace {

// RFC 8032, test 1: the empty message.
const std::string rfcKeyDer =
    testing::fromHex("302a300506032b6570032100d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
const std::string rfcSignature = testing::fromHex(
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141"
    "438e7a100b");

// Reinterprets the string's chars as unsigned bytes without copying. The span lives only as long
// as `s`; for a temporary such as bytes("x") that is the end of the enclosing call.
std::span<const unsigned char> bytes(const std::string& s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

TEST(ParsePkixPublicKey, ReadsAnEd25519Key) {
  auto key = parsePkixPublicKey(rfcKeyDer);
  ASSERT_TRUE(key.has_value()) << key.error().message();
  // The 32 returned bytes must equal the DER's tail after its first 12 bytes, so the key is copied
  // out of the structure unchanged.
  EXPECT_EQ(std::string(key->begin(), key->end()), rfcKeyDer.substr(12));
  EXPECT_TRUE(verifyEd25519(*key, {}, bytes(rfcSignature)));
}

TEST(ParsePkixPublicKey, RefusesMalformedData) {
  const struct {
    std::string name;
    std::string der;
    std::string want;
  } cases[] = {
      {"truncated", rfcKeyDer.substr(0, 40), "malformed PKIX public key"},
      {"trailing byte", rfcKeyDer + "x", "trailing data after PKIX public key"},
      {"short key", testing::fromHex("3029300506032b6570032000") + std::string(31, 'k'), "malformed PKIX public key"},
      {"empty", "", "malformed PKIX public key"},
      {"algorithm parameters present", testing::fromHex("302c300706032b65700500032100") + rfcKeyDer.substr(12),
       "malformed PKIX public key"},
  };
  for (const auto& c : cases) {
    auto key = parsePkixPublicKey(c.der);
    ASSERT_FALSE(key.has_value()) << c.name;
    EXPECT_EQ(key.error().message(), c.want) << c.name;
  }
}

TEST(VerifyEd25519, RefusesChangedMessageOrSignature) {
  auto key = parsePkixPublicKey(rfcKeyDer);
  ASSERT_TRUE(key.has_value());
  std::string flipped = rfcSignature;
  flipped[10] ^= 1;
  EXPECT_FALSE(verifyEd25519(*key, bytes("x"), bytes(rfcSignature)));
  EXPECT_FALSE(verifyEd25519(*key, {}, bytes(flipped)));
  // Signatures one byte short or one byte long (63 and 65 bytes) are refused, just as a changed
  // one is.
  EXPECT_FALSE(verifyEd25519(*key, {}, bytes(rfcSignature.substr(0, 63))));
  EXPECT_FALSE(verifyEd25519(*key, {}, bytes(rfcSignature + std::string(1, '\0'))));
}

}  // namespace
}  // namespace vx::release
