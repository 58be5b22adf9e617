// The stored form of the OAuth client credentials read back (util/stored_form.h describes it),
// and its building blocks: Base64 through a BIO chain and MD5 hex digests.
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "cloudprint.h"
#include "util/boundary.h"
#include "util/export.h"
#include "util/openssl_handles.h"
#include "util/settings.h"
#include "util/stored_form.h"
#include "util/util_internal.h"

using cloudprint::util::kUnit;

namespace cloudprint::util {
namespace {

using stored::kDecodedSize;
using stored::kHeaderSize;
using stored::kKeySize;
using stored::kMaxCipherLength;

constexpr int kPlainSize = 1024;

// Fills `out` with zeros, then one read of at most `outSize` decoded bytes.
void DecodeBase64(const char* text, unsigned char* out, int outSize) noexcept {
  std::memset(out, 0, static_cast<size_t>(outSize));
  if (text == nullptr) return;
  BIO* filter = BIO_new(BIO_f_base64());
  if (filter == nullptr) return;
  Owned<BIO> chain(filter);
  BIO_set_flags(filter, BIO_FLAGS_BASE64_NO_NL);
  const size_t length = std::strlen(text);
  // A text too long for an int cannot be a stored text; BIO_new_mem_buf takes an int length.
  if (length > static_cast<size_t>(INT_MAX)) return;
  BIO* source = BIO_new_mem_buf(text, static_cast<int>(length));
  if (source == nullptr) return;
  BIO_push(filter, source);  // the chain now owns the source as well
  (void)BIO_read(filter, out, outSize);
}

// The plaintext length; 0 when nothing could be decrypted.
int DecryptCipher(const unsigned char* cipher, int cipherLength, const unsigned char* key, const unsigned char* iv,
                  unsigned char* plain) noexcept {
  Owned<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key, iv) != 1) return 0;
  int updated = 0;
  if (EVP_DecryptUpdate(ctx.get(), plain, &updated, cipher, cipherLength) != 1) updated = 0;
  // A rejected padding contributes nothing: the credential then loses its last block.
  int finished = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), plain + updated, &finished) != 1) finished = 0;
  return updated + finished;
}

void DecodeInto(const char* text, unsigned char* out, int outSize) noexcept {
  if (out == nullptr || outSize < 1) return;
  DecodeBase64(text, out, outSize);
}

void DecryptStored(const char* text, char* out, int outSize) noexcept {
  if (out == nullptr || outSize < 1) return;
  std::memset(out, 0, static_cast<size_t>(outSize));

  unsigned char decoded[kDecodedSize] = {};
  DecodeBase64(text, decoded, kDecodedSize);
  const stored::Header header = stored::ReadHeader(decoded);
  if (header.cipherLength < 0 || header.cipherLength > kMaxCipherLength) {
    OPENSSL_cleanse(decoded, sizeof decoded);
    return;
  }

  unsigned char key[kKeySize] = {};
  unsigned char iv[kKeySize] = {};
  // As the decoder always has, a digest that cannot be computed does not stop its chain.
  (void)stored::DeriveKeyAndIv(header, settings::kCodecKeyAddend, settings::kCodecIvAddend, key, iv);

  unsigned char plain[kPlainSize] = {};
  const int plainLength = DecryptCipher(decoded + kHeaderSize, header.cipherLength, key, iv, plain);
  const int n = plainLength < outSize ? plainLength : outSize;
  if (n > 0) {
    std::memcpy(out, plain, static_cast<size_t>(n));
    out[n - 1] = '\0';
  }
  OPENSSL_cleanse(key, sizeof key);
  OPENSSL_cleanse(iv, sizeof iv);
  OPENSSL_cleanse(plain, sizeof plain);
  OPENSSL_cleanse(decoded, sizeof decoded);
}

}  // namespace
}  // namespace cloudprint::util

// The stored client credentials; token renewal decrypts them when it needs them.
CP_EXPORT const char* szOAuthClientID = cloudprint::settings::kOAuthClientIdText;
CP_EXPORT const char* szOAuthClientSecret = cloudprint::settings::kOAuthClientSecretText;

CP_EXPORT void Base64Decode(const char* text, unsigned char* out, int outSize) {
  cloudprint::Guarded(kUnit, __LINE__, [&] { cloudprint::util::DecodeInto(text, out, outSize); });
}

CP_EXPORT int GetMd5String(const char* text, char* out, int outSize) {
  return cloudprint::Guarded(kUnit, __LINE__, -1, [&] { return cloudprint::stored::Md5Digits(text, out, outSize); });
}

CP_EXPORT void Decrypt(const char* text, char* out, int outSize) {
  cloudprint::Guarded(kUnit, __LINE__, [&] { cloudprint::util::DecryptStored(text, out, outSize); });
}
