// One owner per C handle, one line per type, so every path releases what it acquired by
// construction. The library, the tools and the tests all take their owners from here.
#ifndef CLOUDPRINT_UTIL_HANDLES_H
#define CLOUDPRINT_UTIL_HANDLES_H

#include <cjson/cJSON.h>
#include <curl/curl.h>
#include <dirent.h>
#include <netdb.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace cloudprint {

template <typename T>
struct Free;  // specialised once per C type
#define CLOUDPRINT_OWNER(T, fn)                     \
  template <>                                       \
  struct Free<T> {                                  \
    void operator()(T* p) const noexcept { fn(p); } \
  };

CLOUDPRINT_OWNER(FILE, std::fclose)
CLOUDPRINT_OWNER(curl_slist, curl_slist_free_all)
CLOUDPRINT_OWNER(cJSON, cJSON_Delete)
CLOUDPRINT_OWNER(BIO, BIO_free_all)  // a chain goes with its head; a lone BIO is its own chain
CLOUDPRINT_OWNER(BIGNUM, BN_free)
CLOUDPRINT_OWNER(EVP_MD_CTX, EVP_MD_CTX_free)
CLOUDPRINT_OWNER(EVP_CIPHER_CTX, EVP_CIPHER_CTX_free)
CLOUDPRINT_OWNER(EVP_PKEY, EVP_PKEY_free)
CLOUDPRINT_OWNER(EVP_PKEY_CTX, EVP_PKEY_CTX_free)
CLOUDPRINT_OWNER(X509, X509_free)
CLOUDPRINT_OWNER(X509_EXTENSION, X509_EXTENSION_free)
CLOUDPRINT_OWNER(SSL_CTX, SSL_CTX_free)
CLOUDPRINT_OWNER(SSL, SSL_free)
CLOUDPRINT_OWNER(addrinfo, freeaddrinfo)
CLOUDPRINT_OWNER(DIR, closedir)

template <typename T>
using Owned = std::unique_ptr<T, Free<T>>;

// CURL is `void` and texts are `char`, shared by several owners: each gets a named owner.
#define CLOUDPRINT_NAMED_OWNER(Name, T, fn)         \
  struct Name##Free {                               \
    void operator()(T* p) const noexcept { fn(p); } \
  };                                                \
  using Name = std::unique_ptr<T, Name##Free>;

CLOUDPRINT_NAMED_OWNER(CurlEasy, CURL, curl_easy_cleanup)
CLOUDPRINT_NAMED_OWNER(CurlString, char, curl_free)    // texts libcurl made (curl_easy_escape)
CLOUDPRINT_NAMED_OWNER(MallocString, char, std::free)  // texts from malloc, strdup, getline
CLOUDPRINT_NAMED_OWNER(JsonText, char, cJSON_free)     // texts cJSON printed

}  // namespace cloudprint

#endif
