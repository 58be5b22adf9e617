// The local service as its users meet it: the real process on 127.0.0.1, spoken to over HTTPS
// with libcurl the way the library speaks (form posts, one kept-alive handle), its certificate
// checked against the CA it made or was given.
#include <cjson/cJSON.h>
#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sqlite3.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/local_service_process.h"
#include "support/run_process.h"
#include "support/test_env.h"
#include "support/test_pki.h"
#include "tools/local-service/sqlite_handles.h"
#include "util/cjson_handles.h"
#include "util/libc_handles.h"

namespace {

using cptest::Escape;
using cptest::ReadFile;
using cptest::WriteFile;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// ---- The service process ----------------------------------------------------------------------

struct Knobs {
  // In seconds, written to the configuration as access_token_lifetime. The grant test expects this
  // default back as expires_in.
  int accessTokenLifetime = 3600;
  // Counted calls after which a login token is replaced. Tests that send one token through many
  // calls rely on the default 0 not replacing it; the rotation test sets 2.
  int rotateEvery = 0;
};

const char kAlicePassword[] = "p@ss w&rd+=%";  // every character a form treats specially
const char kRefreshToken[] = "rt-0123456789-oauth";
const char kClientId[] = "test-client.apps.example";
const char kClientSecret[] = "test-client-secret";

// A PDF in name only, with every byte value in it, so any re-encoding on the way shows.
std::string PdfBytes(const std::string& tag) {
  // The tag makes documents differ, so a test can tell which one came back. The loop also adds a
  // zero byte, so the result has to be handled with its size and not as a C string.
  std::string pdf = "%PDF-1.4\n% " + tag + "\n";
  for (int i = 0; i < 256; ++i) pdf += static_cast<char>(i);
  return pdf + "\n%%EOF\n";
}

std::string ConfigText(const Knobs& knobs) {
  // Alice and bob have a password and no refresh token, and the oauth account has the reverse, so
  // a test can show that one kind of credential does not stand in for the other. Alice-2 has no
  // name and bob's job has no title, which covers the optional settings. The text ends with a
  // complete line, so callers can append sections to it.
  return "[service]\n"
         "access_token_lifetime = " +
         std::to_string(knobs.accessTokenLifetime) +
         "\n"
         "rotate_login_token_every = " +
         std::to_string(knobs.rotateEvery) +
         "\n"
         "[oauth-client]\n"
         "client_id = " +
         kClientId +
         "\n"
         "client_secret = " +
         kClientSecret +
         "\n"
         "[account alice@example.com]\n"
         "password = " +
         kAlicePassword +
         "\n"
         "[account bob@example.com]\n"
         "password = bob-password\n"
         "[account oauth@example.com]\n"
         "refresh_token = " +
         kRefreshToken +
         "\n"
         "[printer alice-1]\nname = Alice One\nowner = alice@example.com\n"
         "[printer alice-2]\nowner = alice@example.com\n"
         "[printer bob-1]\nowner = bob@example.com\n"
         "[printer oauth-1]\nowner = oauth@example.com\n"
         "[job]\nprinter = alice-1\ntitle = First\nfile = first.pdf\n"
         "[job]\nprinter = bob-1\nfile = bob.pdf\n";
}

class Service {
 public:
  // Writes the test configuration (and its PDFs) into a folder of its own.
  explicit Service(const Knobs& knobs = Knobs{}) {
    WriteFile(dir_.File("first.pdf"), PdfBytes("first"));
    WriteFile(dir_.File("bob.pdf"), PdfBytes("bob"));
    WriteFile(dir_.File("service.conf"), ConfigText(knobs));
    // Nothing is started here. A test may still rewrite service.conf or call UseConfig before
    // Start(), which is when the path is read.
    config_ = dir_.File("service.conf");
  }
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  // Every run ends with a clean stop; a sanitizer's report at exit shows up here as a failure.
  ~Service() {
    // After an explicit Stop() or a refused Start() nothing is running, so only a service that is
    // still up is stopped and judged here. ADD_FAILURE is used because a fatal assertion cannot
    // return from a destructor.
    if (process_.running() && Stop() != 0) ADD_FAILURE() << "the service did not stop cleanly: " << Stderr();
  }

  void UseConfig(const std::string& path) { config_ = path; }
  // The path is the same for each Start() of one object, which is what makes a second Start() a
  // restart with the earlier state. The folder is not created here; a test that plants a file in
  // it before the first start has to make it.
  std::string State() const { return dir_.File("state"); }
  std::string ReadyFile() const { return process_.ReadyFile(); }
  // The path of a file or folder beside the configuration, outside the state folder. Tests use it
  // to replace service.conf and to keep copies that the service does not write to.
  std::string Dir(const std::string& name) const { return dir_.File(name); }
  std::string Stderr() const { return process_.Stderr(); }

  // Runs the service with the test options and `extra`. Returns once it listens (true) or has
  // exited (false, `exitStatus` set).
  bool Start(const std::vector<std::string>& extra = {}) {
    // A stop waits for idle connections to time out; the tests' clients keep theirs open.
    std::vector<std::string> args{"--config", config_, "--state", State(), "--port", "0", "--idle-timeout", "2"};
    // The extra options come last, so a test can override a default: the idle test passes
    // --idle-timeout 5 after the 2 above and relies on the later value being used.
    args.insert(args.end(), extra.begin(), extra.end());
    const bool started = process_.Start(args);
    // Copied out because process_ is private; the refusal tests read it after Start() has returned
    // false.
    exitStatus = process_.exitStatus();
    return started;
  }

  // Sends `signo` and waits for the process. Returns its exit status (128 + signal when killed),
  // or -1 when it did not end within `timeout`.
  int Stop(int signo = SIGTERM, std::chrono::seconds timeout = std::chrono::seconds(15)) {
    // The default of 15 seconds is well above the idle time-out of 2 that Start() passes, which a
    // stop may have to wait out while a client keeps its connection open.
    return process_.Stop(signo, timeout);
  }

  int port() const { return process_.port(); }
  std::string Url(const std::string& path, const std::string& host = "127.0.0.1") const {
    // The service is started with --port 0 and picks its own port, so a URL has to be built after
    // Start(), and built anew after a restart.
    return "https://" + host + ":" + std::to_string(port()) + path;
  }
  // The CA the service makes for itself. With --ca-cert there is no such file, and the client has
  // to be given that other CA instead.
  std::string CaFile() const { return State() + "/ca.pem"; }

  int exitStatus = -1;

 private:
  // Declared before process_, which is built from its path; being destroyed in reverse order, the
  // process object goes before the folder does.
  cptest::TempDir dir_;
  std::string config_;
  cptest::LocalServiceProcess process_{LOCAL_SERVICE_BIN, dir_.path()};
};

// ---- An HTTPS client that works like the library's kept-alive handle ---------------------------

struct Reply {
  // Tells whether the transfer worked at all. A 403 still comes with CURLE_OK, while a failed TLS
  // handshake gives an error here and leaves status at 0.
  CURLcode code = CURLE_OK;
  long status = 0;
  // libcurl also passes the status line and the blank line that ends the header block, so both are
  // in here; Header() passes over them because they do not match a name followed by a colon.
  std::vector<std::string> headers;  // header lines without their line end
  std::string body;
  // Connections libcurl had to open for this request: 0 means that the kept-alive one was used
  // again.
  long newConnections = 0;

  // The value of the first header with this name (letter case ignored), or "" when absent.
  std::string Header(const std::string& name) const {
    for (const std::string& line : headers) {
      // The length is tested first so that line[name.size()] exists. The colon must follow
      // directly, so a search for "Set-Cookie" does not stop at a header whose name merely starts
      // that way.
      if (line.size() > name.size() && strncasecmp(line.c_str(), name.c_str(), name.size()) == 0 &&
          line[name.size()] == ':') {
        // For "Location: /" the name has 8 characters, the search for the value starts at 9,
        // behind the colon, and finds the "/" at 10.
        return line.substr(line.find_first_not_of(' ', name.size() + 1));
      }
    }
    return "";
  }
  bool HasHeader(const std::string& name) const { return !Header(name).empty(); }
};

using Json = cloudprint::Owned<cJSON>;

// Null when the body is not JSON. Pointers into the tree die with the returned handle, so a caller
// that keeps a cJSON* has to keep the Json too. Str(Parse(reply).get(), ...) works because the
// temporary lives to the end of the expression and Str copies the text.
Json Parse(const Reply& reply) { return Json(cJSON_Parse(reply.body.c_str())); }

std::string Str(const cJSON* object, const char* name) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, name);
  // A null object, a missing member and a member that is not a string all give "", so a test that
  // needs to tell absent from empty has to look at the member itself.
  return cJSON_IsString(item) ? item->valuestring : "";
}

// The "success" member: 1 for true, 0 for false, -1 when the answer is not such JSON.
int Success(const Reply& reply) {
  Json body = Parse(reply);
  const cJSON* success = cJSON_GetObjectItemCaseSensitive(body.get(), "success");
  // Text such as "true" is not a boolean and gives -1, so an expected 0 is met only by an explicit
  // false.
  return cJSON_IsBool(success) ? cJSON_IsTrue(success) : -1;
}

