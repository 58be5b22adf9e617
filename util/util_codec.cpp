// The stored form of the OAuth client credentials and its building blocks: Base64 through a BIO
// chain, MD5 hex digests, and the decoder that derives the AES-128-CBC key and IV from the text's
// header through two MD5 chains.
//
// Stored form, once Base64-decoded (at most kDecodedSize bytes are read), words most significant
// byte first:
//   0  iteration selector  bits 0-3 key chain, bits 4-7 IV chain (plus the build's addends)
//   4  key start value     its "%u" text starts the key chain
//   8  IV start value      its "%u" text starts the IV chain
//  12  cipher length       signed; ciphertext bytes that follow
//  16  ciphertext          AES-128-CBC, PKCS#7; the plaintext's last byte is not part of the
//                          credential (the decoder puts the terminating NUL there)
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
#include "util/handles.h"
#include "util/settings.h"
#include "util/util_internal.h"

using cloudprint::util::kUnit;

namespace cloudprint::util {
namespace {

constexpr int kDecodedSize = 1024;
constexpr int kPlainSize = 1024;
constexpr int kHeaderSize = 16;
// The room after the header; a longer (or negative) length is not a stored text and would make
// the cipher read past the decoded bytes.
constexpr int kMaxCipherLength = kDecodedSize - kHeaderSize;
constexpr int kDigitsSize = 33;  // 32 hex digits and a NUL
constexpr int kKeySize = 16;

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

// 32 lower-case hex digits and a NUL into `out` (kDigitsSize bytes or more, zeroed first).
int Md5Digits(const char* text, char* out, int outSize) noexcept {
  if (text == nullptr || out == nullptr || outSize < kDigitsSize) return -1;
  std::memset(out, 0, static_cast<size_t>(outSize));
  Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), text, std::strlen(text)) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest, &digestLength) != 1 || digestLength != 16) {
    return -1;
  }
  for (unsigned int i = 0; i < digestLength; ++i) {
    std::snprintf(out + 2 * i, 3, "%02x", digest[i]);
  }
  return 0;
}

std::uint32_t WordAt(const unsigned char* bytes) noexcept {
  // Byte by byte, so a big-endian device and a little-endian build host read one text alike.
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
         std::uint32_t{bytes[3]};
}

// Runs one MD5 chain from the "%u" text of `start` and turns its last 32 digits into 16 bytes.
void DeriveChain(std::uint32_t start, int iterations, unsigned char (&bytes)[kKeySize]) noexcept {
  char text[kDigitsSize] = {};
  char digits[kDigitsSize] = {};
  std::snprintf(text, sizeof text, "%u", start);
  if (iterations < 1) iterations = 1;
  for (int i = 0; i < iterations; ++i) {
    // A digest that cannot be computed leaves `digits` empty and the chain goes on from "".
    (void)Md5Digits(text, digits, kDigitsSize);
    std::memcpy(text, digits, sizeof text);
  }
  char pair[3] = {};
  for (int i = 0; i < kKeySize; ++i) {
    std::snprintf(pair, sizeof pair, "%c%c", text[2 * i], text[2 * i + 1]);
    bytes[i] = static_cast<unsigned char>(std::strtol(pair, nullptr, 16) & 0xFF);
  }
  OPENSSL_cleanse(text, sizeof text);
  OPENSSL_cleanse(digits, sizeof digits);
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
  const std::uint32_t selector = WordAt(decoded);
  const std::uint32_t keyStart = WordAt(decoded + 4);
  const std::uint32_t ivStart = WordAt(decoded + 8);
  const auto cipherLength = static_cast<std::int32_t>(WordAt(decoded + 12));
  if (cipherLength < 0 || cipherLength > kMaxCipherLength) {
    OPENSSL_cleanse(decoded, sizeof decoded);
    return;
  }

  unsigned char key[kKeySize] = {};
  unsigned char iv[kKeySize] = {};
  DeriveChain(keyStart, static_cast<int>(selector & 0x0F) + settings::kCodecKeyAddend, key);
  DeriveChain(ivStart, static_cast<int>((selector >> 4) & 0x0F) + settings::kCodecIvAddend, iv);

  unsigned char plain[kPlainSize] = {};
  const int plainLength = DecryptCipher(decoded + kHeaderSize, cipherLength, key, iv, plain);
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
  return cloudprint::Guarded(kUnit, __LINE__, -1, [&] { return cloudprint::util::Md5Digits(text, out, outSize); });
}

CP_EXPORT void Decrypt(const char* text, char* out, int outSize) {
  cloudprint::Guarded(kUnit, __LINE__, [&] { cloudprint::util::DecryptStored(text, out, outSize); });
}
