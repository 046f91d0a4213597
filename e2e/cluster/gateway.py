#!/usr/bin/env python3
"""A small HTTPS gateway that exchanges API keys for tokens, for local runs.

It answers POST /api/savrelle/v1/api-keys/token with {"token": ...} when the
JSON body's client_id and client_secret match a key it was given, and with 401
otherwise. It listens on 127.0.0.1 only, on the given port or a free one, and
writes the port it got to --port-file once it accepts connections.

Keys come from --keys-file, one "client_id client_secret token" per line, so
that no secret stands on a command line.
"""

import argparse
import http.server
import json
import os
import ssl
import sys

TOKEN_PATH = "/api/savrelle/v1/api-keys/token"


def load_keys(path):
    keys = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            fields = line.split()
            if len(fields) == 3:
                keys[(fields[0], fields[1])] = fields[2]
    return keys


def make_handler(keys_file):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def reply(self, status, body):
            data = json.dumps(body).encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def do_POST(self):
            length = int(self.headers.get("Content-Length") or 0)
            raw = self.rfile.read(length)
            if self.path != TOKEN_PATH:
                self.reply(404, {"error": "not found"})
                return
            try:
                request = json.loads(raw)
                key = (request["client_id"], request["client_secret"])
            except (ValueError, KeyError, TypeError):
                self.reply(400, {"error": "bad request"})
                return
            # Read on every request so that a test can add keys while it runs.
            token = load_keys(keys_file).get(key)
            if token is None:
                self.reply(401, {"error": "invalid API key"})
            else:
                self.reply(200, {"token": token})

        def log_message(self, *args):
            pass

    return Handler


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--keys-file", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--port-file", required=True)
    args = parser.parse_args()

    server = http.server.ThreadingHTTPServer(("127.0.0.1", args.port),
                                             make_handler(args.keys_file))
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    tmp = args.port_file + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(str(server.server_address[1]))
    os.replace(tmp, args.port_file)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