class Client {
 public:
  // One easy handle serves the client for its whole life, and its open connection with it. Tests
  // that count connections depend on this; tests that need a new TLS handshake make a new Client.
  explicit Client(const std::string& caFile) : curl_(curl_easy_init()), caFile_(caFile) {}
  ~Client() {
    curl_easy_cleanup(curl_);
    // libcurl does not copy the list given to CURLOPT_RESOLVE, so it is freed after the handle
    // that refers to it.
    curl_slist_free_all(resolve_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends `host` to 127.0.0.1, as a device's pinned address would.
  void Resolve(const std::string& host, int port) {
    // An entry has the form host:port:address and holds for that port only, so this is called
    // after Start(). The URL keeps the host name, so the certificate is still checked against that
    // name and not against 127.0.0.1.
    resolve_ = curl_slist_append(resolve_, (host + ":" + std::to_string(port) + ":127.0.0.1").c_str());
  }

  // A form post; an empty body is sent as an empty POST, as the library's reused handle does.
  Reply Post(const std::string& url, const std::string& body, const std::vector<std::string>& headers = {}) {
    // The handle remembers the method of its last request, so a Post after a Get or Delete has to
    // switch it back.
    curl_easy_setopt(curl_, CURLOPT_HTTPGET, 0L);
    curl_easy_setopt(curl_, CURLOPT_POST, 1L);
    // libcurl copies the body, and takes its length as that of a C string since no size is set.
    // The body must therefore be text without a zero byte; raw documents go through PostMultipart.
    curl_easy_setopt(curl_, CURLOPT_COPYPOSTFIELDS, body.c_str());
    return Perform(url, headers);
  }
  Reply Get(const std::string& url, const std::vector<std::string>& headers = {}) {
    curl_easy_setopt(curl_, CURLOPT_HTTPGET, 1L);
    return Perform(url, headers);
  }
  Reply Delete(const std::string& url, const std::vector<std::string>& headers = {}) {
    // Starts from a GET so that no body of an earlier Post is sent; CURLOPT_CUSTOMREQUEST then
    // changes nothing but the method's name in the request.
    curl_easy_setopt(curl_, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, "DELETE");
    Reply reply = Perform(url, headers);
    // The custom method stays on the handle until it is cleared; without this the next Get or Post
    // would also go out as DELETE.
    curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, nullptr);
    return reply;
  }
  // multipart/form-data with text parts and one file part "content".
  Reply PostMultipart(const std::string& url, const std::vector<std::pair<std::string, std::string>>& fields,
                      const std::string& file, const std::vector<std::string>& headers) {
    curl_mime* mime = curl_mime_init(curl_);
    for (const auto& [name, value] : fields) {
      curl_mimepart* part = curl_mime_addpart(mime);
      curl_mime_name(part, name.c_str());
      // The size is passed explicitly, and libcurl copies the data, so zero bytes survive and the
      // caller's strings need not outlive the part.
      curl_mime_data(part, value.data(), value.size());
    }
    curl_mimepart* part = curl_mime_addpart(mime);
    curl_mime_name(part, "content");
    // The console falls back to this name when the title is empty, and its test expects "job.pdf"
    // as the title.
    curl_mime_filename(part, "job.pdf");
    curl_mime_type(part, "application/pdf");
    curl_mime_data(part, file.data(), file.size());
    curl_easy_setopt(curl_, CURLOPT_MIMEPOST, mime);
    Reply reply = Perform(url, headers);
    // The handle still points to the form, so it is detached before the form is freed.
    curl_easy_setopt(curl_, CURLOPT_MIMEPOST, nullptr);
    curl_mime_free(mime);
    return reply;
  }

 private:
  static size_t OnBody(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    // Anything other than the full byte count would make libcurl abort the transfer. A body may
    // arrive in several pieces, which is why the data is appended.
    return size * count;
  }
  static size_t OnHeader(char* data, size_t size, size_t count, void* out) {
    // libcurl calls this with one complete header line at a time, not terminated by a zero byte,
    // so the string is built from the given length.
    std::string line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    static_cast<std::vector<std::string>*>(out)->push_back(line);
    return size * count;
  }

  Reply Perform(const std::string& url, const std::vector<std::string>& headers) {
    // The write targets below point into this local object, so they are set anew for each request;
    // those of the previous call are no longer valid.
    Reply reply;
    curl_slist* list = nullptr;
    for (const std::string& h : headers) list = curl_slist_append(list, h.c_str());
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    // With no headers the list is null, which gives libcurl's own headers and drops those of an
    // earlier request.
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl_, CURLOPT_CAINFO, caFile_.c_str());
    // Clears libcurl's built-in CA folder, so that caFile_ alone decides whom the client trusts.
    // The tests that expect a failed verification depend on this.
    curl_easy_setopt(curl_, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(curl_, CURLOPT_RESOLVE, resolve_);
    // Bounds a request to a service that hangs, so that the test fails instead of waiting for
    // good.
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT, 20L);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(curl_, CURLOPT_HEADERDATA, &reply.headers);
    reply.code = curl_easy_perform(curl_);
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &reply.status);
    curl_easy_getinfo(curl_, CURLINFO_NUM_CONNECTS, &reply.newConnections);
    // The list is taken off the handle before it is freed, as libcurl keeps a pointer to it and
    // not a copy.
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(list);
    return reply;
  }

  CURL* curl_;
  std::string caFile_;
  curl_slist* resolve_ = nullptr;
};

// ---- Signing in -------------------------------------------------------------------------------

// The login form in the library's field order, with Email and Passwd escaped as the library does.
std::string LoginForm(const std::string& email, const std::string& password,
                      const std::string& service = "cloudprint") {
  return "accountType=HOSTED_OR_GOOGLE&Email=" + Escape(email) + "&Passwd=" + Escape(password) + "&service=" + service +
         "&source=Orvanta-CloudPrintProxy-001";
}

// The refresh-token grant, its values unescaped as the library sends them.
std::string GrantForm(const std::string& clientId, const std::string& secret, const std::string& refreshToken,
                      const std::string& grantType = "refresh_token") {
  // Because nothing is escaped, the values must not contain characters such as "&", "+" or "%";
  // the client id, secret and token used in these tests do not.
  return "client_id=" + clientId + "&client_secret=" + secret + "&refresh_token=" + refreshToken +
         "&grant_type=" + grantType;
}

// The value of a "NAME=" line of the login reply, or "".
std::string LoginLine(const std::string& body, const std::string& name) {
  const std::string prefix = name + "=";
  // Searching for the name with a newline before it keeps "SID=" from matching inside "LSID=". The
  // body's first line has no newline before it, so the next statement tests for it separately.
  std::size_t at = body.rfind("\n" + prefix);
  at = body.compare(0, prefix.size(), prefix) == 0 ? 0 : (at == std::string::npos ? at : at + 1);
  if (at == std::string::npos) return "";
  const std::size_t end = body.find('\n', at);
  // For "SID=a\nLSID=b\n" and the name LSID, the newline is found at 5, so at is 6 and end is 12;
  // substr(11, 1) gives "b". A last line without a newline runs to the end of the body, because
  // substr cuts the length down.
  return body.substr(at + prefix.size(), end - at - prefix.size());
}

std::string SignIn(Client& client, const Service& service, const std::string& email, const std::string& password) {
  const Reply reply = client.Post(service.Url("/accounts/ClientLogin"), LoginForm(email, password));
  // Non-fatal, since the function returns a value. A refused sign-in then yields "" and the
  // caller's next request fails too. Each call is a new login with a session of its own.
  EXPECT_EQ(reply.status, 200) << reply.body;
  return LoginLine(reply.body, "Auth");
}

std::vector<std::string> PasswordHeaders(const std::string& auth) {
  // The service wants both headers for a login token; the authorization test shows that the token
  // without the proxy header is refused.
  return {"X-CloudPrint-Proxy: Orvanta", "Authorization: GoogleLogin auth=" + auth};
}

std::string AccessToken(Client& client, const Service& service) {
  const Reply reply = client.Post(service.Url("/o/oauth2/token"), GrantForm(kClientId, kClientSecret, kRefreshToken));
  EXPECT_EQ(reply.status, 200) << reply.body;
  return Str(Parse(reply).get(), "access_token");
}

std::vector<std::string> OAuthHeaders(const std::string& token) { return {"Authorization: OAuth " + token}; }

// The jobs of a "jobs" or "fetch" answer, as (id, title, status, fileUrl).
struct JobView {
  std::string id, title, status, fileUrl, message;
};
std::vector<JobView> Jobs(const Reply& reply) {
  std::vector<JobView> out;
  Json body = Parse(reply);
  const cJSON* job = nullptr;
  // Looping over a missing array runs zero times, so a refused answer and an empty queue both give
  // an empty list. Where the difference matters, the tests also check Success().
  cJSON_ArrayForEach(job, cJSON_GetObjectItemCaseSensitive(body.get(), "jobs")) {
    out.push_back({Str(job, "id"), Str(job, "title"), Str(job, "status"), Str(job, "fileUrl"), Str(job, "message")});
  }
  return out;
}

// ---- Its certificate ---------------------------------------------------------------------------

TEST(LocalServiceTls, MakesItsCaAtFirstStartAndKeepsItAcrossRestarts) {
  Service service;
  ASSERT_TRUE(service.Start()) << service.Stderr();
  // The two private keys are readable by their owner alone.
  EXPECT_EQ(cptest::FileMode(service.State() + "/ca.key"), 0600);
  EXPECT_EQ(cptest::FileMode(service.State() + "/server.key"), 0600);
  EXPECT_TRUE(cptest::FileExists(service.State() + "/server.pem"));
  const std::string firstCa = ReadFile(service.CaFile());
  ASSERT_NE(firstCa.find("BEGIN CERTIFICATE"), std::string::npos);
  // The copy lies outside the state folder, so the client after the restart checks against the CA
  // of the first start even if the service had written ca.pem anew.
  WriteFile(service.Dir("first-ca.pem"), firstCa);
  {
    Client client(service.CaFile());
    client.Resolve("localhost", service.port());
    // 403 is the good outcome here: the request carries no credentials, so an HTTP answer of this
    // kind shows that the TLS handshake passed.
    EXPECT_EQ(client.Get(service.Url("/cloudprint/search", "localhost")).status, 403);
  }
  ASSERT_EQ(service.Stop(), 0);

  // The state folder is the one of the first start, so the service finds its CA there. The port
  // may have changed, which is why the URL below is built again.
  ASSERT_TRUE(service.Start()) << service.Stderr();
  EXPECT_EQ(ReadFile(service.CaFile()), firstCa);
  Client client(service.Dir("first-ca.pem"));
  const Reply reply = client.Get(service.Url("/cloudprint/search"));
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
  // The last two rows share the domain of the given name. They show that the name covers neither
  // its siblings nor its parent domain.
  const Case kCases[] = {{"localhost", true},
                         {"127.0.0.1", true},
                         {"print.cloudprint.test", true},
                         {"other.cloudprint.test", false},
                         {"cloudprint.test", false}};
  for (const Case& c : kCases) {
    Client client(service.CaFile());
    // The test names need not exist in DNS. With the address pinned, a refusal comes from the
    // certificate check and not from a failed lookup.
    client.Resolve(c.host, service.port());
    const Reply reply = client.Get(service.Url("/cloudprint/search", c.host));
    EXPECT_EQ(reply.code, c.verifies ? CURLE_OK : CURLE_PEER_FAILED_VERIFICATION) << c.host;
  }
}

