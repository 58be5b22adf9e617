// The service's TLS identity: a CA kept in the state folder (or one the caller gives), and a
// server certificate for the service's names, issued afresh at every start.
#ifndef CLOUDPRINT_LOCAL_SERVICE_PKI_H
#define CLOUDPRINT_LOCAL_SERVICE_PKI_H

#include <string>
#include <vector>

#include "util/openssl_handles.h"

namespace lsvc {

using cloudprint::Owned;

struct PkiOptions {
  std::string stateDir;
  std::string caCertFile;  // both empty: use (or make) the CA of the state folder
  std::string caKeyFile;
  std::vector<std::string> names;  // DNS names and IP addresses of the server certificate
};

struct ServerIdentity {
  Owned<X509> cert;
  Owned<EVP_PKEY> key;
  Owned<X509> issuer;  // the CA that signed cert
  std::string caFile;  // where that CA's certificate is, for clients to trust
};

// Returns false and sets `error` when a file cannot be read or written or does not fit.
bool PrepareIdentity(const PkiOptions& options, ServerIdentity& identity, std::string& error);

// A DNS name or an IP address that a certificate can carry.
bool IsCertificateName(const std::string& name);

}  // namespace lsvc

#endif
