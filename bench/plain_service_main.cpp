// cloudprint-bench-plain-service: the baseline of the local service's load benchmark. A bare
// cpp-httplib HTTPS server that answers the calls the benchmark makes with fixed JSON, keeping
// no state, checking no credential but that one is sent, and recording nothing.
//   cloudprint-bench-plain-service CERT KEY READY-FILE
#include <httplib.h>

#include <cstdio>
#include <fstream>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s CERT KEY READY-FILE\n", argv[0]);
    return 2;
  }
  httplib::SSLServer server(argv[1], argv[2]);
  if (!server.is_valid()) {
    std::fprintf(stderr, "%s: cannot use %s and %s\n", argv[0], argv[1], argv[2]);
    return 1;
  }
  server.set_tcp_nodelay(true);
  server.set_keep_alive_max_count(1000);
  server.set_keep_alive_timeout(60);
  const auto answer = [](const char* json) {
    return [json](const httplib::Request& req, httplib::Response& res) {
      if (!req.has_header("Authorization")) {
        res.status = 403;
        res.set_content("{\"success\":false}", "application/json");
        return;
      }
      res.set_content(json, "application/json; charset=utf-8");
    };
  };
  const char* search =
      "{\"success\":true,\"printers\":[{\"id\":\"oauth-1\",\"name\":\"oauth-1\",\"displayName\":\"oauth-1\","
      "\"ownerId\":\"oauth@example.com\",\"connectionStatus\":\"ONLINE\"}]}";
  const char* jobs = "{\"success\":true,\"jobs\":[]}";
  server.Post("/cloudprint/search", answer(search));
  server.Post("/cloudprint/fetch", answer(jobs));
  server.Post("/cloudprint/jobs", answer(jobs));
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) return 1;
  std::ofstream(argv[3]) << port << "\n";
  return server.listen_after_bind() ? 0 : 1;
}