TEST(LocalServiceTls, GivenCaSignsTheServerCertificate) {
  const std::string pki = cptest::PkiDir();
  Service service;
  ASSERT_TRUE(service.Start({"--ca-cert", pki + "/ca.pem", "--ca-key", pki + "/ca.key"})) << service.Stderr();
  EXPECT_FALSE(cptest::FileExists(service.CaFile()));  // no CA of its own was made
  Client trustsGiven(pki + "/ca.pem");
  // The client trusts nothing but the given CA, so a completed transfer proves who signed the
  // server certificate.
  EXPECT_EQ(trustsGiven.Get(service.Url("/cloudprint/search")).code, CURLE_OK);
  // The CA another service made for itself does not vouch for this one.
  Service other;
  ASSERT_TRUE(other.Start()) << other.Stderr();
  Client trustsOther(other.CaFile());
  EXPECT_EQ(trustsOther.Get(service.Url("/cloudprint/search")).code, CURLE_PEER_FAILED_VERIFICATION);
}

TEST(LocalServiceSetup, RefusesToStartOnABadSetup) {
  const std::string pki = cptest::PkiDir();
  struct Case {
    const char* what;
    std::string config;  // replaces the whole configuration when not empty
    std::vector<std::string> args;
    int exitStatus;
    const char* says;
  };
  // A configuration that works, so that in the rows that append a [job] to it the appended section
  // is the only thing to complain about.
  const std::string good = ConfigText(Knobs{});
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
      {"account without credentials", "[account a@example.com]\n", {}, 1, "needs a password or a refresh_token"},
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
    // The constructor has already written a good configuration; this replaces it before Start()
    // reads it. Rows with an empty config keep the good one and fail through their arguments.
    if (!c.config.empty()) WriteFile(service.Dir("service.conf"), c.config);
    EXPECT_FALSE(service.Start(c.args)) << c.what;
    EXPECT_EQ(service.exitStatus, c.exitStatus) << c.what;
    EXPECT_NE(service.Stderr().find(c.says), std::string::npos) << c.what << ": " << service.Stderr();
    // The ready file belongs to a service that listens, so a refused start must not leave one.
    EXPECT_FALSE(cptest::FileExists(service.ReadyFile())) << c.what;
  }
}

// ---- Signing in --------------------------------------------------------------------------------

TEST(LocalServiceLogin, AnswersKnownAccountsWithTokenLinesAndOthersWithBadAuthentication) {
  Service service;
  ASSERT_TRUE(service.Start()) << service.Stderr();
  Client client(service.CaFile());
  struct Case {
    const char* what;
    std::string form;
    bool accepted;
  };
  // The accepted rows differ in spelling only: escaping, letter case, and "+" for a blank. In
  // "password sent unescaped" the "&" ends the field early, so the service sees the password "p@ss
  // w". The OAuth account is tried with an empty password, to show that having none does not count
  // as having an empty one.
  const Case kCases[] = {
      {"escaped e-mail and password", LoginForm("alice@example.com", kAlicePassword), true},
      {"e-mail in other letter case", LoginForm("ALICE@Example.com", kAlicePassword), true},
      {"blank sent as \"+\", as HTML forms do",
       "accountType=HOSTED_OR_GOOGLE&Email=alice%40example.com&Passwd=p%40ss+w%26rd%2B%3D%25&service=cloudprint", true},
      {"wrong password", LoginForm("alice@example.com", "p@ss w&rd+="), false},
      {"password sent unescaped",
       "accountType=HOSTED_OR_GOOGLE&Email=alice%40example.com&Passwd=" + std::string(kAlicePassword) +
           "&service=cloudprint&source=x",
       false},
      {"unknown account", LoginForm("carol@example.com", kAlicePassword), false},
      {"OAuth account with no password", LoginForm("oauth@example.com", ""), false},
      {"another service", LoginForm("alice@example.com", kAlicePassword, "mail"), false},
      {"no fields", "", false},
  };
  for (const Case& c : kCases) {
    const Reply reply = client.Post(service.Url("/accounts/ClientLogin"), c.form);
    if (c.accepted) {
      EXPECT_EQ(reply.status, 200) << c.what;
      const std::string sid = LoginLine(reply.body, "SID"), lsid = LoginLine(reply.body, "LSID"),
                        auth = LoginLine(reply.body, "Auth");
      // The body is rebuilt from the three values and compared as a whole, which checks the order
      // of the lines, their ends and that nothing else is in the answer.
      EXPECT_EQ(reply.body, "SID=" + sid + "\nLSID=" + lsid + "\nAuth=" + auth + "\n") << c.what;
      EXPECT_FALSE(sid.empty() || lsid.empty() || auth.empty()) << c.what;
      EXPECT_NE(sid, auth);
    } else {
      EXPECT_EQ(reply.status, 403) << c.what;
      // A wrong password and an unknown account get the same answer, so it does not tell which
      // accounts exist.
      EXPECT_EQ(reply.body, "Error=BadAuthentication\n") << c.what;
    }
  }
}

TEST(LocalServiceToken, GrantsKnownClientAndRefreshTokenOnly) {
  Service service;
  ASSERT_TRUE(service.Start()) << service.Stderr();
  Client client(service.CaFile());
  struct Case {
    const char* what;
    std::string form;
    long status;
    const char* error;
  };
  // A client that is not known or has the wrong secret gets 401, and the other refusals get 400. A
  // refresh token that is missing is invalid_request; one that is present but unknown is
  // invalid_grant.
  const Case kCases[] = {
      {"known client and token", GrantForm(kClientId, kClientSecret, kRefreshToken), 200, ""},
      {"unknown refresh token", GrantForm(kClientId, kClientSecret, "rt-unknown"), 400, "invalid_grant"},
      {"wrong client secret", GrantForm(kClientId, "wrong-secret", kRefreshToken), 401, "invalid_client"},
      {"unknown client", GrantForm("other.apps.example", kClientSecret, kRefreshToken), 401, "invalid_client"},
      {"another grant", GrantForm(kClientId, kClientSecret, kRefreshToken, "authorization_code"), 400,
       "unsupported_grant_type"},
      {"no refresh token",
       "client_id=" + std::string(kClientId) + "&client_secret=" + kClientSecret + "&grant_type=refresh_token", 400,
       "invalid_request"},
      {"no fields", "", 400, "invalid_request"},
  };
  for (const Case& c : kCases) {
    const Reply reply = client.Post(service.Url("/o/oauth2/token"), c.form);
    EXPECT_EQ(reply.status, c.status) << c.what;
    Json body = Parse(reply);
    // Fatal because the lines below read members of the parsed answer, and expires_in is
    // dereferenced directly.
    ASSERT_TRUE(body) << c.what << ": " << reply.body;
    if (c.status == 200) {
      EXPECT_FALSE(Str(body.get(), "access_token").empty());
      // The default of Knobs, carried through the configuration and back out in the answer.
      EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(body.get(), "expires_in")->valueint, 3600);
      EXPECT_EQ(Str(body.get(), "token_type"), "Bearer");
    } else {
      EXPECT_EQ(Str(body.get(), "error"), c.error) << c.what;
      EXPECT_FALSE(Str(body.get(), "error_description").empty()) << c.what;
      EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(body.get(), "access_token"), nullptr) << c.what;
    }
  }
}

TEST(LocalServiceAuthorization, ServiceCallsWithoutAValidCredentialAreRefused) {
  Service service;
  ASSERT_TRUE(service.Start()) << service.Stderr();
  Client client(service.CaFile());
  const std::string auth = SignIn(client, service, "alice@example.com", kAlicePassword);
  const std::string access = AccessToken(client, service);
  // A real job id is used in the calls below, so that a refusal cannot come from a job that does
  // not exist.
  const std::vector<JobView> jobs = Jobs(client.Post(service.Url("/cloudprint/jobs"), "", PasswordHeaders(auth)));
  ASSERT_EQ(jobs.size(), 1u);
  const std::string jobId = jobs[0].id;

  struct Credential {
    const char* what;
    std::vector<std::string> headers;
  };
  // Several rows use a token that is valid and present it wrongly: without the proxy header, under
  // another scheme, or as the other kind of token. Holding the right text is not enough; it has to
  // come in the form that belongs to it.
  const Credential kRefused[] = {
      {"none", {}},
      {"unknown login token", PasswordHeaders("0123abcd")},
      {"login token without the proxy header", {"Authorization: GoogleLogin auth=" + auth}},
      {"login token under another scheme", {"X-CloudPrint-Proxy: Orvanta", "Authorization: Bearer " + auth}},
      {"unknown access token", OAuthHeaders("0123abcd")},
      {"access token as a login token", PasswordHeaders(access)},
      {"empty OAuth credential", {"Authorization: OAuth "}},
  };
  const std::string kCalls[] = {"/cloudprint/search", "/cloudprint/fetch", "/cloudprint/control",
                                "/cloudprint/submit", "/cloudprint/jobs",  "/cloudprint/download/" + jobId};
  for (const std::string& call : kCalls) {
    for (const Credential& c : kRefused) {
      // 6 calls with 7 credentials make 42 requests. The form names alice's own printer and job,
      // and 403 is expected throughout, even where the form lacks other fields the call needs: the
      // credential is judged before the fields are.
      const Reply reply = client.Post(service.Url(call), "printerid=alice-1&jobid=" + jobId, c.headers);
      EXPECT_EQ(reply.status, 403) << call << " with " << c.what;
      EXPECT_EQ(Success(reply), 0) << call << " with " << c.what;
      EXPECT_FALSE(Str(Parse(reply).get(), "message").empty()) << call << " with " << c.what;
    }
  }
  // The same calls go through with the right credentials; an OAuth account needs no proxy header.
  EXPECT_EQ(client.Post(service.Url("/cloudprint/search"), "", PasswordHeaders(auth)).status, 200);
  EXPECT_EQ(client.Post(service.Url("/cloudprint/search"), "", OAuthHeaders(access)).status, 200);
}

