#!/usr/bin/env python3
"""The whole program with real clients.

A real `tarnvale-proxy serve` (a copy in a temporary directory, enrolled against the
development gate) forwards to an HTTPS echo service on loopback. curl, Python requests and
Node's undici act as agents. The proxy trusts the gate's CA (which also issued the echo
service's certificate) through SSL_CERT_FILE.

Environment: TARNVALE_PROXY_BIN, TARNVALE_DEVGATE_BIN (the built executables) and
TARNVALE_VERSION (the version they were built with; read from CMakeLists.txt when unset).
"""

import base64
import json
import os
import pathlib
import re
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "scripts"))
import tarnvale_stack  # noqa: E402

PROXY_BIN = os.environ.get("TARNVALE_PROXY_BIN", str(ROOT / "build/src/main/tarnvale-proxy"))
DEVGATE_BIN = os.environ.get(
    "TARNVALE_DEVGATE_BIN", str(ROOT / "build/tools/devgate/tarnvale-devgate")
)
VERSION = os.environ.get("TARNVALE_VERSION") or re.search(
    r"project\(tarnvale-proxy VERSION (\S+)", (ROOT / "CMakeLists.txt").read_text()
).group(1)
VAULT_FILE = pathlib.Path(__file__).resolve().parent / "vault.json"
NODE_CLIENT = pathlib.Path(__file__).resolve().parent / "node" / "client.mjs"
NODE_ENV_AGENT = pathlib.Path(__file__).resolve().parent / "node" / "env_agent.mjs"
CLIENT_LIMIT = 60  # seconds for one client run

TR5030 = "TR-5030: an unresolvable tarnvale:// reference remained; refusing to forward it upstream"


def tr5037(title, host):
    return (
        f"TR-5037: credential '{title}' is not bound to destination '{host}'; " "refusing to inject"
    )


class Answer:
    """What an agent saw: the status (None when the tunnel was refused) and the body, or
    the client's error text."""

    def __init__(self, status=None, body="", error=""):
        self.status, self.body, self.error = status, body, error

    def echoed_header(self, name):
        """The value the echo service received for header `name`."""
        received = json.loads(self.body)
        values = [v for n, v in received["headers"] if n.lower() == name.lower()]
        return values[0] if values else None

    def __repr__(self):
        return f"Answer(status={self.status}, body={self.body[:200]!r}, error={self.error[:200]!r})"


def curl_argv(proxy_url, ca, url, headers, *options, max_time=30):
    """curl's GET of `url` through the proxy at `proxy_url` with the trust anchor `ca`:
    `options` before the URL, `headers` after it."""
    argv = ["curl", "-sS", "--max-time", str(max_time), "-x", proxy_url, "--cacert", str(ca)]
    argv += [*options, url]
    for name, value in headers.items():
        argv += ["-H", f"{name}: {value}"]
    return argv


def with_curl(proxy_url, ca, url, headers):
    marker = "\n--status--"
    argv = curl_argv(proxy_url, ca, url, headers, "-w", marker + "%{http_code} %{http_connect}")
    run = subprocess.run(
        argv, capture_output=True, text=True, timeout=CLIENT_LIMIT, env=clean_env()
    )
    body, _, codes = run.stdout.rpartition(marker)
    http_code, connect_code = (codes.split() + ["000", "000"])[:2]
    if http_code != "000":
        return Answer(int(http_code), body)
    return Answer(error=f"curl exit {run.returncode}: connect {connect_code}: {run.stderr}")


def with_requests(proxy_url, ca, url, headers):
    import requests

    try:
        response = requests.get(
            url, headers=headers, proxies={"https": proxy_url}, verify=str(ca), timeout=30
        )
        return Answer(response.status_code, response.text)
    except requests.exceptions.RequestException as failure:
        return Answer(error=f"requests: {failure}")


def with_undici(proxy_url, ca, url, headers):
    argv = ["node", str(NODE_CLIENT), proxy_url, str(ca), url]
    for name, value in headers.items():
        argv += [name, value]
    run = subprocess.run(
        argv, capture_output=True, text=True, timeout=CLIENT_LIMIT, env=clean_env()
    )
    try:
        result = json.loads(run.stdout.strip().splitlines()[-1])
    except (IndexError, json.JSONDecodeError):
        return Answer(error=f"node exit {run.returncode}: {run.stdout} {run.stderr}")
    if "error" in result:
        return Answer(error=f"undici: {result['error']}")
    return Answer(result["status"], result["body"])


CLIENTS = {"curl": with_curl, "requests": with_requests, "undici": with_undici}


def clean_env():
    return tarnvale_stack.environment_without(
        *tarnvale_stack.PROXY_VARIABLES, "NO_PROXY", "no_proxy"
    )


class CheckedChild(tarnvale_stack.Child):
    """A started process that is remembered, so that its standard error can be searched for
    sanitizer reports once it has stopped."""

    started = []

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        CheckedChild.started.append(self)


# Every long-running child the stack helpers start is remembered. (The short commands they
# run, such as init and enroll, are checked for a zero exit status instead.)
tarnvale_stack.Child = CheckedChild

# The first line of a ThreadSanitizer, AddressSanitizer or LeakSanitizer report.
SANITIZER_REPORT = re.compile(r"(WARNING|ERROR|FATAL): (Thread|Address|Leak)Sanitizer")
TSAN_EXIT_STATUS = 66  # a ThreadSanitizer build's exit status after a report


def fail_on_sanitizer_reports():
    """Raises AssertionError with the reports of the children started since the last call.
    Call it once they have stopped (their output is then whole): a child stopped at the end
    of a class is never asked for its exit status, so a race found while it served, or at
    its exit, would otherwise not fail the run."""
    children, CheckedChild.started = CheckedChild.started, []
    reports = []
    for child in children:
        status = child.process.poll()
        first = next(
            (i for i, line in enumerate(child.err_lines) if SANITIZER_REPORT.search(line)), None
        )
        if first is None and status != TSAN_EXIT_STATUS:
            continue
        excerpt = (
            child.err_lines[first : first + 80] if first is not None else child.err_lines[-20:]
        )
        reports.append(f"{' '.join(child.argv[:2])} (exit status {status}):\n" + "\n".join(excerpt))
    if reports:
        raise AssertionError(
            "sanitizer reports from the started programs:\n" + "\n\n".join(reports)
        )


