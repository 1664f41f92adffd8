#!/usr/bin/env python3
"""What `serve` still holds after agents hang up while their responses are awaited.

usage: hangup-fds.py <build dir> [<agents>] [<settle seconds>]
An HTTPS service reads each request and never answers it. `agents` agents (default 100)
each open a tunnel through the proxy, send a GET and hang up (half of them with a TLS
close_notify, half with a TCP reset) before any answer. The proxy runs with
TARNVALE_PROXY_RESPONSE_TIMEOUT=0, so only the agents' leaving can end the waits. The
script prints the proxy's open descriptors and the service's open connections before the
agents, while they wait, and `settle` seconds (default 10) after they left.
"""

import base64
import http.server
import os
import pathlib
import socket
import ssl
import struct
import sys
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "scripts"))
import tarnvale_stack  # noqa: E402

OPEN = 0
OPEN_LOCK = threading.Lock()


class SilentHandler(http.server.BaseHTTPRequestHandler):
    """Reads one request, answers nothing, and holds the connection until the peer
    closes it."""

    protocol_version = "HTTP/1.1"

    def do_GET(self):
        global OPEN
        with OPEN_LOCK:
            OPEN += 1
        try:
            while self.connection.recv(1):
                pass
        except OSError:
            pass
        finally:
            with OPEN_LOCK:
                OPEN -= 1
        self.close_connection = True

    def log_message(self, *args):
        pass


def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def agent(proxy, ca, port, reset):
    raw = socket.create_connection(("127.0.0.1", proxy.port), timeout=20)
    credential = base64.b64encode(f"tarnvale:{proxy.token()}".encode()).decode()
    target = f"127.0.0.1:{port}"
    raw.sendall(
        f"CONNECT {target} HTTP/1.1\r\nProxy-Authorization: Basic {credential}" f"\r\n\r\n".encode()
    )
    reply = b""
    while not reply.endswith(b"\r\n\r\n"):
        reply += raw.recv(1)
    tls = ssl.create_default_context(cafile=str(ca)).wrap_socket(raw, server_hostname="127.0.0.1")
    tls.sendall(f"GET /wait HTTP/1.1\r\nHost: {target}\r\n\r\n".encode())
    return tls, reset


def hang_up(tls, reset):
    if reset:
        tls.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        tls.close()
        return
    # Sends close_notify; an old proxy never answers it, so do not wait long for its own.
    tls.settimeout(0.5)
    try:
        tls.unwrap().close()
    except OSError:
        tls.close()


def main():
    build = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "build").resolve()
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 100
    settle = float(sys.argv[3]) if len(sys.argv) > 3 else 10
    with tempfile.TemporaryDirectory(prefix="tarnvale-hangup-") as tmp:
        stack = tarnvale_stack.stack_of_build(build, tmp, ROOT / "bench/vault.json")
        try:
            server = tarnvale_stack.serve_https(
                SilentHandler, stack.gate.tls_cert, stack.gate.tls_key
            )
            port = server.server_address[1]
            stack.proxy.start(TARNVALE_PROXY_RESPONSE_TIMEOUT="0", TARNVALE_PROXY_AUDIT_LOG="off")
            pid = stack.proxy.child.process.pid
            print(f"before: serve holds {descriptors(pid)} descriptors", flush=True)
            agents = [agent(stack.proxy, stack.ca, port, i % 2 == 1) for i in range(count)]
            deadline = time.monotonic() + 20
            while OPEN < count and time.monotonic() < deadline:
                time.sleep(0.05)
            print(
                f"waiting: {count} agents, serve holds {descriptors(pid)} descriptors, "
                f"the service {OPEN} open connections",
                flush=True,
            )
            for tls, reset in agents:
                hang_up(tls, reset)
            time.sleep(settle)
            print(
                f"{settle:g} s after they hung up: serve holds {descriptors(pid)} "
                f"descriptors, the service {OPEN} open connections",
                flush=True,
            )
        finally:
            stack.stop()


if __name__ == "__main__":
    main()