// ---- Printing -----------------------------------------------------------------------------------

TEST(LocalServiceJobs, PasswordAccountFetchesDownloadsAndReportsItsQueuedJob) {
  Service service;
  ASSERT_TRUE(service.Start()) << service.Stderr();
  Client client(service.CaFile());
  const std::string auth = SignIn(client, service, "alice@example.com", kAlicePassword);
  const auto headers = PasswordHeaders(auth);

  // Search: the account's own printers only.
  Reply reply = client.Post(service.Url("/cloudprint/search"), "", headers);
  ASSERT_EQ(Success(reply), 1) << reply.body;
  // SignIn opened the connection on this same client, and the call follows well within the idle
  // time-out of 2 seconds.
  EXPECT_EQ(reply.newConnections, 0) << "calls should reuse the kept-alive connection";
  std::vector<std::string> printers;
  Json body = Parse(reply);
  const cJSON* printer = nullptr;
  cJSON_ArrayForEach(printer, cJSON_GetObjectItemCaseSensitive(body.get(), "printers")) {
    printers.push_back(Str(printer, "id") + "=" + Str(printer, "name"));
  }
  // Alice-2 has no name in the configuration, so its id is shown as its name. Bob's and the OAuth
  // account's printers are missing from the list, as they should be.
  EXPECT_EQ(printers, (std::vector<std::string>{"alice-1=Alice One", "alice-2=alice-2"}));

  // Fetch: the queued job, with a file address on the host the caller used.
  reply = client.Post(service.Url("/cloudprint/fetch"), "printerid=alice-1", headers);
  ASSERT_EQ(Success(reply), 1) << reply.body;
  std::vector<JobView> jobs = Jobs(reply);
  ASSERT_EQ(jobs.size(), 1u);
  // A copy and not a reference, because jobs is assigned again further down while job is still
  // used.
  const JobView job = jobs[0];
  EXPECT_EQ(job.title, "First");
  EXPECT_EQ(job.status, "QUEUED");
  EXPECT_EQ(job.fileUrl, service.Url("/cloudprint/download/" + job.id));

  // Download, as a GET and as the empty POST that a handle which posted before sends.
  for (const bool asPost : {false, true}) {
    reply = asPost ? client.Post(job.fileUrl, "", headers) : client.Get(job.fileUrl, headers);
    EXPECT_EQ(reply.status, 200) << (asPost ? "POST" : "GET");
    EXPECT_EQ(reply.Header("Content-Type"), "application/pdf");
    // The document holds each byte value once or more, so this comparison would show a change of
    // line ends, a cut at a zero byte or a re-encoding.
    EXPECT_EQ(reply.body, PdfBytes("first")) << (asPost ? "POST" : "GET");
  }

  // Control: in progress keeps it fetchable, done takes it out of the queue for good.
  reply = client.Post(service.Url("/cloudprint/control"), "jobid=" + job.id + "&status=IN_PROGRESS", headers);
  ASSERT_EQ(Success(reply), 1) << reply.body;
  // The parsed tree is a temporary that lives to the end of this statement, long enough for Str to
  // copy the text out of it.
  EXPECT_EQ(Str(cJSON_GetObjectItemCaseSensitive(Parse(reply).get(), "job"), "status"), "IN_PROGRESS");
  jobs = Jobs(client.Post(service.Url("/cloudprint/fetch"), "printerid=alice-1", headers));
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].status, "IN_PROGRESS");
  reply =
      client.Post(service.Url("/cloudprint/control"), "jobid=" + job.id + "&status=DONE&message=printed+ok", headers);
  ASSERT_EQ(Success(reply), 1) << reply.body;
  reply = client.Post(service.Url("/cloudprint/fetch"), "printerid=alice-1", headers);
  // An empty queue is a success with no jobs, not an error.
  EXPECT_EQ(Success(reply), 1);
  EXPECT_TRUE(Jobs(reply).empty()) << reply.body;

  jobs = Jobs(client.Post(service.Url("/cloudprint/jobs"), "", headers));
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].status, "DONE");
  // The message was sent as "printed+ok": the service decodes "+" in a form value to a blank.
  EXPECT_EQ(jobs[0].message, "printed ok");
  reply = client.Post(service.Url("/cloudprint/control"), "jobid=" + job.id + "&status=ERROR", headers);
  // DONE is final. A later report gets 409, and the listing below shows that it changed nothing.
  EXPECT_EQ(reply.status, 409);
  EXPECT_EQ(Success(reply), 0);
  jobs = Jobs(client.Post(service.Url("/cloudprint/jobs"), "", headers));
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].status, "DONE");
}

TEST(LocalServiceJobs, CallsOnOtherAccountsJobsOrWithBadFieldsAreRefused) {
  Service service;
  ASSERT_TRUE(service.Start()) << service.Stderr();
  Client client(service.CaFile());
  const auto bob = PasswordHeaders(SignIn(client, service, "bob@example.com", "bob-password"));
  const std::vector<JobView> bobJobs = Jobs(client.Post(service.Url("/cloudprint/jobs"), "", bob));
  ASSERT_EQ(bobJobs.size(), 1u);
  // Bob's own listing supplies the id, so the rows below use a job that exists and are refused
  // because it is not alice's.
  const std::string bobJob = bobJobs[0].id;
  const auto alice = PasswordHeaders(SignIn(client, service, "alice@example.com", kAlicePassword));
  const std::string pdf = Escape("JVBERi0xLjQK");  // "%PDF-1.4\n"
  struct Case {
    const char* what;
    std::string call;
    std::string form;
    long status;
  };
  // Another account's printer or job gives 404, the same as an unknown one, so alice cannot learn
  // from the answer that it exists. Missing or unusable fields give 400. A device may not set a
  // job back to QUEUED, although that is a status the service itself uses.
  const Case kCases[] = {
      {"fetch of another's printer", "fetch", "printerid=bob-1", 404},
      {"fetch without printer", "fetch", "", 400},
      {"fetch of an unknown printer", "fetch", "printerid=nope", 404},
      {"control of another's job", "control", "jobid=" + bobJob + "&status=DONE", 404},
      {"control without job", "control", "status=DONE", 400},
      {"control to an unknown status", "control", "jobid=" + bobJob + "&status=PRINTED", 400},
      {"control back to queued", "control", "jobid=" + bobJob + "&status=QUEUED", 400},
      {"download of another's job", "download/" + bobJob, "", 404},
      {"submit to another's printer", "submit", "printerid=bob-1&title=t&content=" + pdf, 404},
      {"submit of a non-PDF", "submit", "printerid=alice-1&title=t&content=" + Escape("aGVsbG8="), 400},
      {"submit of bad Base64", "submit", "printerid=alice-1&title=t&content=%25%25%25", 400},
      {"submit without title", "submit", "printerid=alice-1&content=" + pdf, 400},
      {"submit of another type", "submit", "printerid=alice-1&title=t&contentType=text%2Fplain&content=" + pdf, 400},
  };
  for (const Case& c : kCases) {
    const Reply reply = client.Post(service.Url("/cloudprint/" + c.call), c.form, alice);
    EXPECT_EQ(reply.status, c.status) << c.what << ": " << reply.body;
    EXPECT_EQ(Success(reply), 0) << c.what;
    EXPECT_FALSE(Str(Parse(reply).get(), "message").empty()) << c.what;
  }
  // Nothing of that touched bob's job.
  const auto jobs = Jobs(client.Post(service.Url("/cloudprint/jobs"), "", bob));
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].status, "QUEUED");
  // Alice's printer still has just the job from the configuration, so the refused submits to it
  // queued nothing.
  EXPECT_EQ(Jobs(client.Post(service.Url("/cloudprint/jobs"), "printerid=alice-1", alice)).size(), 1u);
}

