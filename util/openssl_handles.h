// Owners of OpenSSL's handles, in the project's one owner template.
#ifndef CLOUDPRINT_UTIL_OPENSSL_HANDLES_H
#define CLOUDPRINT_UTIL_OPENSSL_HANDLES_H

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "util/handles.h"

namespace cloudprint {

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

}  // namespace cloudprint

#endif
