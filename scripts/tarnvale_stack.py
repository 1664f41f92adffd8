"""The whole proxy on one machine: development gate, HTTPS echo service and tarnvale-proxy.

Used by the demo (`make run`) and by the end-to-end tests. Every process it starts is a
child that `Stack.stop()` (or leaving the `with` block) ends; nothing is left running.
"""

import base64
import http.server
import os
import pathlib
import shutil
import signal
import socket
import socketserver
import ssl
import subprocess
import sys
import threading
import time

HERE = pathlib.Path(__file__).resolve().parent
ECHO_SERVICE = HERE / "echo-service.py"
STARTUP_LIMIT = 30.0  # seconds a child may take to announce itself


class _ThreadingHttpsServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def serve_https(handler, cert, key, host="127.0.0.1"):
    """An HTTPS server for `handler` (a BaseHTTPRequestHandler class) on `host` and a free
    port, with the certificate `cert` and its key `key`, serving from a daemon thread. Its
    port is server_address[1]; the TLS handshake runs in each request's thread."""
    server = _ThreadingHttpsServer((host, 0), handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(
        server.socket, server_side=True, do_handshake_on_connect=False
    )
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def free_port(host="127.0.0.1"):
    """A TCP port that was free a moment ago on `host`."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family, socket.SOCK_STREAM) as probe:
        probe.bind((host, 0))
        return probe.getsockname()[1]


class ConnectForwarder:
    """A local port whose every connection becomes a CONNECT tunnel to `target` through the
    proxy on `proxy_port` (Basic credential `user`:`password`), spliced both ways: for
    clients that speak no proxy protocol themselves (nghttp, h2load)."""

    def __init__(self, proxy_port, user, password, target):
        self.proxy_port, self.target = proxy_port, target
        self.credential = base64.b64encode(f"{user}:{password}".encode()).decode()
        self.listener = socket.create_server(("127.0.0.1", 0), backlog=512)
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                agent, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._tunnel, args=(agent,), daemon=True).start()

    def _tunnel(self, agent):
        upstream = socket.create_connection(("127.0.0.1", self.proxy_port))
        for s in (agent, upstream):
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        upstream.sendall(
            f"CONNECT {self.target} HTTP/1.1\r\nHost: {self.target}\r\n"
            f"Proxy-Authorization: Basic {self.credential}\r\n\r\n".encode()
        )
        head = b""
        while b"\r\n\r\n" not in head:
            piece = upstream.recv(1)
            if not piece:
                agent.close()
                return
            head += piece
        if not head.startswith(b"HTTP/1.1 200"):
            agent.close()
            upstream.close()
            return
        threading.Thread(target=self._splice, args=(upstream, agent), daemon=True).start()
        self._splice(agent, upstream)

    @staticmethod
    def _splice(source, sink):
        read_end, write_end = os.pipe()
        try:
            while True:
                moved = os.splice(source.fileno(), write_end, 1 << 20)
                if moved == 0:
                    break
                while moved:
                    moved -= os.splice(read_end, sink.fileno(), moved)
        except OSError:
            pass
        finally:
            os.close(read_end)
            os.close(write_end)
            for s in (source, sink):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def close(self):
        self.listener.close()


class Child:
    """A started process whose standard output is collected line by line."""

    def __init__(self, argv, env=None, cwd=None, stdin=None, echo_stderr=False):
        self.argv = [str(a) for a in argv]
        self.process = subprocess.Popen(
            self.argv,
            env=env,
            cwd=cwd,
            stdin=stdin if stdin is not None else subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=None if echo_stderr else subprocess.PIPE,
            text=True,
        )
        self.lines = []
        self.err_lines = []
        self._changed = threading.Condition()
        self._readers = [
            threading.Thread(target=self._pump, args=(self.process.stdout, self.lines))
        ]
        if not echo_stderr:
            self._readers.append(
                threading.Thread(target=self._pump, args=(self.process.stderr, self.err_lines))
            )
        for reader in self._readers:
            reader.daemon = True
            reader.start()

    def _pump(self, stream, into):
        for line in stream:
            with self._changed:
                into.append(line.rstrip("\n"))
                self._changed.notify_all()
        stream.close()
        with self._changed:
            self._changed.notify_all()

    def wait_for_line(self, predicate, limit=STARTUP_LIMIT, stream="stdout"):
        """The first line of `stream` satisfying `predicate`; raises when the child exits
        or `limit` seconds pass first."""
        lines = self.lines if stream == "stdout" else self.err_lines
        deadline = time.monotonic() + limit
        with self._changed:
            while True:
                for line in lines:
                    if predicate(line):
                        return line
                if self.process.poll() is not None and not any(r.is_alive() for r in self._readers):
                    raise RuntimeError(
                        f"{self.argv[0]} exited ({self.process.returncode}): "
                        + " | ".join(self.err_lines[-5:])
                    )
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise TimeoutError(f"{self.argv[0]}: no such line within {limit} s")
                self._changed.wait(min(remaining, 0.2))

    def signal(self, signum):
        if self.process.poll() is None:
            self.process.send_signal(signum)

    def wait(self, limit=STARTUP_LIMIT):
        """The exit status, waiting at most `limit` seconds."""
        status = self.process.wait(timeout=limit)
        for reader in self._readers:
            reader.join(timeout=limit)
        return status

    def stop(self):
        """SIGINT, then SIGKILL if it does not end within 20 seconds; returns once the
        child's output has been collected whole."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
            try:
                self.process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        for reader in self._readers:
            reader.join(timeout=STARTUP_LIMIT)


class Gate:
    """A development gate with its own state directory."""

    def __init__(self, devgate_bin, state_dir):
        self.bin = str(devgate_bin)
        self.state_dir = pathlib.Path(state_dir)
        out = subprocess.run(
            [self.bin, "init", str(self.state_dir)],
            check=True,
            capture_output=True,
            text=True,
            timeout=STARTUP_LIMIT,
        ).stdout
        values = dict(line.split("=", 1) for line in out.splitlines() if "=" in line)
        self.public_key = values["TARNVALE_PROXY_GATE_PUBKEY"]
        self.ca_file = values["SSL_CERT_FILE"]
        self.tls_cert = self.state_dir / "tls-cert.pem"
        self.tls_key = self.state_dir / "tls-key.pem"
        self.host = None
        self.child = None

    def enroll(self):
        """A fresh agent's enrollment blob and key (two lines) for the serving gate."""
        out = subprocess.run(
            [self.bin, "enroll", str(self.state_dir), self.host],
            check=True,
            capture_output=True,
            text=True,
            timeout=STARTUP_LIMIT,
        ).stdout
        blob, key = out.split()[:2]
        return blob, key

    def serve(self, vault_file, port=None, echo_stderr=False):
        port = port or free_port()
        self.host = f"127.0.0.1:{port}"
        self.child = Child(
            [self.bin, "serve", self.state_dir, vault_file, "127.0.0.1", port],
            echo_stderr=echo_stderr,
        )
        self.child.wait_for_line(lambda line: line.startswith("listening on"))
        return self


class EchoService:
    """The HTTPS echo service on loopback, with the log of what reached it."""

    def __init__(self, cert, key, log_file, host="127.0.0.1", port=0, print_requests=False):
        """`print_requests`: the service prints each request it receives on this process's
        standard error (for the demo)."""
        self.log_file = pathlib.Path(log_file)
        self.log_file.touch()
        env = dict(os.environ, ECHO_PRINT="1" if print_requests else "0")
        self.child = Child(
            [sys.executable, ECHO_SERVICE, cert, key, host, port, self.log_file],
            env=env,
            echo_stderr=print_requests,
        )
        line = self.child.wait_for_line(lambda text: text.startswith("listening on"))
        self.authority = line.split()[-1]
        self.port = int(self.authority.rsplit(":", 1)[1])

    def requests(self):
        """Every request the service received so far, as dictionaries."""
        import json

        return [json.loads(line) for line in self.log_file.read_text().splitlines() if line]


# The variables by which a client would go through some other proxy.
PROXY_VARIABLES = ("HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY")


def environment_without(*names):
    """A copy of this process's environment without the variables `names`."""
    env = dict(os.environ)
    for name in names:
        env.pop(name, None)
    return env


def proxy_env(gate, **extra):
    """The environment of a proxy that uses `gate`: its public key, its CA as the trust
    anchor, none of the caller's proxy or listen settings, then `extra`."""
    env = environment_without(*PROXY_VARIABLES, "TARNVALE_PROXY_LISTEN", "TARNVALE_PROXY_PORT")
    env["TARNVALE_PROXY_GATE_PUBKEY"] = gate.public_key
    env["SSL_CERT_FILE"] = str(gate.ca_file)
    env.update({k: str(v) for k, v in extra.items()})
    return env


class ProxyInstall:
    """A copy of tarnvale-proxy in a directory of its own (its files live beside it)."""

    def __init__(self, proxy_bin, directory, gate, allow_private=False):
        self.dir = pathlib.Path(directory)
        self.dir.mkdir(parents=True, exist_ok=True)
        self.bin = self.dir / "tarnvale-proxy"
        shutil.copy2(proxy_bin, self.bin)
        self.gate = gate
        if allow_private:
            (self.dir / "proxy-allow-private").touch()
        self.child = None

    def env(self, **extra):
        return proxy_env(self.gate, **extra)

    def init(self):
        """Enrolls non-interactively against the gate."""
        blob, key = self.gate.enroll()
        subprocess.run(
            [self.bin, "init"],
            input=f"{blob}\n{key}\n",
            check=True,
            capture_output=True,
            text=True,
            timeout=STARTUP_LIMIT,
            env=self.env(TARNVALE_PROXY_CONFIRM_VAULT=self.gate.host),
        )
        return self

    def ca_file(self):
        path = self.dir / "ca.pem"
        pem = subprocess.run(
            [self.bin, "ca"],
            check=True,
            capture_output=True,
            text=True,
            timeout=STARTUP_LIMIT,
            env=self.env(),
        ).stdout
        path.write_text(pem)
        return path

    def start(self, host="127.0.0.1", port=None, echo_stderr=False, **extra_env):
        """Runs `serve` and waits for its banner."""
        port = port or free_port()
        self.child = Child(
            [self.bin, "serve"],
            env=self.env(TARNVALE_PROXY_LISTEN=host, TARNVALE_PROXY_PORT=port, **extra_env),
            echo_stderr=echo_stderr,
        )
        self.child.wait_for_line(lambda line: " listening on " in line)
        self.port = port
        return self

    def token(self):
        return (self.dir / "proxy-auth").read_text()

    def proxy_url(self, with_credential=True):
        credential = f"tarnvale:{self.token()}@" if with_credential else ""
        return f"http://{credential}127.0.0.1:{self.port}"


class Stack:
    """Gate + echo service + enrolled proxy serving on loopback."""

    def __init__(
        self,
        proxy_bin,
        devgate_bin,
        workdir,
        vault_file,
        echo_stderr=False,
        gate_port=None,
        echo_port=0,
        echo_host="127.0.0.1",
        print_requests=False,
    ):
        self.workdir = pathlib.Path(workdir)
        self.workdir.mkdir(parents=True, exist_ok=True)
        self.gate = Gate(devgate_bin, self.workdir / "gate")
        self.gate.serve(vault_file, port=gate_port, echo_stderr=echo_stderr)
        self.echo = EchoService(
            self.gate.tls_cert,
            self.gate.tls_key,
            self.workdir / "echo.log",
            host=echo_host,
            port=echo_port,
            print_requests=print_requests,
        )
        self.proxy = ProxyInstall(proxy_bin, self.workdir / "proxy", self.gate, allow_private=True)
        # Each run enrolls afresh: the gate may have been set up anew since the last one.
        (self.proxy.dir / "tarnvale.conf").unlink(missing_ok=True)
        self.proxy.init()
        self.ca = self.proxy.ca_file()

    def children(self):
        return [c for c in (self.proxy.child, self.echo.child, self.gate.child) if c]

    def stop(self):
        for child in self.children():
            child.stop()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def stack_of_build(build, workdir, vault_file, **options):
    """A Stack of the proxy and development gate built in the build tree `build`."""
    build = pathlib.Path(build)
    return Stack(
        build / "src/main/tarnvale-proxy",
        build / "tools/devgate/tarnvale-devgate",
        workdir,
        vault_file,
        **options,
    )
