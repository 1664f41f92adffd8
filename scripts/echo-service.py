#!/usr/bin/env python3
"""A small HTTPS echo service on loopback for the demo and the end-to-end tests.

Every request is answered with 200 and a JSON document of what arrived: method, path (with
the query), headers in arrival order and the body as text. Each request is also appended,
as one JSON line, to the log file when one is given, so a test can tell what reached the
service and what did not. With the environment variable ECHO_PRINT=1 each request's line
and headers are also printed on standard error.

The query may ask for more, as an upstream that quotes what it received would do:
`headers=echo` repeats each request header as a response header `X-Echoed-<name>`;
`encoding=<coding>` compresses the answer with gzip, deflate, br or zstd whatever the
request accepts (any other coding is named in Content-Encoding with the body left as it
is); given more than once, the codings are applied in that order, each named on a
Content-Encoding line of its own. The path /events answers with a server-sent event stream
instead: `count` events (default 3), `interval_ms` apart (default 200), each a JSON object
with its number, the time it was sent (`sent`, seconds since the epoch) and the request's
Authorization value. The path /protobuf answers with a protobuf message instead
(application/x-protobuf, made by `protobuf_echo`): field 1 the request's Authorization
value, field 2 its path.

usage: echo-service.py <cert.pem> <key.pem> <host> <port> [<log file>]
A port of 0 picks a free one; the service prints "listening on <host>:<port>" once ready.
"""

import gzip
import http.server
import json
import os
import signal
import socketserver
import ssl
import sys
import threading
import time
import urllib.parse
import zlib

MAX_BODY = 16 * 1024 * 1024


class EchoHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    log_file = None
    log_lock = threading.Lock()

    def _echo(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length > MAX_BODY:
            self.send_error(413)
            return
        body = self.rfile.read(length) if length else b""
        received = {
            "method": self.command,
            "path": self.path,
            "headers": [[name, value] for name, value in self.headers.items()],
            "body": body.decode("utf-8", "replace"),
        }
        if self.log_file:
            with self.log_lock, open(self.log_file, "a", encoding="utf-8") as log:
                log.write(json.dumps(received) + "\n")
        if os.environ.get("ECHO_PRINT") == "1":
            lines = [f"{self.command} {self.path}"]
            lines += [f"  {name}: {value}" for name, value in self.headers.items()]
            print("echo service received:\n" + "\n".join(lines), file=sys.stderr, flush=True)
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query)
        if url.path == "/events":
            self._events(query)
            return
        if url.path == "/protobuf":
            answer = protobuf_echo(self.headers.get("Authorization", ""), self.path)
            self.send_response(200)
            self.send_header("Content-Type", "application/x-protobuf")
            self.send_header("Content-Length", str(len(answer)))
            self.end_headers()
            self.wfile.write(answer)
            return
        answer = json.dumps(received, indent=2).encode() + b"\n"
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        if query.get("headers") == ["echo"]:
            for name, value in self.headers.items():
                self.send_header(f"X-Echoed-{name}", value)
        for coding in query.get("encoding", []):
            answer = encode(answer, coding)
            self.send_header("Content-Encoding", coding)
        self.send_header("Content-Length", str(len(answer)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(answer)

    def _events(self, query):
        count = int(query.get("count", ["3"])[0])
        interval = int(query.get("interval_ms", ["200"])[0]) / 1000
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        for number in range(count):
            event = {
                "n": number,
                "sent": time.time(),
                "authorization": self.headers.get("Authorization"),
            }
            data = f"data: {json.dumps(event)}\n\n".encode()
            self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
            self.wfile.flush()
            time.sleep(interval)
        self.wfile.write(b"0\r\n\r\n")

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = _echo

    def log_message(self, format, *args):  # noqa: A002 - the base class's name
        pass


def protobuf_echo(authorization, path):
    """The protobuf message /protobuf answers: fields 1 and 2 (length-delimited strings)."""
    out = b""
    for number, text in ((1, authorization), (2, path)):
        data = text.encode()
        out += bytes([number << 3 | 2]) + varint(len(data)) + data
    return out


def varint(value):
    out = b""
    while value >= 0x80:
        out += bytes([value & 0x7F | 0x80])
        value >>= 7
    return out + bytes([value])


def encode(body, coding):
    """`body` compressed with `coding`; unchanged for a coding this service does not know."""
    if coding == "gzip":
        return gzip.compress(body, mtime=0)  # no timestamp: the same body, the same bytes
    if coding == "deflate":
        return zlib.compress(body)
    if coding == "br":
        import brotli  # Debian python3-brotli; imported only when asked for

        return brotli.compress(body)
    if coding == "zstd":
        import zstandard  # Debian python3-zstandard

        return zstandard.ZstdCompressor().compress(body)
    return body


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def stop_on_signal(signum, frame):
    raise KeyboardInterrupt


def main():
    # Explicit, so that a start with SIGINT ignored (a background job) still stops cleanly.
    signal.signal(signal.SIGINT, stop_on_signal)
    signal.signal(signal.SIGTERM, stop_on_signal)
    if len(sys.argv) not in (5, 6):
        print(__doc__.strip().splitlines()[-2], file=sys.stderr)
        return 1
    cert, key, host, port = sys.argv[1:5]
    EchoHandler.log_file = sys.argv[5] if len(sys.argv) == 6 else None
    server = Server((host, int(port)), EchoHandler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    # The handshake runs in the request's thread, so one stalled client blocks nobody else.
    server.socket = context.wrap_socket(
        server.socket, server_side=True, do_handshake_on_connect=False
    )
    print(f"listening on {host}:{server.server_address[1]}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
