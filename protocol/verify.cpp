/*
 * Loads the release public key from a PEM file and checks signed release documents against it.
 * verifyMetadata and verifyOfflineManifest follow one order: verify the detached base64 Ed25519
 * signature over the exact raw bytes, decode them as strict JSON through decodeStrictJSON, then
 * enforce the document's contract. validateRelease does no signature work; it compares an unpacked
 * release.json field by field with a Metadata value, so its result holds only when that value came
 * from verifyMetadata.
 */
#include "protocol/verify.h"

#include "core/fs.h"
#include "core/text.h"
#include "protocol/documents_json.h"
#include "protocol/errors.h"
#include "release/base64.h"
#include "release/pem.h"
#include "release/verify.h"
#include "validation/paths.h"

namespace vx::protocol {
namespace {

// Reinterprets the string's bytes as unsigned for the OpenSSL span API without copying; the span
// is valid only while `s` is.
std::span<const unsigned char> bytesOf(std::string_view s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

}  // namespace

Result<PublicKey> readPublicKey(const std::string& path) {
  // The oversize error is passed in so the message names the limit; the tests expect 65536 for a
  // key file.
  auto data = readFileLimited(path, release::maxKeyFileSize,
                              errorf("file is larger than {} bytes", release::maxKeyFileSize));
  if (!data) return fail(errorf("read release public key: {}", data.error()));
  // Only the first PEM block is used; a file with no PEM armour at all, such as raw DER, fails
  // here.
  auto block = release::firstPemBlock(*data);
  if (!block) return fail(Error::make("release public key is not PEM"));
  auto key = release::parsePkixPublicKey(block->bytes);
  if (!key) {
    // errNotEd25519 is matched by identity so RSA and EC keys get a direct message instead of a
    // wrapped parse error.
    if (is(key.error(), release::errNotEd25519())) return fail(Error::make("release public key must be Ed25519"));
    return fail(errorf("parse release public key: {}", key.error()));
  }
  return key;
}

Error verifySignature(std::string_view data, std::string_view signature, const PublicKey& key) {
  // Trimming lets a signature file end in a newline; the decoder also skips line breaks inside the
  // text.
  auto decoded = release::decodeBase64(trimSpace(signature));
  if (!decoded) return errorf("decode signature: {}", decoded.error());
  // An empty signature decodes to zero bytes and is refused here by the length check, not by the
  // decoder.
  if (!release::verifyEd25519(key, bytesOf(data), bytesOf(*decoded))) return Error::make("signature is invalid");
  return {};
}

Result<Metadata> verifyMetadata(std::string_view data, std::string_view signature, const PublicKey& key,
                                std::string_view product, std::string_view channel) {
  // The signature is checked first so no unsigned byte ever reaches the JSON parser.
  if (Error err = verifySignature(data, signature, key)) return fail(err);
  Metadata m;
  // `m` is assigned only when decoding succeeds; decodeStrictJSON uses the "metadata" label in its
  // unknown-field and multiple-values messages.
  Error err = decodeStrictJSON(data, "metadata", [&](const json::Value& value) -> Error {
    auto decoded = decodeMetadata(value);
    if (!decoded) return decoded.error();
    m = std::move(*decoded);
    return {};
  });
  if (err) return fail(err);

  // Schema must be exactly 1, product and channel must equal the caller's, both version numbers
  // must be at least 1, and the version must have release form (the tests refuse "1.3.0").
  if (m.schemaVersion != 1 || m.product != product || m.layoutVersion < 1 || m.minUpdaterVersion < 1 ||
      m.channel != channel || !isReleaseVersion(m.version)) {
    return fail(Error::make("metadata contract is invalid"));
  }
  // This runs after the contract check, so a zero minimum is a contract error; a minimum of 4
  // against protocol 3 returns the only coded failure here.
  if (m.minUpdaterVersion > updaterProtocolVersion) {
    return fail(codedError(code::layoutUnsupported,
                           errorf("release requires updater protocol {}, installed protocol is {}", m.minUpdaterVersion,
                                  updaterProtocolVersion)));
  }
  // Tests show a 64-character uppercase digest is refused, and the size must be positive.
  if (!isFileDigest(m.bundle.sha256) || m.bundle.size <= 0) return fail(Error::make("metadata bundle is invalid"));
  if (m.components.empty()) return fail(Error::make("metadata components are missing"));
  // Each component's ref must end in "@" plus its own digest, so a ref pinning any other digest
  // fails. The error names the component, and an empty name leaves the message ending in ": ".
  for (const auto& [name, c] : m.components) {
    if (name.empty() || c.image.empty() || !isReleaseVersion(c.version) || !isImageDigest(c.digest) ||
        !c.ref.ends_with("@" + c.digest)) {
      return fail(errorf("metadata component is invalid: {}", name));
    }
  }
  return m;
}

Result<OfflineManifest> verifyOfflineManifest(std::string_view data, std::string_view signature, const PublicKey& key,
                                              std::string_view product) {
  if (Error err = verifySignature(data, signature, key)) return fail(err);
  OfflineManifest m;
  Error err = decodeStrictJSON(data, "offline manifest", [&](const json::Value& value) -> Error {
    auto decoded = decodeOfflineManifest(value);
    if (!decoded) return decoded.error();
    m = std::move(*decoded);
    return {};
  });
  if (err) return fail(err);

  // Schema exactly 1, matching product, release-form version, and at least one file.
  if (m.schemaVersion != 1 || m.product != product || !isReleaseVersion(m.version) || m.files.empty()) {
    return fail(Error::make("offline manifest contract is invalid"));
  }
  for (const auto& [path, digest] : m.files) {
    // A path passes only if safeJoin accepts it under "/"; the tests show absolute paths and ".."
    // escapes refused.
    if (!validation::safeJoin("/", path) || !isFileDigest(digest)) {
      return fail(errorf("offline manifest file is invalid: {}", path));
    }
  }
  return m;
}

Error validateRelease(const std::string& releaseDir, const Metadata& metadata) {
  // release.json is read under the same size limit as the other documents.
  auto data = readFileLimited(releaseDir + "/release.json", maxDocumentSize,
                              errorf("file is larger than {} bytes", maxDocumentSize));
  if (!data) return errorf("read release manifest: {}", data.error());
  Release r;
  Error err = decodeStrictJSON(*data, "release manifest", [&](const json::Value& value) -> Error {
    auto decoded = decodeRelease(value);
    if (!decoded) return decoded.error();
    r = std::move(*decoded);
    return {};
  });
  if (err) return err;
  // Channel, metadata URL and bundle are not compared. The whole components map must be equal, so
  // an extra or renamed component fails. Two empty publishedAt values match.
  if (r.schemaVersion != metadata.schemaVersion || r.product != metadata.product ||
      r.layoutVersion != metadata.layoutVersion || r.minUpdaterVersion != metadata.minUpdaterVersion ||
      r.version != metadata.version || r.publishedAt != metadata.publishedAt ||
      r.sourceCommit != metadata.sourceCommit || r.components != metadata.components) {
    // Every difference gets the same message, with no field named.
    return Error::make("release manifest does not match signed metadata");
  }
  return {};
}

}  // namespace vx::protocol
