#!/usr/bin/env python3
"""Secrets scrubbed from responses, through the whole program with real clients.

The echo service quotes back every request header (in its JSON body and, with
`headers=echo`, as response headers), compressed when asked (`encoding=`), or streams
server-sent events that carry the Authorization value. Requests into which the proxy wrote a
secret must come back with the agent's references in place of every secret; responses to
other requests must arrive byte for byte as the service sent them.

Environment: as for e2e_test.py.
"""

import base64
import importlib.util
import json
import pathlib
import shutil
import subprocess
import tempfile
import time
import unittest

import requests

from e2e_test import (
    CLIENT_LIMIT,
    DEVGATE_BIN,
    PROXY_BIN,
    VAULT_FILE,
    clean_env,
    curl_argv,
    fail_on_sanitizer_reports,
    tarnvale_stack,
)

BASIC_VALUE = base64.b64encode(b"match-user:match-password-2").decode()
# Every value the vault of this suite gives out, and the Basic credential built from two.
SECRETS = ["echo-token-1", "sealed-secret-2", "match-user", "match-password-2", BASIC_VALUE]

# name, host, headers the agent writes, header the secret goes into, what the agent sees
# in its place
CASES = [
    (
        "tier-1 reference",
        "127.0.0.1",
        {"Authorization": "Bearer tarnvale://Echo/token"},
        "Authorization",
        "Bearer tarnvale://Echo/token",
    ),
    (
        "tier-2 reference",
        "127.0.0.1",
        {"X-Api-Key": "tarnvale://Echo/sealed"},
        "X-Api-Key",
        "tarnvale://Echo/sealed",
    ),
    ("URL-match Basic", "localhost", {}, "Authorization", "Basic tarnvale://Match/password"),
]
CODINGS = [None, "gzip", "br", "zstd"]


def echo_service_module():
    """The echo service's own code, for the bytes it sends (`encode`)."""
    spec = importlib.util.spec_from_file_location("echo_service", tarnvale_stack.ECHO_SERVICE)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def echoed_message_class():
    """The protobuf message class of the echo service's /protobuf answer, built from its
    descriptor (fields 1 and 2, strings)."""
    from google.protobuf import descriptor_pb2, descriptor_pool, message_factory

    file = descriptor_pb2.FileDescriptorProto(name="echo.proto", package="echo", syntax="proto3")
    message = file.message_type.add(name="Echoed")
    for number, name in ((1, "authorization"), (2, "path")):
        message.field.add(
            name=name,
            number=number,
            type=descriptor_pb2.FieldDescriptorProto.TYPE_STRING,
            label=descriptor_pb2.FieldDescriptorProto.LABEL_OPTIONAL,
        )
    pool = descriptor_pool.DescriptorPool()
    pool.Add(file)
    descriptor = pool.FindMessageTypeByName("echo.Echoed")
    return message_factory.MessageFactory(pool).GetPrototype(descriptor)


def curl_raw(proxy, ca, url, headers):
    """(status, [(name, value)], body bytes) as curl received them, undecoded."""
    argv = curl_argv(proxy.proxy_url(), ca, url, headers, "-D", "-")
    run = subprocess.run(argv, capture_output=True, timeout=CLIENT_LIMIT, env=clean_env())
    if run.returncode != 0:
        raise AssertionError(f"curl exit {run.returncode}: {run.stderr!r}")
    # The CONNECT answer's head comes first, then the response's.
    heads = run.stdout.split(b"\r\n\r\n")
    connect, head, body = heads[0], heads[1], b"\r\n\r\n".join(heads[2:])
    assert connect.startswith(b"HTTP/1.1 200"), connect
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    fields = [tuple(part.strip() for part in line.split(":", 1)) for line in lines[1:]]
    return status, fields, body


def field(fields, name):
    values = [v for n, v in fields if n.lower() == name.lower()]
    return values[0] if values else None


