// The stored form of an OAuth client credential: the one definition of its header and its MD5
// chains, which the library's decoder, the credential tool and the test suite's maker share (the
// suite's shell-only reference, tests/library/data/codec/make_stored_text.sh, stays apart on purpose).
//
// Once Base64-decoded (the decoder reads at most kDecodedSize bytes), words most significant
// byte first:
//   0  iteration selector  bits 0-3 key chain, bits 4-7 IV chain (plus the build's addends)
//   4  key start value     its "%u" text starts the key chain
//   8  IV start value      its "%u" text starts the IV chain
//  12  cipher length       signed; ciphertext bytes that follow
//  16  ciphertext          AES-128-CBC, PKCS#7; the plaintext's last byte is not part of the
//                          credential (the decoder puts the terminating NUL there)
// A chain is the MD5 hex digits of its start text, taken `iterations` times (at least once), each
// time of the previous digits; its last 32 digits read as 16 bytes are the key or the IV.
#ifndef CLOUDPRINT_UTIL_STORED_FORM_H
#define CLOUDPRINT_UTIL_STORED_FORM_H

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "util/openssl_handles.h"

namespace cloudprint::stored {

inline constexpr int kDecodedSize = 1024;
inline constexpr int kHeaderSize = 16;
// The room after the header; a longer (or negative) length is not a stored text and would make
// the cipher read past the decoded bytes.
inline constexpr int kMaxCipherLength = kDecodedSize - kHeaderSize;
inline constexpr int kKeySize = 16;     // the AES-128 key, and the IV
inline constexpr int kDigitsSize = 33;  // 32 hex digits and a NUL

struct Header {
  std::uint32_t selector;
  std::uint32_t keyStart;
  std::uint32_t ivStart;
  std::int32_t cipherLength;
};

// Byte by byte, so a big-endian device and a little-endian build host read one text alike.
inline std::uint32_t WordAt(const unsigned char* bytes) noexcept {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
         std::uint32_t{bytes[3]};
}

inline void PutWord(std::uint32_t word, unsigned char* at) noexcept {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(word >> (24 - 8 * i));
}

inline Header ReadHeader(const unsigned char* bytes) noexcept {
  return {WordAt(bytes), WordAt(bytes + 4), WordAt(bytes + 8), static_cast<std::int32_t>(WordAt(bytes + 12))};
}

inline void WriteHeader(const Header& header, unsigned char* bytes) noexcept {
  PutWord(header.selector, bytes);
  PutWord(header.keyStart, bytes + 4);
  PutWord(header.ivStart, bytes + 8);
  PutWord(static_cast<std::uint32_t>(header.cipherLength), bytes + 12);
}

// 32 lower-case hex digits and a NUL into `out` (kDigitsSize bytes or more, zeroed first); -1
// when the digest cannot be computed.
inline int Md5Digits(const char* text, char* out, int outSize) noexcept {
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

// Runs one chain from the "%u" text of `start` into `bytes`. A digest that cannot be computed
// leaves its digits empty and the chain goes on from "", as the decoder always has; the result
// says whether every digest was computed, for a caller that must not go on with such a key.
inline bool DeriveChain(std::uint32_t start, int iterations, unsigned char (&bytes)[kKeySize]) noexcept {
  char text[kDigitsSize] = {};
  char digits[kDigitsSize] = {};
  std::snprintf(text, sizeof text, "%u", start);
  if (iterations < 1) iterations = 1;
  bool computed = true;
  for (int i = 0; i < iterations; ++i) {
    if (Md5Digits(text, digits, kDigitsSize) != 0) computed = false;
    std::memcpy(text, digits, sizeof text);
  }
  char pair[3] = {};
  for (int i = 0; i < kKeySize; ++i) {
    std::snprintf(pair, sizeof pair, "%c%c", text[2 * i], text[2 * i + 1]);
    bytes[i] = static_cast<unsigned char>(std::strtol(pair, nullptr, 16) & 0xFF);
  }
  OPENSSL_cleanse(text, sizeof text);
  OPENSSL_cleanse(digits, sizeof digits);
  return computed;
}

// The key and the IV of a header, with a build's addends.
inline bool DeriveKeyAndIv(const Header& header, int keyAddend, int ivAddend, unsigned char (&key)[kKeySize],
                           unsigned char (&iv)[kKeySize]) noexcept {
  const bool keyComputed = DeriveChain(header.keyStart, static_cast<int>(header.selector & 0x0F) + keyAddend, key);
  const bool ivComputed = DeriveChain(header.ivStart, static_cast<int>((header.selector >> 4) & 0x0F) + ivAddend, iv);
  return keyComputed && ivComputed;
}

// Base64 of `bytes`, without line breaks.
inline std::string Base64(const std::vector<unsigned char>& bytes) {
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int length =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(), static_cast<int>(bytes.size()));
  text.resize(length > 0 ? static_cast<size_t>(length) : 0);
  return text;
}

// The stored text of `plain` (the credential and the one byte more the decoder drops) under the
// header's selector and start values; its cipher length is the one the encryption gives. Empty
// when the key cannot be computed or the encryption fails. The key and IV are wiped here; `plain`
// is the caller's to wipe.
inline std::string MakeStoredText(Header header, const unsigned char* plain, int plainLength, int keyAddend,
                                  int ivAddend) {
  unsigned char key[kKeySize];
  unsigned char iv[kKeySize];
  const bool derived = DeriveKeyAndIv(header, keyAddend, ivAddend, key, iv);
  std::vector<unsigned char> bytes(static_cast<size_t>(kHeaderSize + plainLength + EVP_MAX_BLOCK_LENGTH));
  Owned<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
  int updated = 0;
  int finished = 0;
  const bool encrypted = derived && ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key, iv) == 1 &&
                         EVP_EncryptUpdate(ctx.get(), bytes.data() + kHeaderSize, &updated, plain, plainLength) == 1 &&
                         EVP_EncryptFinal_ex(ctx.get(), bytes.data() + kHeaderSize + updated, &finished) == 1;
  OPENSSL_cleanse(key, sizeof key);
  OPENSSL_cleanse(iv, sizeof iv);
  if (!encrypted) return std::string();
  header.cipherLength = updated + finished;
  WriteHeader(header, bytes.data());
  bytes.resize(static_cast<size_t>(kHeaderSize + header.cipherLength));
  return Base64(bytes);
}

}  // namespace cloudprint::stored

#endif
