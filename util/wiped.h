// Memory that held a secret (a password, a client credential, a key) is wiped before it is given
// back, on every path out, with a wipe the compiler keeps even though the memory is dead after it.
// The library, the credential tool and the tests all hold their secrets in this one shape.
#ifndef CLOUDPRINT_UTIL_WIPED_H
#define CLOUDPRINT_UTIL_WIPED_H

#include <openssl/crypto.h>

#include <type_traits>
#include <vector>

namespace cloudprint {

// A record of plain bytes (a struct of char arrays) is wiped whole.
template <typename T>
void Wipe(T& value) noexcept {
  static_assert(std::is_trivially_copyable_v<T>, "a record of plain bytes");
  OPENSSL_cleanse(&value, sizeof value);
}

// A growing buffer is wiped over what it holds; keep its capacity reserved up front, so that no
// growth leaves an unwiped copy in freed memory.
inline void Wipe(std::vector<char>& bytes) noexcept {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

// `value` starts zeroed and is wiped when the holder goes out of scope.
template <typename T>
struct WipedOnExit {
  T value{};
  WipedOnExit() = default;
  WipedOnExit(const WipedOnExit&) = delete;
  WipedOnExit& operator=(const WipedOnExit&) = delete;
  ~WipedOnExit() { Wipe(value); }
};

}  // namespace cloudprint

#endif