class SecretsScrubbedFromResponses(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = pathlib.Path(tempfile.mkdtemp(prefix="tarnvale-e2e-scrub-"))
        # The suite's vault binds nothing to 127.0.0.2, where a second echo service answers
        # requests into which nothing is written.
        vault = json.loads(VAULT_FILE.read_text())
        vault["entries"] = [e for e in vault["entries"] if "127.0.0.2" not in e["urls"]]
        vault_file = cls.tmp / "vault.json"
        vault_file.write_text(json.dumps(vault))
        cls.stack = tarnvale_stack.Stack(PROXY_BIN, DEVGATE_BIN, cls.tmp, vault_file)
        cls.stack.proxy.start()
        cls.echo = cls.stack.echo
        cls.plain = tarnvale_stack.EchoService(
            cls.stack.gate.tls_cert, cls.stack.gate.tls_key, cls.tmp / "plain.log", host="127.0.0.2"
        )

    @classmethod
    def tearDownClass(cls):
        cls.plain.child.stop()
        cls.stack.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)
        fail_on_sanitizer_reports()

    def url(self, host, path, service=None):
        return f"https://{host}:{(service or self.echo).port}{path}"

    def received(self, path, service=None):
        [request] = [r for r in (service or self.echo).requests() if r["path"] == path]
        return request

    def assert_no_secret(self, text, where):
        for secret in SECRETS:
            self.assertNotIn(secret, text, f"a secret in the {where}")

    def fetch(self, client, url, headers):
        """(status, [(name, value)], body text) as `client` received them."""
        if client == "curl":
            status, fields, body = curl_raw(self.stack.proxy, self.stack.ca, url, headers)
            return status, fields, body.decode()
        response = requests.get(
            url,
            headers=headers,
            verify=str(self.stack.ca),
            timeout=30,
            proxies={"https": self.stack.proxy.proxy_url()},
        )
        return response.status_code, list(response.headers.items()), response.text

    def scrub_lines(self):
        return [line for line in self.stack.proxy.child.err_lines if line.startswith("TR-5077: ")]

    def wait_for_scrub_lines(self, since, count):
        """The TR-5077 lines after the first `since`, once there are `count` of them (each is
        written once its response is, so the last may still be on its way)."""
        deadline = time.monotonic() + 20
        while len(self.scrub_lines()) - since < count and time.monotonic() < deadline:
            time.sleep(0.05)
        lines = self.scrub_lines()[since:]
        self.assertEqual(len(lines), count, lines)
        return lines

    def test_echoed_secrets_come_back_as_the_agents_references(self):
        logged_before = len(self.scrub_lines())
        for client in ("curl", "requests"):
            for name, host, headers, header, shown in CASES:
                for coding in CODINGS:
                    with self.subTest(client=client, case=name, coding=coding):
                        path = (
                            f"/scrub/{client}/{name.replace(' ', '-')}/{coding}"
                            f"?headers=echo&encoding={coding or ''}"
                        )
                        status, fields, body = self.fetch(client, self.url(host, path), headers)
                        self.assertEqual(status, 200, body)
                        # The secret reached the service, which was asked for no coding.
                        arrived = dict((n.lower(), v) for n, v in self.received(path)["headers"])
                        self.assertNotIn("tarnvale://", arrived[header.lower()])
                        self.assertEqual(arrived["accept-encoding"], "identity")
                        # Everything the agent got names the reference instead.
                        self.assertEqual(field(fields, f"X-Echoed-{header}"), shown)
                        quoted = dict((n.lower(), v) for n, v in json.loads(body)["headers"])
                        self.assertEqual(quoted[header.lower()], shown)
                        self.assertIsNone(field(fields, "Content-Encoding"))
                        self.assert_no_secret(body, "body")
                        self.assert_no_secret(repr(fields), "head")
        # One line per cleaned response, with names and counts, never a value.
        lines = self.wait_for_scrub_lines(logged_before, 2 * len(CASES) * len(CODINGS))
        self.assertRegex(
            lines[-1],
            r"^TR-5077: response from localhost:\d+ carried 2 injected "
            r"values, replaced by their references: Match/password$",
        )
        self.assert_no_secret("\n".join(self.stack.proxy.child.err_lines), "standard error")

    def test_a_coding_the_proxy_cannot_undo_is_refused_with_nothing_of_the_body(self):
        path = "/scrub/unknown-coding?headers=echo&encoding=x-custom"
        status, fields, body = curl_raw(
            self.stack.proxy,
            self.stack.ca,
            self.url("127.0.0.1", path),
            {"Authorization": "Bearer tarnvale://Echo/token"},
        )
        self.assertEqual(status, 502)
        self.assertEqual(
            body, b"TR-5076: response content coding 'x-custom' cannot be scanned " b"for secrets\n"
        )
        self.assertIsNone(field(fields, "X-Echoed-Authorization"))
        self.received(path)  # it did reach the service
        self.stack.proxy.child.wait_for_line(
            lambda line: line.startswith("TR-5076: ") and "nothing of the response body" in line,
            stream="stderr",
        )

    def test_codings_split_over_lines_are_all_undone_before_the_body_is_scanned(self):
        # "Content-Encoding: identity", then "Content-Encoding: gzip": the body is gzip.
        logged_before = len(self.scrub_lines())
        path = "/scrub/split-codings?headers=echo&encoding=identity&encoding=gzip"
        status, fields, body = curl_raw(
            self.stack.proxy,
            self.stack.ca,
            self.url("127.0.0.1", path),
            {"Authorization": "Bearer tarnvale://Echo/token"},
        )
        self.assertEqual(status, 200)
        self.assertIsNone(field(fields, "Content-Encoding"))
        self.assertFalse(body.startswith(b"\x1f\x8b"), "the body reached the agent still gzip")
        quoted = dict((n.lower(), v) for n, v in json.loads(body)["headers"])
        self.assertEqual(quoted["authorization"], "Bearer tarnvale://Echo/token")
        self.assert_no_secret(body.decode(), "body")
        [line] = self.wait_for_scrub_lines(logged_before, 1)
        self.assertRegex(
            line,
            r"^TR-5077: response from 127\.0\.0\.1:\d+ carried \d+ injected "
            r"values?, replaced by their references: Echo/token$",
        )

    def test_an_event_stream_arrives_event_by_event(self):
        count = 5
        url = self.url("127.0.0.1", "/events?count=5&interval_ms=300")
        with requests.get(
            url,
            headers={"Authorization": "Bearer tarnvale://Echo/token"},
            verify=str(self.stack.ca),
            timeout=30,
            stream=True,
            proxies={"https": self.stack.proxy.proxy_url()},
        ) as response:
            self.assertEqual(response.status_code, 200)
            events = []
            for line in response.iter_lines(chunk_size=None):
                if line.startswith(b"data: "):
                    events.append((time.time(), json.loads(line[len(b"data: ") :])))
        self.assertEqual([event["n"] for _, event in events], list(range(count)))
        for arrived, event in events:
            self.assertEqual(event["authorization"], "Bearer tarnvale://Echo/token")
            # Generous: the relay holds back less than one secret's length.
            self.assertLess(arrived - event["sent"], 0.1, event)
        self.stack.proxy.child.wait_for_line(
            lambda line: line.startswith("TR-5077: ") and f" carried {count} injected" in line,
            stream="stderr",
        )

    def test_a_protobuf_body_keeps_its_length_with_the_secret_masked(self):
        logged_before = len(self.scrub_lines())
        path = "/protobuf"
        status, fields, body = curl_raw(
            self.stack.proxy,
            self.stack.ca,
            self.url("127.0.0.1", path),
            {"Authorization": "Bearer tarnvale://Echo/token"},
        )
        self.assertEqual(status, 200)
        self.assertEqual(field(fields, "Content-Type"), "application/x-protobuf")
        sent = echo_service_module().protobuf_echo("Bearer echo-token-1", path)
        self.assertEqual(len(body), len(sent))
        echoed = echoed_message_class().FromString(body)
        # The whole header value the proxy wrote is the longest match.
        self.assertEqual(echoed.authorization, "*" * len("Bearer echo-token-1"))
        self.assertEqual(echoed.path, path)
        self.assert_no_secret(body.decode(), "body")
        [line] = self.wait_for_scrub_lines(logged_before, 1)
        self.assertIn(" carried 1 injected value, replaced by their references: Echo/token", line)

    def test_responses_to_requests_without_secrets_arrive_byte_for_byte(self):
        echo = echo_service_module()
        for coding in CODINGS + ["deflate", "x-custom"]:
            with self.subTest(coding=coding):
                path = f"/plain/{coding}?headers=echo&encoding={coding or ''}"
                status, fields, body = curl_raw(
                    self.stack.proxy, self.stack.ca, self.url("127.0.0.2", path, self.plain), {}
                )
                self.assertEqual(status, 200)
                received = self.received(path, self.plain)
                sent = echo.encode(json.dumps(received, indent=2).encode() + b"\n", coding)
                self.assertEqual(body, sent)
                self.assertEqual(field(fields, "Content-Length"), str(len(sent)))
                self.assertEqual(field(fields, "Content-Encoding"), coding)


if __name__ == "__main__":
    unittest.main()
