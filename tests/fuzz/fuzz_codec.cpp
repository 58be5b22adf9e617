// Base64Decode and Decrypt over any text and any output size. Whatever the text, nothing is
// written outside the buffer (it is exactly as large as the caller says) and Decrypt leaves a
// NUL-terminated credential. A text made the way stored texts are made must come back: the
// bytes for Base64Decode, the credential (cut to the buffer) for Decrypt.
#include <openssl/evp.h>

#include <vector>

#include "fuzz_support.h"

namespace {

std::string Base64(const std::vector<unsigned char>& raw) {
  std::string text(4 * ((raw.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), raw.data(), static_cast<int>(raw.size()));
  text.resize(static_cast<size_t>(length));
  return text;
}

std::string Md5Hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  FUZZ_CHECK(EVP_Digest(text.data(), text.size(), digest, &size, EVP_md5(), nullptr) == 1);
  std::string hex;
  char pair[3];
  for (unsigned int i = 0; i < size; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", digest[i]);
    hex += pair;
  }
  return hex;
}

std::vector<unsigned char> Chain(uint32_t start, int iterations) {
  std::string text = std::to_string(start);
  for (int i = 0; i < (iterations < 1 ? 1 : iterations); ++i) text = Md5Hex(text);
  std::vector<unsigned char> bytes;
  for (size_t i = 0; i + 1 < text.size(); i += 2) bytes.push_back(static_cast<unsigned char>(std::stoul(text.substr(i, 2), nullptr, 16)));
  return bytes;
}

// A stored text: four big-endian words (selector, key start, IV start, cipher length) and the
// AES-128-CBC ciphertext of the credential plus one byte the decoder drops.
std::string StoredText(const std::string& credential, uint32_t selector, uint32_t keyStart, uint32_t ivStart) {
  const auto key = Chain(keyStart, static_cast<int>(selector & 0xF) + CPFUZZ_KEY_ADDEND);
  const auto iv = Chain(ivStart, static_cast<int>((selector >> 4) & 0xF) + CPFUZZ_IV_ADDEND);
  const std::string plain = credential + "#";
  std::vector<unsigned char> cipher(plain.size() + 16);
  int written = 0, last = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  FUZZ_CHECK(ctx != nullptr);
  EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key.data(), iv.data());
  EVP_EncryptUpdate(ctx, cipher.data(), &written, reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, cipher.data() + written, &last);
  EVP_CIPHER_CTX_free(ctx);
  cipher.resize(static_cast<size_t>(written + last));
  std::vector<unsigned char> raw;
  for (uint32_t word : {selector, keyStart, ivStart, static_cast<uint32_t>(cipher.size())}) {
    for (int shift = 24; shift >= 0; shift -= 8) raw.push_back(static_cast<unsigned char>(word >> shift));
  }
  raw.insert(raw.end(), cipher.begin(), cipher.end());
  return Base64(raw);
}

uint32_t Word(const uint8_t* p) { return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3]; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const int mode = data[0] & 3;
  const int outSize = 1 + ((data[1] << 8 | data[2]) % 1100);  // up to beyond the codec's 1024
  data += 3;
  size -= 3;
  std::vector<unsigned char> out(static_cast<size_t>(outSize), 0xA5);

  switch (mode) {
    case 0: {  // any text through Base64Decode: only the bytes read are set, the rest zero
      const std::string text = cpfuzz::Text(data, size);
      Base64Decode(text.c_str(), out.data(), outSize);
      std::vector<unsigned char> again(static_cast<size_t>(outSize), 0x5A);
      Base64Decode(text.c_str(), again.data(), outSize);
      FUZZ_CHECK(out == again);
      break;
    }
    case 1: {  // any bytes, encoded: they come back, as many as fit, then zeros
      const std::vector<unsigned char> raw(data, data + size);
      Base64Decode(Base64(raw).c_str(), out.data(), outSize);
      for (size_t i = 0; i < out.size(); ++i) FUZZ_CHECK(out[i] == (i < raw.size() ? raw[i] : 0));
      break;
    }
    case 2: {  // any text through Decrypt: a NUL-terminated result, zeros after it
      const std::string text = cpfuzz::Text(data, size);
      Decrypt(text.c_str(), reinterpret_cast<char*>(out.data()), outSize);
      const size_t length = strnlen(reinterpret_cast<const char*>(out.data()), out.size());
      FUZZ_CHECK(length < out.size());
      for (size_t i = length; i < out.size(); ++i) FUZZ_CHECK(out[i] == 0);
      break;
    }
    default: {  // a stored text made from the input: the credential comes back, cut to the buffer
      if (size < 12) return 0;
      std::string credential = cpfuzz::Text(data + 12, size - 12).substr(0, 900);
      credential = credential.substr(0, credential.find('\0'));
      const std::string text = StoredText(credential, Word(data) & 0xFF, Word(data + 4), Word(data + 8));
      Decrypt(text.c_str(), reinterpret_cast<char*>(out.data()), outSize);
      const std::string expected = credential.substr(0, static_cast<size_t>(outSize) - 1);
      FUZZ_CHECK(expected == reinterpret_cast<const char*>(out.data()));
      for (size_t i = expected.size(); i < out.size(); ++i) FUZZ_CHECK(out[i] == 0);
      break;
    }
  }
  return 0;
}
