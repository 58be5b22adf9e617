/*
 * Makes two separate certificate authorities and one server certificate under each, with the same
 * names in both. A client that trusts ca.pem accepts server.pem and rejects untrusted.pem purely
 * because of its issuer, whose own certificate is never written out. MakePki creates everything in
 * memory before it writes the first file, and PkiDir calls it on demand, taking an existing ca.pem
 * as the sign of a complete set.
 */
#include "support/test_pki.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>

#include "util/ec_key.h"
#include "util/libc_handles.h"
#include "util/openssl_handles.h"

namespace cptest {
namespace {

using Pkey = cloudprint::Owned<EVP_PKEY>;
using Cert = cloudprint::Owned<X509>;

Pkey NewKey() { return cloudprint::NewP256Key(); }

bool AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context lets value texts refer to the certificates: "hash" is computed from the subject's
  // public key, so the key must be set before this is called.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  // X509_add_ext stores a copy, so `ext` is freed here whether or not it succeeded.
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// Without an issuer the certificate is self-signed: it names itself as issuer and is signed with
// `key`. `issuer` and `issuerKey` therefore go together, both given or both null.
Cert NewCert(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey, bool isCa, long serial) {
  Cert cert(X509_new());
  if (!cert) return nullptr;
  // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from an hour ago until seven days ahead, so a clock slightly behind still accepts it.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer : cert.get();
  // Must follow the subject entry above: a self-signed certificate copies its own subject name
  // here.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  bool ok = true;
  if (isCa) {
    ok = AddExt(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE") &&
         AddExt(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign") &&
         AddExt(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    ok = AddExt(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE") &&
         AddExt(cert.get(), signer, NID_ext_key_usage, "serverAuth") &&
         AddExt(cert.get(), signer, NID_subject_alt_name,
                "DNS:localhost,DNS:" CPTEST_LOGIN_HOST ",DNS:" CPTEST_SERVICE_HOST ",IP:127.0.0.1,IP:127.0.0.2");
  }
  // Signing comes last because the signature covers all fields and extensions set before it.
  if (!ok || X509_sign(cert.get(), issuerKey != nullptr ? issuerKey : key, EVP_sha256()) == 0) return nullptr;
  return cert;
}

// Writes the certificate when there is one, and the key only when `cert` is null.
bool WritePem(const std::string& path, X509* cert, EVP_PKEY* key) {
  cloudprint::Owned<FILE> out(std::fopen(path.c_str(), "w"));
  if (!out) return false;
  if (cert != nullptr) return PEM_write_X509(out.get(), cert) == 1;
  // The mode is narrowed before any key bytes are written.
  chmod(path.c_str(), 0600);
  return PEM_write_PrivateKey(out.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
}

bool WriteAtomically(const std::string& dir, const std::string& name, X509* cert, EVP_PKEY* key) {
  // The temporary file lies in the target folder because rename replaces a name atomically only
  // within one file system. For ca.pem in process 1234 it is ".ca.pem.1234", so concurrent
  // processes do not share one.
  const std::string temp = dir + "/." + name + "." + std::to_string(getpid());
  if (!WritePem(temp, cert, key)) return false;
  return std::rename(temp.c_str(), (dir + "/" + name).c_str()) == 0;
}

}  // namespace

bool MakePki(const std::string& dir) {
  std::error_code error;
  // A failure here is not checked: it surfaces when WritePem cannot open its file.
  std::filesystem::create_directories(dir, error);
  Pkey caKey = NewKey(), serverKey = NewKey(), otherCaKey = NewKey(), untrustedKey = NewKey();
  if (!caKey || !serverKey || !otherCaKey || !untrustedKey) return false;
  Cert ca = NewCert(caKey.get(), "cloudprint test CA", nullptr, nullptr, true, 1);
  Cert otherCa = NewCert(otherCaKey.get(), "untrusted test CA", nullptr, nullptr, true, 2);
  if (!ca || !otherCa) return false;
  Cert server = NewCert(serverKey.get(), "127.0.0.1", ca.get(), caKey.get(), false, 3);
  Cert untrusted = NewCert(untrustedKey.get(), "127.0.0.1", otherCa.get(), otherCaKey.get(), false, 4);
  if (!server || !untrusted) return false;
  // Keys and leaf certificates first, the CA last: a reader that sees ca.pem sees everything.
  return WriteAtomically(dir, "server.key", nullptr, serverKey.get()) &&
         WriteAtomically(dir, "server.pem", server.get(), nullptr) &&
         WriteAtomically(dir, "untrusted.key", nullptr, untrustedKey.get()) &&
         WriteAtomically(dir, "untrusted.pem", untrusted.get(), nullptr) &&
         WriteAtomically(dir, "ca.key", nullptr, caKey.get()) && WriteAtomically(dir, "ca.pem", ca.get(), nullptr);
}

std::string PkiDir() {
  static std::once_flag once;
  const std::string dir = CPTEST_DIR "/pki";
  // Threads arriving together wait until the first has finished.
  std::call_once(once, [&] {
    if (!std::filesystem::exists(dir + "/ca.pem")) MakePki(dir);
  });
  return dir;
}

}  // namespace cptest
