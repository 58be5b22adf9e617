// The request inspector through the console's API: each request in detail with every secret
// masked, a run of the same request as one row with its count, filters, a bound on its rows, and
// rows that outlive a restart.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/local_service_fixture.h"

namespace {

using namespace cptest;  // NOLINT: the suite's fixture

struct Row {
  std::string call, account, requestHeaders, form, responseStatus, responseHeaders, responseBody;
  long long count = 0;
};

std::vector<Row> Inspected(Client& client, const Service& service, const std::string& query = "") {
  const Response reply = client.Get(service.Url("/console/api/requests" + query), ConsoleCookie(ConsoleToken(service)));
  EXPECT_EQ(reply.status, 200) << reply.body;
  std::vector<Row> rows;
  Json body = Parse(reply);
  const cJSON* item = nullptr;
  cJSON_ArrayForEach(item, cJSON_GetObjectItemCaseSensitive(body.get(), "requests")) {
    rows.push_back({Str(item, "call"), Str(item, "account"), Str(item, "requestHeaders"), Str(item, "form"),
                    Str(item, "responseStatus"), Str(item, "responseHeaders"), Str(item, "responseBody"),
                    static_cast<long long>(cJSON_GetObjectItemCaseSensitive(item, "count")->valuedouble)});
  }
  return rows;
}

std::vector<std::pair<std::string, long long>> CallsAndCounts(const std::vector<Row>& rows) {
  std::vector<std::pair<std::string, long long>> out;
  for (const Row& r : rows) out.emplace_back(r.call, r.count);
  return out;
}

TEST(LocalServiceInspector, ShowsEachRequestWithItsSecretsMaskedAndARunOfPollsAsOneRow) {
  Knobs knobs;
  knobs.rotateEvery = 3;
  Service service(knobs);
  ASSERT_TRUE(service.Start()) << service.Stderr();
  Client client(service.CaFile());
  const std::string consoleToken = ConsoleToken(service);
  std::string wrong = consoleToken;
  wrong[0] = wrong[0] == 'a' ? 'b' : 'a';

  const Response login =
      client.Post(service.Url("/accounts/ClientLogin"), LoginForm("alice@example.com", kAlicePassword));
  const std::string auth = LoginLine(login.body, "Auth");
  std::vector<std::string> secrets{kAlicePassword,
                                   Escape(kAlicePassword),
                                   kRefreshToken,
                                   kClientSecret,
                                   consoleToken,
                                   wrong,
                                   auth,
                                   LoginLine(login.body, "SID"),
                                   LoginLine(login.body, "LSID")};
  const std::string access = AccessToken(client, service);
  secrets.push_back(access);
  std::string current = auth;
  // Every third call hands out a new login token: the client follows, as the library does.
  const auto follow = [&](Response reply) {
    if (reply.HasHeader("Update-Client-Auth")) {
      current = reply.Header("Update-Client-Auth");
      secrets.push_back(current);
    }
    return reply;
  };
  for (int i = 0; i < 5; ++i) {  // a device polling
    EXPECT_EQ(follow(client.Post(service.Url("/cloudprint/search"), "", PasswordHeaders(current))).status, 200);
  }
  ASSERT_NE(current, auth);
  const std::vector<JobView> jobs =
      Jobs(follow(client.Post(service.Url("/cloudprint/fetch"), "printerid=alice-1", PasswordHeaders(current))));
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(client.Get(jobs[0].fileUrl, PasswordHeaders(current)).status, 200);
  EXPECT_EQ(client.Post(service.Url("/cloudprint/search"), "", OAuthHeaders(access)).status, 200);
  EXPECT_EQ(client.Get(service.Url("/?token=" + wrong)).status, 403);
  EXPECT_EQ(client.Post(service.Url("/console/api/scenarios"), "kind=rotate", ConsoleCookie(consoleToken)).status, 200);

  const std::vector<Row> rows = Inspected(client, service);
  const std::vector<std::pair<std::string, long long>> expected{{"/console/api/scenarios", 1},
                                                                {"/", 1},
                                                                {"search", 1},
                                                                {"download", 1},
                                                                {"fetch", 1},
                                                                {"search", 5},
                                                                {"token", 1},
                                                                {"login", 1}};
  ASSERT_EQ(CallsAndCounts(rows), expected);
  EXPECT_EQ(rows[2].account, "oauth@example.com");
  EXPECT_EQ(rows[5].account, "alice@example.com");
  EXPECT_EQ(rows[0].account, "console");

  // Every secret masked, wherever it was: headers, fields, the answer's headers and body.
  std::string everything;
  for (const Row& r : rows) {
    everything += r.requestHeaders + r.form + r.responseStatus + r.responseHeaders + r.responseBody;
  }
  for (const std::string& secret : secrets) {
    EXPECT_EQ(everything.find(secret), std::string::npos) << "shows the secret " << secret;
  }
  struct Shown {
    std::size_t row;
    std::string Row::*part;
    std::string text;
  };
  const Shown kShown[] = {
      {7, &Row::form, "Email=alice@example.com\nPasswd=********\nservice=cloudprint\n"},
      {7, &Row::responseBody, "SID=********\nLSID=********\nAuth=********\n"},
      {7, &Row::responseStatus, "HTTP/1.1 200 OK"},
      {6, &Row::form, "client_id=test-client.apps.example\nclient_secret=********\nrefresh_token=********\n"},
      {6, &Row::responseBody, "\"access_token\":\"********\""},
      {5, &Row::requestHeaders, "Authorization: GoogleLogin ********\n"},
      {5, &Row::requestHeaders, "X-CloudPrint-Proxy: Orvanta\n"},
      {5, &Row::responseBody, "\"printers\":[{\"id\":\"alice-1\""},
      {4, &Row::form, "printerid=alice-1\n"},
      {4, &Row::responseHeaders, "Update-Client-Auth: ********\n"},
      {3, &Row::responseBody, "%PDF-1.4\n% first\n"},
      {2, &Row::requestHeaders, "Authorization: OAuth ********\n"},
      {1, &Row::form, "token=********\n"},
      {0, &Row::requestHeaders, "Cookie: cloudprint_console=********\n"},
      {0, &Row::form, "kind=rotate\n"},
  };
  for (const Shown& s : kShown) {
    EXPECT_NE((rows[s.row].*s.part).find(s.text), std::string::npos)
        << "row " << s.row << " lacks " << s.text << " in\n"
        << rows[s.row].*s.part;
  }
  // The search run shows its latest request: the one that handed out a new token says so, masked.
  EXPECT_EQ(rows[5].responseHeaders.find("Update-Client-Auth"), std::string::npos) << "the fifth search carried none";
  EXPECT_LE(rows[3].responseBody.size(), 4096u);

  // Filters, by account and by call.
  EXPECT_EQ(CallsAndCounts(Inspected(client, service, "?call=search")),
            (std::vector<std::pair<std::string, long long>>{{"search", 1}, {"search", 5}}));
  EXPECT_EQ(CallsAndCounts(Inspected(client, service, "?account=oauth%40example.com")),
            (std::vector<std::pair<std::string, long long>>{{"search", 1}, {"token", 1}}));
  EXPECT_EQ(CallsAndCounts(Inspected(client, service, "?account=alice%40example.com&call=search")),
            (std::vector<std::pair<std::string, long long>>{{"search", 5}}));

  // Its rows outlive a restart; the inspector's own reads are not among them.
  ASSERT_EQ(service.Stop(), 0);
  ASSERT_TRUE(service.Start()) << service.Stderr();
  Client again(service.CaFile());
  EXPECT_EQ(CallsAndCounts(Inspected(again, service)), expected);
}

TEST(LocalServiceInspector, KeepsOnlyItsSettingOfRowsTheNewest) {
  Knobs knobs;
  knobs.inspectorRows = 3;
  Service service(knobs);
  ASSERT_TRUE(service.Start()) << service.Stderr();
  Client client(service.CaFile());
  const auto alice = PasswordHeaders(SignIn(client, service, "alice@example.com", kAlicePassword));
  client.Post(service.Url("/cloudprint/search"), "", alice);
  client.Post(service.Url("/cloudprint/jobs"), "", alice);
  client.Post(service.Url("/cloudprint/fetch"), "printerid=alice-1", alice);
  client.Post(service.Url("/cloudprint/search"), "", alice);
  EXPECT_EQ(CallsAndCounts(Inspected(client, service)),
            (std::vector<std::pair<std::string, long long>>{{"search", 1}, {"fetch", 1}, {"jobs", 1}}));
}

// The console's view of the rows: a connector's cycle (search, fetch, control, alternating) reads
// as one line per call and status with its count, newest run first; a scenario that fired is its
// own line and says so; filters by status; a poll with nothing new since its cursor is a few bytes,
// one after a new request carries only the runs it changed.
TEST(LocalServiceInspector, RunsCollapseTheSameCallAcrossOtherCallsAndAPollAsksOnlyForWhatChanged) {
  Service service;
  ASSERT_TRUE(service.Start()) << service.Stderr();
  Client client(service.CaFile());
  const auto cookie = ConsoleCookie(ConsoleToken(service));
  const auto alice = PasswordHeaders(SignIn(client, service, "alice@example.com", kAlicePassword));
  for (int cycle = 0; cycle < 4; ++cycle) {
    client.Post(service.Url("/cloudprint/search"), "", alice);
    client.Post(service.Url("/cloudprint/fetch"), "printerid=alice-1", alice);
    client.Post(service.Url("/cloudprint/fetch"), "printerid=alice-2", alice);
  }
  ASSERT_EQ(Success(client.Post(service.Url("/console/api/scenarios"), "kind=status&call=search&status=503", cookie)),
            1);
  client.Post(service.Url("/cloudprint/search"), "", alice);
  client.Post(service.Url("/cloudprint/search"), "", alice);

  struct Runs {
    std::vector<std::string> lines;  // "call xcount status scenario"
    std::vector<long long> order, changed, latest;
    std::string cursor;
    bool unchanged = false;
  };
  const auto runs = [&](const std::string& query) {
    const Response reply = client.Get(service.Url("/console/api/runs" + query), cookie);
    EXPECT_EQ(reply.status, 200) << reply.body;
    Runs out;
    Json body = Parse(reply);
    out.cursor = Str(body.get(), "cursor");
    out.unchanged = cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(body.get(), "unchanged"));
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, cJSON_GetObjectItemCaseSensitive(body.get(), "order")) {
      out.order.push_back(static_cast<long long>(item->valuedouble));
    }
    cJSON_ArrayForEach(item, cJSON_GetObjectItemCaseSensitive(body.get(), "runs")) {
      const auto number = [&](const char* name) {
        return static_cast<long long>(cJSON_GetObjectItemCaseSensitive(item, name)->valuedouble);
      };
      out.changed.push_back(number("id"));
      out.latest.push_back(number("latestId"));
      out.lines.push_back(Str(item, "call") + " x" + std::to_string(number("count")) + " " +
                          std::to_string(number("status")) + " " + Str(item, "scenario"));
    }
    return out;
  };
  const Runs all = runs("?account=alice%40example.com");
  // The 503 is a line of its own; the search after it joins the run it belongs to.
  EXPECT_EQ(all.lines, (std::vector<std::string>{"search x1 503 scenario 1: answer 503, call search", "fetch x8 200 ",
                                                 "search x5 200 ", "login x1 200 "}));
  EXPECT_EQ(all.order, all.changed);
  EXPECT_EQ(runs("?account=alice%40example.com&status=failed").lines,
            std::vector<std::string>{"search x1 503 scenario 1: answer 503, call search"});
  EXPECT_EQ(runs("?call=search&status=200&window=1").order.size(), 1u);

  const Runs quiet = runs("?account=alice%40example.com&since=" + all.cursor);
  EXPECT_TRUE(quiet.unchanged);
  EXPECT_EQ(quiet.cursor, all.cursor);
  client.Post(service.Url("/cloudprint/fetch"), "printerid=alice-1", alice);
  const Runs next = runs("?account=alice%40example.com&since=" + all.cursor);
  EXPECT_FALSE(next.unchanged);
  EXPECT_EQ(next.order, all.order);
  // The run the new request joined, and the one that held the newest row before it.
  EXPECT_EQ(next.lines, (std::vector<std::string>{"fetch x9 200 ", "search x5 200 "}));

  // A run opens to its latest request, in detail: the fetch for alice-1 just now, not the first.
  const Response detail = client.Get(service.Url("/console/api/requests/" + std::to_string(next.latest[0])), cookie);
  EXPECT_EQ(detail.status, 200);
  Json detailBody = Parse(detail);
  EXPECT_EQ(Str(cJSON_GetObjectItemCaseSensitive(detailBody.get(), "request"), "form"), "printerid=alice-1\n");
  const Response oldest = client.Get(service.Url("/console/api/requests/" + std::to_string(next.changed[0])), cookie);
  Json oldestBody = Parse(oldest);
  EXPECT_EQ(Str(cJSON_GetObjectItemCaseSensitive(oldestBody.get(), "request"), "form"), "printerid=alice-2\n");
  EXPECT_EQ(client.Get(service.Url("/console/api/requests/999999"), cookie).status, 404);
}

}  // namespace

