#!/usr/bin/env python3
"""Long-lived exchanges through the real proxy: WebSocket sessions, long waits for a response
head, and event streams.

A real `tarnvale-proxy serve` (enrolled against the development gate, as in e2e_test.py)
forwards to servers that run inside this test process on loopback with the gate's TLS
certificate (which the proxy trusts through SSL_CERT_FILE): a WebSocket server from Python
`websockets`, and an HTTPS server whose answers wait, stream events, or both. The
WebSocket client is `websockets` too, over a CONNECT tunnel this test opens itself
(`websockets` has no proxy support of its own); the long wait is curl's.
"""

import asyncio
import base64
import http
import http.server
import json
import os
import pathlib
import re
import shutil
import socket
import socketserver
import ssl
import subprocess
import tempfile
import threading
import time
import unittest

import websockets
import websockets.exceptions

from e2e_test import DEVGATE_BIN, PROXY_BIN, VAULT_FILE, clean_env, fail_on_sanitizer_reports
from e2e_test import curl_argv, tarnvale_stack, tr5037

SECRET_REFERENCE = "Bearer tarnvale://Echo/token"
SECRET_SENT = "Bearer echo-token-1"
MESSAGE_LIMIT = 2 * 1024 * 1024  # both ends accept the 1 MiB message


def server_context(gate):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(str(gate.tls_cert), str(gate.tls_key))
    return context


def connect_through(proxy, target, timeout=20):
    """A TCP connection to `proxy` that has been answered 200 to CONNECT `target`
    ("host:port"); the caller starts TLS on it."""
    raw = socket.create_connection(("127.0.0.1", proxy.port), timeout=timeout)
    credential = base64.b64encode(f"tarnvale:{proxy.token()}".encode()).decode()
    raw.sendall(
        f"CONNECT {target} HTTP/1.1\r\nHost: {target}\r\n"
        f"Proxy-Authorization: Basic {credential}\r\n\r\n".encode()
    )
    reply = b""
    while not reply.endswith(b"\r\n\r\n"):
        piece = raw.recv(1)
        if not piece:
            raise ConnectionError(f"proxy closed during CONNECT: {reply!r}")
        reply += piece
    if not reply.startswith(b"HTTP/1.1 200"):
        raise ConnectionError(f"CONNECT refused: {reply!r}")
    return raw


def open_tunnel(proxy, target, ca_file, timeout=20):
    """connect_through with TLS to the proxy's leaf for the target host established."""
    raw = connect_through(proxy, target, timeout)
    context = ssl.create_default_context(cafile=str(ca_file))
    return context.wrap_socket(raw, server_hostname=target.rsplit(":", 1)[0])


def read_response(tls, limit=20):
    """One response with a Content-Length body: (status, head text, body bytes)."""
    tls.settimeout(limit)
    received = b""
    while b"\r\n\r\n" not in received:
        piece = tls.recv(65536)
        if not piece:
            raise ConnectionError(f"closed before a whole head: {received!r}")
        received += piece
    head, _, body = received.partition(b"\r\n\r\n")
    text = head.decode("latin-1")
    length = re.search(r"(?im)^content-length:\s*(\d+)", text)
    while length and len(body) < int(length.group(1)):
        piece = tls.recv(65536)
        if not piece:
            break
        body += piece
    return int(text.split()[1]), text, body


def upgrade_request(target, path, extra=""):
    return (
        f"GET {path} HTTP/1.1\r\nHost: {target}\r\nUpgrade: websocket\r\n"
        "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
        f"Sec-WebSocket-Version: 13\r\n{extra}\r\n"
    ).encode()


def read_until_closed(tls, limit=20):
    """Everything `tls` delivers until the other side closes; raises on a time-out."""
    tls.settimeout(limit)
    received = b""
    while True:
        try:
            piece = tls.recv(65536)
        except ssl.SSLEOFError:
            return received
        if not piece:
            return received
        received += piece


