// The JSON answer readers over any body: the tree is what cJSON makes of the body as read, and
// "success" is 1 exactly when that tree has a member of that name (any case) whose integer is
// not 0. Either way the body file is gone.
#include <cjson/cJSON.h>

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  cpfuzz::UseResponseFiles();
  const std::string file = cpfuzz::Text(data, size);
  const std::string body = cpfuzz::BodyAsRead(file);
  cJSON* expected = file.empty() ? nullptr : cJSON_Parse(body.c_str());

  cpfuzz::WriteFile(gszCurlBody, file);
  cJSON* tree = ORVAGoolgeCloudJsonParser();
  FUZZ_CHECK((tree == nullptr) == (expected == nullptr));
  if (tree != nullptr) FUZZ_CHECK(cpfuzz::SameTree(tree, expected));
  FUZZ_CHECK(!cpfuzz::FileExists(gszCurlBody));
  cJSON_Delete(tree);

  const cJSON* success = expected != nullptr ? cJSON_GetObjectItem(expected, "success") : nullptr;
  const int verdict = success != nullptr && success->valueint != 0 ? 1 : 0;
  cpfuzz::WriteFile(gszCurlBody, file);
  FUZZ_CHECK(ORVAGoolgeCloudJsonSuccess() == verdict);
  FUZZ_CHECK(!cpfuzz::FileExists(gszCurlBody));
  cJSON_Delete(expected);
  return 0;
}
