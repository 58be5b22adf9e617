// Printers that a connector registers with the local service and keeps current (register, update,
// list, printer, delete), and the job tickets that submit takes and fetch hands out: as a device
// and a user's application meet them, and as they survive a restart and an upgrade of the state.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/local_service_fixture.h"
#include "support/state_database.h"
#include "tools/local-service/state/sqlite_handles.h"
#include "util/cjson_handles.h"

namespace {

using namespace cptest;  // NOLINT: the suite's fixture

using Fields = std::vector<std::pair<std::string, std::string>>;

// A call with its form, and the status and message its answer must carry.
struct CallCase {
  // The last part of the request path: Device::Call puts "/cloudprint/" in front of it.
  const char* call;
  Fields fields;
  long status;
  // Compared as a whole with the answer's "message" member, so a reworded message in the service
  // fails the case. It is a std::string because some messages hold an id known only at run time.
  std::string message;
};

// Device descriptions as a connector sends them (compact, as cJSON prints them, so an answer's
// copy can be compared byte for byte): one printer with duplex, colour and two media sizes, and
// the same printer once its duplex unit is gone.
const std::string kCapabilities =
    R"({"version":"1.0","printer":{"supported_content_type":[{"content_type":"application/pdf"}],)"
    R"("copies":{"default":1,"max":99},"duplex":{"option":[{"type":"NO_DUPLEX","is_default":true},)"
    R"({"type":"LONG_EDGE"},{"type":"SHORT_EDGE"}]},"color":{"option":[{"type":"STANDARD_COLOR","is_default":true},)"
    R"({"type":"STANDARD_MONOCHROME"}]},"media_size":{"option":[{"name":"ISO_A4","width_microns":210000,)"
    R"("height_microns":297000,"is_default":true,"vendor_id":"iso_a4_210x297mm"},{"name":"NA_LETTER",)"
    R"("width_microns":215900,"height_microns":279400,"vendor_id":"na_letter_8.5x11in"}]},)"
    R"("page_orientation":{"option":[{"type":"PORTRAIT","is_default":true},{"type":"LANDSCAPE"},{"type":"AUTO"}]},)"
    R"("page_range":{}}})";
// Its text differs from kCapabilities, and so does its SHA-256, which lets a test tell from a
// list's hash alone which of the two descriptions is stored.
const std::string kCapabilitiesWithoutDuplex =
    R"({"version":"1.0","printer":{"supported_content_type":[{"content_type":"application/pdf"}],)"
    R"("copies":{"default":1,"max":99},"color":{"option":[{"type":"STANDARD_MONOCHROME","is_default":true}]}}})";

// A ticket with every item a connector maps, and one it does not know, in a text that is not
// ASCII. It is handed out as JSON: the same members and values in the same order, written as
// cJSON writes them, so this compact form comes back byte for byte ...
const std::string kTicket =
    R"({"version":"1.0","print":{"copies":{"copies":2},"duplex":{"type":"LONG_EDGE"},)"
    R"("color":{"type":"STANDARD_MONOCHROME"},"page_range":{"interval":[{"start":1,"end":2},{"start":5}]},)"
    R"("media_size":{"width_microns":210000,"height_microns":297000,"vendor_id":"iso_a4_210x297mm"},)"
    R"("page_orientation":{"type":"LANDSCAPE"},"collate":{"collate":false},)"
    R"("vendor_ticket_item":[{"id":"note","value":"Grüße"}]}})";
// ... and so does the same ticket written with blanks, line breaks and escapes.
const std::string kTicketSpelledOut = R"({ "version": "1.0",
  "print": {
    "copies": { "copies": 2 },
    "duplex": { "type": "LONG_EDGE" },
    "color": { "type": "STANDARD_MONOCHROME" },
    "page_range": { "interval": [ { "start": 1, "end": 2 }, { "start": 5 } ] },
    "media_size": { "width_microns": 210000, "height_microns": 297000, "vendor_id": "iso_a4_210x297mm" },
    "page_orientation": { "type": "LANDSCAPE" },
    "collate": { "collate": false },
    "vendor_ticket_item": [ { "id": "note", "value": "Gr\u00fc\u00dfe" } ]
  }
}
)";

// Builds a form body by putting "&" before every field but the first, so fields a=1 and b=2 give
// "a=1&b=2" and no fields give an empty body. Values are escaped but names are written as they
// stand, so a name must need no escaping.
std::string FormOf(const Fields& fields) {
  std::string form;
  for (const auto& [name, value] : fields) form += (form.empty() ? "" : "&") + name + "=" + Escape(value);
  return form;
}

// A null item, which is what cJSON returns for a missing member, becomes "", so callers can pass a
// lookup's result straight in. cJSON_PrintUnformatted allocates its text; the handle holds it
// while it is copied into the returned string.
std::string Compact(const cJSON* item) {
  if (item == nullptr) return "";
  cloudprint::JsonText text(cJSON_PrintUnformatted(item));
  return text ? text.get() : "";
}

