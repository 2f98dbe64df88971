/*
 * Tests verifyFile end to end with keys and signatures made by the openssl helper, and checks the
 * exact message of each failure path. The inputs include a small regular file, one large enough to
 * start the page fault thread, a FIFO that cannot be mapped and an empty file. The Wycheproof test
 * feeds each vector through parsePublicKey and verifyBytes.
 */
#include "release/verify.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "release/openssl_signer.h"
#include "tests/testkit/temp_dir.h"

namespace vx::release {
namespace {

using testing::OpensslSigner;

std::span<const unsigned char> bytes(const std::string& s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

// Members are built in declaration order: the directory, then the signer that writes its keys into
// it, then the input, then its signature, which needs both. Destruction runs in reverse, so the
// signer, which holds a reference to the directory, goes first.
class VerifyFileTest : public ::testing::Test {
 protected:
  testkit::TempDir dir;
  OpensslSigner signer{dir};
  std::string input = dir.write("bundle/metadata.json", "{\"version\":\"v1.2.3\"}\n");
  // The trailing newline is accepted because the signature text is trimmed before decoding.
  std::string signature = dir.write("bundle/metadata.json.sig", signer.sign(input) + "\n");
};

TEST_F(VerifyFileTest, AcceptsAValidSignature) {
  EXPECT_FALSE(verifyFile(signer.publicKeyPath(), input, signature));
}

TEST_F(VerifyFileTest, AcceptsAKeyThroughASymbolicLink) {
  const std::string link = dir.join("link.pub");
  // This passes because readKeyFile uses stat, which follows the link to the regular file.
  ASSERT_EQ(::symlink(signer.publicKeyPath().c_str(), link.c_str()), 0);
  EXPECT_FALSE(verifyFile(link, input, signature));
}

TEST_F(VerifyFileTest, ChecksALargeInputToItsLastByte) {
  // Large enough for the pages to be faulted in ahead on a second thread.
  std::string content(64 << 20, 'z');
  // 64 << 20 is 67108864 bytes, PageFaultAhead's threshold. With "end" added, the 67108867-byte
  // file starts the second thread.
  const std::string path = dir.write("input.bin", content + "end");
  const std::string sig = dir.write("input.bin.sig", " \t" + signer.sign(path) + "\r\n");
  EXPECT_FALSE(verifyFile(signer.publicKeyPath(), path, sig));
  // Only the last byte changes, so the refusal shows that the hash covered the whole mapping.
  dir.write("input.bin", content + "enD");
  EXPECT_EQ(verifyFile(signer.publicKeyPath(), path, sig).message(),
            "Ed25519 signature verification failed for " + sig);
}

TEST_F(VerifyFileTest, ReadsAnInputThatCannotBeMapped) {
  const std::string fifo = dir.join("input.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO blocks until both ends are open. The writer must therefore run on its own
  // thread while verifyFile opens the read end and reads it to end of file.
  std::thread writer([&] {
    std::ofstream out(fifo, std::ios::binary);
    out << testkit::readFile(input);
  });
  const Error err = verifyFile(signer.publicKeyPath(), fifo, signature);
  writer.join();
  EXPECT_FALSE(err) << err.message();
}

// openssl cannot sign an empty file: RFC 8032's first test vector signs the
// empty message.
TEST_F(VerifyFileTest, AcceptsAnEmptyInput) {
  const std::string key = dir.write(
      "rfc8032.pub", "-----BEGIN PUBLIC KEY-----\n" +
                         testing::base64(testing::fromHex("302a300506032b6570032100d75a980182b10ab7d54bfed3c964073a0ee17"
                                                          "2f3daa62325af021a68f707511a")) +
                         "\n-----END PUBLIC KEY-----\n");
  const std::string sig = dir.write(
      "empty.sig", testing::base64(testing::fromHex("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
                                                    "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b")));
  const std::string empty = dir.write("empty", "");
  EXPECT_FALSE(verifyFile(key, empty, sig));
  // The same signature over a non-empty input fails, so the empty input is not accepted by
  // default.
  EXPECT_EQ(verifyFile(key, input, sig).message(), "Ed25519 signature verification failed for " + sig);
}

TEST_F(VerifyFileTest, RefusesTamperedInputOrAnotherFilesSignature) {
  const std::string other = dir.write("other.json", "{}");
  const std::string otherSig = dir.write("other.json.sig", signer.sign(other));
  dir.write("bundle/metadata.json", "{\"version\":\"v1.2.4\"}\n");
  EXPECT_EQ(verifyFile(signer.publicKeyPath(), input, signature).message(),
            "Ed25519 signature verification failed for " + signature);
  EXPECT_EQ(verifyFile(signer.publicKeyPath(), other, signature).message(),
            "Ed25519 signature verification failed for " + signature);
  EXPECT_FALSE(verifyFile(signer.publicKeyPath(), other, otherSig));
}

TEST_F(VerifyFileTest, RefusesAnotherKey) {
  // This uses a separate directory because a second signer with the default name in `dir` would
  // overwrite the fixture's key files.
  testkit::TempDir other;
  OpensslSigner stranger{other};
  EXPECT_EQ(verifyFile(stranger.publicKeyPath(), input, signature).message(),
            "Ed25519 signature verification failed for " + signature);
}

// verifyFile opens the input before the signature, so when both are missing only the input is
// reported.
TEST_F(VerifyFileTest, ReportsUnreadableFilesInOrder) {
  const std::string missingInput = dir.join("missing.json");
  const std::string missingSig = dir.join("missing.sig");
  const struct {
    std::string name;
    std::string input;
    std::string signature;
    std::string want;
  } cases[] = {
      {"missing input before missing signature", missingInput, missingSig,
       "read verified input " + missingInput + ": open " + missingInput + ": no such file or directory"},
      {"directory input", dir.join("bundle"), signature,
       "read verified input " + dir.join("bundle") + ": read " + dir.join("bundle") + ": is a directory"},
      {"missing signature", input, missingSig,
       "read signature " + missingSig + ": open " + missingSig + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verifyFile(signer.publicKeyPath(), c.input, c.signature).message(), c.want) << c.name;
  }
}

// Each case fails at a different stage: stat, the size rule (empty, 65537 bytes, a directory), the
// PEM search, the algorithm check, or PKIX parsing.
TEST_F(VerifyFileTest, RefusesBadKeyFiles) {
  const std::string sizeRule = " must be a non-empty regular file no larger than 65536 bytes";
  const std::string missing = dir.join("missing.pub");
  const std::string empty = dir.write("empty.pub", "");
  const std::string huge = dir.write("huge.pub", std::string(65537, '\n'));
  const std::string folder = dir.join("bundle");
  const std::string der = dir.write("key.der", testing::fromHex("302a300506032b6570032100") + std::string(32, 'k'));
  const std::string rsa = testing::writeForeignPublicKey(dir, "rsa");
  const std::string ec = testing::writeForeignPublicKey(dir, "ec");
  // Well-formed PEM around data that is not a PKIX structure.
  const std::string garbled = dir.write("garbled.pub", "-----BEGIN PUBLIC KEY-----\nZm9v\n-----END PUBLIC KEY-----\n");
  const struct {
    std::string key;
    std::string want;
  } cases[] = {
      {missing, "inspect key " + missing + ": stat " + missing + ": no such file or directory"},
      {empty, "key " + empty + sizeRule},
      {huge, "key " + huge + sizeRule},
      {folder, "key " + folder + sizeRule},
      {der, "public key " + der + " is not PEM"},
      {rsa, "public key " + rsa + " is not Ed25519"},
      {ec, "public key " + ec + " is not Ed25519"},
      {garbled, "parse Ed25519 public key " + garbled + ": malformed PKIX public key"},
  };
  for (const auto& c : cases) EXPECT_EQ(verifyFile(c.key, input, signature).message(), c.want) << c.key;
}

TEST_F(VerifyFileTest, AcceptsAKeyOfExactlyTheLimit) {
  std::string pem = testkit::readFile(signer.publicKeyPath());
  // Pads the key with newlines to exactly maxKeyFileSize. The PEM search ignores text after the
  // block, so only the size rule is under test.
  pem += std::string(maxKeyFileSize - pem.size(), '\n');
  EXPECT_FALSE(verifyFile(dir.write("full.pub", pem), input, signature));
}

TEST_F(VerifyFileTest, ChecksTheSignatureText) {
  const std::string text = signer.sign(input);
  // 64 bytes need 22 groups of four base64 characters, 88 in all. Since 64 = 3 * 21 + 1, the last
  // group carries one byte and two '='.
  ASSERT_EQ(text.size(), 88u);
  ASSERT_TRUE(text.ends_with("=="));
  std::string hex;
  // sign() leaves the raw signature in signature.bin. Its 128 hex digits are all base64
  // characters, so they decode to 96 bytes and fail at verification.
  for (char c : testkit::readFile(dir.join("signature.bin"))) hex += fmt::format("{:02x}", static_cast<unsigned char>(c));
  const std::string failed = "Ed25519 signature verification failed for ";
  // Decode errors give the decoder's offset: 87 characters stop at 87, and 86 stop at 84, where
  // the incomplete last group starts. An inner space stops at 40, since only the ends are trimmed.
  // Text of the wrong decoded length (empty, or 80 characters giving 60 bytes) fails at
  // verification.
  const struct {
    std::string name;
    std::string text;
    std::string want;  // empty: verifies
  } cases[] = {
      {"wrapped at 76 columns", text.substr(0, 76) + "\n" + text.substr(76) + "\n", ""},
      {"white space around", "\n\t " + text + " \r\n\n", ""},
      {"final padding missing", text.substr(0, 87), "decode signature {}: illegal base64 data at input byte 87"},
      {"padding missing", text.substr(0, 86), "decode signature {}: illegal base64 data at input byte 84"},
      {"space inside", text.substr(0, 40) + " " + text.substr(40), "decode signature {}: illegal base64 data at input byte 40"},
      {"hexadecimal", hex, failed + "{}"},
      {"empty", "", failed + "{}"},
      {"truncated to 60 bytes", text.substr(0, 80), failed + "{}"},
  };
  for (const auto& c : cases) {
    const std::string path = dir.write("case.sig", c.text);
    // fmt::runtime is needed because the pattern is known only at run time; {} becomes the case's
    // path.
    const std::string want = c.want.empty() ? "" : fmt::format(fmt::runtime(c.want), path);
    EXPECT_EQ(verifyFile(signer.publicKeyPath(), input, path).message(), want) << c.name;
  }
}

TEST_F(VerifyFileTest, RefusesAHugeSignatureFile) {
  // 70000 bytes exceed the 65536 limit; once trimmed, the blanks would otherwise be an empty
  // signature.
  const std::string path = dir.write("huge.sig", std::string(70000, ' '));
  EXPECT_EQ(verifyFile(signer.publicKeyPath(), input, path).message(),
            "read signature " + path + ": file is larger than 65536 bytes");
}

// Every case of Project Wycheproof's Ed25519 vectors: "valid" verifies,
// "invalid" is refused.
TEST(VerifyBytes, WycheproofVectors) {
  // VX_SOURCE_DIR is pasted before the relative path, so the build must define it as a string
  // literal.
  std::ifstream file(VX_SOURCE_DIR "/release/testdata/wycheproof_ed25519.json");
  ASSERT_TRUE(file.good());
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const boost::json::value doc = boost::json::parse(text);
  size_t checked = 0;
  for (const auto& group : doc.at("testGroups").as_array()) {
    auto key = parsePublicKey(std::string(group.at("publicKeyPem").as_string()), "wycheproof.pem");
    ASSERT_TRUE(key.has_value()) << key.error().message();
    for (const auto& test : group.at("tests").as_array()) {
      const std::string message = testing::fromHex(std::string(test.at("msg").as_string()));
      // The vector's raw signature bytes are turned into base64 text, the form verifyBytes expects
      // from a signature file.
      const std::string signature = testing::base64(testing::fromHex(std::string(test.at("sig").as_string())));
      const bool valid = test.at("result").as_string() == "valid";
      const Error err = verifyBytes(*key, bytes(message), signature, "case.sig");
      EXPECT_EQ(err.ok(), valid) << "tcId " << test.at("tcId").as_int64() << ": " << err.message();
      if (!valid) {
        // Any bytes survive the base64 round trip, so every invalid vector must be refused by
        // verification itself, not by decoding.
        EXPECT_EQ(err.message(), "Ed25519 signature verification failed for case.sig");
      }
      ++checked;
    }
  }
  EXPECT_EQ(checked, doc.at("numberOfTests").as_int64());
}

}  // namespace
}  // namespace vx::release
