#!/usr/bin/python3
"""HTTP/2 side by side, in one sitting on this machine: requests over one h2 connection with
1, 10 and 100 concurrent streams (h2load) direct to nginx, through tarnvale-proxy (a
reference resolved per request) and through mitmdump (HTTP/2 on both sides, a static
header), each against HTTP/1.1 at the same concurrency (as many connections); then one
large download over h2 and over HTTP/1.1 (curl) through tarnvale-proxy and direct.

usage: bench/h2-run.py [BUILD_DIR] [--requests N] [--download-mib M] [--out FILE]

h2load speaks no proxy protocol: every client connection goes to a local forwarder that
opens a CONNECT tunnel through the middle under test and then splices bytes (os.splice, so
it costs the machine little and the same for every middle). The middle's CPU is read from
/proc before and after each run. Prints markdown tables; writes the raw figures as JSON.
"""

import argparse
import base64
import importlib.machinery
import importlib.util
import json
import os
import pathlib
import re
import socket
import subprocess
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
_loader = importlib.machinery.SourceFileLoader("bench_run", str(ROOT / "bench" / "run"))
_spec = importlib.util.spec_from_loader("bench_run", _loader)
bench = importlib.util.module_from_spec(_spec)
_loader.exec_module(bench)
tarnvale_stack = bench.tarnvale_stack

REFERENCE = bench.REFERENCE
CONCURRENCY = (1, 10, 100)
TICKS = os.sysconf("SC_CLK_TCK")
GOAL_H2_SHARE = 0.90  # h2 per-request throughput at least this share of HTTP/1.1's
GOAL_DOWNLOAD_SHARE = 0.90  # an h2 download at least this share of an HTTP/1.1 one


def cpu_seconds(pid):
    """User and system CPU of `pid` and its threads, in seconds."""
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


class Forwarder:
    """A local port whose every connection becomes a CONNECT tunnel to `target` through the
    proxy on `proxy_port` (Basic credential `user`:`password`), spliced both ways."""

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


def start_nginx_h2(directory, port, cert, key, tokens, download_mib):
    """nginx answering "ok" to a request with a vault token (401 otherwise) over h2 and
    HTTP/1.1, and /large with `download_mib` MiB."""
    d = pathlib.Path(directory)
    for sub in ("body", "proxy", "fastcgi", "uwsgi", "scgi"):
        (d / "tmp" / sub).mkdir(parents=True, exist_ok=True)
    (d / "www").mkdir(exist_ok=True)
    with open(d / "www" / "large", "wb") as large:
        large.truncate(download_mib << 20)
    # The worker runs as another user when this runs as root: it must reach the file.
    for path in (d.parent, d, d / "www", d / "www" / "large"):
        path.chmod(0o755)
    accepted = "".join(f'    "Bearer {t}" 1;\n' for t in tokens)
    (d / "nginx.conf").write_text(
        f"""\
worker_processes 1;
daemon off;
pid {d}/nginx.pid;
error_log stderr warn;
events {{ worker_connections 8192; }}
http {{
  access_log off;
  client_body_temp_path {d}/tmp/body;
  proxy_temp_path {d}/tmp/proxy;
  fastcgi_temp_path {d}/tmp/fastcgi;
  uwsgi_temp_path {d}/tmp/uwsgi;
  scgi_temp_path {d}/tmp/scgi;
  keepalive_requests 100000000;
  keepalive_timeout 300s;
  http2_max_concurrent_streams 256;
  map $http_authorization $bench_credential {{
    default 0;
{accepted}  }}
  server {{
    listen 127.0.0.1:{port} ssl http2;
    ssl_certificate {cert};
    ssl_certificate_key {key};
    ssl_protocols TLSv1.2 TLSv1.3;
    location = /large {{ root {d}/www; }}
    location / {{
      default_type text/plain;
      if ($bench_credential = 0) {{ return 401 "no credential\\n"; }}
      return 200 "ok\\n";
    }}
  }}
}}
"""
    )
    nginx = bench.Service(
        "nginx", ["nginx", "-p", d, "-c", d / "nginx.conf", "-e", "stderr"], d / "nginx.log"
    )
    bench.wait_port(port, service=nginx)
    deadline = time.monotonic() + bench.STARTUP_LIMIT
    while not bench.child_pids(nginx.pid):
        if time.monotonic() > deadline:
            raise bench.BenchError("nginx started no worker")
        time.sleep(0.02)
    nginx.worker = bench.child_pids(nginx.pid)[0]
    return nginx