class ClientsThroughTheProxy(unittest.TestCase):
    """Three real agents against one running proxy, plus a second installation without the
    private-network opt-in."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="tarnvale-e2e-")
        cls.stack = tarnvale_stack.Stack(PROXY_BIN, DEVGATE_BIN, cls.tmp, VAULT_FILE)
        cls.stack.proxy.start()
        cls.guarded = tarnvale_stack.ProxyInstall(
            PROXY_BIN, pathlib.Path(cls.tmp) / "guarded", cls.stack.gate
        ).init()
        cls.guarded.start()
        cls.echo = cls.stack.echo

    @classmethod
    def tearDownClass(cls):
        if cls.guarded.child:
            cls.guarded.child.stop()
        cls.stack.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)
        fail_on_sanitizer_reports()

    def url(self, path, host="127.0.0.1"):
        return f"https://{host}:{self.echo.port}{path}"

    def send(self, client, path, headers=None, host="127.0.0.1", proxy=None, with_credential=True):
        proxy = proxy or self.stack.proxy
        return CLIENTS[client](
            proxy.proxy_url(with_credential), self.stack.ca, self.url(path, host), headers or {}
        )

    def reached_echo(self, path):
        return [r for r in self.echo.requests() if r["path"] == path]

    def header_that_reached_echo(self, path, name):
        [received] = self.reached_echo(path)
        values = [v for n, v in received["headers"] if n.lower() == name.lower()]
        return values[0] if values else None

    def test_references_are_replaced_before_the_request_leaves(self):
        for client in CLIENTS:
            with self.subTest(client=client):
                path = f"/references/{client}"
                answer = self.send(
                    client,
                    path,
                    {
                        "Authorization": "Bearer tarnvale://Echo/token",
                        "X-Api-Key": "tarnvale://Echo/sealed",
                    },
                )
                self.assertEqual(answer.status, 200, answer)
                self.assertEqual(
                    self.header_that_reached_echo(path, "Authorization"), "Bearer echo-token-1"
                )
                self.assertEqual(
                    self.header_that_reached_echo(path, "X-Api-Key"), "sealed-secret-2"
                )
                # The service quoted the secrets back; the agent sees its references.
                self.assertEqual(
                    answer.echoed_header("Authorization"), "Bearer tarnvale://Echo/token"
                )
                self.assertEqual(answer.echoed_header("X-Api-Key"), "tarnvale://Echo/sealed")
                self.assertNotIn("echo-token-1", answer.body)

    def test_a_request_without_references_gets_the_matching_entry(self):
        expected = "Basic " + base64.b64encode(b"match-user:match-password-2").decode()
        for client in CLIENTS:
            with self.subTest(client=client):
                path = f"/match/{client}"
                answer = self.send(client, path, host="localhost")
                self.assertEqual(answer.status, 200, answer)
                self.assertEqual(self.header_that_reached_echo(path, "Authorization"), expected)
                self.assertEqual(
                    answer.echoed_header("Authorization"), "Basic tarnvale://Match/password"
                )

    def test_refused_references_never_reach_the_service(self):
        cases = [
            (
                "unbound",
                {"Authorization": "Bearer tarnvale://Elsewhere/token"},
                tr5037("Elsewhere", "127.0.0.1"),
            ),
            ("leftover", {"Authorization": "Bearer tarnvale://Echo"}, TR5030),
        ]
        for client in CLIENTS:
            for name, headers, text in cases:
                with self.subTest(client=client, case=name):
                    path = f"/refused/{name}/{client}"
                    answer = self.send(client, path, headers)
                    self.assertEqual(answer.status, 502, answer)
                    self.assertEqual(answer.body, text + "\n")
                    self.assertEqual(self.reached_echo(path), [])

    def test_the_tunnel_needs_the_credential_and_a_permitted_destination(self):
        for client in CLIENTS:
            with self.subTest(client=client, case="no credential"):
                answer = self.send(client, f"/no-credential/{client}", with_credential=False)
                self.assertIsNone(answer.status, answer)
                self.assertIn("407", answer.error)
            with self.subTest(client=client, case="blocked literal"):
                answer = self.send(client, f"/blocked/{client}", proxy=self.guarded)
                self.assertIsNone(answer.status, answer)
                self.assertIn("403", answer.error)
        self.assertEqual(
            [
                r
                for r in self.echo.requests()
                if r["path"].startswith(("/no-credential/", "/blocked/"))
            ],
            [],
        )


def hard_link_or_copy(source, target):
    try:
        os.link(source, target)
    except OSError:
        shutil.copy2(source, target)


class ServeStartUp(unittest.TestCase):
    """Start-up of `serve`: configuration, listen policy, binding and the banner."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = pathlib.Path(tempfile.mkdtemp(prefix="tarnvale-e2e-serve-"))
        cls.gate = tarnvale_stack.Gate(DEVGATE_BIN, cls.tmp / "gate")
        cls.gate.serve(VAULT_FILE)
        enrolled = tarnvale_stack.ProxyInstall(PROXY_BIN, cls.tmp / "enrolled", cls.gate).init()
        cls.config = enrolled.dir / "tarnvale.conf"

    @classmethod
    def tearDownClass(cls):
        cls.gate.child.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)
        fail_on_sanitizer_reports()

    def install(self, name, allow_private=False, enrolled=True):
        directory = self.tmp / name
        directory.mkdir()
        hard_link_or_copy(PROXY_BIN, directory / "tarnvale-proxy")
        if enrolled:
            shutil.copy2(self.config, directory / "tarnvale.conf")
        if allow_private:
            (directory / "proxy-allow-private").touch()
        return directory

    def serve(self, directory, **env):
        """Runs serve until its banner or its exit; returns (child, exited status or None)."""
        child = tarnvale_stack.Child(
            [directory / "tarnvale-proxy", "serve"], env=tarnvale_stack.proxy_env(self.gate, **env)
        )
        try:
            child.wait_for_line(lambda line: " listening on " in line)
            return child, None
        except RuntimeError:
            return child, child.wait()

    @staticmethod
    def listen_cases(port):
        """(name, env, opt-in, banner address or None, stderr text) for each listen setting."""
        return [
            # The default port (1983) is a unit test's: a developer's own proxy may hold it.
            ("default address", {"TARNVALE_PROXY_PORT": port}, False, f"127.0.0.1:{port}", None),
            (
                "ipv6 loopback",
                {"TARNVALE_PROXY_LISTEN": "::1", "TARNVALE_PROXY_PORT": port},
                False,
                f"::1:{port}",
                None,
            ),
            (
                "127.0.0.2",
                {"TARNVALE_PROXY_LISTEN": "127.0.0.2", "TARNVALE_PROXY_PORT": port},
                False,
                f"127.0.0.2:{port}",
                None,
            ),
            (
                "any without opt-in",
                {"TARNVALE_PROXY_LISTEN": "0.0.0.0", "TARNVALE_PROXY_PORT": port},
                False,
                None,
                "TR-5010: refusing to bind 0.0.0.0: not loopback and the proxy has no transport "
                "TLS, so its Basic-auth token would cross the network in cleartext. Bind "
                "127.0.0.1 or ::1, or create an owner-only proxy-allow-private file next to the "
                "binary only if 0.0.0.0 is a trusted private network (VPN/Tailscale).",
            ),
            (
                "any with opt-in",
                {"TARNVALE_PROXY_LISTEN": "0.0.0.0", "TARNVALE_PROXY_PORT": port},
                True,
                f"0.0.0.0:{port}",
                "WARNING: binding 0.0.0.0 (not loopback) with the proxy-allow-private opt-in "
                "present. This proxy injects live credentials and authenticates with a plaintext "
                "Basic token (no transport TLS); only expose it on a trusted private network.",
            ),
            (
                "bracketed ipv6",
                {"TARNVALE_PROXY_LISTEN": "[::1]", "TARNVALE_PROXY_PORT": port},
                False,
                None,
                "TR-5010: refusing to bind [::1]: not loopback",
            ),
            (
                "port not a number",
                {"TARNVALE_PROXY_PORT": "http"},
                False,
                None,
                "TR-5010: bind 127.0.0.1:http: ",
            ),
        ]

    def assert_serves_on(self, child, status, banner_address, stderr_text):
        """serve runs with its banner naming `banner_address` (and `stderr_text`, if any, on
        standard error)."""
        self.assertIsNone(status, child.err_lines)
        self.assertEqual(child.lines[0], f"tarnvale-proxy {VERSION} listening on {banner_address}")
        if stderr_text:
            # Standard error is read by its own thread: wait for the line.
            child.wait_for_line(lambda line: line == stderr_text, limit=10, stream="stderr")

    def assert_refused_with(self, child, status, stderr_text):
        """serve exits 1 with one line on standard error that begins with `stderr_text`."""
        self.assertEqual(status, 1)
        self.assertEqual(child.lines, [])
        self.assertEqual(len(child.err_lines), 1, child.err_lines)
        self.assertTrue(child.err_lines[0].startswith(stderr_text), child.err_lines)

    def test_listen_addresses(self):
        port = str(tarnvale_stack.free_port())
        for name, env, allow_private, banner_address, stderr_text in self.listen_cases(port):
            with self.subTest(case=name):
                directory = self.install(name.replace(" ", "-"), allow_private)
                child, status = self.serve(directory, **env)
                try:
                    if banner_address:
                        self.assert_serves_on(child, status, banner_address, stderr_text)
                    else:
                        self.assert_refused_with(child, status, stderr_text)
                finally:
                    child.stop()

    def test_banner_names_the_token_file_never_the_token(self):
        directory = self.install("banner")
        port = tarnvale_stack.free_port()
        child, status = self.serve(directory, TARNVALE_PROXY_PORT=port)
        child.stop()
        self.assertIsNone(status, child.err_lines)
        token_path = directory / "proxy-auth"
        token = token_path.read_text()
        self.assertRegex(token, r"\A[0-9a-f]{64}\Z")
        self.assertEqual(token_path.stat().st_mode & 0o777, 0o600)
        address = f"127.0.0.1:{port}"
        self.assertEqual(
            child.lines,
            [
                f"tarnvale-proxy {VERSION} listening on {address}",
                f"Point your agent at:  HTTPS_PROXY=http://tarnvale:<token>@{address}",
                f"  Token redacted above; it is stored 0600 at {token_path}.",
                f'  e.g.  export HTTPS_PROXY="http://tarnvale:$(cat {token_path})@{address}"',
            ],
        )
        # A second start reuses the token unchanged.
        child, status = self.serve(directory, TARNVALE_PROXY_PORT=port)
        child.stop()
        self.assertIsNone(status, child.err_lines)
        self.assertEqual(token_path.read_text(), token)

    def test_missing_configuration_fails_before_any_file_is_created(self):
        directory = self.install("unenrolled", enrolled=False)
        child, status = self.serve(directory, TARNVALE_PROXY_PORT=tarnvale_stack.free_port())
        self.assertEqual(status, 1)
        self.assertEqual(len(child.err_lines), 1, child.err_lines)
        self.assertEqual(sorted(p.name for p in directory.iterdir()), ["tarnvale-proxy"])


