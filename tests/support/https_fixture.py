"""HTTPS server for tests, on 127.0.0.1 (or ADDRESS) with the certificate in its state directory.

Usage: https_fixture.py STATE_DIR [PORT [ADDRESS]]

STATE_DIR holds cert.pem and key.pem. Every request answers as reply.json (and the raw body file)
there say at the moment it arrives, and its target is appended to requests.log first, its
client's port and whether its TLS session was resumed ("resumed" or "new") to connections.log.
Once the server listens on PORT (0 or without it, a free one), its port is written to the file port.
"""

import http.server
import json
import os
import ssl
import sys
import time


def state_file(name):
    return os.path.join(sys.argv[1], name)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        with open(state_file("requests.log"), "a", encoding="utf-8") as log:
            log.write(self.path + "\n")
        with open(state_file("connections.log"), "a", encoding="utf-8") as log:
            resumed = "resumed" if self.connection.session_reused else "new"
            log.write(f"{self.client_address[1]} {resumed}\n")
        with open(state_file("reply.json"), encoding="utf-8") as f:
            reply = json.load(f)
        with open(state_file("body"), "rb") as f:
            body = f.read()
        time.sleep(reply["delay_ms"] / 1000)
        if reply["close"]:
            self.close_connection = True
            return
        self.send_response(reply["status"])
        for name, value in reply["headers"]:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        trickle_ms = reply.get("trickle_ms", 0)
        if not trickle_ms:
            self.wfile.write(body)
            return
        for i in range(len(body)):
            self.wfile.write(body[i:i + 1])
            self.wfile.flush()
            time.sleep(trickle_ms / 1000)

    def log_message(self, format, *args):
        pass


def main():
    port = int(sys.argv[2]) if len(sys.argv) > 2 else 0
    address = sys.argv[3] if len(sys.argv) > 3 else "127.0.0.1"
    server = http.server.ThreadingHTTPServer((address, port), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(state_file("cert.pem"), state_file("key.pem"))
    server.socket = context.wrap_socket(server.socket, server_side=True)
    with open(state_file("port.tmp"), "w", encoding="utf-8") as f:
        f.write(str(server.server_address[1]))
    os.rename(state_file("port.tmp"), state_file("port"))
    server.serve_forever()


if __name__ == "__main__":
    main()