namespace {

// Secrets where no rule by field name finds them: a JSON body on a path the service does not
// know, a header name with a blank before its colon, headers of any name that carry a
// credential, a form pair inside a value. Each is masked by its shape; and a row stays small
// however many headers and fields a request brings, with marks saying what was left out.
TEST(LocalServiceInspector, MasksSecretsByTheirShapeAndKeepsRowsSmall) {
  Service service;
  ASSERT_TRUE(service.Start()) << service.Stderr();
  Client client(service.CaFile());
  const std::string access = AccessToken(client, service);
  struct Case {
    const char* path;
    std::string body;
    std::vector<std::string> headers;
    const char* secret;
  };
  std::vector<std::string> many = OAuthHeaders(access);
  for (int i = 0; i < 60; ++i) many.push_back("X-Many-" + std::to_string(i) + ": " + std::string(300, 'm'));
  std::string manyFields = "printerid=oauth-1";
  for (int i = 0; i < 60; ++i) manyFields += "&f" + std::to_string(i) + "=" + std::string(900, 'f');
  const Case kCases[] = {
      {"/o/oauth2/unknown",
       "{\"access_token\":\"LEAK12\",\"refresh_token\" : \"LEAK13\"}",
       {"Content-Type: application/json"},
       "LEAK1"},
      {"/cloudprint/search", "", {"Authorization : OAuth LEAK21"}, "LEAK2"},
      {"/cloudprint/search",
       "",
       {"X-Api-Token: LEAK31", "X-Session-Key: LEAK32", "Authorization: OAuth " + access},
       "LEAK3"},
      {"/cloudprint/jobs", "printerid=oauth-1&note=" + Escape("a=1&client_secret=LEAK41&Passwd=LEAK42"),
       OAuthHeaders(access), "LEAK4"},
      {"/cloudprint/jobs", manyFields, many, "no secret"},
  };
  for (const Case& c : kCases) client.Post(service.Url(c.path), c.body, c.headers);
  const std::vector<Row> rows = Inspected(client, service);
  ASSERT_GE(rows.size(), 5u);
  std::string everything;
  for (const Row& r : rows) everything += r.requestHeaders + r.form + r.responseHeaders + r.responseBody;
  for (const Case& c : kCases) {
    EXPECT_EQ(everything.find(c.secret), std::string::npos) << "shows " << c.secret << " in\n" << everything;
  }
  EXPECT_EQ(everything.find(access), std::string::npos);
  // The newest row: the one with 60 headers of 300 bytes and 60 fields of 900.
  EXPECT_LT(rows[0].requestHeaders.size() + rows[0].form.size(), 48u * 1024);
  EXPECT_NE(rows[0].requestHeaders.find("more header lines"), std::string::npos) << rows[0].requestHeaders;
  EXPECT_NE(rows[0].form.find("more fields"), std::string::npos) << rows[0].form;
  EXPECT_NE(rows[0].form.find("more bytes)"), std::string::npos) << rows[0].form;
}

}  // namespace