// Gives the 64 lowercase hex digits that the service's capabilitiesHash is compared with.
// EVP_Digest sets `size` to the 32 bytes of a SHA-256, so the loop never reads the unused rest of
// the buffer.
std::string Sha256Hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    static const char kHex[] = "0123456789abcdef";
    // High half of the byte first: 0x3f gives index 3, then index 15, and so "3f".
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xF];
  }
  return hex;
}

// A printer of an answer, its reasons joined by ",", its capabilities as compact text.
struct PrinterView {
  // Copies of the answer's values, so a view stays usable after the parsed JSON is freed. The
  // order matters, because ViewOf fills the members by position.
  std::string id, name, proxy, state, message, reasons, hash, capabilities;
};

// Reads one printer object of an answer. The empty string in the middle of the initializer is the
// place of `reasons`, which the loop below fills in; a new member must be added at the same
// position here and in PrinterView.
PrinterView ViewOf(const cJSON* p) {
  PrinterView view{Str(p, "id"),
                   Str(p, "name"),
                   Str(p, "proxy"),
                   Str(p, "state"),
                   Str(p, "stateMessage"),
                   "",
                   Str(p, "capabilitiesHash"),
                   Compact(cJSON_GetObjectItemCaseSensitive(p, "capabilities"))};
  const cJSON* reason = nullptr;
  cJSON_ArrayForEach(reason, cJSON_GetObjectItemCaseSensitive(p, "stateReasons")) {
    // An entry that is not a string shows as "?", so a malformed answer fails the comparison in
    // the test instead of putting a null pointer into a std::string.
    view.reasons += (view.reasons.empty() ? "" : ",") + std::string(cJSON_IsString(reason) ? reason->valuestring : "?");
  }
  return view;
}

// For answers that carry one "printer" object: register and printer. The parsed JSON is a
// temporary that lives until the end of the full expression, long enough for ViewOf to copy what
// it needs.
PrinterView Answered(const Response& reply) {
  return ViewOf(cJSON_GetObjectItemCaseSensitive(Parse(reply).get(), "printer"));
}

std::vector<PrinterView> Listed(const Response& reply) {
  std::vector<PrinterView> out;
  // Kept in a variable because the loop's pointer walks through this tree; a temporary would be
  // freed before the first step.
  Json body = Parse(reply);
  const cJSON* p = nullptr;
  cJSON_ArrayForEach(p, cJSON_GetObjectItemCaseSensitive(body.get(), "printers")) out.push_back(ViewOf(p));
  return out;
}

// Keeps the answer's order, so comparing the result with a list of ids checks the order as well as
// the ids.
std::vector<std::string> IdsOf(const std::vector<PrinterView>& printers) {
  std::vector<std::string> ids;
  for (const PrinterView& p : printers) ids.push_back(p.id);
  return ids;
}

// A device of one account: its calls, signed in with the account's password.
class Device {
 public:
  // Signs in once, here, and keeps the headers for all later calls. The service is held by
  // reference, so it must outlive the device.
  Device(const Service& service, const std::string& email, const std::string& password)
      : service_(service), client_(service.CaFile()) {
    headers_ = PasswordHeaders(SignIn(client_, service, email, password));
  }
  // Hands back the answer whatever its status, without an expectation of its own, so the same
  // method serves the calls that must succeed and those that must be refused.
  Response Call(const std::string& call, const Fields& fields) {
    return client_.Post(service_.Url("/cloudprint/" + call), FormOf(fields), headers_);
  }
  // `more` is appended after the three fields a registration needs, for example a state with its
  // message and reasons.
  Response Register(const std::string& proxy, const std::string& name, const std::string& capabilities,
                    const Fields& more = {}) {
    Fields fields{{"proxy", proxy}, {"name", name}, {"capabilities", capabilities}};
    fields.insert(fields.end(), more.begin(), more.end());
    return Call("register", fields);
  }
  // Does not look at the status: an answer without a "printers" array gives an empty vector. Tests
  // that need an entry check the size first or use at(0), which throws when there is none.
  std::vector<PrinterView> List(const std::string& proxy) { return Listed(Call("list", {{"proxy", proxy}})); }
  // The jobs of a fetch, as their JSON objects.
  Json Fetch(const std::string& printerId) { return Parse(Call("fetch", {{"printerid", printerId}})); }
  // For requests that Call cannot make, such as a multipart submit or a download; they need
  // headers() passed along to count as this device's.
  Client& client() { return client_; }
  const std::vector<std::string>& headers() const { return headers_; }

 private:
  const Service& service_;
  Client client_;
  std::vector<std::string> headers_;
};

