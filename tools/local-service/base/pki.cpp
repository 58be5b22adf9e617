/*
 * Builds the TLS identity in memory and mirrors it to PEM files. PrepareIdentity first settles the
 * CA, loaded by LoadCa or made by MakeCa, then checks the names, makes a fresh P-256 key and has
 * the CA sign a certificate for it. CA and server certificates both come from NewCertificate and
 * differ in issuer, lifetime and extensions. The CA's private key stays in a local handle that is
 * released on return; the identity keeps just its certificate and path. A failure gives false and
 * a text in the error argument, but the identity may already hold the issuer by then.
 */
#include "base/pki.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/atomic_file.h"
#include "base/text.h"
#include "util/ec_key.h"
#include "util/libc_handles.h"

namespace lsvc {
namespace {

constexpr long kDay = 24L * 3600;

// Reports the oldest queued error and drops the rest, so that a later failure is not explained by
// leftovers of this one.
std::string OpenSslError() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown OpenSSL error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

bool IsIpAddress(const std::string& name) {
  unsigned char buffer[16];
  return inet_pton(AF_INET, name.c_str(), buffer) == 1 || inet_pton(AF_INET6, name.c_str(), buffer) == 1;
}

// The context names both certificates because values such as "hash" and "keyid" are computed from
// them. X509_add_ext stores a copy, so the handle still frees its own extension.
bool AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  Owned<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

// 120 random bits make 15 bytes, within the 20 that X.509 allows, and keep certificates issued by
// one CA at successive starts from sharing a serial number.
bool SetRandomSerial(X509* cert) {
  Owned<BIGNUM> serial(BN_new());
  return serial && BN_rand(serial.get(), 120, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
         BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert)) != nullptr;
}

// A certificate for `key`, signed by `issuerKey` as `issuer`, or self-signed when issuer is null.
Owned<X509> NewCertificate(EVP_PKEY* key, const std::string& commonName, X509* issuer, EVP_PKEY* issuerKey, long days,
                           const std::vector<std::pair<int, std::string>>& extensions) {
  Owned<X509> cert(X509_new());
  // Version numbers count from zero: 2 means X.509 v3, the version that may carry extensions.
  if (!cert || X509_set_version(cert.get(), 2) != 1 || !SetRandomSerial(cert.get())) return nullptr;
  // Starting an hour in the past lets a client whose clock is somewhat behind accept a certificate
  // made just now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), days * kDay);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  // A common name holds at most 64 characters, and a longer one would be refused. A long host name
  // is cut here but stays whole in the alternative names.
  const std::string cn = commonName.substr(0, 64);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // When self-signed, the certificate is its own issuer, so its subject must be filled in before
  // it is copied as the issuer name.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  for (const auto& [nid, value] : extensions) {
    if (!AddExtension(cert.get(), signer, nid, value)) return nullptr;
  }
  // An authority key identifier lets strict verifiers chain the certificate; a given CA that
  // lacks a subject key identifier simply goes without one.
  if (issuer == nullptr || X509_get0_subject_key_id(issuer) != nullptr) {
    // For a self-signed certificate this reads the subject key identifier the loop above has just
    // added; "always" makes it fail if there is none, so this step cannot move before the loop.
    if (!AddExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always")) return nullptr;
  }
  // Signing comes last because the signature covers every field and extension set above. The call
  // returns the signature's length, zero meaning failure.
  if (X509_sign(cert.get(), issuerKey != nullptr ? issuerKey : key, EVP_sha256()) == 0) return nullptr;
  return cert;
}

Owned<X509> ReadCert(const std::string& path) {
  Owned<BIO> in(BIO_new_file(path.c_str(), "r"));
  return Owned<X509>(in ? PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr) : nullptr);
}

Owned<EVP_PKEY> ReadKey(const std::string& path) {
  Owned<BIO> in(BIO_new_file(path.c_str(), "r"));
  return Owned<EVP_PKEY>(in ? PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr) : nullptr);
}