TEST(LocalServiceJobs, SubmittedJobsAreQueuedAndDownloadByteForByte) {
  Service service;
  ASSERT_TRUE(service.Start()) << service.Stderr();
  Client client(service.CaFile());
  const auto headers = OAuthHeaders(AccessToken(client, service));
  const std::string pdf = PdfBytes("submitted");
  // Base64 of `pdf`: its 256 byte values make both "+" and "/" appear in it.
  std::string base64(4 * ((pdf.size() + 2) / 3) + 1, '\0');
  // EVP_EncodeBlock writes 4 characters for each started group of 3 bytes, then a zero byte, and
  // returns the length without that byte. Here pdf has 284 bytes, which makes 95 groups and 380
  // characters in a buffer of 381; resize then drops the extra one.
  base64.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()),
                                                         reinterpret_cast<const unsigned char*>(pdf.data()),
                                                         static_cast<int>(pdf.size()))));
  // Without a "+" in the text, the unescaped row below would send the same thing as the escaped
  // one and prove nothing.
  ASSERT_NE(base64.find('+'), std::string::npos);

  struct Case {
    const char* what;
    bool multipart;
    std::string content;
  };
  // In the second row each "+" reaches the service as a blank, and the document still has to come
  // out right. The third sends the bytes themselves, with no Base64.
  const Case kCases[] = {
      {"form, Base64 escaped", false, Escape(base64)},
      {"form, Base64 unescaped (its + arrive as blanks)", false, base64},
      {"multipart, raw file", true, pdf},
  };
  std::vector<std::string> ids;
  for (const Case& c : kCases) {
    const std::string url = service.Url("/cloudprint/submit");
    const Reply reply =
        c.multipart ? client.PostMultipart(url, {{"printerid", "oauth-1"}, {"title", c.what}}, c.content, headers)
                    : client.Post(url, "printerid=oauth-1&title=t&content=" + c.content, headers);
    // Fatal, because the ids collected here are matched by position with kCases and with the queue
    // below.
    ASSERT_EQ(Success(reply), 1) << c.what << ": " << reply.body;
    Json body = Parse(reply);
    const cJSON* job = cJSON_GetObjectItemCaseSensitive(body.get(), "job");
    EXPECT_EQ(Str(job, "status"), "QUEUED") << c.what;
    ids.push_back(Str(job, "id"));
  }
  const std::vector<JobView> queued = Jobs(client.Post(service.Url("/cloudprint/fetch"), "printerid=oauth-1", headers));
  ASSERT_EQ(queued.size(), ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // The queue gives the jobs in the order they were submitted, so index i stands for the same
    // job in ids, queued and kCases.
    EXPECT_EQ(queued[i].id, ids[i]);
    EXPECT_EQ(client.Get(queued[i].fileUrl, headers).body, pdf) << kCases[i].what;
  }
  EXPECT_EQ(queued[2].title, "multipart, raw file");
}

// ---- Tokens over time ---------------------------------------------------------------------------

TEST(LocalServiceTokens, LoginTokenIsReplacedEveryNthCallAndOnlyTheNewestIsHonoured) {
  Knobs knobs;
  // Each second counted call of a session replaces its token, so calls 2 and 4 below are the ones
  // that hand out a new one.
  knobs.rotateEvery = 2;
  Service service(knobs);
  ASSERT_TRUE(service.Start()) << service.Stderr();
  Client client(service.CaFile());
  const std::string first = SignIn(client, service, "alice@example.com", kAlicePassword);
  const std::vector<JobView> jobs =
      Jobs(client.Post(service.Url("/cloudprint/fetch"), "printerid=alice-1", PasswordHeaders(first)));
  ASSERT_EQ(jobs.size(), 1u);
  const std::string fileUrl = jobs[0].fileUrl;
  // That fetch was call 1. A download never hands out a token, since its caller does not look.
  Reply reply = client.Get(fileUrl, PasswordHeaders(first));
  EXPECT_EQ(reply.status, 200);
  // The search that follows is still call 2 and does hand out a token, which shows that the
  // download was not counted either.
  EXPECT_FALSE(reply.HasHeader("Update-Client-Auth"));

  reply = client.Post(service.Url("/cloudprint/search"), "", PasswordHeaders(first));  // call 2
  EXPECT_EQ(reply.status, 200);
  const std::string second = reply.Header("Update-Client-Auth");
  // Fatal, since the rest of the test signs its calls with this token.
  ASSERT_FALSE(second.empty());
  EXPECT_NE(second, first);

  reply = client.Post(service.Url("/cloudprint/search"), "", PasswordHeaders(first));
  // The refused call does not count for the session: the next two accepted calls are still numbers
  // 3 and 4.
  EXPECT_EQ(reply.status, 403) << "the replaced token must no longer work";
  EXPECT_EQ(client.Get(fileUrl, PasswordHeaders(first)).status, 403);

  reply = client.Post(service.Url("/cloudprint/search"), "", PasswordHeaders(second));  // call 3
  EXPECT_EQ(reply.status, 200);
  EXPECT_FALSE(reply.HasHeader("Update-Client-Auth"));
  reply = client.Post(service.Url("/cloudprint/search"), "", PasswordHeaders(second));  // call 4
  const std::string third = reply.Header("Update-Client-Auth");
  EXPECT_FALSE(third.empty());
  EXPECT_NE(third, second);

  // A second login is a session of its own; OAuth callers never get the header.
  const std::string other = SignIn(client, service, "alice@example.com", kAlicePassword);
  // The newest token of the first session still works after the second login. This is call 5, so
  // it replaces nothing, and the other session counts from its own start.
  EXPECT_EQ(client.Post(service.Url("/cloudprint/search"), "", PasswordHeaders(third)).status, 200);
  EXPECT_EQ(client.Post(service.Url("/cloudprint/search"), "", PasswordHeaders(other)).status, 200);
  const auto oauth = OAuthHeaders(AccessToken(client, service));
  // Three calls are more than the interval of 2, so a token that was rotated for OAuth callers
  // would have shown up.
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(client.Post(service.Url("/cloudprint/search"), "", oauth).HasHeader("Update-Client-Auth"));
  }
}

TEST(LocalServiceTokens, AccessTokenExpiresAfterItsLifetime) {
  Knobs knobs;
  knobs.accessTokenLifetime = 1;
  Service service(knobs);
  ASSERT_TRUE(service.Start()) << service.Stderr();
  Client client(service.CaFile());
  const Reply grant = client.Post(service.Url("/o/oauth2/token"), GrantForm(kClientId, kClientSecret, kRefreshToken));
  Json body = Parse(grant);
  EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(body.get(), "expires_in")->valueint, 1);
  const auto old = OAuthHeaders(Str(body.get(), "access_token"));
  // Shows that the token did work at first. This call has to be made within a second of the grant.
  EXPECT_EQ(client.Post(service.Url("/cloudprint/search"), "", old).status, 200);

  // 1.3 seconds is past the lifetime of 1 second by a margin of 300 ms, so rounding to whole
  // seconds does not decide the result.
  std::this_thread::sleep_for(milliseconds(1300));
  const Reply expired = client.Post(service.Url("/cloudprint/search"), "", old);
  EXPECT_EQ(expired.status, 403);
  // The message tells an expired token from an unknown one, although both give 403.
  EXPECT_NE(Str(Parse(expired).get(), "message").find("expired"), std::string::npos) << expired.body;
  // Expiry ends the access token, not the refresh token, which still buys a new one.
  EXPECT_EQ(client.Post(service.Url("/cloudprint/search"), "", OAuthHeaders(AccessToken(client, service))).status, 200);
}

// ---- Its log and its end -------------------------------------------------------------------------

TEST(LocalServiceLog, LogsOneLinePerRequestAndNoSecret) {
  Service service;
  const std::string logFile = service.Dir("service.log");
  ASSERT_TRUE(service.Start({"--log", logFile})) << service.Stderr();
  // The password is searched for in both forms, since a log that copied the request's raw text
  // would show the escaped one.
  std::vector<std::string> secrets{kAlicePassword, Escape(kAlicePassword), kRefreshToken, kClientSecret};
  {
    Client client(service.CaFile());
    Reply login = client.Post(service.Url("/accounts/ClientLogin"), LoginForm("alice@example.com", kAlicePassword));
    const std::string auth = LoginLine(login.body, "Auth");
    // The tokens handed out during the run are secrets as well, so they join the list. The three
    // names are also the three lines of the login answer.
    for (const char* name : {"SID", "LSID", "Auth"}) secrets.push_back(LoginLine(login.body, name));
    client.Post(service.Url("/accounts/ClientLogin"), LoginForm("alice@example.com", "wrong-password"));
    const std::string access = AccessToken(client, service);
    secrets.push_back(access);
    client.Post(service.Url("/cloudprint/search"), "", PasswordHeaders(auth));
    client.Post(service.Url("/cloudprint/search"), "", OAuthHeaders(access));
    client.Post(service.Url("/cloudprint/fetch"), "printerid=alice-1", PasswordHeaders("forged-token"));
  }
  // The log is read after the service has ended, so that its last lines are in the file.
  ASSERT_EQ(service.Stop(), 0);
  EXPECT_EQ(service.Stderr(), "") << "with --log, nothing goes to stderr";

  const std::string log = ReadFile(logFile);
  const auto count = [&log](const std::string& text) {
    std::size_t n = 0;
    // Counts each place where the text occurs; the search goes on one character further, so the
    // loop always moves forward and ends at npos.
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  };
  // The blanks around the path and the status make the search match whole fields of the log line.
  EXPECT_EQ(count(" /accounts/ClientLogin 200 "), 1u) << log;
  EXPECT_EQ(count(" /accounts/ClientLogin 403 "), 1u) << log;
  EXPECT_EQ(count(" /o/oauth2/token 200 "), 1u) << log;
  EXPECT_EQ(count(" /cloudprint/search 200 "), 2u) << log;
  EXPECT_EQ(count(" /cloudprint/fetch 403 "), 1u) << log;
  // The block above makes 6 requests: two logins, one token renewal, two searches and one fetch.
  // With the 4 lines the service writes about itself, that makes 10.
  EXPECT_EQ(count("\n"), 6u + 4u) << "one line per request, plus listening, console, stopping, stopped:\n" << log;
  // The console token shows in its one URL line and nowhere else.
  const std::string consoleToken = ReadFile(service.State() + "/console-token").substr(0, 64);
  EXPECT_EQ(count("console: https://127.0.0.1:" + std::to_string(service.port()) + "/?token=" + consoleToken + "\n"),
            1u)
      << log;
  EXPECT_EQ(count(consoleToken), 1u) << log;
  for (const std::string& secret : secrets) {
    // An empty string is found in any text at 0, so a secret that was not obtained would wrongly
    // look like one shown in the log.
    ASSERT_FALSE(secret.empty());
    EXPECT_EQ(log.find(secret), std::string::npos) << "the log shows a secret: " << secret << "\n" << log;
  }
}