class StopSignals(unittest.TestCase):
    """Ctrl-C (SIGINT) and SIGTERM end serve with status 0, idle or with tunnels open."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="tarnvale-e2e-stop-")
        cls.stack = tarnvale_stack.Stack(PROXY_BIN, DEVGATE_BIN, cls.tmp, VAULT_FILE)

    @classmethod
    def tearDownClass(cls):
        cls.stack.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)
        fail_on_sanitizer_reports()

    def open_tunnel(self, proxy):
        """A CONNECT tunnel through `proxy` with the TLS session to the proxy established."""
        raw = socket.create_connection(("127.0.0.1", proxy.port), timeout=20)
        credential = base64.b64encode(f"tarnvale:{proxy.token()}".encode()).decode()
        target = f"127.0.0.1:{self.stack.echo.port}"
        raw.sendall(
            f"CONNECT {target} HTTP/1.1\r\nHost: {target}\r\n"
            f"Proxy-Authorization: Basic {credential}\r\n\r\n".encode()
        )
        reply = raw.recv(39)
        self.assertTrue(reply.startswith(b"HTTP/1.1 200"), reply)
        context = ssl.create_default_context(cafile=str(self.stack.ca))
        return context.wrap_socket(raw, server_hostname="127.0.0.1")

    def test_stop_signals_end_with_status_zero(self):
        for signum in (signal.SIGINT, signal.SIGTERM):
            for with_tunnel in (False, True):
                with self.subTest(signal=signum.name, tunnel=with_tunnel):
                    proxy = self.stack.proxy
                    proxy.start()
                    banner = list(proxy.child.lines)
                    tunnel = self.open_tunnel(proxy) if with_tunnel else None
                    try:
                        proxy.child.signal(signum)
                        status = proxy.child.wait(limit=30)
                    finally:
                        if tunnel:
                            tunnel.close()
                    self.assertEqual(status, 0, proxy.child.err_lines)
                    self.assertEqual(proxy.child.lines, banner)


def openssl(*args):
    subprocess.run(["openssl", *map(str, args)], check=True, capture_output=True, timeout=60)


# `openssl req` options for a new P-256 key, unencrypted.
NEW_EC_KEY = ("-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes")


def make_outside_ca(directory):
    """A CA of its own (not the proxy's, not the gate's): its certificate and key files."""
    ca_cert, ca_key = directory / "outside-ca.pem", directory / "outside-ca.key"
    openssl(
        *("req", "-x509", *NEW_EC_KEY, "-keyout", ca_key, "-out", ca_cert, "-days", "3"),
        *("-subj", "/CN=outside test CA"),
        *("-addext", "basicConstraints=critical,CA:TRUE"),
        *("-addext", "keyUsage=critical,keyCertSign,cRLSign"),
    )
    return ca_cert, ca_key


def make_outside_server_cert(directory, ip, ca_cert, ca_key):
    """A server certificate for `ip` from the outside CA: its certificate and key files."""
    cert, key, csr = (directory / f"{ip}.pem", directory / f"{ip}.key", directory / f"{ip}.csr")
    ext = directory / f"{ip}.ext"
    ext.write_text(
        f"subjectAltName=IP:{ip}\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n"
    )
    openssl("req", *NEW_EC_KEY, "-keyout", key, "-out", csr, "-subj", f"/CN={ip}")
    openssl(
        *("x509", "-req", "-in", csr, "-CA", ca_cert, "-CAkey", ca_key, "-CAcreateserial"),
        *("-out", cert, "-days", "2", "-extfile", ext),
    )
    return cert, key


def make_outside_pki(directory):
    """A CA of its own (not the proxy's, not the gate's) and a server certificate from it
    for each of 127.0.0.1 and 127.0.0.2. Returns the CA file and {ip: (cert, key)}."""
    directory.mkdir(parents=True)
    ca_cert, ca_key = make_outside_ca(directory)
    servers = {}
    for ip in ("127.0.0.1", "127.0.0.2"):
        servers[ip] = make_outside_server_cert(directory, ip, ca_cert, ca_key)
    return ca_cert, servers


REQUESTS_AGENT = """
import sys, requests
for url, headers in ((sys.argv[1], {"Authorization": sys.argv[2]}), (sys.argv[3], {})):
    answer = requests.get(url, headers=headers, timeout=30)
    answer.raise_for_status()