class WebSocketServer:
    """A `websockets` server on its own event loop thread. Paths choose the behaviour:
    /echo greets, then echoes every message as it came (text or binary); /server-closes
    closes with 4001 "bye" when told; /refused answers 403; anything else waits for the
    client. Every handshake that reached the server is recorded with its headers, and each
    session's close code once it has ended."""

    def __init__(self, gate):
        self.handshakes = []
        self.closes = {}
        self._changed = threading.Condition()
        self._loop = asyncio.new_event_loop()
        ready = threading.Event()
        self._thread = threading.Thread(target=self._run, args=(gate, ready), daemon=True)
        self._thread.start()
        ready.wait(20)

    def _run(self, gate, ready):
        asyncio.set_event_loop(self._loop)
        serving = websockets.serve(
            self._handle,
            "127.0.0.1",
            0,
            ssl=server_context(gate),
            process_request=self._process_request,
            ping_interval=None,
            max_size=MESSAGE_LIMIT,
        )
        self._server = self._loop.run_until_complete(serving)
        self.port = self._server.sockets[0].getsockname()[1]
        ready.set()
        self._loop.run_forever()

    async def _process_request(self, path, headers):
        with self._changed:
            self.handshakes.append((path, list(headers.raw_items())))
            self._changed.notify_all()
        if path == "/refused":
            return http.HTTPStatus.FORBIDDEN, [("Content-Type", "text/plain")], b"refused\n"
        return None

    async def _handle(self, websocket):
        try:
            if websocket.path == "/echo":
                await websocket.send("welcome")
                async for message in websocket:
                    await websocket.send(message)
            elif websocket.path == "/server-closes":
                await websocket.recv()
                await websocket.close(4001, "bye")
            else:
                await websocket.wait_closed()
        except websockets.exceptions.ConnectionClosed:
            pass
        with self._changed:
            self.closes[websocket.path] = websocket.close_code
            self._changed.notify_all()

    def close_code(self, path, limit=20):
        """The close code the server saw for the session on `path`, once it has ended."""
        with self._changed:
            if not self._changed.wait_for(lambda: path in self.closes, limit):
                raise TimeoutError(f"the session on {path} did not end within {limit} s")
            return self.closes[path]

    def handshake_headers(self, path):
        return [headers for seen, headers in self.handshakes if seen == path]

    def stop(self):
        async def shut():
            self._server.close()
            await self._server.wait_closed()

        asyncio.run_coroutine_threadsafe(shut(), self._loop).result(20)
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(20)
        self._loop.close()


async def ws_connect(proxy, ca_file, port, path, headers=None):
    """A `websockets` client session to wss://127.0.0.1:<port><path> through `proxy`: the
    tunnel is opened here, and the client runs its own TLS (to the proxy's leaf) over it."""
    target = f"127.0.0.1:{port}"
    raw = await asyncio.to_thread(connect_through, proxy, target)
    raw.settimeout(None)
    context = ssl.create_default_context(cafile=str(ca_file))
    return await websockets.connect(
        f"wss://{target}{path}",
        sock=raw,
        ssl=context,
        server_hostname="127.0.0.1",
        extra_headers=headers or {},
        ping_interval=None,
        max_size=MESSAGE_LIMIT,
        compression=None,
        open_timeout=20,
    )


def run(coroutine, limit=60):
    return asyncio.run(asyncio.wait_for(coroutine, limit))