// A kept-alive connection stays open for the idle time-out it was started with and is closed once
// it stays idle longer: the next request then needs a connection of its own. Without the option
// it is a minute, as the front ends of real services keep idle connections.
TEST(LocalServiceIdle, ClosesAConnectionIdleLongerThanItsIdleTimeOut) {
  struct Case {
    const char* timeout;
    long newConnections;  // for a request after 2.5 idle seconds
  };
  // 2.5 idle seconds are more than 1, so the service has closed the connection and a new one is
  // needed; they are less than 5, so there the old one is used again.
  const Case kCases[] = {{"1", 1}, {"5", 0}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.timeout);
    Service service;
    ASSERT_TRUE(service.Start({"--idle-timeout", c.timeout})) << service.Stderr();
    Client client(service.CaFile());
    // Sent without credentials, so the answer is a refusal, but it opens the connection and leaves
    // it idle, which is all this test needs.
    ASSERT_EQ(client.Post(service.Url("/cloudprint/search"), "").newConnections, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    const Reply after = client.Post(service.Url("/cloudprint/search"), "");
    // libcurl finds the closed connection and opens another by itself, so the caller sees no error
    // in either case.
    EXPECT_EQ(after.code, CURLE_OK);
    EXPECT_EQ(after.newConnections, c.newConnections);
  }
  // The default is checked through the help text, which spares the test a wait of a minute.
  const auto help = cptest::RunProcess({LOCAL_SERVICE_BIN, "--help"}, "");
  EXPECT_NE(help.out.find("--idle-timeout S  close a kept-alive connection idle for S seconds (default 60)\n"),
            std::string::npos)
      << help.out;
}

TEST(LocalServiceStop, StopsCleanlyOnSignalWhileAClientKeepsItsConnection) {
  for (const int signo : {SIGTERM, SIGINT}) {
    Service service;
    ASSERT_TRUE(service.Start()) << service.Stderr();
    Client client(service.CaFile());
    ASSERT_EQ(client.Post(service.Url("/cloudprint/search"), "").status, 403);  // its connection stays open
    const auto start = steady_clock::now();
    EXPECT_EQ(service.Stop(signo), 0) << strsignal(signo) << ": " << service.Stderr();
    // Start() passes an idle time-out of 2 seconds and a stop may wait that long for the open
    // connection; 4 seconds leave room for that and would still show a stop that hangs.
    EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(4)) << strsignal(signo);
    EXPECT_FALSE(cptest::FileExists(service.ReadyFile())) << strsignal(signo);
    EXPECT_NE(service.Stderr().find("stopped"), std::string::npos) << service.Stderr();
    Client late(service.CaFile());
    // A new client has no connection left over, so it has to connect afresh, and the refusal shows
    // that the port is closed.
    EXPECT_EQ(late.Get(service.Url("/cloudprint/search")).code, CURLE_COULDNT_CONNECT) << strsignal(signo);
  }
}

// ---- The shipped sample ---------------------------------------------------------------------------

TEST(LocalServiceSample, SampleAccountsSignInAndFindTheSampleJobs) {
  Service service;
  // The configuration is read from the sample folder, while the state still goes to this object's
  // own folder.
  service.UseConfig(LOCAL_SERVICE_SAMPLE_DIR "/local-service.conf");
  ASSERT_TRUE(service.Start()) << service.Stderr();
  Client client(service.CaFile());
  // The values the sample and docs/local-service.md give.
  const std::string auth = SignIn(client, service, "demo.user@example.com", "s3cret+pass@word");
  ASSERT_FALSE(auth.empty());
  const Reply grant = client.Post(service.Url("/o/oauth2/token"),
                                  GrantForm("placeholder-client-id.apps.example", "placeholder-client-secret",
                                            "sample-refresh-token-0123456789abcdef"));
  const std::string access = Str(Parse(grant).get(), "access_token");
  // Fatal, because the last row of the table below signs in with this token.
  ASSERT_FALSE(access.empty()) << grant.body;

  struct Case {
    std::vector<std::string> headers;
    const char* printer;
    std::vector<std::string> files;
  };
  const Case kCases[] = {{PasswordHeaders(auth), "office-laser", {"welcome.pdf", "invoice.pdf"}},
                         {PasswordHeaders(auth), "front-desk", {"two-pages.pdf"}},
                         {OAuthHeaders(access), "lab-inkjet", {"welcome.pdf"}}};
  // Two counted calls of the login session: fewer than the sample's rotation interval.
  for (const Case& c : kCases) {
    const std::vector<JobView> jobs =
        Jobs(client.Post(service.Url("/cloudprint/fetch"), std::string("printerid=") + c.printer, c.headers));
    // Fatal, because the loop below uses one index for both lists.
    ASSERT_EQ(jobs.size(), c.files.size()) << c.printer;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      // Comparing by position also checks that the jobs come in the order listed in the table.
      EXPECT_EQ(client.Get(jobs[i].fileUrl, c.headers).body, ReadFile(LOCAL_SERVICE_SAMPLE_DIR "/" + c.files[i]))
          << c.printer;
    }
  }
}

// ---- State across restarts ---------------------------------------------------------------------

std::string StatusOf(const std::vector<JobView>& jobs, const std::string& title, std::string* message = nullptr) {
  // Takes the first job with the title, so titles have to be unique where this is used. With no
  // match it returns "" and leaves *message as it was.
  for (const JobView& job : jobs) {
    if (job.title != title) continue;
    if (message != nullptr) *message = job.message;
    return job.status;
  }
  return "";
}

TEST(LocalServiceState, RestartKeepsJobsStatusesAndDocumentsAndTakesInNewAccountsAndPrinters) {
  Service service;
  ASSERT_TRUE(service.Start()) << service.Stderr();
  const std::string kept = PdfBytes("kept across the restart");
  {
    // This client ends with the block, so its connection is closed before the stop and nothing of
    // it is carried into the second run.
    Client client(service.CaFile());
    const auto headers = PasswordHeaders(SignIn(client, service, "alice@example.com", kAlicePassword));
    const std::vector<JobView> first = Jobs(client.Post(service.Url("/cloudprint/jobs"), "", headers));
    ASSERT_EQ(first.size(), 1u);
    // One job gets a final status with a message and another is submitted below, so the restart
    // has to keep both a changed job and a new one with its document.
    ASSERT_EQ(Success(client.Post(service.Url("/cloudprint/control"),
                                  "jobid=" + first[0].id + "&status=ERROR&message=Paper+jam", headers)),
              1);
    ASSERT_EQ(Success(client.PostMultipart(service.Url("/cloudprint/submit"),
                                           {{"printerid", "alice-2"}, {"title", "Kept"}}, kept, headers)),
              1);
  }
  ASSERT_EQ(service.Stop(), 0);
  EXPECT_EQ(cptest::FileMode(service.State() + "/state.db"), 0600) << "it holds the passwords";

  // The configuration gains an account and a printer; its [job]s were queued at the first start.
  WriteFile(service.Dir("service.conf"), ConfigText(Knobs{}) +
                                             "[account carol@example.com]\npassword = carol-pw\n"
                                             "[printer carol-1]\nowner = carol@example.com\n");
  // The same state folder with a longer configuration: the service has to merge the new sections
  // into what it stored, not start over.
  ASSERT_TRUE(service.Start()) << service.Stderr();
  Client client(service.CaFile());
  const auto headers = PasswordHeaders(SignIn(client, service, "alice@example.com", kAlicePassword));
  const std::vector<JobView> jobs = Jobs(client.Post(service.Url("/cloudprint/jobs"), "", headers));
  // The two are "First" from the configuration and "Kept" from the submit. A configuration queued
  // again at this start would make it three.
  ASSERT_EQ(jobs.size(), 2u) << "no job lost, none queued twice";
  std::string message;
  EXPECT_EQ(StatusOf(jobs, "First", &message), "ERROR");
  EXPECT_EQ(message, "Paper jam");
  EXPECT_EQ(StatusOf(jobs, "Kept"), "QUEUED");
  for (const JobView& job : jobs) {
    if (job.title == "Kept") {
      // The file address comes from the new listing, since the port may differ from that of the
      // first run.
      EXPECT_EQ(client.Get(job.fileUrl, headers).body, kept);
    }
  }
  const auto carol = PasswordHeaders(SignIn(client, service, "carol@example.com", "carol-pw"));
  // Carol was added between the two runs, so a sign-in and a printer of hers show that the new
  // sections were taken in.
  EXPECT_NE(client.Post(service.Url("/cloudprint/search"), "", carol).body.find("\"id\":\"carol-1\""),
            std::string::npos);
}

// Makes a database file of another program, or damages a copy of a real one.
std::string ForeignDatabase(const std::string& path) {
  // Returns the bytes of a valid SQLite file whose single table is not the service's. The checks
  // are non-fatal because the function returns a value.
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  EXPECT_EQ(
      sqlite3_exec(db, "CREATE TABLE notes (text TEXT); INSERT INTO notes VALUES ('mine');", nullptr, nullptr, nullptr),
      SQLITE_OK);
  // Closed before the file is read back, so that the bytes returned are those of a finished
  // database.
  sqlite3_close(db);
  return ReadFile(path);
}

