// The test run's certificates: a CA (trusted by the library under test), a server certificate it
// signed for 127.0.0.1, localhost and the test endpoint hosts, and one signed by another CA.
#ifndef CPTEST_TEST_PKI_H
#define CPTEST_TEST_PKI_H

#include <string>

namespace cptest {

// Makes a fresh CA and the server certificates in `dir` (ca.pem, ca.key, server.pem, server.key,
// untrusted.pem, untrusted.key). Returns false and says why on stderr when it cannot.
bool MakePki(const std::string& dir);
// The folder the library under test trusts; made on first use when a test runs outside CTest.
std::string PkiDir();

}  // namespace cptest

#endif