// PEM text into memory first, then put in place whole; keys are readable by their owner only.
bool WritePem(const std::string& path, X509* cert, EVP_PKEY* key, std::string& error) {
  Owned<BIO> out(BIO_new(BIO_s_mem()));
  const bool made =
      out && (key != nullptr ? PEM_write_bio_PrivateKey(out.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1
                             : PEM_write_bio_X509(out.get(), cert) == 1);
  char* data = nullptr;
  // The data pointer belongs to the memory BIO, so the bytes are copied into a string while the
  // BIO is alive.
  const long length = made ? BIO_get_mem_data(out.get(), &data) : 0;
  if (length <= 0 ||
      !WriteFileAtomically(path, std::string(data, static_cast<std::size_t>(length)), key != nullptr ? 0600 : 0644)) {
    error = path + ": cannot be written" + (errno != 0 ? std::string(": ") + std::strerror(errno) : "");
    return false;
  }
  return true;
}

// Hands over the key and the path only after the pair matches and the certificate may act as a CA.
bool LoadCa(const std::string& certFile, const std::string& keyFile, ServerIdentity& identity, Owned<EVP_PKEY>& caKey,
            std::string& error) {
  identity.issuer = ReadCert(certFile);
  if (!identity.issuer) {
    error = certFile + ": not a PEM certificate (" + OpenSslError() + ")";
    return false;
  }
  Owned<EVP_PKEY> key = ReadKey(keyFile);
  if (!key) {
    error = keyFile + ": not a PEM private key (" + OpenSslError() + ")";
    return false;
  }
  if (X509_check_private_key(identity.issuer.get(), key.get()) != 1) {
    ERR_clear_error();
    error = keyFile + " is not the key of " + certFile;
    return false;
  }
  // Zero means not a CA; the several nonzero results tell kinds of CA apart, and each is accepted.
  if (X509_check_ca(identity.issuer.get()) == 0) {
    error = certFile + " is not a CA certificate";
    return false;
  }
  caKey = std::move(key);
  identity.caFile = certFile;
  return true;
}

bool MakeCa(const std::string& dir, ServerIdentity& identity, Owned<EVP_PKEY>& caKey, std::string& error) {
  Owned<EVP_PKEY> key = cloudprint::NewP256Key();
  if (!key) {
    error = "cannot make a key: " + OpenSslError();
    return false;
  }
  // A suffix of its own keeps two state folders' CAs apart in a trust store.
  Owned<X509> ca = NewCertificate(key.get(), "cloudprint-local-service CA " + RandomHex(4), nullptr, nullptr, 3650,
                                  {{NID_basic_constraints, "critical,CA:TRUE,pathlen:0"},
                                   {NID_key_usage, "critical,keyCertSign,cRLSign"},
                                   {NID_subject_key_identifier, "hash"}});
  if (!ca) {
    error = "cannot make the CA certificate: " + OpenSslError();
    return false;
  }
  // The key goes first: a ca.pem on disk always has its key beside it.
  if (!WritePem(dir + "/ca.key", nullptr, key.get(), error) || !WritePem(dir + "/ca.pem", ca.get(), nullptr, error)) {
    return false;
  }
  identity.issuer = std::move(ca);
  caKey = std::move(key);
  identity.caFile = dir + "/ca.pem";
  return true;
}

}  // namespace

// Commas are refused, and colons outside an IPv6 address, because PrepareIdentity joins the names
// into one list where these characters separate entries and types.
bool IsCertificateName(const std::string& name) {
  if (name.empty() || name.size() > 253) return false;
  if (IsIpAddress(name)) return true;
  for (const char c : name) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '*')) return false;
  }
  return true;
}

bool PrepareIdentity(const PkiOptions& options, ServerIdentity& identity, std::string& error) {
  std::error_code ec;
  if (!std::filesystem::is_directory(options.stateDir, ec)) {
    // Only the last folder of the path is created, open to its owner alone since private keys go
    // into it. A plain file at that path makes mkdir fail and ends the start.
    if (mkdir(options.stateDir.c_str(), 0700) != 0) {
      error = options.stateDir + ": " + std::strerror(errno);
      return false;
    }
  }
  Owned<EVP_PKEY> caKey;
  if (!options.caCertFile.empty()) {
    if (!LoadCa(options.caCertFile, options.caKeyFile, identity, caKey, error)) return false;
  } else {
    const std::string caPem = options.stateDir + "/ca.pem";
    const std::string caKeyPath = options.stateDir + "/ca.key";
    const bool havePem = std::filesystem::exists(caPem, ec);
    const bool haveKey = std::filesystem::exists(caKeyPath, ec);
    // Making a new CA over half a pair would silently replace one that clients may already trust,
    // so the choice is left to the user.
    if (havePem != haveKey) {
      error = options.stateDir + " holds only one of ca.pem and ca.key; remove it to make a new CA";
      return false;
    }
    if (havePem ? !LoadCa(caPem, caKeyPath, identity, caKey, error)
                : !MakeCa(options.stateDir, identity, caKey, error)) {
      return false;
    }
  }

  std::string altNames;
  for (const std::string& name : options.names) {
    if (!IsCertificateName(name)) {
      error = "\"" + name + "\" is neither a host name nor an IP address";
      return false;
    }
    altNames += (altNames.empty() ? "" : ",") + std::string(IsIpAddress(name) ? "IP:" : "DNS:") + name;
  }
  if (altNames.empty()) {
    error = "the server certificate needs at least one name";
    return false;
  }
  Owned<EVP_PKEY> key = cloudprint::NewP256Key();
  if (!key) {
    error = "cannot make a key: " + OpenSslError();
    return false;
  }
  // The first name is also the common name; the check above guarantees there is one. An EC key
  // only signs in the TLS handshake, so digitalSignature is enough.
  Owned<X509> cert = NewCertificate(key.get(), options.names.front(), identity.issuer.get(), caKey.get(), 397,
                                    {{NID_basic_constraints, "critical,CA:FALSE"},
                                     {NID_key_usage, "critical,digitalSignature"},
                                     {NID_ext_key_usage, "serverAuth"},
                                     {NID_subject_key_identifier, "hash"},
                                     {NID_subject_alt_name, altNames}});
  if (!cert) {
    error = "cannot make the server certificate: " + OpenSslError();
    return false;
  }
  // The server's files are there for clients that want to look; the service serves from memory.
  // On a full file system the start goes on without them, rather than leave a stale pair.
  const std::string keyFile = options.stateDir + "/server.key", certFile = options.stateDir + "/server.pem";
  if (!WritePem(keyFile, nullptr, key.get(), error) || !WritePem(certFile, cert.get(), nullptr, error)) {
    if (errno != ENOSPC && errno != EDQUOT) return false;
    // The new key may already be in place beside the previous start's certificate, so both are
    // removed, and the error is cleared because the call still succeeds.
    unlink(certFile.c_str());
    unlink(keyFile.c_str());
    error.clear();
  }
  identity.cert = std::move(cert);
  identity.key = std::move(key);
  return true;
}

}  // namespace lsvc
