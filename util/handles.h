// One owner type per C handle, so every path releases what it acquired by construction.
#ifndef CLOUDPRINT_UTIL_HANDLES_H
#define CLOUDPRINT_UTIL_HANDLES_H

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <unistd.h>

#include <cjson/cJSON.h>
#include <curl/curl.h>
#include <openssl/bio.h>
#include <openssl/evp.h>

struct CurlEasyDeleter { void operator()(CURL* h) const noexcept { curl_easy_cleanup(h); } };
struct CurlSlistDeleter { void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); } };
struct CurlStringDeleter { void operator()(char* s) const noexcept { curl_free(s); } };
struct FileCloser { void operator()(FILE* f) const noexcept { std::fclose(f); } };
struct FreeDeleter { void operator()(void* p) const noexcept { std::free(p); } };
struct BioChainDeleter { void operator()(BIO* b) const noexcept { BIO_free_all(b); } };
struct EvpMdCtxDeleter { void operator()(EVP_MD_CTX* c) const noexcept { EVP_MD_CTX_free(c); } };
struct EvpCipherCtxDeleter { void operator()(EVP_CIPHER_CTX* c) const noexcept { EVP_CIPHER_CTX_free(c); } };
struct CjsonDeleter { void operator()(cJSON* tree) const noexcept { cJSON_Delete(tree); } };

using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistDeleter>;
using CurlString = std::unique_ptr<char, CurlStringDeleter>;
using File = std::unique_ptr<FILE, FileCloser>;
using MallocString = std::unique_ptr<char, FreeDeleter>;
using BioChain = std::unique_ptr<BIO, BioChainDeleter>;  // the whole chain goes with its head
using EvpMdCtx = std::unique_ptr<EVP_MD_CTX, EvpMdCtxDeleter>;
using EvpCipherCtx = std::unique_ptr<EVP_CIPHER_CTX, EvpCipherCtxDeleter>;
using CjsonTree = std::unique_ptr<cJSON, CjsonDeleter>;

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