def h2load(port, authority, requests, streams, h1, ca_headers):
    """h2load's figures: requests per second, succeeded and failed counts."""
    argv = ["h2load", "-n", str(requests)]
    argv += ["--h1", "-c", str(streams), "-m", "1"] if h1 else ["-c", "1", "-m", str(streams)]
    for name, value in ca_headers.items():
        argv += ["-H", f"{name}: {value}"]
    argv += ["-H", f":authority: {authority}", f"https://127.0.0.1:{port}/"]
    run = subprocess.run(argv, capture_output=True, text=True, timeout=600)
    out = run.stdout
    rate = re.search(r"finished in [\d.]+\w+, ([\d.]+) req/s", out)
    done = re.search(
        r"requests: \d+ total, \d+ started, (\d+) done, (\d+) succeeded, (\d+) failed", out
    )
    status = re.search(r"status codes: (\d+) 2xx", out)
    if not rate or not done:
        raise bench.BenchError(f"h2load gave no figures: {out[-800:]} {run.stderr[-400:]}")
    return {
        "rate": float(rate.group(1)),
        "done": int(done.group(1)),
        "succeeded": int(status.group(1)) if status else 0,
        "failed": int(done.group(3)),
    }


def measured(pid, job):
    """`job()`'s result with the CPU seconds `pid` spent meanwhile (None: no middle)."""
    before = cpu_seconds(pid) if pid else 0.0
    started = time.monotonic()
    result = job()
    result["seconds"] = time.monotonic() - started
    result["cpu"] = (cpu_seconds(pid) - before) if pid else None
    return result


def download(proxy_url, ca, url, http2):
    """curl's download of `url`: bytes per second."""
    argv = [
        "curl",
        "-sS",
        "-o",
        "/dev/null",
        "-w",
        "%{speed_download} %{http_version} %{http_code}",
    ]
    argv += ["--http2" if http2 else "--http1.1", "--cacert", str(ca)]
    if proxy_url:
        argv += ["-x", proxy_url]
    run = subprocess.run(argv + [url], capture_output=True, text=True, timeout=600)
    if run.returncode != 0:
        raise bench.BenchError(f"curl: {run.stderr[-400:]}")
    speed, version, status = run.stdout.split()
    if status != "200":
        raise bench.BenchError(f"download of {url}: status {status}")
    return {"rate": float(speed), "version": version}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default=str(ROOT / "build"))
    parser.add_argument("--requests", type=int, default=20000)
    parser.add_argument("--download-mib", type=int, default=128)
    parser.add_argument("--out", default="")
    args = parser.parse_args()
    build = pathlib.Path(args.build)
    services = []
    results = {"runs": {}, "downloads": {}}
    with tempfile.TemporaryDirectory(prefix="tarnvale-h2-bench-") as tmp:
        workdir = pathlib.Path(tmp)
        try:
            ca, cert, key = bench.make_upstream_pki(workdir)
            vault = json.loads(bench.VAULT_FILE.read_text())
            tokens = [f["value"] for e in vault["entries"] for f in e["fields"]]
            nginx_port = tarnvale_stack.free_port()
            nginx = start_nginx_h2(
                workdir / "nginx", nginx_port, cert, key, tokens, args.download_mib
            )
            services.append(nginx)
            gate, gate_service = bench.start_gate(build / "tools/devgate/tarnvale-devgate", workdir)
            services.append(gate_service)
            bundle = workdir / "bundle.pem"
            bundle.write_text(pathlib.Path(gate.ca_file).read_text() + ca.read_text())
            install = tarnvale_stack.ProxyInstall(
                build / "src/main/tarnvale-proxy", workdir / "install", gate, allow_private=True
            )
            install.init()
            proxy = bench.start_proxy(install, bundle, workdir, TARNVALE_PROXY_HTTP2="prefer")
            services.append(proxy)
            token = install.token()
            direct_token = tokens[0]
            mitm = bench.start_mitmdump(workdir, ca, token, f"Bearer {direct_token}")
            services.append(mitm)
            authority = f"127.0.0.1:{nginx_port}"
            middles = {
                "proxy": (
                    proxy.pid,
                    Forwarder(proxy.port, "tarnvale", token, authority),
                    {"authorization": f"Bearer {REFERENCE}"},
                ),
                "mitmdump": (mitm.pid, Forwarder(mitm.port, "tarnvale", token, authority), {}),
            }
            for streams in CONCURRENCY:
                for h1 in (False, True):
                    wire = "h1" if h1 else "h2"
                    label = f"direct-{wire}-{streams}"
                    results["runs"][label] = measured(
                        None,
                        lambda: h2load(
                            nginx_port,
                            authority,
                            args.requests,
                            streams,
                            h1,
                            {"authorization": f"Bearer {direct_token}"},
                        ),
                    )
                    for name, (pid, forwarder, headers) in middles.items():
                        label = f"{name}-{wire}-{streams}"
                        results["runs"][label] = measured(
                            pid,
                            lambda: h2load(
                                forwarder.port, authority, args.requests, streams, h1, headers
                            ),
                        )
                        bench.note(f"{label}: {results['runs'][label]['rate']:.0f} req/s")
            large = f"https://{authority}/large"
            proxy_url = f"http://tarnvale:{token}@127.0.0.1:{proxy.port}"
            for http2 in (True, False):
                wire = "h2" if http2 else "h1"
                results["downloads"][f"direct-{wire}"] = measured(
                    None, lambda: download(None, ca, large, http2)
                )
                results["downloads"][f"proxy-{wire}"] = measured(
                    proxy.pid, lambda: download(proxy_url, install.ca_file(), large, http2)
                )
        finally:
            for service in reversed(services):
                service.stop()
    report(results, args.requests, args.download_mib)
    if args.out:
        pathlib.Path(args.out).write_text(json.dumps(results, indent=2))


