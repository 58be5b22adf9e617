// One owner per C type the service holds: OpenSSL objects, cJSON trees, stdio files, SQLite handles.
#ifndef CLOUDPRINT_LOCAL_SERVICE_HANDLES_H
#define CLOUDPRINT_LOCAL_SERVICE_HANDLES_H

#include <cjson/cJSON.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace lsvc {

// Pairs C handles with the library call that releases them, as stateless deleters for the
// std::unique_ptr aliases below. A unique_ptr does not call its deleter for a null pointer, so
// none of them tests for one.
struct PkeyDeleter { void operator()(EVP_PKEY* k) const noexcept { EVP_PKEY_free(k); } };
struct X509Deleter { void operator()(X509* c) const noexcept { X509_free(c); } };
struct X509ExtDeleter { void operator()(X509_EXTENSION* e) const noexcept { X509_EXTENSION_free(e); } };
struct BioDeleter { void operator()(BIO* b) const noexcept { BIO_free(b); } };
struct BignumDeleter { void operator()(BIGNUM* n) const noexcept { BN_free(n); } };
// Frees the whole tree, so only a root may be held; an item added to a parent must be released
// from its owner first.
struct CjsonDeleter { void operator()(cJSON* j) const noexcept { cJSON_Delete(j); } };
struct CjsonTextDeleter { void operator()(char* t) const noexcept { cJSON_free(t); } };
// The result of fclose is dropped, so a writer that must know its data went out has to flush and
// check before this runs.
struct FileCloser { void operator()(FILE* f) const noexcept { std::fclose(f); } };
// The v2 call puts off the real close until the last statement is finalized, so a statement may
// outlive this owner.
struct SqliteCloser { void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); } };
struct SqliteFinalizer { void operator()(sqlite3_stmt* s) const noexcept { sqlite3_finalize(s); } };

using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using Cert = std::unique_ptr<X509, X509Deleter>;
using CertExt = std::unique_ptr<X509_EXTENSION, X509ExtDeleter>;
using Bio = std::unique_ptr<BIO, BioDeleter>;
using Bignum = std::unique_ptr<BIGNUM, BignumDeleter>;
using Json = std::unique_ptr<cJSON, CjsonDeleter>;
using JsonText = std::unique_ptr<char, CjsonTextDeleter>;
using File = std::unique_ptr<FILE, FileCloser>;
using Sqlite = std::unique_ptr<sqlite3, SqliteCloser>;
using SqliteStatement = std::unique_ptr<sqlite3_stmt, SqliteFinalizer>;

}  // namespace lsvc

#endif
