#!/usr/bin/python3
# A token endpoint nobody on this project wrote: python3-oauthlib's WebApplicationServer, whose
# refresh-token grant answers over HTTPS on 127.0.0.1 with the test run's certificate. It knows
# one client and one live refresh token; with --rotate each renewal issues a new refresh token and
# revokes the one it was sent, as RFC 6749 section 6 allows. Every request is written to the
# journal as one JSON line: the body bytes as they arrived, the refresh token oauthlib decoded from
# them ("seen", null when it stopped before looking at it), the status, the reply and the refresh
# token it issued.
# Run by Debian's /usr/bin/python3, which is the interpreter that sees Debian's oauthlib.
import argparse
import http.server
import json
import os
import secrets
import ssl
import sys

from oauthlib.oauth2 import RequestValidator, WebApplicationServer


class Client:
    def __init__(self, client_id):
        self.client_id = client_id


class Validator(RequestValidator):
    def __init__(self, args):
        self.args = args
        self.live = {args.refresh_token}
        self.seen = None  # the refresh token oauthlib decoded from the latest request


    def client_authentication_required(self, request, *a, **k):
        return True

    # Credentials in the form body (RFC 6749 2.3.1); oauthlib has decoded them already.
    def authenticate_client(self, request, *a, **k):
        if request.client_id != self.args.client_id or request.client_secret != self.args.client_secret:
            return False
        request.client = Client(request.client_id)
        return True

    def validate_grant_type(self, client_id, grant_type, client, request, *a, **k):
        return grant_type == "refresh_token"

    def validate_refresh_token(self, refresh_token, client, request, *a, **k):
        self.seen = refresh_token
        return refresh_token in self.live

    def get_original_scopes(self, refresh_token, request, *a, **k):
        return ["print"]

    def rotate_refresh_token(self, request):
        return self.args.rotate

    def save_bearer_token(self, token, request, *a, **k):
        issued = token.get("refresh_token")
        if issued and issued != request.refresh_token:
            self.live.discard(request.refresh_token)
            self.live.add(issued)


def refresh_token_generator(style):
    # "special": every token holds the characters form decoding changes, and "/".
    if style == "special":
        return lambda request: "r+" + secrets.token_hex(6) + "%2F&x=y/" + secrets.token_hex(4)
    if style == "long":
        return lambda request: "L" * 256
    return None  # oauthlib's own: 30 letters and digits


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--client-id", required=True)
    parser.add_argument("--client-secret", required=True)
    parser.add_argument("--refresh-token", required=True)
    parser.add_argument("--rotate", action="store_true")
    parser.add_argument("--issued-style", choices=["default", "special", "long"], default="default")
    parser.add_argument("--journal", required=True)
    parser.add_argument("--ready-file", required=True)
    args = parser.parse_args()

    validator = Validator(args)
    server = WebApplicationServer(validator, token_expires_in=3600,
                                  refresh_token_generator=refresh_token_generator(args.issued_style))

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"  # keep-alive, as the library's handle expects

        def do_POST(self):
            raw = self.rfile.read(int(self.headers.get("Content-Length", "0")))
            body = raw.decode("latin-1")
            headers = {k: v for k, v in self.headers.items()}
            validator.seen = None
            reply_headers, reply_body, status = server.create_token_response(
                "https://127.0.0.1:%d%s" % (args.port, self.path), "POST", body, headers)
            issued = None
            try:
                issued = json.loads(reply_body).get("refresh_token")
            except ValueError:
                pass
            with open(args.journal, "a") as journal:
                journal.write(json.dumps({"path": self.path, "body": body,
                                          "authorization": self.headers.get("Authorization"),
                                          "seen": validator.seen, "status": status, "reply": reply_body,
                                          "issued": issued}) + "\n")
            data = reply_body.encode()
            self.send_response(status)
            for name, value in reply_headers.items():
                self.send_header(name, value)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def log_message(self, format, *a):
            sys.stderr.write("oauthlib endpoint: " + format % a + "\n")

    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    httpd.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    httpd.socket = context.wrap_socket(httpd.socket, server_side=True)
    # Written once it listens: the port, as the test's process runner reads it.
    ready = args.ready_file + ".new"
    with open(ready, "w") as f:
        f.write("%d\n" % args.port)
    os.rename(ready, args.ready_file)
    httpd.serve_forever()


if __name__ == "__main__":
    main()