def cpu_ms(run):
    """The middle's CPU milliseconds per request of `run` (empty for a direct run)."""
    return "" if run["cpu"] is None else f"{1000 * run['cpu'] / max(run['done'], 1):.3f}"


def report(results, requests, download_mib):
    runs = results["runs"]
    print(
        "| path | streams | h2 req/s | HTTP/1.1 req/s (as many connections) | h2 / HTTP/1.1 "
        "| middle CPU ms per request, h2 | HTTP/1.1 |"
    )
    print("|---|---|---|---|---|---|---|")
    for name in ("direct", "proxy", "mitmdump"):
        for streams in CONCURRENCY:
            h2, h1 = runs[f"{name}-h2-{streams}"], runs[f"{name}-h1-{streams}"]
            share = h2["rate"] / h1["rate"]
            print(
                f"| {name} | {streams} | {h2['rate']:.0f} | {h1['rate']:.0f} | {share:.2f} "
                f"| {cpu_ms(h2)} | {cpu_ms(h1)} |"
            )
    print()
    print("| download | MB/s | proxy CPU ns per byte |")
    print("|---|---|---|")
    size = download_mib << 20
    for label, r in results["downloads"].items():
        per_byte = "" if r["cpu"] is None else f"{1e9 * r['cpu'] / size:.2f}"
        print(f"| {label} ({r['version']}) | {r['rate'] / 1e6:.1f} | {per_byte} |")
    print()
    for streams in CONCURRENCY:
        share = runs[f"proxy-h2-{streams}"]["rate"] / runs[f"proxy-h1-{streams}"]["rate"]
        verdict = "met" if share >= GOAL_H2_SHARE else "NOT met"
        print(
            f"- goal: proxy h2 at {streams} streams within 10 % of HTTP/1.1: {share:.2f} "
            f"({verdict})"
        )
    downloads = results["downloads"]
    share = downloads["proxy-h2"]["rate"] / downloads["proxy-h1"]["rate"]
    verdict = "met" if share >= GOAL_DOWNLOAD_SHARE else "NOT met"
    print(f"- goal: proxy h2 download within 10 % of HTTP/1.1: {share:.2f} ({verdict})")


if __name__ == "__main__":
    main()
