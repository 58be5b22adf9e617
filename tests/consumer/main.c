/* A program outside the project, built against an installed libcloudprint exactly as its users
 * build theirs: it reads a reply through the library and frees the tree it is handed. */
#include <cjson/cJSON.h>
#include <cloudprint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

int main(void) {
  cJSON *reply;
  cJSON *printers;
  FILE *body;
  int count;

  /* The reply a service call would have left in the body file. */
  snprintf(gszCurlBody, sizeof gszCurlBody, "/tmp/cloudprint-consumer-%u.json", (unsigned)getpid());
  body = fopen(gszCurlBody, "w");
  if (body == NULL) {
    perror("consumer: body file");
    return 1;
  }
  fputs("{\"success\": true, \"printers\": [{\"name\": \"a\"}, {\"name\": \"b\"}]}\n", body);
  fclose(body);

  reply = ORVAGoolgeCloudJsonParser();
  if (reply == NULL) {
    fprintf(stderr, "consumer: no tree\n");
    return 1;
  }
  printers = cJSON_GetObjectItemCaseSensitive(reply, "printers");
  count = cJSON_GetArraySize(printers);
  printf("consumer %s: success=%d printers=%d body file left=%d\n", CLOUDPRINT_VERSION,
         cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(reply, "success")), count, access(gszCurlBody, F_OK) == 0);
  cJSON_Delete(reply);
  return 0;
}
