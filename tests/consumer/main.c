/* A program outside the project, built against an installed libcloudprint exactly as its users
 * build theirs: it makes one transfer through the library, reads the reply back as a tree and
 * frees it. The reply comes from a one-shot HTTP server of its own on 127.0.0.1 (a child
 * process), so it needs neither the network nor a file of its own: the library names and
 * writes the body file, as it does for a connector. */
#define _POSIX_C_SOURCE 200809L
#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <cloudprint.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

static const char kReply[] = "{\"success\": true, \"printers\": [{\"name\": \"a\"}, {\"name\": \"b\"}]}\n";

/* Answers the first request on `listener` with kReply, then exits. */
static void ServeOnce(int listener) {
  char request[4096];
  size_t got = 0;
  char head[128];
  int peer;
  alarm(20); /* a client that never comes or never finishes its request ends the child */
  peer = accept(listener, NULL, NULL);
  if (peer < 0) _exit(1);
  /* The request's header lines end at an empty line; the library sends no body here. */
  while (got < sizeof request - 1) {
    ssize_t n = read(peer, request + got, sizeof request - 1 - got);
    if (n <= 0) _exit(1);
    got += (size_t)n;
    request[got] = '\0';
    if (strstr(request, "\r\n\r\n") != NULL) break;
  }
  snprintf(head, sizeof head, "HTTP/1.1 200 OK\r\nContent-Length: %u\r\nConnection: close\r\n\r\n",
           (unsigned)strlen(kReply));
  if (write(peer, head, strlen(head)) < 0 || write(peer, kReply, strlen(kReply)) < 0) _exit(1);
  close(peer);
  _exit(0);
}

/* Starts the server on a free loopback port; returns its port, or 0. */
static int StartServer(pid_t *child) {
  struct sockaddr_in address;
  socklen_t length = sizeof address;
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  if (listener < 0) return 0;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener, (struct sockaddr *)&address, sizeof address) != 0 || listen(listener, 1) != 0 ||
      getsockname(listener, (struct sockaddr *)&address, &length) != 0) {
    close(listener);
    return 0;
  }
  *child = fork();
  if (*child == 0) ServeOnce(listener);
  close(listener);
  return *child > 0 ? ntohs(address.sin_port) : 0;
}

int main(void) {
  cJSON *reply;
  cJSON *printers;
  char url[64];
  pid_t child = -1;
  int status = 0;
  int port = StartServer(&child);
  int result;

  if (port == 0) {
    perror("consumer: loopback server");
    return 1;
  }
  snprintf(url, sizeof url, "http://127.0.0.1:%d/search", port);
  result = ORVACurlHttp(url, NULL, "", NULL);
  if (result != 0) {
    kill(child, SIGKILL);
    waitpid(child, NULL, 0);
    fprintf(stderr, "consumer: transfer failed (%d)\n", result);
    return 1;
  }
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "consumer: the loopback server did not answer\n");
    return 1;
  }

  reply = ORVAGoolgeCloudJsonParser();
  if (reply == NULL) {
    fprintf(stderr, "consumer: no tree\n");
    return 1;
  }
  printers = cJSON_GetObjectItemCaseSensitive(reply, "printers");
  printf("consumer %s: success=%d printers=%d body file left=%d\n", CLOUDPRINT_VERSION,
         cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(reply, "success")), cJSON_GetArraySize(printers),
         access(gszCurlBody, F_OK) == 0);
  cJSON_Delete(reply);
  ORVACurlCleanTmpFile(); /* the header file the transfer left */
  ORVACurlFree();
  return 0;
}
