/*
 * Wraps OpenSSL for Ed25519. parsePkixPublicKey turns a DER public key into the raw PublicKey
 * bytes, refusing trailing data and other key types. verifyEd25519 builds an OpenSSL key from
 * those bytes on each call and runs a one-shot verification. unique_ptr deleters free the OpenSSL
 * objects on every return path, and the error queue is cleared after calls that may fail.
 */
#include "release/ed25519.h"

#include <memory>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

namespace vx::release {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

}  // namespace

// A single static instance, so callers can recognise it by identity with is().
const Error& errNotEd25519() {
  static const Error err = Error::make("public key is not Ed25519");
  return err;
}

Result<PublicKey> parsePkixPublicKey(std::string_view der) {
  const auto* data = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* next = data;
  PkeyPtr key(d2i_PUBKEY(nullptr, &next, static_cast<long>(der.size())));
  // The queue would otherwise keep this thread's parse errors around.
  ERR_clear_error();
  if (!key) return fail(Error::make("malformed PKIX public key"));
  // The parser must consume the whole input; any leftover bytes are refused.
  if (next != data + der.size()) return fail(Error::make("trailing data after PKIX public key"));
  if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) return fail(errNotEd25519());
  PublicKey out{};
  size_t size = out.size();
  // `size` is both input capacity and output length, and must come back equal to PublicKey's size.
  if (EVP_PKEY_get_raw_public_key(key.get(), out.data(), &size) != 1 || size != out.size()) {
    ERR_clear_error();
    return fail(Error::make("malformed PKIX public key"));
  }
  return out;
}

bool verifyEd25519(const PublicKey& key, std::span<const unsigned char> message,
                   std::span<const unsigned char> signature) {
  // A signature of the wrong length is refused before OpenSSL is called.
  if (signature.size() != ed25519SignatureSize) return false;
  PkeyPtr pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  MdCtxPtr ctx(EVP_MD_CTX_new());
  // Gives OpenSSL a non-null pointer for an empty message.
  static const unsigned char empty = 0;
  // A null digest is how one-shot Ed25519 verification is set up; every step must return 1 for the
  // signature to count as valid.
  const bool ok = pkey && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
                  EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                                   message.empty() ? &empty : message.data(), message.size()) == 1;
  ERR_clear_error();
  return ok;
}

}  // namespace vx::release
