// The local service's TLS face and its start-up checks: the CA it makes or is given, the names its
// certificate carries, and the setups it refuses to start with.
#include <cjson/cJSON.h>
#include <curl/curl.h>
#include <gtest/gtest.h>

#include "support/local_service_fixture.h"
#include "support/test_pki.h"

namespace {

using namespace cptest;  // NOLINT: the suite's fixture
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// ---- Its certificate ---------------------------------------------------------------------------

TEST(LocalServiceTls, MakesItsCaAtFirstStartAndKeepsItAcrossRestarts) {
  // One Service object is started twice here, so both runs share its state folder; that is how the
  // second start can find the CA the first one wrote.
  Service service;
  ASSERT_TRUE(service.Start()) << service.Stderr();
  EXPECT_EQ(cptest::FileMode(service.State() + "/ca.key"), 0600);
  EXPECT_EQ(cptest::FileMode(service.State() + "/server.key"), 0600);
  EXPECT_TRUE(cptest::FileExists(service.State() + "/server.pem"));
  const std::string firstCa = ReadFile(service.CaFile());
  ASSERT_NE(firstCa.find("BEGIN CERTIFICATE"), std::string::npos);
  // The copy keeps the first run's certificate apart from CaFile(), which the second start could
  // rewrite. The client after the restart trusts this copy, so its check doesn't depend on what
  // the state folder holds by then.
  WriteFile(service.Dir("first-ca.pem"), firstCa);
  {
    Client client(service.CaFile());
    client.Resolve("localhost", service.port());
    // An HTTP status of 403 is enough here: the request carries no credentials, and any status at
    // all means the TLS handshake was completed first.
    EXPECT_EQ(client.Get(service.Url("/cloudprint/search", "localhost")).status, 403);
  }
  ASSERT_EQ(service.Stop(), 0);

  ASSERT_TRUE(service.Start()) << service.Stderr();
  // Equal text alone would not show that the kept key still signs the server's certificate; the
  // request below, made with the saved copy as its trust anchor, does.
  EXPECT_EQ(ReadFile(service.CaFile()), firstCa);
  Client client(service.Dir("first-ca.pem"));
  const Response reply = client.Get(service.Url("/cloudprint/search"));
  EXPECT_EQ(reply.code, CURLE_OK) << curl_easy_strerror(reply.code);
  EXPECT_EQ(reply.status, 403);
}

TEST(LocalServiceTls, CertificateCarriesTheDefaultAndGivenNamesOnly) {
  Service service;
  ASSERT_TRUE(service.Start({"--name", "print.cloudprint.test"})) << service.Stderr();
  struct Case {
    const char* host;
    bool verifies;
  };
  // The first two names come without being asked for, and the third from --name. The last two are
  // a sibling and the parent of the given name, so a certificate that matched by wildcard or by
  // domain suffix would fail the test.
  const Case kCases[] = {{"localhost", true},
                         {"127.0.0.1", true},
                         {"print.cloudprint.test", true},
                         {"other.cloudprint.test", false},
                         {"cloudprint.test", false}};
  for (const Case& c : kCases) {
    // A new client for each case keeps a connection that was verified for one name from being
    // reused for the next.
    Client client(service.CaFile());
    client.Resolve(c.host, service.port());
    const Response reply = client.Get(service.Url("/cloudprint/search", c.host));
    // The CA is trusted in all five cases, so a verification failure can only come from the name.
    // libcurl reports a name mismatch with the same code as an untrusted issuer.
    EXPECT_EQ(reply.code, c.verifies ? CURLE_OK : CURLE_PEER_FAILED_VERIFICATION) << c.host;
  }
}

TEST(LocalServiceTls, GivenCaSignsTheServerCertificate) {
  const std::string pki = cptest::PkiDir();
  Service service;
  ASSERT_TRUE(service.Start({"--ca-cert", pki + "/ca.pem", "--ca-key", pki + "/ca.key"})) << service.Stderr();
  EXPECT_FALSE(cptest::FileExists(service.CaFile()));  // no CA of its own was made
  Client trustsGiven(pki + "/ca.pem");
  EXPECT_EQ(trustsGiven.Get(service.Url("/cloudprint/search")).code, CURLE_OK);
  // The CA another service made for itself does not vouch for this one.
  Service other;
  ASSERT_TRUE(other.Start()) << other.Stderr();
  Client trustsOther(other.CaFile());
  // Both services run at once and differ in who signed their certificates, so this request reaches
  // a live server and fails on trust, not on the connection.
  EXPECT_EQ(trustsOther.Get(service.Url("/cloudprint/search")).code, CURLE_PEER_FAILED_VERIFICATION);
}

TEST(LocalServiceSetup, RefusesToStartOnABadSetup) {
  const std::string pki = cptest::PkiDir();
  struct Case {
    const char* what;
    std::string config;  // replaces the whole configuration when not empty
    std::vector<std::string> args;
    // In these cases 2 goes with options that are wrong on the command line itself, such as a port
    // of 70000 or --ca-cert without --ca-key; 1 goes with a refused configuration, CA file or
    // certificate name.
    int exitStatus;
    // Looked for anywhere in standard error. A text that ends in a newline also pins the end of
    // the message, so nothing may follow it on that line.
    std::string says;
  };
  // A complete configuration for the job file cases: the [job] section added to it is the only
  // part that can be refused.
  const std::string good = ConfigText(Knobs{});
  // Every piece of a configuration but the job, for the cases on its title.
  const std::string jobSetup = "[account a@example.com]\npassword = x\n[printer p]\nowner = a@example.com\n";
  std::string longTitle;
  // Each round adds one two-byte UTF-8 character, so the title is 1025 characters but 2050 bytes:
  // one past a limit of 1024 that the expected message counts in characters.
  for (int i = 0; i < 1025; ++i) longTitle += "\xC3\xA9";
  const Case kCases[] = {
      {"unknown key",
       "[service]\naccess_token_lifetime = 60\nlifetime = 5\n",
       {},
       1,
       "service.conf:3: unknown setting"},
      {"lifetime 0", "[service]\naccess_token_lifetime = 0\n", {}, 1, "service.conf:2:"},
      {"owner unknown", "[printer p]\nowner = nobody@example.com\n", {}, 1, "is not an [account]"},
      {"job printer unknown",
       "[account a@example.com]\npassword = x\n[job]\nprinter = p\nfile = first.pdf\n",
       {},
       1,
       "service.conf:3: printer p is not a [printer]"},
      {"job file not a PDF", good + "[job]\nprinter = alice-1\nfile = service.conf\n", {}, 1, "is not a PDF file"},
      {"job file missing", good + "[job]\nprinter = alice-1\nfile = missing.pdf\n", {}, 1, "cannot read"},
      {"job file a device", good + "[job]\nprinter = alice-1\nfile = /dev/zero\n", {}, 1, "is not a regular file"},
      {"account without credentials", "[account a@example.com]\n", {}, 1, "needs a password or a refresh_token"},
      // The whole line, up to its end, where what it names matters.
      {"misspelt credential",
       "[account a@example.com]\npasword = x\n",
       {},
       1,
       "service.conf:2: unknown setting \"pasword\" in [account]\n"},
      {"misspelt required key",
       jobSetup + "[job]\npriner = p\nfile = first.pdf\n",
       {},
       1,
       "service.conf:6: unknown setting \"priner\" in [job]\n"},
      {"required key missing",
       jobSetup + "[job]\nfile = first.pdf\n",
       {},
       1,
       "service.conf:5: [job] needs \"printer\"\n"},
      {"byte-order mark",
       "\xEF\xBB\xBF[service]\nlifetime = 5\n",
       {},
       1,
       "service.conf:2: unknown setting \"lifetime\" in [service]\n"},
      {"100,000-character key",
       "[service]\n" + std::string(100000, 'k') + " = 1\n",
       {},
       1,
       "service.conf:2: unknown setting \"" + std::string(80, 'k') + "...\" in [service]\n"},
      {"job title past the submit limit",
       jobSetup + "[job]\nprinter = p\nfile = first.pdf\ntitle = " + longTitle + "\n",
       {},
       1,
       "service.conf:8: \"title\" is longer than 1024 characters\n"},
      {"setting outside a section", "password = x\n", {}, 1, "service.conf:1:"},
      {"CA key not the CA's",
       "",
       {"--ca-cert", pki + "/ca.pem", "--ca-key", pki + "/server.key"},
       1,
       "is not the key of"},
      {"CA certificate is no CA",
       "",
       {"--ca-cert", pki + "/server.pem", "--ca-key", pki + "/server.key"},
       1,
       "is not a CA certificate"},
      {"CA certificate without key", "", {"--ca-cert", pki + "/ca.pem"}, 2, "go together"},
      {"bad certificate name", "", {"--name", "bad name"}, 1, "neither a host name nor an IP address"},
      {"port out of range", "", {"--port", "70000"}, 2, "--port"},
      {"idle time-out of none", "", {"--idle-timeout", "0"}, 2, "--idle-timeout takes a number of seconds"},
      {"idle time-out not a number", "", {"--idle-timeout", "2s"}, 2, "--idle-timeout takes a number of seconds"},
  };
  for (const Case& c : kCases) {
    Service service;
    // With an empty config the Service keeps its own configuration, so the arguments are the only
    // thing wrong in those cases.
    if (!c.config.empty()) WriteFile(service.Dir("service.conf"), c.config);
    EXPECT_FALSE(service.Start(c.args)) << c.what;
    EXPECT_EQ(service.exitStatus, c.exitStatus) << c.what;
    EXPECT_NE(service.Stderr().find(c.says), std::string::npos) << c.what << ": " << service.Stderr();
    // The ready file must be absent as well: a service that announced itself and then exited would
    // pass the checks on status and message.
    EXPECT_FALSE(cptest::FileExists(service.ReadyFile())) << c.what;
  }
}

}  // namespace