// The `ticket` member of each job a fetch handed out, as compact text ("" for a job without one).
std::vector<std::string> TicketsOf(const Json& fetched) {
  std::vector<std::string> tickets;
  const cJSON* job = nullptr;
  cJSON_ArrayForEach(job, cJSON_GetObjectItemCaseSensitive(fetched.get(), "jobs")) {
    // A missing ticket still adds an entry, "", so the result has one entry per job and its
    // positions match those of the jobs.
    tickets.push_back(Compact(cJSON_GetObjectItemCaseSensitive(job, "ticket")));
  }
  return tickets;
}

// ---- Registering ------------------------------------------------------------------------------------

// A printer is its proxy and its name, per account: registering it again, also many times at
// once (a device's request sent twice), answers with the same printer, brought up to date.
TEST(LocalServicePrinters, RegisteringAPrinterAgainMakesNoSecondOneAndListsAreByProxy) {
  Service service;
  ASSERT_TRUE(service.Start()) << service.Stderr();
  Device alice(service, "alice@example.com", kAlicePassword);
  Response reply = alice.Register("nas-1", "Office", kCapabilities);
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(Str(Parse(reply).get(), "message"), "Printer registered.");
  const PrinterView office = Answered(reply);
  EXPECT_EQ(office.id.size(), 32u);
  EXPECT_EQ(office.state, "idle") << "the state when none is given";
  EXPECT_EQ(office.capabilities, kCapabilities);
  // The hash is that of the description's text exactly as it was sent, so a connector can work it
  // out on its own side and compare.
  EXPECT_EQ(office.hash, Sha256Hex(kCapabilities));

  // Sized before the threads start and not changed after, so the references they hold stay valid.
  // Each thread writes to its own element, so no lock is needed.
  std::vector<Response> again(6);
  std::vector<std::thread> devices;
  for (Response& r : again) {
    // Each thread has a client of its own, so the requests can overlap. The threads share only the
    // signed-in headers of `alice`, which they read and do not change.
    devices.emplace_back([&service, &alice, &r] {
      Client client(service.CaFile());
      r = client.Post(service.Url("/cloudprint/register"),
                      FormOf({{"proxy", "nas-1"},
                              {"name", "Office"},
                              {"capabilities", kCapabilities},
                              {"state", "stopped"},
                              {"state_message", "Cover open"},
                              {"state_reasons", "cover-open-error"}}),
                      alice.headers());
    });
  }
  // The answers may be read only after this: the joins make the threads' writes visible here.
  for (std::thread& t : devices) t.join();
  for (const Response& r : again) {
    ASSERT_EQ(r.status, 200) << r.body;
    // All six must find the printer there, since the first registration was answered before any of
    // them was sent.
    EXPECT_EQ(Str(Parse(r).get(), "message"), "Printer already registered: updated.");
    EXPECT_EQ(Answered(r).id, office.id);
  }

  // From here on each registration changes one part of what identifies a printer: the name for
  // `lab`, the proxy for `office2` and the account for `bobs`. Each must therefore get an id that
  // differs from the one of `office`.
  const std::string lab = Answered(alice.Register("nas-1", "Lab", kCapabilitiesWithoutDuplex)).id;
  const std::string office2 = Answered(alice.Register("nas-2", "Office", kCapabilities)).id;
  Device bob(service, "bob@example.com", "bob-password");
  const std::string bobs = Answered(bob.Register("nas-1", "Office", kCapabilities)).id;
  for (const std::string& id : {lab, office2, bobs}) {
    EXPECT_EQ(id.size(), 32u);
    EXPECT_NE(id, office.id);
  }
  EXPECT_NE(lab, office2);

  const std::vector<PrinterView> nas1 = alice.List("nas-1");
  EXPECT_EQ(IdsOf(nas1), (std::vector<std::string>{office.id, lab})) << "in the order registered";
  ASSERT_EQ(nas1.size(), 2u);
  EXPECT_EQ(nas1[0].name, "Office");
  EXPECT_EQ(nas1[0].proxy, "nas-1");
  // The six repeated registrations carried the same values, so the result is the same whichever of
  // them was stored last.
  EXPECT_EQ(nas1[0].state, "stopped");
  EXPECT_EQ(nas1[0].message, "Cover open");
  EXPECT_EQ(nas1[0].reasons, "cover-open-error");
  EXPECT_EQ(nas1[0].hash, Sha256Hex(kCapabilities));
  EXPECT_EQ(nas1[0].capabilities, "") << "a list carries only the hash";
  EXPECT_EQ(nas1[1].hash, Sha256Hex(kCapabilitiesWithoutDuplex));
  EXPECT_EQ(IdsOf(alice.List("nas-2")), (std::vector<std::string>{office2}));
  EXPECT_TRUE(alice.List("nas-3").empty());
  EXPECT_EQ(IdsOf(bob.List("nas-1")), (std::vector<std::string>{bobs})) << "another account's are not listed";
  // Leaving the proxy out is an error, while a proxy that nothing is registered under, such as
  // "nas-3" above, just lists nothing.
  reply = alice.Call("list", {});
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(Str(Parse(reply).get(), "message"), "Missing parameter: proxy");

  // Registered printers are printers like the configuration's: searched, and printed on.
  std::vector<std::string> searched;
  Json found = Parse(alice.Call("search", {}));
  const cJSON* p = nullptr;
  cJSON_ArrayForEach(p, cJSON_GetObjectItemCaseSensitive(found.get(), "printers")) searched.push_back(Str(p, "id"));
  // The search goes across proxies: first the configuration's printers, then the registered ones
  // in the order they were registered, which is why `lab` comes before `office2`.
  EXPECT_EQ(searched, (std::vector<std::string>{"alice-1", "alice-2", office.id, lab, office2}));
  reply = alice.client().PostMultipart(service.Url("/cloudprint/submit"), {{"printerid", lab}, {"title", "On Lab"}},
                                       PdfBytes("lab"), alice.headers());
  ASSERT_EQ(Success(reply), 1) << reply.body;
  EXPECT_EQ(Jobs(alice.Call("fetch", {{"printerid", lab}})).size(), 1u);
  // Another account's printer answers 404, the same status as one that does not exist, so the
  // answer does not tell that the id is in use.
  EXPECT_EQ(alice.Call("fetch", {{"printerid", bobs}}).status, 404);

  reply = alice.Call("printer", {{"printerid", lab}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  // Unlike a list, this call returns the full capabilities, so a device that sees a changed hash
  // can get the text here.
  EXPECT_EQ(Answered(reply).capabilities, kCapabilitiesWithoutDuplex);
  reply = alice.Call("printer", {{"printerid", "alice-1"}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(Answered(reply).name, "Alice One");
  EXPECT_EQ(Answered(reply).proxy, "") << "a printer of the configuration has no proxy";
  EXPECT_EQ(alice.Call("printer", {{"printerid", bobs}}).status, 404);
}

// ---- Keeping a printer current, and deleting it ------------------------------------------------------

TEST(LocalServicePrinters, UpdatesChangeCapabilitiesOrStateAndDeleteTakesThePrinterWithItsJobs) {
  Service service;
  ASSERT_TRUE(service.Start()) << service.Stderr();
  Device alice(service, "alice@example.com", kAlicePassword);
  const std::string id = Answered(alice.Register("nas-1", "Office", kCapabilities)).id;
  ASSERT_FALSE(id.empty());

  Response reply = alice.Call("update", {{"printerid", id},
                                         {"state", "stopped"},
                                         {"state_message", "Out of paper \xE2\x80\x94 tray 2"},
                                         {"state_reasons", "media-empty-error, paused"}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(Str(Parse(reply).get(), "message"), "Printer updated.");
  // at(0) throws if the list is empty, which fails the test; an index with [] would read past the
  // end.
  PrinterView listed = alice.List("nas-1").at(0);
  EXPECT_EQ(listed.state, "stopped");
  EXPECT_EQ(listed.message, "Out of paper \xE2\x80\x94 tray 2");
  // Sent as "media-empty-error, paused": the blank after the comma separates the two keywords and
  // is not part of the second.
  EXPECT_EQ(listed.reasons, "media-empty-error,paused");
  EXPECT_EQ(listed.hash, Sha256Hex(kCapabilities)) << "a state update leaves the capabilities";

  ASSERT_EQ(alice.Call("update", {{"printerid", id}, {"capabilities", kCapabilitiesWithoutDuplex}}).status, 200);
  listed = alice.List("nas-1").at(0);
  EXPECT_EQ(listed.hash, Sha256Hex(kCapabilitiesWithoutDuplex));
  EXPECT_EQ(listed.state, "stopped") << "a capabilities update leaves the state";
  EXPECT_EQ(Answered(alice.Call("printer", {{"printerid", id}})).capabilities, kCapabilitiesWithoutDuplex);

  // Sends the state alone, after one that had a message and reasons, to show that these are
  // replaced together with the state and do not linger from the update before.
  ASSERT_EQ(alice.Call("update", {{"printerid", id}, {"state", "idle"}}).status, 200);
  listed = alice.List("nas-1").at(0);
  EXPECT_EQ(listed.state, "idle");
  EXPECT_EQ(listed.message, "") << "a state comes with its own message and reasons";
  EXPECT_EQ(listed.reasons, "");

  Device bob(service, "bob@example.com", "bob-password");
  // Same proxy and name as Alice's printer, so the 404s below can only come from the account it
  // belongs to.
  const std::string bobs = Answered(bob.Register("nas-1", "Office", kCapabilities)).id;
  // Alice makes all of these calls. Her own configured printer answers 409, as it exists but
  // cannot be changed this way, while another account's answers 404. "media-jam," is refused
  // because nothing follows its last comma, and the message of 1025 bytes is one over the limit.
  // Apart from the unknown "offline", the refused updates of `id` that name a state ask for
  // "stopped", which the check after the loop relies on.
  const CallCase kCases[] = {
      {"update",
       {{"printerid", "alice-1"}, {"state", "idle"}},
       409,
       "Printer alice-1 is in the service's configuration: change it there"},
      {"delete", {{"printerid", "alice-1"}}, 409, "Printer alice-1 is in the service's configuration: change it there"},
      {"update", {{"printerid", bobs}, {"state", "idle"}}, 404, "Printer not found: " + bobs},
      {"delete", {{"printerid", bobs}}, 404, "Printer not found: " + bobs},
      {"delete", {}, 400, "Missing parameter: printerid"},
      {"update", {{"state", "idle"}}, 400, "Missing parameter: printerid"},
      {"update", {{"printerid", id}}, 400, "Nothing to update: give capabilities or a state"},
      {"update",
       {{"printerid", id}, {"state", "offline"}},
       400,
       "state must be idle, printing or stopped, not \"offline\""},
      {"update",
       {{"printerid", id}, {"state_message", "Jammed"}},
       400,
       "state_message and state_reasons go with a state"},
      {"update",
       {{"printerid", id}, {"state", "stopped"}, {"state_reasons", "media-jam,"}},
       400,
       "state_reasons must be at most 64 comma-separated keywords (letters, digits and \".-_\")"},
      {"update",
       {{"printerid", id}, {"state", "stopped"}, {"state_message", std::string(1025, 'm')}},
       400,
       "state_message is longer than 1024 bytes"},
  };
  for (const CallCase& c : kCases) {
    reply = alice.Call(c.call, c.fields);
    EXPECT_EQ(reply.status, c.status) << c.call << " " << FormOf(c.fields) << ": " << reply.body;
    EXPECT_EQ(Str(Parse(reply).get(), "message"), c.message) << c.call << " " << FormOf(c.fields);
  }
  // The state was "idle" before the loop and two of the refused requests asked for "stopped", so
  // this shows that a request with one bad field is not applied in part.
  EXPECT_EQ(alice.List("nas-1").at(0).state, "idle") << "no refused update changed it";
  // The refused delete did not remove the other account's printer either.
  EXPECT_EQ(bob.List("nas-1").size(), 1u);

  // Deleting: the printer, its jobs and their documents go; the configuration's printers stay.
  reply = alice.client().PostMultipart(service.Url("/cloudprint/submit"), {{"printerid", id}, {"title", "Doomed"}},
                                       PdfBytes("doomed"), alice.headers());
  // Str copies the id out before the parsed answer is freed. If the submit was refused the id is
  // empty, and the next line ends the test before a path is built from it.
  const std::string job = Str(cJSON_GetObjectItemCaseSensitive(Parse(reply).get(), "job"), "id");
  ASSERT_FALSE(job.empty()) << reply.body;
  const std::string document = service.State() + "/jobs/" + job + ".pdf";
  // The document has to be there first; otherwise finding it gone after the delete would prove
  // nothing.
  ASSERT_TRUE(FileExists(document));
  reply = alice.Call("delete", {{"printerid", id}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(Str(Parse(reply).get(), "message"), "Printer deleted.");
  EXPECT_TRUE(alice.List("nas-1").empty());
  EXPECT_EQ(alice.Call("printer", {{"printerid", id}}).status, 404);
  EXPECT_EQ(alice.Call("fetch", {{"printerid", id}}).status, 404);
  EXPECT_EQ(alice.client().Get(service.Url("/cloudprint/download/" + job), alice.headers()).status, 404);
  EXPECT_FALSE(FileExists(document));
  // What is left is the job that the configuration queued, on a printer that was not deleted.
  const std::vector<JobView> left = Jobs(alice.Call("jobs", {}));
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].title, "First");
  EXPECT_EQ(alice.Call("delete", {{"printerid", id}}).status, 404);
  // Registered anew, it is a new printer.
  reply = alice.Register("nas-1", "Office", kCapabilities);
  // Not the "already registered" message: after the delete, the same proxy and name no longer
  // match anything stored.
  EXPECT_EQ(Str(Parse(reply).get(), "message"), "Printer registered.");
  // The id is not used again, so a device or application that still holds the old one does not
  // reach the new printer by mistake.
  EXPECT_NE(Answered(reply).id, id);
}

// ---- Tickets -------------------------------------------------------------------------------------------

// A job's ticket reaches the device as the user's application sent it, whichever way it was
// submitted; a job without one has none.
TEST(LocalServicePrinters, ATicketSubmittedIsFetchedAsItWasSent) {
  Service service;
  ASSERT_TRUE(service.Start()) << service.Stderr();
  Client client(service.CaFile());
  const auto headers = OAuthHeaders(AccessToken(client, service));
  const std::string pdf = PdfBytes("ticketed");
  const std::string url = service.Url("/cloudprint/submit");
  Response reply =
      client.PostMultipart(url, {{"printerid", "oauth-1"}, {"title", "multipart"}, {"ticket", kTicket}}, pdf, headers);
  ASSERT_EQ(Success(reply), 1) << reply.body;
  // The answer to the submit already carries the ticket, before any device has fetched the job.
  EXPECT_EQ(
      Compact(cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(Parse(reply).get(), "job"), "ticket")),
      kTicket);
  // The second way to submit: the document travels in the form as Base64. That text is escaped
  // once more because its "+" and "=" have meanings of their own in a form.
  reply = client.Post(url,
                      FormOf({{"printerid", "oauth-1"}, {"title", "form"}, {"ticket", kTicketSpelledOut}}) +
                          "&content=" + Escape(Base64(pdf)),
                      headers);
  ASSERT_EQ(Success(reply), 1) << reply.body;
  ASSERT_EQ(Success(client.PostMultipart(url, {{"printerid", "oauth-1"}, {"title", "plain"}}, pdf, headers)), 1);

  const Response fetched = client.Post(service.Url("/cloudprint/fetch"), "printerid=oauth-1", headers);
  EXPECT_EQ(TicketsOf(Parse(fetched)), (std::vector<std::string>{kTicket, kTicket, ""})) << fetched.body;
  Json body = Parse(fetched);
  // Index 2 is the third job submitted, the one without a ticket. The pointer leads into `body`,
  // which therefore has to stay in scope.
  const cJSON* plain = cJSON_GetArrayItem(cJSON_GetObjectItemCaseSensitive(body.get(), "jobs"), 2);
  EXPECT_FALSE(cJSON_HasObjectItem(plain, "ticket")) << "a job without a ticket prints with the defaults";
}

// ---- Refusals --------------------------------------------------------------------------------------------

// A document that is not JSON, not of its form or too long is refused with what is wrong, and
// nothing of the request is stored; the longest one, escaped as a form escapes it, still fits.
TEST(LocalServicePrinters, DocumentsThatAreNotJsonOrNotOfTheirFormOrTooLongAreRefused) {
  Service service;
  ASSERT_TRUE(service.Start()) << service.Stderr();
  Device alice(service, "alice@example.com", kAlicePassword);
  // A document of exactly `bytes` bytes, padded with blanks (a form escapes each into three).
  const auto padded = [](const std::string& open, std::size_t bytes) {
    // `open` is a JSON object without its last brace, and these 14 bytes are what the padding
    // member adds around its blanks. `bytes` must be at least open.size() + 14: the subtraction
    // below is unsigned and would wrap round to a huge count.
    const std::string close = R"(,"padding":""})";
    return open + R"(,"padding":")" + std::string(bytes - open.size() - close.size(), ' ') + "\"}";
  };
  // Here `open` has 13 bytes, so the padding is 65536 - 13 - 14 = 65509 blanks. Escaped they take
  // 196527 bytes, so the service's limit on a form's body has to be well above its limit on the
  // document.
  const std::string largest = padded(R"({"printer":{})", 64 * 1024);
  ASSERT_EQ(largest.size(), 64u * 1024);
  const Fields office{{"proxy", "nas-1"}, {"name", "Office"}};
  // Takes the fields by value and returns the extended copy, so `office` and `job` stay as they
  // are for the next case.
  const auto with = [](Fields fields, const std::string& name, const std::string& value) {
    fields.emplace_back(name, value);
    return fields;
  };
  // Complete except for a ticket, so the ticket alone can be the reason a submit below is refused.
  const Fields job{{"printerid", "alice-1"}, {"title", "t"}, {"content", Base64(PdfBytes("refused"))}};
  // The byte in a message is an offset counted from 0. The text cut off after {"printer": fails at
  // its end, byte 11; in the one with trailing text the object ends at byte 14 and the "t" after
  // the blank is byte 15. The case with a NUL gives its length, 16, so that the NUL and the brace
  // after it are kept: read as a C string, it would look like a valid document. A document one
  // byte over its limit answers 413, while one with a wrong form answers 400.
  const CallCase kCases[] = {
      {"register", with(office, "capabilities", R"({"printer":)"), 400, "capabilities is not JSON (at byte 11)"},
      {"register", with(office, "capabilities", R"({"printer":{}} trailing)"), 400,
       "capabilities is not JSON (at byte 15)"},
      {"register", with(office, "capabilities", std::string("{\"printer\":{}}\0{", 16)), 400,
       "capabilities is not JSON (at byte 14)"},
      {"register", with(office, "capabilities", "[]"), 400, "capabilities must be a JSON object"},
      {"register", with(office, "capabilities", R"({"version":"1.0"})"), 400, "capabilities: printer is missing"},
      {"register", with(office, "capabilities", R"({"printer":{"duplex":{"option":[{"type":"BOTH"}]}}})"), 400,
       "capabilities: printer.duplex.option[0].type must be one of NO_DUPLEX, LONG_EDGE, SHORT_EDGE"},
      {"register", with(office, "capabilities", R"({"printer":{"copies":{"max":"99"}}})"), 400,
       "capabilities: printer.copies.max must be a whole number from 1 to 2147483647"},
      {"register", with(office, "capabilities", R"({"printer":{"supported_content_type":[{}]}})"), 400,
       "capabilities: printer.supported_content_type[0].content_type is missing"},
      {"register", with(office, "capabilities", largest + " "), 413, "capabilities is longer than 65536 bytes"},
      {"register", office, 400, "Missing parameter: capabilities"},
      {"register", {{"name", "Office"}, {"capabilities", kCapabilities}}, 400, "Missing parameter: proxy"},
      {"register", {{"proxy", "nas-1"}, {"capabilities", kCapabilities}}, 400, "Missing parameter: name"},
      {"register",
       {{"proxy", "nas-1"}, {"name", "Off\nice"}, {"capabilities", kCapabilities}},
       400,
       "name holds control characters"},
      {"register",
       {{"proxy", std::string(257, 'p')}, {"name", "Office"}, {"capabilities", kCapabilities}},
       400,
       "proxy is longer than 256 bytes"},
      {"submit", with(job, "ticket", "copies=2"), 400, "ticket is not JSON (at byte 0)"},
      {"submit", with(job, "ticket", R"({"print":{"copies":{"copies":0}}})"), 400,
       "ticket: print.copies.copies must be a whole number from 1 to 2147483647"},
      {"submit", with(job, "ticket", R"({"print":{"copies":{"copies":1.5}}})"), 400,
       "ticket: print.copies.copies must be a whole number from 1 to 2147483647"},
      {"submit", with(job, "ticket", R"({"print":{"duplex":{"type":"long_edge"}}})"), 400,
       "ticket: print.duplex.type must be one of NO_DUPLEX, LONG_EDGE, SHORT_EDGE"},
      {"submit", with(job, "ticket", R"({"print":{"page_range":{"interval":[{"start":1},{"start":4,"end":3}]}}})"), 400,
       "ticket: print.page_range.interval[1].end is before its start"},
      {"submit", with(job, "ticket", R"({"print":{"collate":{"collate":"yes"}}})"), 400,
       "ticket: print.collate.collate must be true or false"},
      {"submit", with(job, "ticket", R"({"version":"1.0"})"), 400, "ticket: print is missing"},
      {"submit", with(job, "ticket", padded(R"({"print":{})", 8 * 1024 + 1)), 413, "ticket is longer than 8192 bytes"},
  };
  for (const CallCase& c : kCases) {
    const Response reply = alice.Call(c.call, c.fields);
    EXPECT_EQ(reply.status, c.status) << c.message << ": " << reply.body;
    // The body has to say that the call failed too, not just the HTTP status.
    EXPECT_EQ(Success(reply), 0) << c.message;
    EXPECT_EQ(Str(Parse(reply).get(), "message"), c.message);
  }
  // No refused registration left a printer behind, and the next line checks the same for jobs.
  EXPECT_TRUE(alice.List("nas-1").empty());
  EXPECT_EQ(Jobs(alice.Call("jobs", {})).size(), 1u) << "only the configuration's job";

  // Exactly at the limit, where the same text with one blank more was refused above.
  const Response accepted = alice.Register("nas-1", "Office", largest);
  // Cut to 200 bytes, because the answer can repeat the whole 64 KiB description and would bury
  // the failure message.
  ASSERT_EQ(accepted.status, 200) << accepted.body.substr(0, 200);
  EXPECT_EQ(Answered(accepted).capabilities, largest);
  // The ticket has exactly 8192 bytes, the longest allowed. That this succeeds also shows that the
  // other fields of `job` are valid, so the refusals above were due to their tickets.
  const Response ticketed = alice.Call("submit", with(job, "ticket", padded(R"({"print":{})", 8 * 1024)));
  EXPECT_EQ(ticketed.status, 200) << ticketed.body.substr(0, 200);
}

// ---- State ------------------------------------------------------------------------------------------------

// A state of the schema before registered printers and tickets (as that build left it: one
// queued job of the configuration) opens with its printers and job as they were; what is
// registered and submitted then is all there after a restart, and registers nothing twice.
TEST(LocalServicePrinters, AStateOfTheSchemaBeforeMigratesAndRegisteredPrintersAndTicketsSurviveARestart) {
  Service service;
  const std::string old = LOCAL_SERVICE_TEST_DATA_DIR "/schema-3";
  const std::string oldJob = "db0ba5ec1ed5bdda";
  // The state directory is filled before the first start, so the service finds an existing state
  // and has to migrate it instead of creating a new one.
  ASSERT_EQ(mkdir(service.State().c_str(), 0700), 0);
  ASSERT_EQ(mkdir((service.State() + "/jobs").c_str(), 0700), 0);
  WriteFile(service.State() + "/jobs/" + oldJob + ".pdf", ReadFile(old + "/" + oldJob + ".pdf"));
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open((service.State() + "/state.db").c_str(), &raw), SQLITE_OK);
    // Takes over the handle, so the database is closed at the end of this block, before the
    // service opens the same file.
    cloudprint::Owned<sqlite3> db(raw);
    ASSERT_EQ(sqlite3_exec(db.get(), ReadFile(old + "/state.sql").c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db.get());
  }
  // Checks the starting point: without the old schema version in the file, the rest of the test
  // would pass without migrating anything.
  ASSERT_EQ(UserVersion(service.State() + "/state.db"), 3);
  ASSERT_TRUE(service.Start()) << service.Stderr();
  // Declared outside the block because the id given before the restart is compared with what is
  // listed after it.
  std::string id;
  {
    Device alice(service, "alice@example.com", kAlicePassword);
    Json fetched = alice.Fetch("alice-1");
    // A second fetch of the same printer still finds the job, so fetching does not take it off the
    // queue. The first answer is used for the ticket, this one for the job's id, title and file.
    const std::vector<JobView> jobs = Jobs(alice.Call("fetch", {{"printerid", "alice-1"}}));
    ASSERT_EQ(jobs.size(), 1u) << "the stored job, and the configuration's [job] not queued again";
    EXPECT_EQ(jobs[0].id, oldJob);
    EXPECT_EQ(jobs[0].title, "Queued before the upgrade");
    EXPECT_EQ(TicketsOf(fetched), (std::vector<std::string>{""}));
    // The document was copied in by the test under the old job's id; downloading it shows that the
    // migrated job still leads to its file.
    EXPECT_EQ(alice.client().Get(jobs[0].fileUrl, alice.headers()).body, ReadFile(old + "/" + oldJob + ".pdf"));

    // Registered with a state, message and reasons that differ from the defaults, so that finding
    // them after the restart cannot be mistaken for a printer created afresh.
    id = Answered(alice.Register("nas-1", "Office", kCapabilities,
                                 {{"state", "stopped"}, {"state_message", "Cover open"}, {"state_reasons", "paused"}}))
             .id;
    ASSERT_FALSE(id.empty());
    ASSERT_EQ(Success(alice.Call("submit", {{"printerid", id},
                                            {"title", "Ticketed"},
                                            {"content", Base64(PdfBytes("ticketed"))},
                                            {"ticket", kTicket}})),
              1);
  }
  // The service must have ended before its database is read and before it is started again on the
  // same state.
  ASSERT_EQ(service.Stop(), 0);
  // Asks for a version above 3, not for a certain one, so a later schema does not break this test.
  EXPECT_GT(UserVersion(service.State() + "/state.db"), 3);

  // The same Service object, and so the same state directory: everything checked from here on was
  // read back from what the first run stored.
  ASSERT_TRUE(service.Start()) << service.Stderr();
  Device alice(service, "alice@example.com", kAlicePassword);
  const std::vector<PrinterView> listed = alice.List("nas-1");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, id);
  EXPECT_EQ(listed[0].state, "stopped");
  EXPECT_EQ(listed[0].message, "Cover open");
  EXPECT_EQ(listed[0].reasons, "paused");
  EXPECT_EQ(Answered(alice.Call("printer", {{"printerid", id}})).capabilities, kCapabilities);
  EXPECT_EQ(TicketsOf(alice.Fetch(id)), (std::vector<std::string>{kTicket}));
  // Proxy and name are matched against the stored printer, so the id from before the restart comes
  // back and the list below still has one entry.
  EXPECT_EQ(Answered(alice.Register("nas-1", "Office", kCapabilities)).id, id) << "a restarted device registers again";
  EXPECT_EQ(alice.List("nas-1").size(), 1u);
  // Exactly one: the migrated job was not lost, and the configuration's own job was not added at
  // the second start either.
  EXPECT_EQ(Jobs(alice.Call("fetch", {{"printerid", "alice-1"}})).size(), 1u) << "the old printer and job work on";
  EXPECT_EQ(Jobs(alice.Call("fetch", {{"printerid", "alice-2"}})).size(), 0u) << "a printer the configuration added";
}

}  // namespace