class WebSocketThroughTheProxy(unittest.TestCase):
    """`wss://` sessions through the running proxy, with a reference in the handshake."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = pathlib.Path(tempfile.mkdtemp(prefix="tarnvale-e2e-ws-"))
        cls.stack = tarnvale_stack.Stack(PROXY_BIN, DEVGATE_BIN, cls.tmp, VAULT_FILE)
        cls.stack.proxy.start()
        cls.ws = WebSocketServer(cls.stack.gate)

    @classmethod
    def tearDownClass(cls):
        cls.ws.stop()
        cls.stack.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)
        fail_on_sanitizer_reports()

    def proxy_log(self, predicate, proxy=None):
        proxy = proxy or self.stack.proxy
        return proxy.child.wait_for_line(predicate, limit=20, stream="stderr")

    def test_a_session_carries_the_secret_and_relays_messages_both_ways(self):
        big = os.urandom(1024 * 1024)

        async def session():
            ws = await ws_connect(
                self.stack.proxy,
                self.stack.ca,
                self.ws.port,
                "/echo",
                {"Authorization": SECRET_REFERENCE},
            )
            seen = [await ws.recv()]
            for message in ("hello", b"\x00\x01\xfe\xff", big, "x" * (1024 * 1024)):
                await ws.send(message)
                seen.append(await ws.recv())
            pong = await ws.ping(b"probe")
            await asyncio.wait_for(pong, 20)
            await ws.close(1000, "done")
            return seen, ws.close_code

        seen, close_code = run(session())
        self.assertEqual(seen[0], "welcome")
        self.assertEqual(seen[1], "hello")
        self.assertEqual(seen[2], b"\x00\x01\xfe\xff")
        self.assertEqual(type(seen[3]), bytes)
        self.assertTrue(seen[3] == big, "the 1 MiB binary message came back changed")
        self.assertEqual(seen[4], "x" * (1024 * 1024))
        self.assertEqual(close_code, 1000)
        # The client's close reached the server.
        self.assertEqual(self.ws.close_code("/echo"), 1000)

        [headers] = self.ws.handshake_headers("/echo")
        authorization = [v for n, v in headers if n.lower() == "authorization"]
        self.assertEqual(authorization, [SECRET_SENT])
        self.assertNotIn("tarnvale://", repr(headers))
        self.assertEqual([v for n, v in headers if n.lower() == "upgrade"], ["websocket"])

        host = re.escape(f"127.0.0.1:{self.ws.port}")
        self.proxy_log(lambda line: re.fullmatch(f"WebSocket to {host} opened", line))
        ended = re.compile(
            f"WebSocket to {host} ended after \\d+\\.\\d s: (\\d+) bytes up, "
            "(\\d+) bytes down \\((upstream|agent) closed\\)"
        )

        def this_session(line):
            # Both messages of 1 MiB went each way, with the frames around them.
            match = ended.fullmatch(line)
            return match and min(int(match.group(1)), int(match.group(2))) > 2 * 1024 * 1024

        self.proxy_log(this_session)
        self.assert_websocket_record("/echo", 2 * 1024 * 1024)

    def assert_websocket_record(self, path, at_least):
        """The decision log holds the session's "websocket" line after its "request" line
        (status 101), with more than `at_least` bytes each way. Either side may close the
        connection first after the closing handshake."""
        log = self.stack.proxy.dir / "audit.log"
        deadline = time.monotonic() + 20
        while True:
            lines = [json.loads(line) for line in log.read_text().splitlines()]
            opened = [r for r in lines if r["event"] == "request" and r["path"] == path]
            ended = [r for r in lines if r["event"] == "websocket" and r["path"] == path]
            if (opened and ended) or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        self.assertEqual(len(opened), 1, lines)
        self.assertEqual(len(ended), 1, lines)
        self.assertEqual(opened[0]["status"], 101)
        # The handshake received a secret (a reference, or the URL match); the 101 head was
        # searched for it and did not carry it.
        self.assertEqual(opened[0]["scrubbed"], 0)
        record = ended[0]
        self.assertEqual(
            list(record),
            [
                "ts",
                "event",
                "id",
                "client",
                "agent",
                "host",
                "port",
                "path",
                "reason",
                "duration_ms",
                "bytes_up",
                "bytes_down",
            ],
        )
        self.assertEqual(record["id"], opened[0]["id"])
        self.assertEqual((record["host"], record["port"]), ("127.0.0.1", self.ws.port))
        self.assertIn(record["reason"], ("agent closed", "upstream closed"))
        self.assertGreater(min(record["bytes_up"], record["bytes_down"]), at_least)
        self.assertLess(record["duration_ms"], 120_000)

    def test_a_close_from_the_server_reaches_the_client(self):
        async def session():
            ws = await ws_connect(self.stack.proxy, self.stack.ca, self.ws.port, "/server-closes")
            await ws.send("close please")
            with self.assertRaises(websockets.exceptions.ConnectionClosed):
                await ws.recv()
            await ws.wait_closed()
            return ws.close_code, ws.close_reason

        self.assertEqual(run(session()), (4001, "bye"))
        self.assertEqual(self.ws.close_code("/server-closes"), 4001)
        self.assert_websocket_record("/server-closes", 0)

    def test_an_upgrade_the_server_refuses_is_answered_and_ends_the_tunnel(self):
        async def session():
            with self.assertRaises(websockets.exceptions.InvalidStatusCode) as refused:
                await ws_connect(self.stack.proxy, self.stack.ca, self.ws.port, "/refused")
            return refused.exception.status_code

        self.assertEqual(run(session()), 403)
        # By hand, to see the tunnel end after the answer.
        target = f"127.0.0.1:{self.ws.port}"
        tunnel = open_tunnel(self.stack.proxy, target, self.stack.ca)
        with tunnel:
            tunnel.sendall(upgrade_request(target, "/refused"))
            answer = read_until_closed(tunnel)
        self.assertTrue(answer.startswith(b"HTTP/1.1 403 "), answer)
        # The handshake received the URL-matched secret, so its answer was scanned for it
        # and comes re-framed in chunks.
        self.assertTrue(answer.endswith(b"\r\n\r\n8\r\nrefused\n\r\n0\r\n\r\n"), answer)
        self.assertEqual(len(self.ws.handshake_headers("/refused")), 2)

    def test_a_reference_to_an_entry_not_bound_to_the_host_is_refused_before_upstream(self):
        async def session():
            with self.assertRaises(websockets.exceptions.InvalidStatusCode) as refused:
                await ws_connect(
                    self.stack.proxy,
                    self.stack.ca,
                    self.ws.port,
                    "/unbound",
                    {"Authorization": "Bearer tarnvale://Elsewhere/token"},
                )
            return refused.exception.status_code

        self.assertEqual(run(session()), 502)
        target = f"127.0.0.1:{self.ws.port}"
        with open_tunnel(self.stack.proxy, target, self.stack.ca) as tunnel:
            tunnel.sendall(
                upgrade_request(
                    target, "/unbound", "Authorization: Bearer tarnvale://Elsewhere/token\r\n"
                )
            )
            status, _, body = read_response(tunnel)
        self.assertEqual(status, 502)
        self.assertEqual(body.decode(), tr5037("Elsewhere", "127.0.0.1") + "\n")
        self.assertEqual(self.ws.handshake_headers("/unbound"), [])

    def test_an_idle_session_is_closed_at_the_idle_limit(self):
        short = tarnvale_stack.ProxyInstall(
            PROXY_BIN, self.tmp / "short-idle", self.stack.gate, allow_private=True
        ).init()
        short.start(TARNVALE_PROXY_WEBSOCKET_IDLE_TIMEOUT=2)
        try:
            short.child.wait_for_line(lambda line: line == "  WebSocket idle timeout: 2 s")
            ca = short.ca_file()

            async def session():
                ws = await ws_connect(short, ca, self.ws.port, "/idle")
                started = time.monotonic()
                await asyncio.wait_for(ws.wait_closed(), 30)
                return time.monotonic() - started, ws.close_code

            lasted, close_code = run(session())
            self.assertGreaterEqual(lasted, 1.5)
            self.assertLess(lasted, 15)
            self.assertEqual(close_code, 1006)  # no close frame: the proxy cut both sides
            self.assertEqual(self.ws.close_code("/idle"), 1006)
            self.proxy_log(
                lambda line: line.startswith("WebSocket to ")
                and line.endswith(" bytes down (idle limit)"),
                proxy=short,
            )
        finally:
            short.child.stop()


class SlowAndStreamingUpstream:
    """An HTTPS server in this process: /slow/<n> answers "late" after n seconds;
    /events streams 20 server-sent events 200 ms apart (chunked) after its head, recording
    when each was written."""

    EVENTS = 20

    def __init__(self, gate):
        self.sent = {}
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):  # noqa: N802 - the base class's name
                if self.path.startswith("/slow/"):
                    time.sleep(int(self.path.rsplit("/", 1)[1]))
                    self.send_response(200)
                    self.send_header("Content-Length", "5")
                    self.end_headers()
                    self.wfile.write(b"late\n")
                    return
                self.send_response(200)
                self.send_header("Content-Type", "text/event-stream")
                self.send_header("Transfer-Encoding", "chunked")
                self.end_headers()
                # Each event 200 ms after the one before, the first 200 ms after the head,
                # so that no event travels together with it.
                for n in range(outer.EVENTS):
                    time.sleep(0.2)
                    event = f"data: event-{n}\n\n".encode()
                    outer.sent[n] = time.monotonic()
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(event), event))
                self.wfile.write(b"0\r\n\r\n")

            def log_message(self, format, *args):  # noqa: A002
                pass

        class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
            daemon_threads = True

            def handle_error(self, request, client_address):
                pass  # a client that gave up on /slow is expected

        self.server = Server(("127.0.0.1", 0), Handler)
        self.server.socket = server_context(gate).wrap_socket(self.server.socket, server_side=True)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class ResponseWaitsAndEventStreams(unittest.TestCase):
    """The response-head wait (default and set), its settings at start-up, and events that
    reach the agent as they are sent."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = pathlib.Path(tempfile.mkdtemp(prefix="tarnvale-e2e-waits-"))
        cls.stack = tarnvale_stack.Stack(PROXY_BIN, DEVGATE_BIN, cls.tmp, VAULT_FILE)
        cls.stack.proxy.start()
        cls.short = tarnvale_stack.ProxyInstall(
            PROXY_BIN, cls.tmp / "short", cls.stack.gate, allow_private=True
        ).init()
        cls.short.start(TARNVALE_PROXY_RESPONSE_TIMEOUT=2)
        cls.upstream = SlowAndStreamingUpstream(cls.stack.gate)

    @classmethod
    def tearDownClass(cls):
        cls.upstream.stop()
        cls.short.child.stop()
        cls.stack.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)
        fail_on_sanitizer_reports()

    def curl(self, proxy, path):
        """(status, body, seconds taken) of curl's GET of `path` through `proxy`."""
        marker = "\n--status--"
        url = f"https://127.0.0.1:{self.upstream.port}{path}"
        argv = curl_argv(
            proxy.proxy_url(), proxy.ca_file(), url, {}, "-w", marker + "%{http_code}", max_time=90
        )
        started = time.monotonic()
        run = subprocess.run(argv, capture_output=True, text=True, timeout=120, env=clean_env())
        lasted = time.monotonic() - started
        body, _, status = run.stdout.rpartition(marker)
        return int(status or 0), body, lasted

    def test_a_head_after_45_seconds_arrives_with_the_default_wait(self):
        status, body, lasted = self.curl(self.stack.proxy, "/slow/45")
        self.assertEqual((status, body), (200, "late\n"))
        self.assertGreaterEqual(lasted, 45)

    def test_a_short_wait_answers_504_when_it_passes(self):
        self.short.child.wait_for_line(lambda line: line == "  Response head timeout: 2 s")
        status, body, lasted = self.curl(self.short, "/slow/30")
        self.assertEqual((status, body), (504, "TR-5070: upstream timed out\n"))
        self.assertGreaterEqual(lasted, 1.5)
        self.assertLess(lasted, 10)
        expected = (
            f"TR-5070: upstream https://127.0.0.1:{self.upstream.port}/slow/30: "
            "response header timeout"
        )
        self.short.child.wait_for_line(lambda line: line == expected, limit=10, stream="stderr")

    def test_events_reach_the_agent_as_they_are_sent(self):
        target = f"127.0.0.1:{self.upstream.port}"
        arrived = {}
        with open_tunnel(self.stack.proxy, target, self.stack.ca) as tunnel:
            tunnel.sendall(f"GET /events HTTP/1.1\r\nHost: {target}\r\n\r\n".encode())
            tunnel.settimeout(20)
            received = b""
            while len(arrived) < SlowAndStreamingUpstream.EVENTS:
                piece = tunnel.recv(65536)
                if not piece:
                    break
                now = time.monotonic()
                received += piece
                for n in range(SlowAndStreamingUpstream.EVENTS):
                    if n not in arrived and f"data: event-{n}\n\n".encode() in received:
                        arrived[n] = now
        self.assertIn(b"text/event-stream", received)
        self.assertEqual(sorted(arrived), list(range(SlowAndStreamingUpstream.EVENTS)))
        delays = {n: round(arrived[n] - self.upstream.sent[n], 3) for n in arrived}
        self.assertTrue(all(delay < 0.05 for delay in delays.values()), delays)

    def test_malformed_waits_stop_start_up_with_the_variable_and_value(self):
        cases = [
            ("TARNVALE_PROXY_RESPONSE_TIMEOUT", "ten", 0),
            ("TARNVALE_PROXY_RESPONSE_TIMEOUT", "-1", 0),
            ("TARNVALE_PROXY_RESPONSE_TIMEOUT", "86401", 0),
            ("TARNVALE_PROXY_IDLE_TIMEOUT", "0", 1),
            ("TARNVALE_PROXY_IDLE_TIMEOUT", "", 1),
            ("TARNVALE_PROXY_WEBSOCKET_IDLE_TIMEOUT", " 5", 1),
        ]
        for name, value, least in cases:
            with self.subTest(variable=name, value=value):
                directory = self.tmp / f"malformed-{len(list(self.tmp.iterdir()))}"
                directory.mkdir()
                shutil.copy2(PROXY_BIN, directory / "tarnvale-proxy")
                run = subprocess.run(
                    [directory / "tarnvale-proxy", "serve"],
                    capture_output=True,
                    text=True,
                    timeout=30,
                    env=tarnvale_stack.proxy_env(
                        self.stack.gate,
                        TARNVALE_PROXY_PORT=tarnvale_stack.free_port(),
                        **{name: value},
                    ),
                )
                self.assertEqual(run.returncode, 1)
                self.assertEqual(run.stdout, "")
                self.assertEqual(
                    run.stderr,
                    f'TR-5013: {name}: invalid value "{value}"; expected whole '
                    f"seconds from {least} to 86400\n",
                )
                # Stopped before it made any file.
                self.assertEqual([p.name for p in directory.iterdir()], ["tarnvale-proxy"])


if __name__ == "__main__":
    unittest.main()
