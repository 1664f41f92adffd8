#!/usr/bin/env python3
"""HTTP/2 through the proxy, with real clients: gRPC (Python grpcio) started by `run` with
no proxy or CA option of its own, curl --http2, and nghttp.

The gRPC services (grpc_service.py) answer only HTTP/2 over TLS: one on 127.0.0.2 whose
calls carry a reference in their metadata, one on 127.0.0.3 that the vault matches by its
URL. Each answer quotes the authorization the service received, in the message and in the
trailers (or in grpc-message): the agent must see the message masked (same length, so the
protobuf still parses) and the trailers with the reference. The echo service of the other
suites speaks HTTP/1.1 only, so an h2 agent reaches it through translation.

Environment: as for e2e_test.py.
"""

import json
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

from e2e_test import (
    CLIENT_LIMIT,
    DEVGATE_BIN,
    PROXY_BIN,
    clean_env,
    fail_on_sanitizer_reports,
    make_outside_ca,
    make_outside_server_cert,
    tarnvale_stack,
)

HERE = pathlib.Path(__file__).resolve().parent
GRPC_SERVICE = HERE / "grpc_service.py"
GRPC_CLIENT = HERE / "grpc_client.py"

KEY_SECRET = "grpc-token-1"
MATCH_SECRET = "grpc-matched-2"
ECHO_SECRET = "h2-echo-3"
VAULT = {
    "entries": [
        {
            "entry_id": "grpc-key",
            "title": "GrpcKey",
            "type": "api_key",
            "urls": ["127.0.0.2"],
            "fields": [{"label": "token", "value": KEY_SECRET, "tier": 1}],
        },
        {
            "entry_id": "grpc-match",
            "title": "GrpcMatch",
            "type": "api_key",
            "urls": ["https://127.0.0.3"],
            "fields": [{"label": "token", "value": MATCH_SECRET, "tier": 1}],
        },
        {
            "entry_id": "h2-echo",
            "title": "H2Echo",
            "type": "api_key",
            "urls": ["127.0.0.4"],
            "fields": [{"label": "token", "value": ECHO_SECRET, "tier": 1}],
        },
    ]
}


class GrpcService:
    """grpc_service.py on `host`, with the log of the calls that reached it."""

    def __init__(self, cert, key, host, log_file):
        self.log_file = pathlib.Path(log_file)
        self.log_file.touch()
        self.child = tarnvale_stack.Child(
            [sys.executable, GRPC_SERVICE, cert, key, host, 0, self.log_file]
        )
        line = self.child.wait_for_line(lambda text: text.startswith("listening on"))
        self.target = line.split()[-1]

    def calls(self):
        return [json.loads(line) for line in self.log_file.read_text().splitlines() if line]


class Http2Stack:
    """Gate, services and a proxy that serves h2 in the mode `http2`."""

    def __init__(self, tmp, http2):
        self.tmp = tmp
        vault_file = tmp / "vault.json"
        vault_file.write_text(json.dumps(VAULT))
        self.gate = tarnvale_stack.Gate(DEVGATE_BIN, tmp / "gate")
        self.gate.serve(vault_file)
        pki = tmp / "pki"
        pki.mkdir()
        ca_cert, ca_key = make_outside_ca(pki)
        certs = {
            ip: make_outside_server_cert(pki, ip, ca_cert, ca_key)
            for ip in ("127.0.0.2", "127.0.0.3", "127.0.0.4")
        }
        self.keyed = GrpcService(*certs["127.0.0.2"], "127.0.0.2", tmp / "keyed.log")
        self.matched = GrpcService(*certs["127.0.0.3"], "127.0.0.3", tmp / "matched.log")
        self.echo = tarnvale_stack.EchoService(
            *certs["127.0.0.4"], tmp / "echo.log", host="127.0.0.4"
        )
        upstream_trust = tmp / "upstream-trust.pem"
        upstream_trust.write_text(pathlib.Path(self.gate.ca_file).read_text() + ca_cert.read_text())
        self.proxy = tarnvale_stack.ProxyInstall(
            PROXY_BIN, tmp / "proxy", self.gate, allow_private=True
        ).init()
        self.proxy.start(SSL_CERT_FILE=upstream_trust, TARNVALE_PROXY_HTTP2=http2)
        self.ca = self.proxy.ca_file()
        (tmp / "home").mkdir()

    def children(self):
        return [self.proxy.child, self.keyed.child, self.matched.child, self.echo.child]

    def stop(self):
        for child in self.children() + [self.gate.child]:
            if child:
                child.stop()

    def agent_env(self):
        """The environment of an agent that was never told about the proxy."""
        env = clean_env()
        for name in ("SSL_CERT_FILE", "GRPC_DEFAULT_SSL_ROOTS_FILE_PATH", "REQUESTS_CA_BUNDLE"):
            env.pop(name, None)
        env.update(
            HOME=str(self.tmp / "home"),
            TARNVALE_PROXY_LISTEN="127.0.0.1",
            TARNVALE_PROXY_PORT=str(self.proxy.port),
        )
        return env

    def run_agent(self, *argv):
        run = subprocess.run(
            [self.proxy.bin, "run", "--", *map(str, argv)],
            env=self.agent_env(),
            capture_output=True,
            text=True,
            timeout=CLIENT_LIMIT,
        )
        if run.returncode != 0:
            raise AssertionError(f"agent exit {run.returncode}: {run.stderr[-2000:]}")
        return run.stdout

    def grpc_call(self, service, method, text, authorization=None):
        argv = [sys.executable, GRPC_CLIENT, service.target, method, text]
        if authorization is not None:
            argv.append(authorization)
        return json.loads(self.run_agent(*argv))


