#include <climits>
#include <cstdlib>
#include <cstring>

#include "core_error.h"
#include "device_platform.h"

namespace {
constexpr const char* kUnit = "olibc_string";
constexpr size_t kMinCapacity = 64;

// The capacity is a function of the length alone, so the caller's one counter (the length) is
// all the bookkeeping needed: no call rescans the string, and growth is geometric.
size_t CapacityFor(size_t length) {
  size_t capacity = kMinCapacity;
  while (capacity < length + 1) capacity *= 2;
  return capacity;
}
}  // namespace

extern "C" __attribute__((visibility("default"))) int OLIBCStrCat(char** str, int* strSize, const char* text) {
  if (str == nullptr || strSize == nullptr || text == nullptr || *strSize < 0 || (*str == nullptr && *strSize != 0)) {
    DEVICE_FAIL(kUnit, OLIBC_ERR_PARAM);
    return -1;
  }
  const size_t length = static_cast<size_t>(*strSize);
  const size_t add = std::strlen(text);
  if (add > static_cast<size_t>(INT_MAX) - 1 - length) {
    DEVICE_FAIL(kUnit, OLIBC_ERR_OVERFLOW);
    return -1;
  }
  const size_t newLength = length + add;
  const size_t needed = CapacityFor(newLength);
  if (*str == nullptr || needed > CapacityFor(length)) {
    char* grown = static_cast<char*>(std::realloc(*str, needed));
    if (grown == nullptr) {
      DEVICE_FAIL(kUnit, OLIBC_ERR_NOMEM);
      return -1;
    }
    *str = grown;
  }
  std::memcpy(*str + length, text, add + 1);
  *strSize = static_cast<int>(newLength);
  return 0;
}