TEST(LocalServiceState, RefusesADatabaseThatIsNotItsOwnAndLeavesItAsItIs) {
  std::string real;
  {
    Service first;
    ASSERT_TRUE(first.Start()) << first.Stderr();
    // The service is stopped first, so that state.db is complete and at rest when it is read.
    ASSERT_EQ(first.Stop(), 0);
    real = ReadFile(first.State() + "/state.db");
  }
  // At least three pages of 4096 bytes, so that two or more pages are left to damage behind the
  // first.
  ASSERT_GE(real.size(), 4096u * 3);
  std::string damaged = real;
  // Every page after the header page is overwritten: the tables' pages no longer hold b-trees.
  for (std::size_t i = 4096; i < damaged.size(); ++i) damaged[i] = static_cast<char>(0xA5 ^ (i & 0xFF));
  cptest::TempDir scratch;
  struct Case {
    const char* what;
    std::string bytes;
    const char* says;
  };
  // SQLite itself takes an empty file for a new, empty database, so that row needs a check of the
  // service's own. The damaged row passes as the service's file and is caught later than the
  // others.
  const Case kCases[] = {
      {"not SQLite", "these are someone's notes, not a database\n" + std::string(2000, 'x'),
       "not a state database of this service (file is not a database)"},
      {"empty file", "", "not a state database of this service (another application's or an empty file)"},
      {"another program's database", ForeignDatabase(scratch.File("foreign.db")), "another application's"},
      {"damaged", damaged, "state database is damaged"},
  };
  for (const Case& c : kCases) {
    Service service;
    // The service has not run yet, so the state folder is made here to hold the planted file.
    ASSERT_EQ(mkdir(service.State().c_str(), 0700), 0);
    const std::string path = service.State() + "/state.db";
    WriteFile(path, c.bytes);
    EXPECT_FALSE(service.Start()) << c.what;
    EXPECT_EQ(service.exitStatus, 1) << c.what;
    EXPECT_NE(service.Stderr().find(path + ": "), std::string::npos) << c.what << ": " << service.Stderr();
    EXPECT_NE(service.Stderr().find(c.says), std::string::npos) << c.what << ": " << service.Stderr();
    EXPECT_NE(service.Stderr().find("it was left as it is"), std::string::npos) << c.what;
    // The whole file is compared with what was written, which shows that a refused start neither
    // repairs nor recreates it.
    EXPECT_EQ(ReadFile(path), c.bytes) << c.what << ": the file was changed";
  }
}

// Killed while clients submit: whatever the moment, the database opens and passes its integrity
// check, every job the service confirmed is there with its document, and no document is left
// without its job.
TEST(LocalServiceState, AServiceKilledMidSubmitLeavesADatabaseThatOpens) {
  // The rounds wait for 3, 5 and 7 confirmed jobs and then another 0, 7 and 14 ms, so that the
  // kill falls at different points of a submit.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Service service;
    ASSERT_TRUE(service.Start()) << service.Stderr();
    // Filled by the submitter thread and read by this one only after join(), so it needs no lock.
    // The count that is read while both run is the atomic below.
    std::map<std::string, std::string> confirmed;  // job id -> document
    std::atomic<bool> going{true};
    std::atomic<int> submitted{0};
    std::thread submitter([&] {
      Client client(service.CaFile());
      const auto headers = OAuthHeaders(AccessToken(client, service));
      for (int n = 0; going; ++n) {
        std::string pdf = PdfBytes("job " + std::to_string(n));
        // About 200 kB make a submit last long enough for the kill to land inside one. The length
        // grows with n and the letter changes, so documents that were mixed up would not compare
        // equal.
        pdf.append(200000 + n, static_cast<char>('a' + n % 26));
        const Reply reply =
            client.PostMultipart(service.Url("/cloudprint/submit"),
                                 {{"printerid", "oauth-1"}, {"title", "n" + std::to_string(n)}}, pdf, headers);
        // No full answer means that the job is unconfirmed: it may or may not have been stored, so
        // it is not put into the map.
        if (reply.code != CURLE_OK) break;
        Json body = Parse(reply);
        confirmed[Str(cJSON_GetObjectItemCaseSensitive(body.get(), "job"), "id")] = pdf;
        // Counted after the map entry is made, so the main thread waits for jobs that are already
        // recorded.
        ++submitted;
      }
    });
    while (submitted < 3 + round * 2) std::this_thread::sleep_for(milliseconds(5));
    std::this_thread::sleep_for(milliseconds(7 * round));
    // A process ended by a signal reports 128 plus its number, here 128 + 9 = 137.
    EXPECT_EQ(service.Stop(SIGKILL), 128 + SIGKILL);
    // The submitter normally ends at its first failed request; the flag makes sure that join()
    // returns in any case.
    going = false;
    submitter.join();

    sqlite3* raw = nullptr;
    // Opened for writing, as the service's next start opens it: a kill mid-transaction leaves a hot
    // journal, which only a writer may roll back (a read-only open answers SQLITE_READONLY).
    ASSERT_EQ(sqlite3_open_v2((service.State() + "/state.db").c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr),
              SQLITE_OK);
    cloudprint::Owned<sqlite3> db(raw);
    sqlite3_stmt* check = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db.get(), "PRAGMA integrity_check", -1, &check, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(check), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(check, 0)), "ok");
    // A statement that is still open would keep the connection in use, so both are finalized
    // before db.reset().
    sqlite3_finalize(check);
    sqlite3_stmt* count = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db.get(), "SELECT count(*) FROM jobs", -1, &count, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(count), SQLITE_ROW);
    // Counts the jobs of all accounts, so it includes the two from the configuration as well as
    // the submitted ones.
    const std::size_t jobsStored = static_cast<std::size_t>(sqlite3_column_int64(count, 0));
    sqlite3_finalize(count);
    // Closed before the restart, so that this connection holds no lock on the file when the
    // service opens it.
    db.reset();

    ASSERT_TRUE(service.Start()) << service.Stderr();
    Client client(service.CaFile());
    const auto headers = OAuthHeaders(AccessToken(client, service));
    const std::vector<JobView> jobs = Jobs(client.Post(service.Url("/cloudprint/jobs"), "", headers));
    std::size_t found = 0;
    for (const JobView& job : jobs) {
      const Reply document = client.Get(job.fileUrl, headers);
      EXPECT_EQ(document.status, 200) << job.title;
      EXPECT_EQ(document.body.compare(0, 5, "%PDF-"), 0) << job.title;
      // A job missing from the map can be genuine: the service may have stored it and been killed
      // before its answer arrived. Such a job must still have a document, which the two checks
      // above cover.
      if (confirmed.count(job.id) != 0) {
        EXPECT_EQ(document.body, confirmed[job.id]) << job.title;
        ++found;
      }
    }
    EXPECT_EQ(found, confirmed.size()) << "a confirmed job was lost";
    std::size_t files = 0;
    cloudprint::Owned<DIR> dir(opendir((service.State() + "/jobs").c_str()));
    while (const dirent* entry = dir ? readdir(dir.get()) : nullptr) files += entry->d_name[0] != '.';
    // The files are counted after the restart and the rows before it, so a document that the kill
    // left without a row has to be gone by now. Names that start with a dot, which include "." and
    // "..", are not counted.
    EXPECT_EQ(files, jobsStored) << "one document per job, no stray one";
  }
}

// ---- The console ---------------------------------------------------------------------------------

std::string ConsoleToken(const Service& service) { return ReadFile(service.State() + "/console-token").substr(0, 64); }
// Gives the header in the form a browser sends it once the console has set its cookie.
std::vector<std::string> ConsoleCookie(const std::string& token) { return {"Cookie: cloudprint_console=" + token}; }

TEST(LocalServiceConsole, PageAndApiRefuseRequestsWithoutTheToken) {
  Service service;
  ASSERT_TRUE(service.Start()) << service.Stderr();
  const std::string token = ConsoleToken(service);
  EXPECT_EQ(cptest::FileMode(service.State() + "/console-token"), 0600);
  EXPECT_EQ(cptest::FileMode(service.State() + "/console-url"), 0600);
  // The file holds the complete address with the token in it, which is why its mode is checked as
  // strictly as that of the token file.
  EXPECT_EQ(ReadFile(service.State() + "/console-url"), service.Url("/?token=" + token) + "\n");
  Client client(service.CaFile());

  struct Case {
    const char* method;
    std::string path;
    std::vector<std::string> headers;
  };
  // The first 63 of the 64 characters, to show that a correct beginning is not accepted for the
  // whole.
  std::string shorter = token.substr(0, 63);
  std::string other = token;
  // Changes one character and keeps the length. An "a" becomes "b" and anything else becomes "a",
  // so the result differs from the token whatever it starts with.
  other[0] = other[0] == 'a' ? 'b' : 'a';
  // Covers the page, its script and the API, each with no token or a wrong one. The job id in the
  // paths need not exist, because the token is checked before the job is looked up.
  const Case kRefused[] = {
      {"GET", "/", {}},
      {"GET", "/", ConsoleCookie(other)},
      {"GET", "/", ConsoleCookie(shorter)},
      {"GET", "/?token=" + other, {}},
      {"GET", "/console/console.js", {}},
      {"GET", "/console/api/state", ConsoleCookie(other)},
      {"POST", "/console/api/jobs", {}},
      {"POST", "/console/api/jobs/0123456789abcdef/cancel", {}},
      {"DELETE", "/console/api/jobs/0123456789abcdef", {}},
      // A page of another site that somehow has the cookie still may not change anything.
      {"POST", "/console/api/jobs", {ConsoleCookie(token)[0], "Origin: https://elsewhere.example"}},
  };
  for (const Case& c : kRefused) {
    const std::string method = c.method;
    const Reply reply = method == "GET"    ? client.Get(service.Url(c.path), c.headers)
                        : method == "POST" ? client.Post(service.Url(c.path), "", c.headers)
                                           : client.Delete(service.Url(c.path), c.headers);
    EXPECT_EQ(reply.status, 403) << c.method << " " << c.path;
    EXPECT_EQ(reply.body.find("\"jobs\""), std::string::npos);
    // Scripts call the API, so its refusals are JSON like its other answers; the page addresses
    // answer with text for a person.
    if (c.path.rfind("/console/api/", 0) == 0) {
      EXPECT_EQ(Success(reply), 0) << reply.body;
    } else {
      EXPECT_NE(reply.body.find("This console needs its token"), std::string::npos) << reply.body;
    }
  }

  // The URL's token becomes a cookie the browser keeps to itself, and leaves the address.
  const Reply opened = client.Get(service.Url("/?token=" + token));
  // The client does not follow redirects, so status and headers here are those of the redirect
  // itself.
  EXPECT_EQ(opened.status, 303);
  EXPECT_EQ(opened.Header("Location"), "/");
  // Compared as a whole, so a lost attribute or an added one, such as an expiry time, fails the
  // test.
  EXPECT_EQ(opened.Header("Set-Cookie"), "cloudprint_console=" + token + "; Path=/; Secure; HttpOnly; SameSite=Strict");
  const Reply page = client.Get(service.Url("/"), ConsoleCookie(token));
  EXPECT_EQ(page.status, 200);
  // The page is served as it lies in the source folder, with nothing such as the token written
  // into it.
  EXPECT_EQ(page.body, ReadFile(LOCAL_SERVICE_CONSOLE_DIR "/index.html"));
  EXPECT_EQ(page.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page.Header("Content-Security-Policy").find("script-src 'self'"), std::string::npos);
  EXPECT_EQ(client.Get(service.Url("/console/console.js"), ConsoleCookie(token)).body,
            ReadFile(LOCAL_SERVICE_CONSOLE_DIR "/console.js"));

  // The token outlives a restart, so an open console keeps working.
  ASSERT_EQ(service.Stop(), 0);
  ASSERT_TRUE(service.Start()) << service.Stderr();
  EXPECT_EQ(ConsoleToken(service), token);
  // The token is the old one but the port may be new, so the service has to write this file again
  // at each start.
  EXPECT_EQ(ReadFile(service.State() + "/console-url"), service.Url("/?token=" + token) + "\n");
}