"""

URLLIB_AGENT = """
import sys, urllib.request
for url, headers in ((sys.argv[1], {"Authorization": sys.argv[2]}), (sys.argv[3], {})):
    with urllib.request.urlopen(urllib.request.Request(url, headers=headers), timeout=30) as a:
        a.read()
"""

SECRET_REFERENCE = "Bearer tarnvale://Wrapped/token"
SECRET_SENT = "Bearer wrapped-token-3"


class AgentsThroughRun(unittest.TestCase):
    """Agents that carry no proxy or CA option of their own, started by `run` (or given the
    variables of `env`). The service behind the proxy is 127.0.0.2; a second service on
    127.0.0.1 is in NO_PROXY, reached directly, with a certificate from a CA that only the
    source trust bundle holds: an agent that reaches both trusts the proxy's CA and keeps
    the anchors it had."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = pathlib.Path(tempfile.mkdtemp(prefix="tarnvale-e2e-run-"))
        cls.gate = tarnvale_stack.Gate(DEVGATE_BIN, cls.tmp / "gate")
        cls.gate.serve(VAULT_FILE)
        outside_ca, servers = make_outside_pki(cls.tmp / "pki")
        cls.proxied = tarnvale_stack.EchoService(
            *servers["127.0.0.2"], cls.tmp / "proxied.log", host="127.0.0.2"
        )
        cls.direct = tarnvale_stack.EchoService(
            *servers["127.0.0.1"], cls.tmp / "direct.log", host="127.0.0.1"
        )
        # The proxy verifies the gate and the proxied service with these anchors.
        upstream_trust = cls.tmp / "upstream-trust.pem"
        upstream_trust.write_text(
            pathlib.Path(cls.gate.ca_file).read_text() + outside_ca.read_text()
        )
        cls.proxy = tarnvale_stack.ProxyInstall(
            PROXY_BIN, cls.tmp / "proxy", cls.gate, allow_private=True
        ).init()
        cls.proxy.start(SSL_CERT_FILE=upstream_trust)
        # The agents' own trust store before the proxy: the system's roots and the outside CA.
        system = pathlib.Path("/etc/ssl/certs/ca-certificates.crt")
        cls.source_bundle = cls.tmp / "agent-trust.pem"
        cls.source_bundle.write_text(
            (system.read_text() if system.exists() else "") + outside_ca.read_text()
        )
        (cls.tmp / "home").mkdir()

    @classmethod
    def tearDownClass(cls):
        for child in (cls.proxy.child, cls.proxied.child, cls.direct.child, cls.gate.child):
            if child:
                child.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)
        fail_on_sanitizer_reports()

    def agent_env(self):
        """The environment of an agent that was never told about the proxy."""
        env = clean_env()
        for name in (
            "SSL_CERT_FILE",
            "SSL_CERT_DIR",
            "REQUESTS_CA_BUNDLE",
            "CURL_CA_BUNDLE",
            "NODE_EXTRA_CA_CERTS",
            "GIT_SSL_CAINFO",
            "NODE_OPTIONS",
        ):
            env.pop(name, None)
        env.update(
            SSL_CERT_FILE=str(self.source_bundle),
            HOME=str(self.tmp / "home"),
            GIT_CONFIG_NOSYSTEM="1",
            GIT_TERMINAL_PROMPT="0",
            TARNVALE_PROXY_LISTEN="127.0.0.1",
            TARNVALE_PROXY_PORT=str(self.proxy.port),
        )
        return env

    def run_agent(self, *argv, env=None):
        return subprocess.run(
            [self.proxy.bin, "run", "--", *map(str, argv)],
            env=env or self.agent_env(),
            capture_output=True,
            text=True,
            timeout=CLIENT_LIMIT,
        )

    def proxied_url(self, path):
        return f"https://127.0.0.2:{self.proxied.port}{path}"

    def direct_url(self, path):
        return f"https://127.0.0.1:{self.direct.port}{path}"

    def assert_reached_with_secret(self, path_prefix):
        arrived = [r for r in self.proxied.requests() if r["path"].startswith(path_prefix)]
        self.assertTrue(arrived, f"nothing reached {path_prefix}")
        for received in arrived:
            authorization = [v for n, v in received["headers"] if n.lower() == "authorization"]
            self.assertEqual(authorization, [SECRET_SENT], received)
            self.assertNotIn("tarnvale://", json.dumps(received))

    def assert_reached_directly(self, path_prefix):
        arrived = [r for r in self.direct.requests() if r["path"].startswith(path_prefix)]
        self.assertTrue(arrived, f"nothing reached the direct service at {path_prefix}")

    def test_each_client_reaches_both_services(self):
        agents = {
            "curl": [
                "curl",
                "-sS",
                "--max-time",
                "30",
                "--fail",
                "-H",
                f"Authorization: {SECRET_REFERENCE}",
                self.proxied_url("/run/curl"),
                "--next",
                "-sS",
                "--max-time",
                "30",
                "--fail",
                self.direct_url("/direct/curl"),
            ],
            "requests": [
                "/usr/bin/python3",
                "-c",
                REQUESTS_AGENT,
                self.proxied_url("/run/requests"),
                SECRET_REFERENCE,
                self.direct_url("/direct/requests"),
            ],
            "urllib": [
                "/usr/bin/python3",
                "-c",
                URLLIB_AGENT,
                self.proxied_url("/run/urllib"),
                SECRET_REFERENCE,
                self.direct_url("/direct/urllib"),
            ],
            "undici": [
                "node",
                NODE_ENV_AGENT,
                self.proxied_url("/run/undici"),
                "Authorization",
                SECRET_REFERENCE,
                "--",
                self.direct_url("/direct/undici"),
            ],
        }
        for name, argv in agents.items():
            with self.subTest(client=name):
                run = self.run_agent(*argv)
                self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
                self.assert_reached_with_secret(f"/run/{name}")
                self.assert_reached_directly(f"/direct/{name}")

    def test_git_carries_the_secret_in_its_extra_header(self):
        # The echo service is no git server, so ls-remote fails once it has the answer; what
        # counts is what reached the service.
        proxied = self.run_agent(
            "git",
            "-c",
            f"http.extraHeader=Authorization: {SECRET_REFERENCE}",
            "ls-remote",
            self.proxied_url("/run/git/repo.git"),
        )
        with self.subTest(service="proxied", stderr=proxied.stderr):
            self.assert_reached_with_secret("/run/git/repo.git/info/refs")
        direct = self.run_agent("git", "ls-remote", self.direct_url("/direct/git/repo.git"))
        with self.subTest(service="direct", stderr=direct.stderr):
            self.assert_reached_directly("/direct/git/repo.git/info/refs")

    def test_env_output_for_a_shell_and_as_json(self):
        shell = subprocess.run(
            [
                "sh",
                "-c",
                'eval "$("$0" env)" && exec curl -sS --fail --max-time 30 '
                '-H "Authorization: $1" "$2"',
                self.proxy.bin,
                SECRET_REFERENCE,
                self.proxied_url("/eval/sh"),
            ],
            env=self.agent_env(),
            capture_output=True,
            text=True,
            timeout=CLIENT_LIMIT,
        )
        self.assertEqual(shell.returncode, 0, shell.stderr)
        self.assert_reached_with_secret("/eval/sh")

        printed = subprocess.run(
            [self.proxy.bin, "env", "--format", "json"],
            env=self.agent_env(),
            capture_output=True,
            text=True,
            timeout=CLIENT_LIMIT,
            check=True,
        ).stdout
        variables = json.loads(printed)
        token = (self.proxy.dir / "proxy-auth").read_text()
        self.assertEqual(
            variables["HTTPS_PROXY"], f"http://tarnvale:{token}@127.0.0.1:{self.proxy.port}"
        )
        # The only secret printed is the proxy token: no vault value, no CA key.
        self.assertNotIn("wrapped-token-3", printed)
        self.assertNotIn("PRIVATE KEY", printed)
        env = self.agent_env()
        env.update(variables)
        fetched = subprocess.run(
            [
                "/usr/bin/python3",
                "-c",
                REQUESTS_AGENT,
                self.proxied_url("/json/requests"),
                SECRET_REFERENCE,
                self.direct_url("/json/requests"),
            ],
            env=env,
            capture_output=True,
            text=True,
            timeout=CLIENT_LIMIT,
        )
        self.assertEqual(fetched.returncode, 0, fetched.stderr)
        self.assert_reached_with_secret("/json/requests")
        self.assert_reached_directly("/json/requests")


