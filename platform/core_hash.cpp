/*
 * Implements a bounded text-to-text table behind C functions: allocate it with a limit, set and
 * look up values by exact key, then free it. The table owns copies of its strings, and bad
 * arguments, exhausted memory and a full table are recorded in the error triple.
 */
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "core_error.h"
#include "device_platform.h"

namespace {
constexpr const char* kUnit = "olibc_hash";
}

// Small tables (one configuration section); a linear search is the cheapest lookup here.
struct OLIBCSzHash {
  // Limit on distinct keys; no space is reserved for them up front.
  size_t capacity = 0;
  std::vector<std::pair<std::string, std::string>> entries;
};

extern "C" {

__attribute__((visibility("default"))) OLIBCSzHash* OLIBCSzHashAlloc(int capacity) {
  if (capacity <= 0) {
    DEVICE_FAIL(kUnit, OLIBC_ERR_PARAM);
    return nullptr;
  }
  auto* table = new (std::nothrow) OLIBCSzHash;
  if (table == nullptr) {
    DEVICE_FAIL(kUnit, OLIBC_ERR_NOMEM);
    return nullptr;
  }
  table->capacity = static_cast<size_t>(capacity);
  return table;
}

__attribute__((visibility("default"))) const char* OLIBCSzHashGetValue(const OLIBCSzHash* table, const char* key) {
  if (table == nullptr || key == nullptr) {
    DEVICE_FAIL(kUnit, OLIBC_ERR_PARAM);
    return nullptr;
  }
  for (const auto& entry : table->entries) {
    if (entry.first == key) return entry.second.c_str();
  }
  // An absent key is not an error: the triple keeps its earlier contents.
  return nullptr;
}

__attribute__((visibility("default"))) int OLIBCSzHashSetValue(OLIBCSzHash* table, const char* key, const char* value) {
  if (table == nullptr || key == nullptr || value == nullptr) {
    DEVICE_FAIL(kUnit, OLIBC_ERR_PARAM);
    return -1;
  }
  try {
    // Existing keys are replaced before the limit is checked: with capacity 2 holding a and b,
    // setting a succeeds while c fails.
    for (auto& entry : table->entries) {
      if (entry.first == key) {
        entry.second = value;
        return 0;
      }
    }
    if (table->entries.size() >= table->capacity) {
      DEVICE_FAIL(kUnit, OLIBC_ERR_OVERFLOW);
      return -1;
    }
    table->entries.emplace_back(key, value);
    return 0;
  } catch (const std::bad_alloc&) {
    DEVICE_FAIL(kUnit, OLIBC_ERR_NOMEM);
    return -1;
  }
}

__attribute__((visibility("default"))) void OLIBCSzHashFree(OLIBCSzHash* table) { delete table; }

}  // extern "C"
