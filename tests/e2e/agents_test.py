#!/usr/bin/env python3
"""Named agents with the real program: `agent` commands, curl started by `run --agent`
over HTTP/1.1 and HTTP/2, the policy of each agent, changes without a restart, and the
decision log that names the agent of every line.

Three echo services (certificates of a CA of the test's own): 127.0.0.2, where three
entries are bound and requests carry references; 127.0.0.3, whose one entry the vault
matches by URL; 127.0.0.4, where nothing is bound.

Environment: as for e2e_test.py.
"""

import base64
import json
import pathlib
import shutil
import signal
import socket
import subprocess
import tempfile
import time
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

READ_SECRET = "gh-read-token-1"
ADMIN_SECRET = "gh-admin-token-2"
MATCH_SECRET = "matched-token-3"
VAULT = {
    "entries": [
        {
            "entry_id": "gh",
            "title": "GitHub",
            "type": "api_key",
            "urls": ["127.0.0.2"],
            "fields": [{"label": "token", "value": READ_SECRET, "tier": 1}],
        },
        {
            "entry_id": "gh-admin",
            "title": "GitHubAdmin",
            "type": "api_key",
            "urls": ["127.0.0.2"],
            "fields": [{"label": "token", "value": ADMIN_SECRET, "tier": 1}],
        },
        {
            "entry_id": "matched",
            "title": "Matched",
            "type": "api_key",
            "urls": ["https://127.0.0.3"],
            "fields": [{"label": "token", "value": MATCH_SECRET, "tier": 1}],
        },
    ]
}
# The worked example of the README: GitHub read-only, and the matched entry.
READ_ONLY = '{"titles": ["GitHub"], "methods": ["GET", "HEAD"], "paths": ["/repos/"]}'
MATCHED = '{"titles": ["Matched"]}'
REPLY_407 = (
    b"HTTP/1.1 407 Proxy Authentication Required\r\n"
    b'Proxy-Authenticate: Basic realm="tarnvale"\r\n'
    b"Content-Length: 0\r\n\r\n"
)


