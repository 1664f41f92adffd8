#!/usr/bin/env python3
"""Instructions `serve` executes for a fixed run of requests, counted by callgrind.

usage: instruction-counts.py <build dir> <small pairs> <large pairs> [<callgrind out>]
           [--keepalive N] [--decision-log] [--threads]
`serve` runs under valgrind --tool=callgrind in front of the echo service and a bulk
HTTPS service. Each small pair is two curl requests on tunnels of their own: one with a
reference (a gate exchange, the response scrubbed), one without. Each large pair is a
4 MiB download with a reference (scrubbed) and one to a host no entry is bound to
(relayed untouched). --keepalive N adds N requests with a reference for a small answer
(the load runs' request path: nothing to scrub in it), one after another on one tunnel.
--decision-log runs `serve` with its decision log on, as the load runs do. --threads also
prints the count of each kind of thread: the I/O workers, the blocking pool (where the gate
exchanges run) and the rest.
The script prints the total instruction count; the difference between two runs that
differ only in the number of requests is what those requests cost.
Counts are repeatable for one binary and one input whatever else the machine does, so two
builds can be compared in one sitting (bench/README.md, "Instruction counts").
"""

import http.server
import json
import pathlib
import re
import shutil
import signal
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "scripts"))
import tarnvale_stack  # noqa: E402

LARGE = 4 << 20
BLOCK = (b"x" * 1023 + b"\n") * 256


class BulkHandler(http.server.BaseHTTPRequestHandler):
    """GET /small: "ok" (what the load runs' upstream answers); any other GET: LARGE bytes
    with a Content-Length."""

    protocol_version = "HTTP/1.1"

    def do_GET(self):
        if self.path.startswith("/small"):
            # Head and body in one write, so in one TLS record, as nginx sends them.
            self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nok\n")
            return
        self.send_response(200)
        self.send_header("Content-Length", str(LARGE))
        self.end_headers()
        left = LARGE
        while left:
            n = min(left, len(BLOCK))
            self.wfile.write(BLOCK[:n])
            left -= n

    def log_message(self, *args):
        pass


def start_counted_serve(stack, out, decision_log, threads):
    """`serve` of the stack's installation under callgrind, once it listens; with its
    decision log in the stack's directory when `decision_log`, with a count per thread
    (files `out`-NN) when `threads`."""
    proxy = stack.proxy
    proxy.port = tarnvale_stack.free_port()
    log = str(stack.workdir / "decisions.log") if decision_log else "off"
    env = proxy.env(
        TARNVALE_PROXY_LISTEN="127.0.0.1",
        TARNVALE_PROXY_PORT=proxy.port,
        TARNVALE_PROXY_AUDIT_LOG=log,
    )
    argv = ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}"]
    if threads:
        argv.append("--separate-threads=yes")
    argv += [proxy.bin, "serve"]
    child = tarnvale_stack.Child(argv, env=env)
    child.wait_for_line(lambda line: " listening on " in line, limit=120)
    return child


def fetch_on_one_tunnel(curl, reference, origin, count):
    """The statuses of `count` requests with a reference for /small of `origin` that curl
    sends on one tunnel."""
    if count == 0:
        return set()
    urls = [f"{origin}/small/{i}" for i in range(count)]
    written = ["-w", "%{stderr}%{http_code} %{num_connects}\n"]
    run = subprocess.run(
        curl[:2] + written + curl[6:] + reference + urls,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE,
        text=True,
    )
    lines = [line.split() for line in run.stderr.splitlines() if not line.startswith("curl:")]
    statuses = {status for status, _ in lines}
    # Every request after the first must have reused the first one's tunnel.
    if sum(int(connects) for _, connects in lines) != 1:
        statuses.add("new tunnels")
    return statuses


def fetch_all(stack, bulk_port, small, large, keepalive=0):
    """The statuses of every request of the run."""
    curl = ["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}"]
    curl += ["-x", stack.proxy.proxy_url(), "--cacert", str(stack.ca)]
    reference = ["-H", "Authorization: Bearer tarnvale://Echo/token"]
    echo = f"https://127.0.0.1:{stack.echo.port}"
    runs = []
    if keepalive:
        # The first request of a run mints the host's leaf and waits for the gate's
        # first handshake; the tunnel's requests follow it.
        runs.append(reference + [f"https://127.0.0.1:{bulk_port}/small/first"])
    for i in range(small):
        runs += [reference + [f"{echo}/ref/{i}"], [f"{echo}/plain/{i}"]]
    for _ in range(large):
        runs += [reference + [f"https://127.0.0.1:{bulk_port}/big"]]
        runs += [[f"https://localhost:{bulk_port}/big"]]
    statuses = {subprocess.run(curl + r, capture_output=True, text=True).stdout for r in runs}
    small_origin = f"https://127.0.0.1:{bulk_port}"
    return statuses | fetch_on_one_tunnel(curl, reference, small_origin, keepalive)


def summary(path):
    """The instruction count of one callgrind file."""
    return int(re.search(r"^summary: (\d+)", path.read_text(), re.M).group(1))


def per_thread_kind(out):
    """The counts of the per-thread files `out`-NN, summed by the kind of thread their
    calls show: an I/O worker runs Runtime::run_io, a blocking-pool thread the pool's
    thread function."""
    kinds = {"io": 0, "pool": 0, "other": 0}
    for path in out.parent.glob(out.name + "-*"):
        text = path.read_text(errors="replace")
        kind = "io" if "Runtime::run_io" in text else "other"
        if kind == "other" and "thread_pool::thread_function" in text:
            kind = "pool"
        kinds[kind] += summary(path)
    return kinds


def take_flag(args, name):
    """Whether `name` is among `args`, taking it out."""
    if name not in args:
        return False
    args.remove(name)
    return True


def main():
    args = sys.argv[1:]
    keepalive = 0
    if "--keepalive" in args:
        at = args.index("--keepalive")
        keepalive = int(args[at + 1])
        del args[at : at + 2]
    decision_log = take_flag(args, "--decision-log")
    threads = take_flag(args, "--threads")
    build = pathlib.Path(args[0]).resolve()
    small, large = int(args[1]), int(args[2])
    with tempfile.TemporaryDirectory(prefix="tarnvale-instructions-") as tmp:
        stack = tarnvale_stack.stack_of_build(build, tmp, ROOT / "tests/e2e/vault.json")
        try:
            bulk = tarnvale_stack.serve_https(BulkHandler, stack.gate.tls_cert, stack.gate.tls_key)
            out = pathlib.Path(tmp) / "callgrind.out"
            child = start_counted_serve(stack, out, decision_log, threads)
            statuses = fetch_all(stack, bulk.server_address[1], small, large, keepalive)
            child.process.send_signal(signal.SIGINT)
            child.wait(limit=120)
        finally:
            stack.stop()
        if len(args) > 3:
            shutil.copy(out, args[3])
        result = {"statuses": sorted(statuses)}
        if threads:
            result["threads"] = per_thread_kind(out)
            result["instructions"] = sum(result["threads"].values())
        else:
            result["instructions"] = summary(out)
        print(json.dumps(result))


if __name__ == "__main__":
    main()
