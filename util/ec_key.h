// A new P-256 key pair, for the certificates the tools and the tests make. OpenSSL 3 makes one in
// a single call; OpenSSL 1.1.1, which older devices and their build machines carry, through a key
// generation context.
#ifndef CLOUDPRINT_UTIL_EC_KEY_H
#define CLOUDPRINT_UTIL_EC_KEY_H

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/opensslv.h>

#include "util/openssl_handles.h"

namespace cloudprint {

// Null when OpenSSL cannot make the key (its error queue says why).
inline Owned<EVP_PKEY> NewP256Key() {
#if OPENSSL_VERSION_NUMBER >= 0x30000000L
  return Owned<EVP_PKEY>(EVP_EC_gen("P-256"));
#else
  Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_EC, nullptr));
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_ec_paramgen_curve_nid(ctx.get(), NID_X9_62_prime256v1) != 1 ||
      EVP_PKEY_keygen(ctx.get(), &key) != 1) {
    return nullptr;
  }
  return Owned<EVP_PKEY>(key);
#endif
}

}  // namespace cloudprint

#endif  // CLOUDPRINT_UTIL_EC_KEY_H
