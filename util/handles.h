// One owner type per C handle, so every path releases what it acquired by construction.
#ifndef CLOUDPRINT_UTIL_HANDLES_H
#define CLOUDPRINT_UTIL_HANDLES_H

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <unistd.h>

#include <curl/curl.h>

struct CurlEasyDeleter { void operator()(CURL* h) const noexcept { curl_easy_cleanup(h); } };
struct CurlSlistDeleter { void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); } };
struct CurlStringDeleter { void operator()(char* s) const noexcept { curl_free(s); } };
struct FileCloser { void operator()(FILE* f) const noexcept { std::fclose(f); } };
struct FreeDeleter { void operator()(void* p) const noexcept { std::free(p); } };

using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistDeleter>;
using CurlString = std::unique_ptr<char, CurlStringDeleter>;
using File = std::unique_ptr<FILE, FileCloser>;
using MallocString = std::unique_ptr<char, FreeDeleter>;

// The one growing buffer that getline/getdelim fill, freed on every path.
struct LineBuffer {
  char* data = nullptr;
  size_t capacity = 0;
  LineBuffer() = default;
  LineBuffer(const LineBuffer&) = delete;
  LineBuffer& operator=(const LineBuffer&) = delete;
  ~LineBuffer() { std::free(data); }
};

// Removes the named file when it goes out of scope; armed by setting `path`. A response body is
// read once: once its file was opened, it goes whatever the reading found.
struct UnlinkWhenDone {
  const char* path = nullptr;
  UnlinkWhenDone() = default;
  UnlinkWhenDone(const UnlinkWhenDone&) = delete;
  UnlinkWhenDone& operator=(const UnlinkWhenDone&) = delete;
  ~UnlinkWhenDone() {
    if (path != nullptr) unlink(path);
  }
};

#endif