class AgentsThroughTheProxy(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = pathlib.Path(tempfile.mkdtemp(prefix="tarnvale-e2e-agents-"))
        vault_file = cls.tmp / "vault.json"
        vault_file.write_text(json.dumps(VAULT))
        cls.gate = tarnvale_stack.Gate(DEVGATE_BIN, cls.tmp / "gate")
        cls.gate.serve(vault_file)
        pki = cls.tmp / "pki"
        pki.mkdir()
        ca_cert, ca_key = make_outside_ca(pki)
        cls.echo = {}
        for ip in ("127.0.0.2", "127.0.0.3", "127.0.0.4"):
            cert, key = make_outside_server_cert(pki, ip, ca_cert, ca_key)
            cls.echo[ip] = tarnvale_stack.EchoService(cert, key, cls.tmp / f"{ip}.log", host=ip)
        upstream_trust = cls.tmp / "upstream-trust.pem"
        upstream_trust.write_text(pathlib.Path(cls.gate.ca_file).read_text() + ca_cert.read_text())
        cls.proxy = tarnvale_stack.ProxyInstall(
            PROXY_BIN, cls.tmp / "proxy", cls.gate, allow_private=True
        ).init()
        cls.agent_command("add", "reader", "--allow", READ_ONLY, MATCHED)
        cls.agent_command("add", "empty")
        # h2 whenever curl offers it, so that --http2 gets it.
        cls.proxy.start(SSL_CERT_FILE=upstream_trust, TARNVALE_PROXY_HTTP2="prefer")
        (cls.tmp / "home").mkdir()

    @classmethod
    def tearDownClass(cls):
        for child in [cls.proxy.child, cls.gate.child] + [e.child for e in cls.echo.values()]:
            if child:
                child.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)
        fail_on_sanitizer_reports()

    @classmethod
    def agent_command(cls, *args):
        """`agent ARGS...`, which must succeed; its output."""
        run = subprocess.run(
            [cls.proxy.bin, "agent", *args],
            capture_output=True,
            text=True,
            timeout=CLIENT_LIMIT,
            env=cls.proxy.env(),
        )
        if run.returncode != 0:
            raise AssertionError(f"agent {args}: exit {run.returncode}: {run.stderr}")
        return run.stdout

    def agents_file(self):
        return self.proxy.dir / "proxy-agents.json"

    def token_of(self, name):
        return json.loads(self.agents_file().read_text())["agents"][name]["token"]

    def curl_as(self, agent, url, *options, headers=None):
        """curl started by `run` (`--agent agent`, or the seed's credential for None): the
        status and the body."""
        env = clean_env()
        env.pop("SSL_CERT_FILE", None)
        env.update(
            HOME=str(self.tmp / "home"),
            TARNVALE_PROXY_LISTEN="127.0.0.1",
            TARNVALE_PROXY_PORT=str(self.proxy.port),
        )
        argv = [self.proxy.bin, "run"] + (["--agent", agent] if agent else [])
        argv += ["--", "curl", "-sS", "--max-time", "30", "-w", "\n%{http_code}", *options, url]
        for name, value in (headers or {}).items():
            argv += ["-H", f"{name}: {value}"]
        run = subprocess.run(argv, capture_output=True, text=True, timeout=CLIENT_LIMIT, env=env)
        self.assertEqual(run.returncode, 0, run.stderr)
        body, _, status = run.stdout.rpartition("\n")
        return int(status), body

    def received(self, ip, path):
        """The Authorization headers the echo service on `ip` received for `path`."""
        return [
            next((v for n, v in r["headers"] if n.lower() == "authorization"), None)
            for r in self.echo[ip].requests()
            if r["path"] == path
        ]

    def log_lines(self):
        log = self.proxy.dir / "audit.log"
        return [json.loads(line) for line in log.read_text().splitlines()]

    def wait_for(self, predicate, what):
        deadline = time.monotonic() + 20
        while not predicate():
            if time.monotonic() > deadline:
                self.fail(f"no {what} within 20 s")
            time.sleep(0.05)

    def connect(self, user, token):
        """A CONNECT with `user`:`token`; the raw reply."""
        credential = base64.b64encode(f"{user}:{token}".encode()).decode()
        with socket.create_connection(("127.0.0.1", self.proxy.port), timeout=10) as s:
            s.sendall(
                f"CONNECT 127.0.0.4:{self.echo['127.0.0.4'].port} HTTP/1.1\r\n"
                f"Proxy-Authorization: Basic {credential}\r\n\r\n".encode()
            )
            reply = b""
            while b"\r\n\r\n" not in reply:
                piece = s.recv(4096)
                if not piece:
                    break
                reply += piece
            return reply

    def test_each_agent_uses_only_what_its_rules_allow_over_http1_and_http2(self):
        gh = f"https://127.0.0.2:{self.echo['127.0.0.2'].port}"
        matched = f"https://127.0.0.3:{self.echo['127.0.0.3'].port}"
        unbound = f"https://127.0.0.4:{self.echo['127.0.0.4'].port}"
        bearer = {"Authorization": "Bearer tarnvale://GitHub/token"}
        admin = {"Authorization": "Bearer tarnvale://GitHubAdmin/token"}

        def refusal(agent, title, what):
            return f"TR-5039: agent '{agent}' may not use '{title}'{what}\n"

        no_rule = ": no rule of the agent names this title"
        read, match, sent_admin = (f"Bearer {s}" for s in (READ_SECRET, MATCH_SECRET, ADMIN_SECRET))
        cases = [
            # (name, agent, url, curl options, headers, status, body or None, injected)
            ("read", "reader", gh + "/repos/acme", [], bearer, 200, None, read),
            ("read h2", "reader", gh + "/repos/h2", ["--http2"], bearer, 200, None, read),
            ("head", "reader", gh + "/repos/head", ["-I"], bearer, 200, None, read),
            ("post", "reader", gh + "/repos/post", ["-d", "x"], bearer, 403,
             refusal("reader", "GitHub", " for a POST request"), None),
            ("post h2", "reader", gh + "/repos/post2", ["--http2", "-d", "x"], bearer, 403,
             refusal("reader", "GitHub", " for a POST request"), None),
            ("path", "reader", gh + "/user/keys", [], bearer, 403,
             refusal("reader", "GitHub", " for the path /user/keys"), None),
            ("dot segments", "reader", gh + "/repos/../user/keys", ["--path-as-is"], bearer, 403,
             refusal("reader", "GitHub", " for the path /repos/../user/keys"), None),
            ("in the query", "reader", gh + "/repos/q?key=tarnvale://GitHubAdmin/token", [], {},
             403, refusal("reader", "GitHubAdmin", no_rule), None),
            ("other title", "reader", gh + "/repos/admin", [], admin, 403,
             refusal("reader", "GitHubAdmin", no_rule), None),
            ("url match allowed", "reader", matched + "/m1", [], {}, 200, None, match),
            ("url match refused", "empty", matched + "/m2", [], {}, 403,
             refusal("empty", "Matched", no_rule), None),
            ("no rules, reference", "empty", gh + "/repos/e", ["--http2"], bearer, 403,
             refusal("empty", "GitHub", no_rule), None),
            ("no rules, nothing used", "empty", unbound + "/plain", [], {}, 200, None, None),
            ("the seed", None, gh + "/repos/seed", ["-d", "x"], admin, 200, None, sent_admin),
        ]  # fmt: skip
        for name, agent, url, options, headers, status, body, injected in cases:
            with self.subTest(name):
                got_status, got_body = self.curl_as(agent, url, *options, headers=headers)
                self.assertEqual(got_status, status, got_body)
                if body is not None:
                    self.assertEqual(got_body, body)
                ip, path = url.split("//")[1].split(":")[0], "/" + url.split("/", 3)[3]
                path = path.split("?")[0]
                reached = self.received(ip, path)
                if status == 403:
                    self.assertEqual(reached, [], "a refused request reached the service")
                else:
                    self.assertEqual(reached, [injected])
        # Records are written a moment after their requests: wait for every path's.
        paths = {"/" + url.split("/", 3)[3].split("?")[0] for _, _, url, *_ in cases}

        def by_path():
            records = [r for r in self.log_lines() if r["event"] == "request"]
            return {r["path"]: r for r in records}

        self.wait_for(lambda: paths <= by_path().keys(), "record of every request")
        by_path = by_path()
        self.assertEqual(by_path["/repos/acme"]["agent"], "reader")
        self.assertIn("stream", by_path["/repos/h2"])
        self.assertEqual(by_path["/repos/post2"]["status"], 403)
        self.assertEqual(by_path["/repos/post2"]["code"], "TR-5039")
        self.assertEqual(by_path["/repos/post2"]["decision"], "refused")
        self.assertEqual(by_path["/repos/post2"]["injected"], [])
        self.assertEqual(by_path["/repos/seed"]["agent"], "tarnvale")
        self.assertEqual(by_path["/plain"]["agent"], "empty")

    def test_wrong_credentials_get_the_same_407_and_are_logged_by_known_names_only(self):
        token = self.token_of("reader")
        unknown = self.connect("nobody", token)
        wrong = self.connect("reader", "0" * 64)
        self.assertEqual(unknown, REPLY_407)
        self.assertEqual(wrong, REPLY_407)
        self.assertTrue(self.connect("reader", token).startswith(b"HTTP/1.1 200 "))

        def refused():
            return [r for r in self.log_lines() if r["event"] == "connect" and r["status"] == 407]

        self.wait_for(lambda: len(refused()) >= 2, "407 records")
        named = [r.get("agent") for r in refused()]
        self.assertIn(None, named)  # the unknown name is not kept
        self.assertIn("reader", named)
        text = (self.proxy.dir / "audit.log").read_text()
        self.assertNotIn("nobody", text)
        for name in ("reader", "empty"):
            self.assertNotIn(self.token_of(name), text)
        self.assertNotIn(token, "\n".join(self.proxy.child.err_lines))

    def test_changes_take_effect_at_once_and_a_bad_file_keeps_the_last_good_one(self):
        gh = f"https://127.0.0.2:{self.echo['127.0.0.2'].port}"
        bearer = {"Authorization": "Bearer tarnvale://GitHub/token"}
        # Added, allowed, used: each right after the command returned, without a restart.
        self.agent_command("add", "late")
        self.assertEqual(self.curl_as("late", gh + "/repos/late1", headers=bearer)[0], 403)
        self.agent_command("allow", "late", READ_ONLY)
        self.assertEqual(self.curl_as("late", gh + "/repos/late2", headers=bearer)[0], 200)
        old = self.token_of("late")
        self.agent_command("rotate", "late")
        self.assertEqual(self.connect("late", old), REPLY_407)
        self.assertEqual(self.curl_as("late", gh + "/repos/late3", headers=bearer)[0], 200)
        self.agent_command("deny", "late", READ_ONLY)
        self.assertEqual(self.curl_as("late", gh + "/repos/late4", headers=bearer)[0], 403)

        def bad_file_lines():
            return [line for line in self.proxy.child.err_lines if line.startswith("TR-5017: ")]

        good = self.agents_file().read_text()
        token = self.token_of("reader")
        try:
            self.agents_file().write_text(good.replace('"rules"', '"rulez"', 1))
            # The last good agents stay (`run --agent` itself cannot read the file now); the
            # file's fault is told once, not at every CONNECT.
            for _ in range(2):
                self.assertTrue(self.connect("reader", token).startswith(b"HTTP/1.1 200 "))
            self.assertEqual(len(bad_file_lines()), 1, bad_file_lines())
            self.assertIn("unknown member `rulez`", bad_file_lines()[0])
            self.assertIn("keeping the 3 named agents read before", bad_file_lines()[0])
            # SIGHUP reads it again whatever its signature.
            self.proxy.child.signal(signal.SIGHUP)
            self.wait_for(lambda: len(bad_file_lines()) == 2, "a second reading on SIGHUP")
        finally:
            self.agents_file().write_text(good)
        self.assertEqual(self.curl_as("reader", gh + "/repos/good", headers=bearer)[0], 200)
        readings = [line for line in self.proxy.child.err_lines if line.startswith("agents: ")]
        self.proxy.child.signal(signal.SIGHUP)
        self.wait_for(
            lambda: len([x for x in self.proxy.child.err_lines if x.startswith("agents: ")])
            > len(readings),
            "a reading on SIGHUP",
        )


if __name__ == "__main__":
    unittest.main()
