// Base64Decode and Decrypt over any text and any output size. Whatever the text, nothing is
// written outside the buffer (it is exactly as large as the caller says) and Decrypt leaves a
// NUL-terminated credential. A text made the way stored texts are made must come back: the
// bytes for Base64Decode, the credential (cut to the buffer) for Decrypt.

#include <vector>

#include "fuzz_support.h"
#include "support/stored_text.h"

namespace {

using cptest::Base64;

std::string StoredText(const std::string& credential, uint32_t selector, uint32_t keyStart, uint32_t ivStart) {
  return cptest::StoredText(credential, selector, keyStart, ivStart, CPFUZZ_KEY_ADDEND, CPFUZZ_IV_ADDEND);
}

uint32_t Word(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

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
