#!/usr/bin/env python3
"""HTTP/2 between the agent and the real proxy: a request with a reference over h2, the
TARNVALE_PROXY_HTTP2 setting, and the attacks an HTTP/2 server must survive.

A real `tarnvale-proxy serve` (enrolled against the development gate, as in e2e_test.py)
forwards to the HTTPS echo service over HTTP/1.1. The agents are Python's `h2` (Debian's
python3-h2) over a CONNECT tunnel this test opens, and raw frames built here where `h2`
refuses to make the attack. After each attack the proxy process must live with its resident
memory bounded, serve another tunnel at once, and have logged the tunnel's end with the
GOAWAY it sent.
"""

import base64
import json
import os
import pathlib
import shutil
import socket
import ssl
import struct
import subprocess
import tempfile
import time
import unittest

import h2.config
import h2.connection
import h2.events
import hpack

from e2e_test import DEVGATE_BIN, PROXY_BIN, VAULT_FILE, fail_on_sanitizer_reports
from e2e_test import tarnvale_stack

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
DATA, HEADERS, RST_STREAM, SETTINGS, PING, GOAWAY, WINDOW_UPDATE, CONTINUATION = (
    0,
    1,
    3,
    4,
    6,
    7,
    8,
    9,
)
END_STREAM, END_HEADERS = 0x1, 0x4
ENHANCE_YOUR_CALM = "ENHANCE_YOUR_CALM"
# How much the proxy's resident memory may grow over one attack. A ThreadSanitizer build
# (run with TSAN_OPTIONS set) keeps shadow memory several times the size of what it touches.
RSS_GROWTH_LIMIT_KIB = 64 * 1024 * (8 if "TSAN_OPTIONS" in os.environ else 1)


def frame(kind, flags, stream, payload=b""):
    return (
        struct.pack(">I", len(payload))[1:]
        + bytes([kind, flags])
        + struct.pack(">I", stream)
        + payload
    )


def frames_in(data):
    """(type, flags, stream, payload) of each whole frame in `data`."""
    found, at = [], 0
    while at + 9 <= len(data):
        length = int.from_bytes(data[at : at + 3], "big")
        kind, flags = data[at + 3], data[at + 4]
        stream = int.from_bytes(data[at + 5 : at + 9], "big") & 0x7FFFFFFF
        if at + 9 + length > len(data):
            break
        found.append((kind, flags, stream, data[at + 9 : at + 9 + length]))
        at += 9 + length
    return found


def hpack_integer(value, prefix_bits, first=0):
    """An HPACK integer with a `prefix_bits` prefix, the first byte's high bits `first`."""
    limit = (1 << prefix_bits) - 1
    if value < limit:
        return bytes([first | value])
    out, value = bytes([first | limit]), value - limit
    while value >= 128:
        out += bytes([value % 128 + 128])
        value //= 128
    return out + bytes([value])


def hpack_string(text):
    return hpack_integer(len(text), 7) + text


def plain_block(fields):
    """A header block of literal fields without indexing: it adds nothing to the table."""
    return b"".join(
        b"\x00" + hpack_string(name.encode()) + hpack_string(value.encode())
        for name, value in fields
    )


def vm_rss_kib(pid):
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return -1


def open_h2_tunnel(proxy, ca_file, target, alpn=("h2",), timeout=20):
    """A TLS connection to the proxy's leaf for `target` ("host:port") inside a CONNECT
    tunnel, offering `alpn`."""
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
    context = ssl.create_default_context(cafile=str(ca_file))
    context.set_alpn_protocols(list(alpn))
    return context.wrap_socket(raw, server_hostname=target.rsplit(":", 1)[0])


def h2_request(tls, authority, path, headers=(), timeout=20):
    """One GET over `tls` with the `h2` library: (status, {name: value}, body bytes)."""
    connection = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
    connection.initiate_connection()
    stream = connection.get_next_available_stream_id()
    fields = [(":method", "GET"), (":scheme", "https"), (":authority", authority)]
    connection.send_headers(stream, fields + [(":path", path)] + list(headers), end_stream=True)
    tls.sendall(connection.data_to_send())
    tls.settimeout(timeout)
    status, response_headers, body = None, {}, b""
    while True:
        data = tls.recv(65536)
        if not data:
            raise ConnectionError("the proxy closed the connection")
        for event in connection.receive_data(data):
            if isinstance(event, h2.events.ResponseReceived):
                response_headers = {k.decode(): v.decode() for k, v in event.headers}
                status = int(response_headers[":status"])
            elif isinstance(event, h2.events.DataReceived):
                body += event.data
                connection.acknowledge_received_data(event.flow_controlled_length, stream)
            elif isinstance(event, h2.events.StreamEnded):
                return status, response_headers, body
            elif isinstance(event, h2.events.StreamReset):
                raise ConnectionError(f"stream reset: {event.error_code}")
        tls.sendall(connection.data_to_send())


