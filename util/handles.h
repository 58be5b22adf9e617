// One owner per C handle, one line per type, so every path releases what it acquired by
// construction. This header holds the template alone; each library's owners are in a header of
// their own (libc_handles.h, curl_handles.h, openssl_handles.h, cjson_handles.h, and the local
// service's sqlite_handles.h), so a file includes only the libraries it uses.
#ifndef CLOUDPRINT_UTIL_HANDLES_H
#define CLOUDPRINT_UTIL_HANDLES_H

#include <memory>

namespace cloudprint {

template <typename T>
struct Free;  // specialised once per C type
#define CLOUDPRINT_OWNER(T, fn)                     \
  template <>                                       \
  struct Free<T> {                                  \
    void operator()(T* p) const noexcept { fn(p); } \
  };

template <typename T>
using Owned = std::unique_ptr<T, Free<T>>;

// A type that is `void` (CURL) or shared by several owners (char texts) gets a named owner.
#define CLOUDPRINT_NAMED_OWNER(Name, T, fn)         \
  struct Name##Free {                               \
    void operator()(T* p) const noexcept { fn(p); } \
  };                                                \
  using Name = std::unique_ptr<T, Name##Free>;

}  // namespace cloudprint

#endif
