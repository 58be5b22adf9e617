// Stored credentials in the form the library decrypts, made by the project's one definition of
// that form (util/stored_form.h), as the credential tool makes them. The plaintext carries one
// byte more than the credential, which decryption drops. What the library's decoder must agree
// with independently of this code is tests/library/data/codec/make_stored_text.sh.
#ifndef CPTEST_SUPPORT_STORED_TEXT_H
#define CPTEST_SUPPORT_STORED_TEXT_H

#include <cstdint>
#include <string>
#include <vector>

#include "util/stored_form.h"

namespace cptest {

using cloudprint::stored::Base64;

// `keyAddend` and `ivAddend` are the build's codec settings.
inline std::string StoredText(const std::string& credential, uint32_t selector, uint32_t keyStart, uint32_t ivStart,
                              int keyAddend, int ivAddend) {
  const std::string plain = credential + "#";
  return cloudprint::stored::MakeStoredText({selector, keyStart, ivStart, 0},
                                            reinterpret_cast<const unsigned char*>(plain.data()),
                                            static_cast<int>(plain.size()), keyAddend, ivAddend);
}

}  // namespace cptest

#endif
