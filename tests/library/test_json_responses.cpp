// JSON answers: the response body as a cJSON tree, and the verdict of its "success" member.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/client_fixture.h"

using namespace client_test;
using cptest::Reply;

namespace {

using Tree = cloudprint::Owned<cJSON>;

// Checks how a service reply's JSON body is judged and handed over. A test queues a reply, makes a
// call that leaves the body in the file named by gszCurlBody, and then has that file read as a
// verdict or as a tree. Reading removes the file, so a new call has to come before a new read. The
// table here holds nothing but its null terminator, so the call passes no parameters.
const ParamPair kNoParams[] = {{nullptr, nullptr}};

class JsonResponsesTest : public ClientTest {
 protected:
  // A service call whose reply body lands in the body file.
  void Receive(const std::string& body, int status = 200) {
    server.Enqueue(Reply{status, "", {}, body});
    ASSERT_EQ(0, ORVAGoogleCloudRequest(ServiceUrl("jobs").c_str(), kNoParams, nullptr));
    // Drops what the call itself logged, such as the line for an error status, so that later log
    // checks see just what the reader writes.
    cptest::ClearLog();
  }
};

TEST_F(JsonResponsesTest, VerdictIsTheIntegerValueOfTheTopLevelSuccessMember) {
  const std::vector<std::string> kUnreadable = {"google_cloud: parse json failed",
                                                "google_cloud: parse cloud reponse failed"};
  struct Case {
    std::string body;
    int verdict;
    std::vector<std::string> log;
  };
  // A nonzero integer value gives 1, so 2 and -1 both do, while 0.5 is cut to 0. Strings, objects
  // and null carry no integer value and count as 0. Text that parses but has no such member is
  // silent; text that does not parse logs two lines.
  const Case cases[] = {
      {R"({"success": true})", 1, {}},
      {R"({"success": false})", 0, {}},
      {R"({"success": null})", 0, {}},
      {R"({"success": 0})", 0, {}},
      {R"({"success": 2})", 1, {}},
      {R"({"success": -1})", 1, {}},
      {R"({"success": 0.5})", 0, {}},  // cut toward zero
      {R"({"success": "true"})", 0, {}},
      {R"({"success": {"ok": true}})", 0, {}},
      {R"({"SUCCESS": true})", 1, {}},  // names compared without regard to case
      {R"({"SuCcEsS": true})", 1, {}},
      {R"({"result": {"success": true}})", 0, {}},  // only the top level is looked at
      {R"({"message": "no verdict"})", 0, {}},      // missing: no error, no line
      {R"([{"success": true}])", 0, {}},
      {"1", 0, {}},
      {"", 0, kUnreadable},
      {"<html>busy</html>", 0, kUnreadable},
      {R"({"success": true)", 0, kUnreadable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Receive(c.body);
    // Copied before the read, so that the file check below names this reply's file whatever the
    // call does to gszCurlBody.
    const std::string file = gszCurlBody;
    EXPECT_EQ(c.verdict, ORVAGoolgeCloudJsonSuccess());
    EXPECT_EQ(c.log, Log());
    EXPECT_FALSE(cptest::FileExists(file));  // read once, whatever it held
  }
}

TEST_F(JsonResponsesTest, BodyIsReadOnceSoASecondReadFindsNoFile) {
  Receive(R"({"success": true, "printers": [{"id": "p1"}, {"id": "p2"}]})");
  EXPECT_EQ(1, ORVAGoolgeCloudJsonSuccess());
  cptest::ClearLog();
  EXPECT_EQ(0, ORVAGoolgeCloudJsonSuccess());
  // The verdict is built on the parser: the first two lines also appear when the parser is called
  // alone, as below, and the third is the verdict's own.
  EXPECT_EQ(
      (std::vector<std::string>{"cloud_curl: fopen failed. (No such file or directory)",
                                "google_cloud: parse reponse failed", "google_cloud: parse cloud reponse failed"}),
      Log());
  cptest::ClearLog();
  EXPECT_EQ(nullptr, ORVAGoolgeCloudJsonParser());
  EXPECT_EQ((std::vector<std::string>{"cloud_curl: fopen failed. (No such file or directory)",
                                      "google_cloud: parse reponse failed"}),
            Log());
}

TEST_F(JsonResponsesTest, ParserHandsTheWholeTreeToTheCaller) {
  // An error status still leaves its body to be read.
  Receive(R"({"success": false, "message": "Printer not found", "printers": [{"id": "p1"}, {"id": "p2"}]})", 404);
  const std::string file = gszCurlBody;
  // The caller owns the returned tree; Tree takes it over here.
  Tree tree(ORVAGoolgeCloudJsonParser());
  ASSERT_NE(nullptr, tree);
  EXPECT_STREQ("Printer not found", cJSON_GetObjectItem(tree.get(), "message")->valuestring);
  EXPECT_EQ(2, cJSON_GetArraySize(cJSON_GetObjectItem(tree.get(), "printers")));
  EXPECT_FALSE(cptest::FileExists(file));
  EXPECT_TRUE(cptest::LogTexts().empty());
}

TEST_F(JsonResponsesTest, AfterADownloadTheDownloadedFileIsWhatIsReadAndRemoved) {
  cptest::TempDir dir;
  server.Enqueue(Reply{200, "", {}, R"({"success": true})"});
  ASSERT_EQ(0, ORVACurlRequstKeepAlive(ServiceUrl("download").c_str(), nullptr, (dir.path() + "/").c_str(), 1));
  const std::string job = gszCurlBody;
  // A result of 0 from rfind with start 0 means the path begins with this prefix, so the body went
  // to the given folder.
  ASSERT_EQ(0u, job.rfind(dir.path() + "/cloud_print_", 0));
  EXPECT_EQ(1, ORVAGoolgeCloudJsonSuccess());
  EXPECT_FALSE(cptest::FileExists(job));
}

}  // namespace