class GrpcThroughTheProxy(unittest.TestCase):
    """grpcio offers only h2: under the default mode it gets h2, its metadata is injected,
    its trailers come back, and what the service quotes of the secret is cleaned."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = pathlib.Path(tempfile.mkdtemp(prefix="tarnvale-e2e-grpc-"))
        cls.stack = Http2Stack(cls.tmp, "auto")

    @classmethod
    def tearDownClass(cls):
        cls.stack.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)
        fail_on_sanitizer_reports()

    def assert_masked(self, message, prefix, secret):
        """`message` is `prefix` and then the place of `secret` (the whole header value the
        proxy wrote) held by a mask of the same length."""
        self.assertTrue(message.startswith(prefix), message)
        mask = message[len(prefix) :]
        self.assertEqual(len(mask), len(secret), message)
        self.assertEqual(len(set(mask)), 1, message)
        self.assertNotIn(secret, message)

    def test_unary_call_with_a_reference_in_its_metadata(self):
        seen = self.stack.grpc_call(
            self.stack.keyed, "Unary", "hello", "Bearer tarnvale://GrpcKey/token"
        )
        self.assertEqual(seen["code"], "OK", seen)
        self.assertEqual(self.stack.keyed.calls()[-1]["authorization"], f"Bearer {KEY_SECRET}")
        self.assert_masked(seen["messages"][0], "hello|authorization=", f"Bearer {KEY_SECRET}")
        self.assertEqual(
            seen["trailers"]["x-echo-authorization"], "Bearer tarnvale://GrpcKey/token"
        )

    def test_unary_call_matched_by_its_url(self):
        seen = self.stack.grpc_call(self.stack.matched, "Unary", "matched")
        self.assertEqual(seen["code"], "OK", seen)
        self.assertEqual(self.stack.matched.calls()[-1]["authorization"], f"Bearer {MATCH_SECRET}")
        self.assert_masked(seen["messages"][0], "matched|authorization=", f"Bearer {MATCH_SECRET}")

    def test_server_streaming_call_gets_every_message(self):
        seen = self.stack.grpc_call(
            self.stack.keyed, "Stream", "s", "Bearer tarnvale://GrpcKey/token"
        )
        self.assertEqual(seen["code"], "OK", seen)
        self.assertEqual(len(seen["messages"]), 3, seen)
        for index, message in enumerate(seen["messages"]):
            self.assert_masked(message, f"s#{index}|authorization=", f"Bearer {KEY_SECRET}")

    def test_error_status_and_its_message_reach_the_agent_cleaned(self):
        seen = self.stack.grpc_call(
            self.stack.keyed, "Fail", "x", "Bearer tarnvale://GrpcKey/token"
        )
        self.assertEqual(seen["code"], "PERMISSION_DENIED", seen)
        self.assertEqual(seen["details"], "denied for Bearer tarnvale://GrpcKey/token")

    def test_an_unresolvable_reference_never_reaches_the_service(self):
        before = len(self.stack.keyed.calls())
        seen = self.stack.grpc_call(
            self.stack.keyed, "Unary", "x", "Bearer tarnvale://NoSuchTitle/token"
        )
        self.assertNotEqual(seen["code"], "OK", seen)
        self.assertEqual(len(self.stack.keyed.calls()), before)


class Http2ClientsInPreferMode(unittest.TestCase):
    """With TARNVALE_PROXY_HTTP2=prefer, clients that offer both protocols get h2, also in
    front of an upstream that speaks HTTP/1.1 only."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = pathlib.Path(tempfile.mkdtemp(prefix="tarnvale-e2e-h2-"))
        cls.stack = Http2Stack(cls.tmp, "prefer")

    @classmethod
    def tearDownClass(cls):
        cls.stack.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)
        fail_on_sanitizer_reports()

    def echo_url(self, path):
        return f"https://127.0.0.4:{self.stack.echo.port}{path}"

    def test_curl_http2_to_an_http11_upstream_is_translated(self):
        out = self.stack.run_agent(
            "curl",
            "-sS",
            "--http2",
            "-w",
            "\\n%{http_version}",
            "-H",
            "Authorization: Bearer tarnvale://H2Echo/token",
            "-d",
            "a=1",
            self.echo_url("/curl-h2"),
        )
        body, version = out.rsplit("\n", 1)
        self.assertEqual(version, "2")
        received = self.stack.echo.requests()[-1]
        self.assertEqual(received["path"], "/curl-h2")
        sent = [v for n, v in received["headers"] if n.lower() == "authorization"]
        self.assertEqual(sent, [f"Bearer {ECHO_SECRET}"])
        self.assertNotIn(ECHO_SECRET, body)
        self.assertIn("tarnvale://H2Echo/token", body)

    def test_nghttp_gets_h2_and_its_answer(self):
        target = f"127.0.0.4:{self.stack.echo.port}"
        forwarder = tarnvale_stack.ConnectForwarder(
            self.stack.proxy.port, "tarnvale", self.stack.proxy.token(), target
        )
        try:
            run = subprocess.run(
                [
                    "nghttp",
                    "-v",
                    "-H",
                    f":authority: {target}",
                    "-H",
                    "authorization: Bearer tarnvale://H2Echo/token",
                    f"https://127.0.0.1:{forwarder.port}/nghttp",
                ],
                capture_output=True,
                text=True,
                timeout=CLIENT_LIMIT,
            )
        finally:
            forwarder.close()
        self.assertIn("The negotiated protocol: h2", run.stdout, run.stderr)
        self.assertRegex(run.stdout, re.compile(r":status: 200"))
        self.assertEqual(self.stack.echo.requests()[-1]["path"], "/nghttp")
        self.assertNotIn(ECHO_SECRET, run.stdout)


if __name__ == "__main__":
    unittest.main()