class Http2Through(unittest.TestCase):
    """Shares one stack: the gate, the echo service and a proxy logging to audit.log."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = pathlib.Path(tempfile.mkdtemp(prefix="tarnvale-e2e-h2-"))
        cls.stack = tarnvale_stack.Stack(PROXY_BIN, DEVGATE_BIN, cls.tmp, VAULT_FILE)
        cls.proxy = cls.stack.proxy
        cls.proxy.start()
        cls.echo = cls.stack.echo
        cls.target = f"127.0.0.1:{cls.echo.port}"
        cls.log = cls.proxy.dir / "audit.log"

    @classmethod
    def tearDownClass(cls):
        cls.stack.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)
        fail_on_sanitizer_reports()

    def records(self):
        if not self.log.exists():
            return []
        return [json.loads(line) for line in self.log.read_text().splitlines()]

    def tunnel_record(self, client, limit=20):
        """The tunnel record of the agent at `client` ("127.0.0.1:port"), once written."""
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            for record in self.records():
                if record["event"] == "tunnel" and record["client"] == client:
                    return record
            time.sleep(0.05)
        self.fail(f"no tunnel record for {client}")


class Http2ThroughTheProxy(Http2Through):
    def test_a_reference_is_replaced_in_an_h2_request(self):
        tls = open_h2_tunnel(self.proxy, self.stack.ca, self.target)
        client = "%s:%d" % tls.getsockname()[:2]
        self.assertEqual(tls.selected_alpn_protocol(), "h2")
        status, headers, body = h2_request(
            tls, self.target, "/h2/ref?q=1", [("authorization", "Bearer tarnvale://Echo/token")]
        )
        tls.close()
        self.assertEqual(status, 200)
        [received] = [r for r in self.echo.requests() if r["path"] == "/h2/ref?q=1"]
        self.assertIn(["authorization", "Bearer echo-token-1"], received["headers"])
        # The echo quotes the secret back; the agent sees its reference instead.
        self.assertNotIn(b"echo-token-1", body)
        self.assertIn(b"tarnvale://Echo/token", body)
        tunnel = self.tunnel_record(client)
        self.assertEqual(tunnel["protocol"], "h2")
        self.assertEqual(tunnel["requests"], 1)
        self.assertNotIn("goaway", tunnel)
        [request] = [
            r for r in self.records() if r["event"] == "request" and r["path"] == "/h2/ref"
        ]
        self.assertEqual(request["stream"], 1)
        self.assertEqual(
            request["injected"],
            [{"ref": "Echo/token", "header": "authorization", "place": "header:authorization"}],
        )

    def test_the_http2_setting(self):
        for value, stderr in [
            ("maybe", 'TR-5015: TARNVALE_PROXY_HTTP2: invalid value "maybe"; '),
            ("OFF", 'TR-5015: TARNVALE_PROXY_HTTP2: invalid value "OFF"; '),
        ]:
            with self.subTest(value=value):
                directory = self.tmp / f"setting-{value}"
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
                        TARNVALE_PROXY_HTTP2=value,
                    ),
                )
                self.assertEqual(run.returncode, 1)
                self.assertEqual(run.stderr, stderr + "expected auto, prefer or off\n")
                self.assertEqual([p.name for p in directory.iterdir()], ["tarnvale-proxy"])
        # "off": an agent offering only h2 fails the handshake; the banner says so.
        off = tarnvale_stack.ProxyInstall(PROXY_BIN, self.tmp / "off", self.stack.gate, True)
        off.init().start(TARNVALE_PROXY_HTTP2="off")
        try:
            off.child.wait_for_line(lambda line: line == "  HTTP/2: off (HTTP/1.1 only)")
            with self.assertRaises(ssl.SSLError) as refused:
                open_h2_tunnel(off, off.ca_file(), self.target)
            self.assertIn("no application protocol", str(refused.exception))
        finally:
            off.child.stop()


class Http2Attacks(Http2Through):
    """Each attack runs on a tunnel of its own against the one proxy."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.pid = cls.proxy.child.process.pid
        status, _, _ = h2_request(
            open_h2_tunnel(cls.proxy, cls.stack.ca, cls.target), cls.target, "/warm-up"
        )
        assert status == 200
        cls.baseline_kib = vm_rss_kib(cls.pid)

    def attack(self, send):
        """Opens an h2 tunnel, has `send(write)` write the attack, and reads what the proxy
        sends until it closes: (the agent's address, the frames received). Everything is
        written before anything is read: an SSL socket is not to be used from two threads."""
        tls = open_h2_tunnel(self.proxy, self.stack.ca, self.target)
        self.assertEqual(tls.selected_alpn_protocol(), "h2")
        client = "%s:%d" % tls.getsockname()[:2]
        try:
            tls.sendall(PREFACE + frame(SETTINGS, 0, 0))
            send(tls.sendall)
        except (OSError, ssl.SSLError):
            pass  # the proxy closed the connection while the attack was still being written
        received = bytearray()
        tls.settimeout(20)
        try:
            while piece := tls.recv(65536):
                received.extend(piece)
        except (OSError, ssl.SSLError):
            pass  # a reset after the proxy's last bytes
        tls.close()
        return client, frames_in(bytes(received))

    def assert_survived(self, client, frames, code, reason, ended="refused"):
        goaways = [payload for kind, _, _, payload in frames if kind == GOAWAY]
        self.assertTrue(goaways, "no GOAWAY reached the agent")
        self.assertIsNone(self.proxy.child.process.poll(), "the proxy process ended")
        self.assertLess(vm_rss_kib(self.pid), self.baseline_kib + RSS_GROWTH_LIMIT_KIB)
        status, _, _ = h2_request(
            open_h2_tunnel(self.proxy, self.stack.ca, self.target), self.target, "/after"
        )
        self.assertEqual(status, 200, "the next tunnel was not served")
        record = self.tunnel_record(client)
        self.assertEqual(record["protocol"], "h2")
        self.assertEqual(record["reason"], ended)
        self.assertEqual(record["goaway"], code, record)
        self.assertIn(reason, record["goaway_reason"])

    def head_block(self, path="/attack", method="GET"):
        """The request's fields as literals that touch no HPACK table."""
        fields = [(":method", method), (":scheme", "https"), (":authority", self.target)]
        return plain_block(fields + [(":path", path)])

    def test_rapid_reset(self):
        def send(write):
            for batch in range(20):
                burst = b""
                for n in range(50):
                    stream = 2 * (batch * 50 + n) + 1
                    burst += frame(HEADERS, END_HEADERS | END_STREAM, stream, self.head_block())
                    burst += frame(RST_STREAM, 0, stream, struct.pack(">I", 8))  # CANCEL
                write(burst)

        client, frames = self.attack(send)
        self.assert_survived(client, frames, ENHANCE_YOUR_CALM, "rapid reset")

    def test_continuation_flood(self):
        def send(write):
            block = self.head_block()
            write(frame(HEADERS, 0, 1, block[:4]))
            for _ in range(2000):
                write(frame(CONTINUATION, 0, 1, b"\x00\x01a\x01b"))

        client, frames = self.attack(send)
        self.assert_survived(client, frames, ENHANCE_YOUR_CALM, "CONTINUATION flood")

    def test_settings_flood(self):
        client, frames = self.attack(lambda write: write(frame(SETTINGS, 0, 0) * 5000))
        self.assert_survived(client, frames, ENHANCE_YOUR_CALM, "SETTINGS flood")

    def test_ping_flood(self):
        client, frames = self.attack(lambda write: write(frame(PING, 0, 0, b"12345678") * 5000))
        self.assert_survived(client, frames, ENHANCE_YOUR_CALM, "PING flood")

    def test_empty_data_flood(self):
        def send(write):
            write(frame(HEADERS, END_HEADERS, 1, self.head_block("/upload", "POST")))
            write(frame(DATA, 0, 1) * 5000)

        client, frames = self.attack(send)
        self.assert_survived(client, frames, ENHANCE_YOUR_CALM, "empty DATA flood")

    def test_hpack_bomb(self):
        # One 4000-byte table entry, then 12,000 references to it in the same block: 48 MB
        # of decoded fields from 16 KB on the wire. The stream gets 431.
        entry = b"\x40" + hpack_string(b"x-big") + hpack_string(b"v" * 4000)
        references = b"\xbe" * 12000  # indexed field 62: the newest dynamic entry

        def send(write):
            block = self.head_block() + entry + references
            write(frame(HEADERS, END_HEADERS | END_STREAM, 1, block))

        client, frames = self.attack(send)
        answers = [
            payload for kind, _, stream, payload in frames if kind == HEADERS and stream == 1
        ]
        self.assertTrue(answers, "no answer on the bombed stream")
        self.assertEqual(hpack.Decoder().decode(answers[0])[0], (":status", "431"))
        self.assert_survived(client, frames, ENHANCE_YOUR_CALM, "request head over the limit")

    def test_stream_id_exhaustion(self):
        # The last stream id a client has, then one it already spent (ignored as a frame of
        # a closed stream). The connection can carry no more requests: GOAWAY at once, not
        # after the idle limit.
        def send(write):
            write(frame(HEADERS, END_HEADERS | END_STREAM, 0x7FFFFFFF, self.head_block()))
            write(frame(HEADERS, END_HEADERS | END_STREAM, 1, self.head_block()))

        started = time.monotonic()
        client, frames = self.attack(send)
        self.assertLess(time.monotonic() - started, 10)
        answered = [stream for kind, _, stream, _ in frames if kind == HEADERS]
        self.assertEqual(answered, [0x7FFFFFFF])
        self.assert_survived(client, frames, "NO_ERROR", "stream ids exhausted", ended="closed")

    def test_window_update_overflow(self):
        def send(write):
            write(frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", 0x7FFFFFFF)))

        client, frames = self.attack(send)
        self.assert_survived(client, frames, "FLOW_CONTROL_ERROR", "")


if __name__ == "__main__":
    unittest.main()