def proxy_authorization(token):
    """The Proxy-Authorization line of the Basic credential with `token`."""
    return (
        "Proxy-Authorization: Basic "
        + base64.b64encode(f"tarnvale:{token}".encode()).decode()
        + "\r\n"
    )


def connect_head(target, credential, tail=""):
    return f"CONNECT {target} HTTP/1.1\r\n{credential}{tail}\r\n".encode()


def inside(host, extra=""):
    """A GET of /log/token with the Host `host`, sent inside a tunnel."""
    return f"GET /log/token HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n{extra}\r\n".encode()


class DecisionLog(unittest.TestCase):
    """The decision log of a real serve: one JSON line per decision, compared field by
    field, and no secret of the session anywhere in it or on standard error."""

    # Every vault value of tests/e2e/vault.json, and the Basic header one of them forms.
    VAULT_VALUES = [
        "echo-token-1",
        "sealed-secret-2",
        "match-user",
        "match-password-2",
        "never-sent-to-loopback",
        "wrapped-token-3",
        base64.b64encode(b"match-user:match-password-2").decode(),
    ]
    QUERY_CANARY = "query-canary-4711"
    HEADER_CANARY = "header-canary-0815"
    TS = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
    CLIENT = re.compile(r"^127\.0\.0\.1:\d+$")

    @classmethod
    def setUpClass(cls):
        cls.tmp = pathlib.Path(tempfile.mkdtemp(prefix="tarnvale-e2e-log-"))
        cls.stack = tarnvale_stack.Stack(PROXY_BIN, DEVGATE_BIN, cls.tmp, VAULT_FILE)
        cls.echo = cls.stack.echo
        # An installation of its own, so that its enrollment key is known to the test.
        cls.proxy = tarnvale_stack.ProxyInstall(
            PROXY_BIN, cls.tmp / "logged", cls.stack.gate, allow_private=True
        )
        blob, cls.enrollment_key = cls.stack.gate.enroll()
        subprocess.run(
            [cls.proxy.bin, "init"],
            input=f"{blob}\n{cls.enrollment_key}\n",
            check=True,
            capture_output=True,
            text=True,
            timeout=CLIENT_LIMIT,
            env=cls.proxy.env(TARNVALE_PROXY_CONFIRM_VAULT=cls.stack.gate.host),
        )
        cls.ca = cls.proxy.ca_file()
        cls.proxy.start()  # the log at its default place, next to the executable
        cls.log = cls.proxy.dir / "audit.log"
        # Without the private-network opt-in, logging to standard error.
        cls.guarded = tarnvale_stack.ProxyInstall(
            PROXY_BIN, cls.tmp / "guarded", cls.stack.gate
        ).init()
        cls.guarded.start(TARNVALE_PROXY_AUDIT_LOG="-")

    @classmethod
    def tearDownClass(cls):
        for child in (cls.proxy.child, cls.guarded.child):
            if child:
                child.stop()
        cls.stack.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)
        fail_on_sanitizer_reports()

    def curl(
        self, path, headers=None, host="127.0.0.1", port=None, proxy=None, with_credential=True
    ):
        proxy = proxy or self.proxy
        url = f"https://{host}:{port or self.echo.port}{path}"
        return with_curl(proxy.proxy_url(with_credential), self.ca, url, headers or {})

    def log_lines(self, path=None):
        path = path or self.log
        return [json.loads(line) for line in path.read_text().splitlines()]

    def settled_line_count(self):
        """The log's length once the records still being gathered by its writer (a few
        milliseconds' worth) are in: the same count twice, 50 ms apart."""
        count = len(self.log_lines())
        while True:
            time.sleep(0.05)
            again = len(self.log_lines())
            if again == count:
                return count
            count = again

    def wait_for_lines(self, count, since):
        """The log's lines after the first `since`, once there are `count` of them."""
        deadline = time.monotonic() + 20
        while True:
            lines = self.log_lines()[since:]
            if len(lines) >= count or time.monotonic() > deadline:
                self.assertEqual(len(lines), count, lines)
                return lines
            time.sleep(0.05)

    def assert_record(self, line, expected, started):
        """`line` has exactly the members of `expected` (in that order) plus the timings;
        timings are checked for plausibility only."""
        timings = {"vault_ms", "ttfb_ms", "total_ms", "duration_ms"}
        expected_keys = [k for k in expected if k not in timings]
        expected_keys.insert(1, "id")  # compared by the caller
        self.assertEqual([k for k in line if k not in timings and k != "ts"], expected_keys, line)
        for key, value in expected.items():
            if key in timings:
                self.assertIn(key, line)
                self.assertIsInstance(line[key], int)
                self.assertTrue(0 <= line[key] <= (time.time() - started) * 1000 + 1, line)
            elif value is self.CLIENT:
                self.assertRegex(line[key], value)
            elif value is int:
                self.assertIsInstance(line[key], int, key)
                self.assertGreater(line[key], 0, key)
            else:
                self.assertEqual(line[key], value, key)
        self.assertRegex(line["ts"], self.TS)
        self.assertEqual(list(line)[0], "ts")

    def request_record(
        self,
        path,
        decision,
        status,
        injected,
        code=None,
        upstream=True,
        host="127.0.0.1",
        port=None,
        scrubbed=None,
    ):
        port = port or self.echo.port
        record = {
            "event": "request",
            "client": self.CLIENT,
            "agent": "tarnvale",
            "method": "GET",
            "host": host,
            "port": port,
            "path": path,
            "decision": decision,
        }
        if code:
            record["code"] = code
        record.update({"status": status, "injected": injected})
        if scrubbed is not None:
            record["scrubbed"] = scrubbed
        if upstream:
            record["upstream"] = f"127.0.0.1:{self.echo.port}"
        record["vault_ms"] = 0
        if upstream:
            record["ttfb_ms"] = 0
        record.update({"total_ms": 0, "bytes_up": int, "bytes_down": int})
        return record

    def connect_record(self, code, status, agent=None):
        """The record of a CONNECT to the echo service refused with `code` and `status`,
        whose credential proved or named `agent` (none: no such member)."""
        record = {"event": "connect", "client": self.CLIENT}
        if agent:
            record["agent"] = agent
        return record | {
            "method": "CONNECT",
            "host": "127.0.0.1",
            "port": self.echo.port,
            "decision": "refused",
            "code": code,
            "status": status,
        }

    def tunnel_record(self, host="127.0.0.1", port=None):
        return {
            "event": "tunnel",
            "client": self.CLIENT,
            "agent": "tarnvale",
            "host": host,
            "port": port or self.echo.port,
            "protocol": "http/1.1",
            "requests": 1,
            "reason": "closed",
            "duration_ms": 0,
            "bytes_up": int,
            "bytes_down": int,
        }

    def session_steps(self, closed_port):
        """One agent's session, a connection a step: (name, the agent's request, the status
        it gets, the records the log gets)."""
        secret_headers = {"X-Other": self.HEADER_CANARY}
        return [
            (
                "reference",
                lambda: self.curl(
                    f"/log/ref?key={self.QUERY_CANARY}",
                    {
                        "Authorization": "Bearer tarnvale://Echo/token",
                        "X-Api-Key": "tarnvale://Echo/sealed",
                        **secret_headers,
                    },
                ),
                200,
                # The echo service quotes both values back; the agent gets its references.
                [
                    self.request_record(
                        "/log/ref",
                        "forwarded",
                        200,
                        [
                            {
                                "ref": "Echo/token",
                                "header": "Authorization",
                                "place": "header:Authorization",
                            },
                            {
                                "ref": "Echo/sealed",
                                "header": "X-Api-Key",
                                "place": "header:X-Api-Key",
                            },
                        ],
                        scrubbed=2,
                    ),
                    self.tunnel_record(),
                ],
            ),
            (
                "url match",
                lambda: self.curl("/log/match", secret_headers, host="localhost"),
                200,
                [
                    self.request_record(
                        "/log/match",
                        "forwarded",
                        200,
                        [
                            {
                                "match": "Match",
                                "header": "Authorization",
                                "place": "header:Authorization",
                            }
                        ],
                        host="localhost",
                        scrubbed=1,
                    ),
                    self.tunnel_record(host="localhost"),
                ],
            ),
            (
                "refused reference",
                lambda: self.curl(
                    "/log/refused", {"Authorization": "Bearer tarnvale://Elsewhere/token"}
                ),
                502,
                [
                    self.request_record(
                        "/log/refused", "refused", 502, [], code="TR-5037", upstream=False
                    ),
                    self.tunnel_record(),
                ],
            ),
            (
                "no credential",
                lambda: self.curl("/log/407", with_credential=False),
                None,
                [self.connect_record("TR-5075", 407)],
            ),
            (
                "failed upstream",
                lambda: self.curl(
                    "/log/failed",
                    {"Authorization": "Bearer tarnvale://Echo/token"},
                    port=closed_port,
                ),
                502,
                [
                    self.request_record(
                        "/log/failed",
                        "failed",
                        502,
                        [
                            {
                                "ref": "Echo/token",
                                "header": "Authorization",
                                "place": "header:Authorization",
                            }
                        ],
                        code="TR-5070",
                        upstream=False,
                        port=closed_port,
                        scrubbed=0,
                    ),
                    self.tunnel_record(port=closed_port),
                ],
            ),
        ]

    def assert_one_connection(self, lines, expected, started):
        """`lines` are exactly the `expected` records of one connection; returns its number."""
        for line, record in zip(lines, expected):
            self.assert_record(line, record, started)
        # Its number names the tunnel and its request.
        number = lines[0]["id"].split(".")[0]
        self.assertEqual(
            [line["id"] for line in lines],
            [f"{number}.1" if line["event"] == "request" else number for line in lines],
        )
        return int(number)

    def assert_guard_refusal_on_stderr(self, started):
        """The guard's refusal of a blocked destination, on the guarded proxy's standard
        error."""
        answer = self.curl("/log/blocked", proxy=self.guarded)
        self.assertIsNone(answer.status, answer)
        line = self.guarded.child.wait_for_line(
            lambda text: text.startswith('{"ts":'), stream="stderr"
        )
        self.assert_record(
            json.loads(line), self.connect_record("TR-5070", 403, "tarnvale"), started
        )

    def assert_none_in(self, outputs, secrets, what):
        """No one of `secrets` in any of `outputs` (where: text); `what` names them."""
        for where, text in outputs.items():
            for secret in secrets:
                self.assertNotIn(secret, text, f"{what} in the {where}")

    def test_a_session_gives_exactly_the_expected_lines(self):
        started = time.time()
        since = self.settled_line_count()
        closed_port = tarnvale_stack.free_port()
        ids = []
        for name, send, status, expected in self.session_steps(closed_port):
            with self.subTest(step=name):
                answer = send()
                self.assertEqual(answer.status, status, answer)
                lines = self.wait_for_lines(len(expected), since)
                since += len(lines)
                ids.append(self.assert_one_connection(lines, expected, started))
        self.assertEqual(ids, sorted(set(ids)))
        self.assert_guard_refusal_on_stderr(started)

        self.assertEqual(self.log.stat().st_mode & 0o777, 0o600)
        canaries = self.VAULT_VALUES + [
            self.QUERY_CANARY,
            self.HEADER_CANARY,
            self.proxy.token(),
            self.guarded.token(),
            self.enrollment_key,
        ]
        texts = {
            "log": self.log.read_text(),
            "standard error": "\n".join(self.proxy.child.err_lines),
            "guarded standard error": "\n".join(self.guarded.child.err_lines),
        }
        self.assert_none_in(texts, canaries, "a secret")

    def exchange_raw(self, head, tunnel_request=None, proxy=None):
        """Sends `head` to the proxy and, when it answers 200 and `tunnel_request` is
        given, sends that inside the tunnel; returns everything the proxy answered."""
        proxy = proxy or self.proxy
        with socket.create_connection(("127.0.0.1", proxy.port), timeout=20) as raw:
            reply = b""
            try:
                raw.sendall(head)
                while b"\r\n\r\n" not in reply:
                    piece = raw.recv(4096)
                    if not piece:
                        return reply
                    reply += piece
            except ConnectionResetError:
                return reply
            if tunnel_request is None or not reply.startswith(b"HTTP/1.1 200"):
                return reply
            context = ssl.create_default_context(cafile=str(self.ca))
            with context.wrap_socket(raw, server_hostname="127.0.0.1") as tls:
                tls.sendall(tunnel_request)
                answer = b""
                try:
                    while piece := tls.recv(65536):
                        answer += piece
                except (ssl.SSLError, OSError):
                    pass
                return reply + answer

    def token_refusals(self, token):
        """The proxy token pasted where it does not belong: (name, bytes to the proxy, bytes
        inside the tunnel, the answer begins with)."""
        good, wrong = proxy_authorization(token), proxy_authorization(token + "x")
        echo = f"127.0.0.1:{self.echo.port}"
        pasted = f"tarnvale:{token}@{echo}"
        return [
            ("pasted URL, no credential", connect_head(pasted, ""), None, b"HTTP/1.1 407"),
            ("pasted URL, wrong credential", connect_head(pasted, wrong), None, b"HTTP/1.1 407"),
            ("pasted URL", connect_head(pasted, good), None, b"HTTP/1.1 400"),
            (
                "pasted URL with scheme",
                connect_head(f"http://{pasted}/", good),
                None,
                b"HTTP/1.1 400",
            ),
            (
                "token as the credential",
                connect_head(echo, f"Proxy-Authorization: {token}\r\n"),
                None,
                b"HTTP/1.1 407",
            ),
            ("not CONNECT", f"GET http://{pasted}/ HTTP/1.1\r\n{good}\r\n".encode(), None, b""),
            ("bare LF", connect_head(pasted, good.replace("\r\n", "\n") + "\r\n"), None, b""),
            ("too large", connect_head(pasted, good, "X: " + "y" * 9000 + "\r\n"), None, b""),
            ("Host with the token", connect_head(echo, good), inside(pasted), b"HTTP/1.1 200"),
            (
                "two Host lines",
                connect_head(echo, good),
                inside(pasted, f"Host: {echo}\r\n"),
                b"HTTP/1.1 200",
            ),
            (
                "absolute target",
                connect_head(echo, good),
                f"GET https://{pasted}/log/token HTTP/1.1\r\nConnection: close\r\n\r\n".encode(),
                b"HTTP/1.1 200",
            ),
        ]

    def assert_guarded_refuses_a_pasted_url(self):
        # The guarded proxy refuses the pasted URL too (before its guard would).
        token = self.guarded.token()
        head = connect_head(
            f"tarnvale:{token}@127.0.0.1:{self.echo.port}", proxy_authorization(token)
        )
        answer = self.exchange_raw(head, proxy=self.guarded)
        self.assertTrue(answer.startswith(b"HTTP/1.1 400"), answer)
        self.guarded.child.wait_for_line(lambda text: "user information" in text, stream="stderr")

    def test_the_proxy_token_reaches_no_output_after_any_refusal(self):
        token = self.proxy.token()
        basic = base64.b64encode(f"tarnvale:{token}".encode()).decode()
        since = self.settled_line_count()
        for name, head, tunnel_request, begins in self.token_refusals(token):
            with self.subTest(refusal=name):
                answer = self.exchange_raw(head, tunnel_request)
                self.assertTrue(answer.startswith(begins), answer[:80])
        # Five refused CONNECTs; a request and its tunnel's end for the Host mismatch and
        # the absolute target, the end of the tunnel that refused two Host lines.
        lines = self.wait_for_lines(10, since)
        self.assertEqual(
            [record.get("status") for record in lines if record["event"] == "connect"],
            [407, 407, 400, 400, 407],
        )
        self.assert_guarded_refuses_a_pasted_url()

        outputs = {
            "log": self.log.read_text(),
            "standard output": "\n".join(self.proxy.child.lines),
            "standard error": "\n".join(self.proxy.child.err_lines),
            "guarded standard output": "\n".join(self.guarded.child.lines),
            "guarded standard error": "\n".join(self.guarded.child.err_lines),
        }
        self.assert_none_in(outputs, (token, basic, self.guarded.token()), "the proxy token")
        self.assertTrue(any("user information" in err for err in self.proxy.child.err_lines))

    def test_sighup_reopens_the_log_and_serve_goes_on(self):
        moved = self.proxy.dir / "audit.log.rotated"
        self.assertEqual(self.curl("/log/before").status, 200)

        def before_logged():
            """The request's line and its tunnel's: the last lines of the old file."""
            ids = {r["id"] for r in self.log_lines() if r.get("path") == "/log/before"}
            tunnels = {r["id"] + ".1" for r in self.log_lines() if r["event"] == "tunnel"}
            return ids and ids <= tunnels

        deadline = time.monotonic() + 20
        while not before_logged():
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.05)
        self.log.rename(moved)
        self.proxy.child.signal(signal.SIGHUP)
        deadline = time.monotonic() + 20
        while not self.log.exists():
            self.assertLess(time.monotonic(), deadline, "no new log after SIGHUP")
            time.sleep(0.05)
        self.assertEqual(self.curl("/log/after").status, 200)
        deadline = time.monotonic() + 20
        while len(self.log_lines()) < 2:
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.05)
        self.assertEqual([record["event"] for record in self.log_lines()], ["request", "tunnel"])
        self.assertEqual(self.log_lines()[0]["path"], "/log/after")
        self.assertFalse(
            any(record.get("path") == "/log/after" for record in self.log_lines(moved))
        )
        self.assertIsNone(self.proxy.child.process.poll())

    def test_an_unwritable_log_stops_serve_at_start_up(self):
        missing = self.tmp / "no-such-dir" / "audit.log"
        child = tarnvale_stack.Child(
            [self.proxy.bin, "serve"],
            env=self.proxy.env(
                TARNVALE_PROXY_PORT=tarnvale_stack.free_port(), TARNVALE_PROXY_AUDIT_LOG=missing
            ),
        )
        self.assertEqual(child.wait(), 1)
        self.assertEqual(child.lines, [])
        self.assertEqual(
            child.err_lines, [f"TR-5014: audit log {missing}: No such file or directory"]
        )


if __name__ == "__main__":
    unittest.main()