struct ConsoleState {
  // Each entry maps a JSON object's member names to their values as text, so tests can compare a
  // whole entry at once.
  std::vector<std::map<std::string, std::string>> printers, jobs, requests;
};

ConsoleState ReadConsoleState(const Reply& reply) {
  ConsoleState state;
  Json body = Parse(reply);
  // Pairs each member of the answer with the vector it fills, so that one loop reads all three
  // lists.
  const std::pair<const char*, std::vector<std::map<std::string, std::string>>*> lists[] = {
      {"printers", &state.printers}, {"jobs", &state.jobs}, {"requests", &state.requests}};
  for (const auto& [name, out] : lists) {
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, cJSON_GetObjectItemCaseSensitive(body.get(), name)) {
      std::map<std::string, std::string> fields;
      const cJSON* field = nullptr;
      cJSON_ArrayForEach(field, item) {
        // Numbers go through long long to lose the decimals that std::to_string gives a double:
        // 291 stays "291" and does not become "291.000000".
        fields[field->string] =
            cJSON_IsString(field) ? field->valuestring : std::to_string(static_cast<long long>(field->valuedouble));
      }
      out->push_back(fields);
    }
  }
  return state;
}

TEST(LocalServiceConsole, SubmitsCancelsAndDeletesJobsAndListsRequestsWithoutSecrets) {
  Service service;
  ASSERT_TRUE(service.Start()) << service.Stderr();
  const auto cookie = ConsoleCookie(ConsoleToken(service));
  Client client(service.CaFile());
  const std::string auth = SignIn(client, service, "alice@example.com", kAlicePassword);
  const auto alice = PasswordHeaders(auth);
  const std::string access = AccessToken(client, service);
  // These two searches, the sign-in and the token renewal are the oldest four entries of the
  // request list checked below; a request added before that check has to be added there as well.
  client.Post(service.Url("/cloudprint/search"), "", alice);
  client.Post(service.Url("/cloudprint/search"), "", OAuthHeaders(access));

  const std::string pdf = PdfBytes("from the console");
  const std::string submitUrl = service.Url("/console/api/jobs");
  struct Bad {
    const char* what;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string file;
    long status;
    const char* message;
  };
  const Bad kBad[] = {
      {"not a PDF", {{"printerid", "alice-1"}, {"title", "x"}}, "GIF89a", 400, "The file is not a PDF document"},
      {"unknown printer", {{"printerid", "nobody-1"}, {"title", "x"}}, pdf, 404, "Printer not found: nobody-1"},
      {"no printer", {{"title", "x"}}, pdf, 400, "Choose a printer"},
  };
  // These refused submits also appear in the request list, in reverse order, and the counts of
  // jobs below show that none of them was stored.
  for (const Bad& b : kBad) {
    const Reply reply = client.PostMultipart(submitUrl, b.fields, b.file, cookie);
    EXPECT_EQ(reply.status, b.status) << b.what;
    EXPECT_EQ(Str(Parse(reply).get(), "message"), b.message) << b.what;
  }
  const Reply submitted = client.PostMultipart(submitUrl, {{"printerid", "alice-1"}, {"title", ""}}, pdf, cookie);
  ASSERT_EQ(Success(submitted), 1) << submitted.body;
  Json answer = Parse(submitted);
  const cJSON* job = cJSON_GetObjectItemCaseSensitive(answer.get(), "job");
  const std::string id = Str(job, "id");
  // PostMultipart names its file job.pdf, and the empty title sent here makes the service fall
  // back to that.
  EXPECT_EQ(Str(job, "title"), "job.pdf") << "no title: the file's name";
  EXPECT_EQ(Str(job, "submitter"), "console");
  EXPECT_EQ(Str(job, "status"), "QUEUED");

  // The device sees it like any other job of the printer.
  const std::vector<JobView> fetched = Jobs(client.Post(service.Url("/cloudprint/fetch"), "printerid=alice-1", alice));
  // The job from the configuration comes first and the new one second, as it was queued later.
  ASSERT_EQ(fetched.size(), 2u);
  EXPECT_EQ(fetched[1].id, id);
  EXPECT_EQ(client.Get(fetched[1].fileUrl, alice).body, pdf);

  const Reply stateReply = client.Get(service.Url("/console/api/state"), cookie);
  const ConsoleState state = ReadConsoleState(stateReply);
  // All printers of the configuration, across accounts: the console is not tied to one account as
  // a device's calls are.
  ASSERT_EQ(state.printers.size(), 4u);
  EXPECT_EQ(state.printers[0], (std::map<std::string, std::string>{
                                   {"id", "alice-1"}, {"name", "Alice One"}, {"owner", "alice@example.com"}}));
  // Alice's and bob's configured jobs and the one just submitted, which is last. Its size is 291
  // bytes: 28 before the 256 byte values and 7 after them.
  ASSERT_EQ(state.jobs.size(), 3u);
  EXPECT_EQ(state.jobs[2].at("id"), id);
  EXPECT_EQ(state.jobs[2].at("size"), std::to_string(pdf.size()));
  EXPECT_EQ(state.jobs[0].at("submitter"), "configuration");
  // Newest first; the console's own polling is not among them.
  std::vector<std::string> seen;
  for (const auto& r : state.requests)
    seen.push_back(r.at("method") + " " + r.at("path") + " " + r.at("status") + " " + r.at("account"));
  // The last column tells how the caller was recognised. Even the two sign-in calls have one,
  // named after the kind of credential they used.
  const std::vector<std::string> expected{
      "GET /cloudprint/download/" + id + " 200 password",
      "POST /cloudprint/fetch 200 password",
      "POST /console/api/jobs 200 console",
      "POST /console/api/jobs 400 console",
      "POST /console/api/jobs 404 console",
      "POST /console/api/jobs 400 console",
      "POST /cloudprint/search 200 OAuth",
      "POST /cloudprint/search 200 password",
      "POST /o/oauth2/token 200 OAuth",
      "POST /accounts/ClientLogin 200 password",
  };
  EXPECT_EQ(seen, expected);
  for (const std::string& secret : {std::string(kAlicePassword), Escape(kAlicePassword), auth, access,
                                    std::string(kRefreshToken), std::string(kClientSecret), ConsoleToken(service)}) {
    // The whole answer is searched, so a secret would be found in a path, a title or any other
    // field.
    EXPECT_EQ(stateReply.body.find(secret), std::string::npos) << "the console shows a secret: " << secret;
  }

  // Cancelled: it ends as ERROR, and the device can no longer finish it.
  const Reply cancelled = client.Post(service.Url("/console/api/jobs/" + id + "/cancel"), "", cookie);
  ASSERT_EQ(Success(cancelled), 1) << cancelled.body;
  Json cancelledBody = Parse(cancelled);
  EXPECT_EQ(Str(cJSON_GetObjectItemCaseSensitive(cancelledBody.get(), "job"), "status"), "ERROR");
  EXPECT_EQ(Str(cJSON_GetObjectItemCaseSensitive(cancelledBody.get(), "job"), "message"), "Cancelled from the console");
  // Cancelling gives the job a final status, so the device gets the same 409 as for a job it has
  // already finished itself.
  EXPECT_EQ(client.Post(service.Url("/cloudprint/control"), "jobid=" + id + "&status=DONE", alice).status, 409);
  EXPECT_EQ(client.Post(service.Url("/console/api/jobs/" + id + "/cancel"), "", cookie).status, 409);

  // Deleted: gone from the console, the device and the state folder.
  EXPECT_EQ(Success(client.Delete(service.Url("/console/api/jobs/" + id), cookie)), 1);
  // The document goes together with the job's record; the state folder keeps it as jobs/<id>.pdf.
  EXPECT_FALSE(cptest::FileExists(service.State() + "/jobs/" + id + ".pdf"));
  EXPECT_EQ(ReadConsoleState(client.Get(service.Url("/console/api/state"), cookie)).jobs.size(), 2u);
  // The device still holds the address from its earlier fetch, and it now leads nowhere.
  EXPECT_EQ(client.Get(fetched[1].fileUrl, alice).status, 404);
  // A second delete finds no job, and says so instead of reporting success again.
  EXPECT_EQ(client.Delete(service.Url("/console/api/jobs/" + id), cookie).status, 404);
}

}  // namespace
