// Stored credentials in the form the library decrypts, made the way the credential tool makes
// them: Base64 of four big-endian words (iteration selector, key start, IV start, cipher length)
// and an AES-128-CBC ciphertext whose key and IV come from chains of MD5 hex digests. The
// plaintext carries one byte more than the credential, which decryption drops.
#ifndef CPTEST_SUPPORT_STORED_TEXT_H
#define CPTEST_SUPPORT_STORED_TEXT_H

#include <openssl/evp.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "util/handles.h"

namespace cptest {

inline std::string Base64(const std::vector<unsigned char>& raw) {
  std::string text(4 * ((raw.size() + 2) / 3) + 1, '\0');
  const int length =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), raw.data(), static_cast<int>(raw.size()));
  text.resize(static_cast<size_t>(length));
  return text;
}

inline std::string Md5Hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_md5(), nullptr);
  std::string hex;
  char pair[3];
  for (unsigned int i = 0; i < size; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", digest[i]);
    hex += pair;
  }
  return hex;
}

// The bytes of the last MD5 hex digest of a chain that starts at the decimal text of `start`.
inline std::vector<unsigned char> Md5ChainBytes(uint32_t start, int iterations) {
  std::string text = std::to_string(start);
  for (int i = 0; i < (iterations < 1 ? 1 : iterations); ++i) text = Md5Hex(text);
  std::vector<unsigned char> bytes;
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    bytes.push_back(static_cast<unsigned char>(std::stoul(text.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// `keyAddend` and `ivAddend` are the build's codec settings.
inline std::string StoredText(const std::string& credential, uint32_t selector, uint32_t keyStart, uint32_t ivStart,
                              int keyAddend, int ivAddend) {
  const auto key = Md5ChainBytes(keyStart, static_cast<int>(selector & 0xF) + keyAddend);
  const auto iv = Md5ChainBytes(ivStart, static_cast<int>((selector >> 4) & 0xF) + ivAddend);
  const std::string plain = credential + "#";
  std::vector<unsigned char> cipher(plain.size() + 16);
  int written = 0, last = 0;
  cloudprint::Owned<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::string();
  EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key.data(), iv.data());
  EVP_EncryptUpdate(ctx.get(), cipher.data(), &written, reinterpret_cast<const unsigned char*>(plain.data()),
                    static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx.get(), cipher.data() + written, &last);
  cipher.resize(static_cast<size_t>(written + last));
  std::vector<unsigned char> raw;
  for (uint32_t word : {selector, keyStart, ivStart, static_cast<uint32_t>(cipher.size())}) {
    for (int shift = 24; shift >= 0; shift -= 8) raw.push_back(static_cast<unsigned char>(word >> shift));
  }
  raw.insert(raw.end(), cipher.begin(), cipher.end());
  return Base64(raw);
}

}  // namespace cptest

#endif
