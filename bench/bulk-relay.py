#!/usr/bin/python3
"""One large download through each middle, in one sitting: curl fetches a file from nginx
over TLS direct, through tarnvale-proxy without injection (to [::1], which no vault entry is bound to: the
body is relayed untouched), through tarnvale-proxy with a reference in the request (to
127.0.0.1: a secret is injected, so the body is scanned for it on the way back) and through mitmdump (`stream_large_bodies`, so that it
streams). Rounds alternate the order; each figure is the median of its rounds.

usage: bench/bulk-relay.py [BUILD_DIR] [--mib N] [--rounds R] [--only NAME,...] [--out FILE]

Per run: MB/s (curl's own figure), the middle's CPU per byte relayed (user + system from
/proc, nanoseconds) and curl's CPU per GiB (its rusage, seconds): a middle that writes small
TLS records costs the reader a record's fixed work each, which shows in curl's CPU.
"""

import argparse
import importlib.machinery
import importlib.util
import json
import os
import pathlib
import resource
import statistics
import subprocess
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
_loader = importlib.machinery.SourceFileLoader("bench_run", str(ROOT / "bench" / "run"))
_spec = importlib.util.spec_from_loader("bench_run", _loader)
bench = importlib.util.module_from_spec(_spec)
_loader.exec_module(bench)
tarnvale_stack = bench.tarnvale_stack

TICKS = os.sysconf("SC_CLK_TCK")
MIDDLES = ("direct", "proxy", "proxy-scrubbed", "mitmdump")


def cpu_seconds(pid):
    """User and system CPU of `pid` and its threads, in seconds."""
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def curl_download(url, ca, proxy_url=None, headers=()):
    """One curl download of `url` to /dev/null: (bytes, bytes per second, curl's CPU s)."""
    argv = ["curl", "-sS", "--http1.1", "-o", "/dev/null", "--cacert", str(ca)]
    argv += ["-w", "%{size_download} %{speed_download} %{http_code}"]
    if proxy_url:
        argv += ["-x", proxy_url]
    for header in headers:
        argv += ["-H", header]
    before = children_cpu()
    run = subprocess.run(argv + [url], capture_output=True, text=True, timeout=900)
    spent = children_cpu() - before
    if run.returncode != 0:
        raise bench.BenchError(f"curl: {run.stderr[-400:]}")
    size, speed, status = run.stdout.split()
    if status != "200":
        raise bench.BenchError(f"download of {url}: status {status}")
    return int(size), float(speed), spent


def measure(pid, job):
    """`job()`'s figures with the CPU seconds `pid` spent meanwhile (0: no middle)."""
    before = cpu_seconds(pid) if pid else 0.0
    size, speed, curl_cpu = job()
    middle = (cpu_seconds(pid) - before) if pid else 0.0
    return {
        "bytes": size,
        "mb_s": speed / 1e6,
        "middle_ns_per_byte": 1e9 * middle / size,
        "curl_s_per_gib": curl_cpu * (1 << 30) / size,
    }


class Stack:
    """nginx serving one large file, the gate, tarnvale-proxy and mitmdump, started once."""

    def __init__(self, build, workdir, mib):
        self.services = []
        ca, cert, key = bench.make_upstream_pki(workdir)
        self.upstream_ca = ca
        vault = json.loads(bench.VAULT_FILE.read_text())
        tokens = [f["value"] for e in vault["entries"] for f in e["fields"]]
        port = tarnvale_stack.free_port()
        nginx = bench.start_nginx(
            workdir / "nginx", port, cert, key, tokens, files={"large": mib << 20}
        )
        self.services.append(nginx)
        gate, gate_service = bench.start_gate(build / "tools/devgate/tarnvale-devgate", workdir)
        self.services.append(gate_service)
        bundle = workdir / "bundle.pem"
        bundle.write_text(pathlib.Path(gate.ca_file).read_text() + ca.read_text())
        self.install = tarnvale_stack.ProxyInstall(
            build / "src/main/tarnvale-proxy", workdir / "install", gate, allow_private=True
        )
        self.install.init()
        self.proxy = bench.start_proxy(self.install, bundle, workdir)
        self.services.append(self.proxy)
        token = self.install.token()
        self.mitm = bench.start_mitmdump(
            workdir, ca, token, f"Bearer {tokens[0]}", extra=("--set", "stream_large_bodies=1m")
        )
        self.services.append(self.mitm)
        if not bench.ipv6_loopback():
            raise bench.BenchError("the run without injection needs ::1 (no entry is bound to it)")
        self.url = f"https://127.0.0.1:{port}/large"
        self.unbound_url = f"https://[::1]:{port}/large"
        self.proxy_url = f"http://tarnvale:{token}@127.0.0.1:{self.proxy.port}"
        self.mitm_url = f"http://tarnvale:{token}@127.0.0.1:{self.mitm.port}"

    def run(self, middle):
        if middle == "direct":
            return measure(None, lambda: curl_download(self.url, self.upstream_ca))
        if middle == "mitmdump":
            return measure(
                self.mitm.pid, lambda: curl_download(self.url, self.mitm.ca, self.mitm_url)
            )
        scrubbed = middle == "proxy-scrubbed"
        headers = (f"Authorization: Bearer {bench.REFERENCE}",) if scrubbed else ()
        url = self.url if scrubbed else self.unbound_url
        return measure(
            self.proxy.pid,
            lambda: curl_download(url, self.install.ca_file(), self.proxy_url, headers),
        )

    def stop(self):
        for service in reversed(self.services):
            service.stop()


def sitting(build, mib, rounds, middles):
    """Each middle's runs over `rounds` rounds, the order turned round every other round."""
    runs = {m: [] for m in middles}
    with tempfile.TemporaryDirectory(prefix="tarnvale-bulk-bench-") as tmp:
        stack = Stack(build, pathlib.Path(tmp), mib)
        try:
            for r in range(rounds):
                order = middles if r % 2 == 0 else tuple(reversed(middles))
                for middle in order:
                    runs[middle].append(stack.run(middle))
                    bench.note(f"round {r + 1} {middle}: {runs[middle][-1]['mb_s']:.1f} MB/s")
        finally:
            stack.stop()
    return runs


def medians(runs):
    return {
        middle: {key: statistics.median(run[key] for run in results) for key in results[0]}
        for middle, results in runs.items()
    }


def report(figures, mib):
    print(f"\n{mib} MiB download, HTTP/1.1, medians\n")
    print("| path | MB/s | middle CPU per byte | curl CPU per GiB |")
    print("|---|---|---|---|")
    for middle, f in figures.items():
        cpu = f"{f['middle_ns_per_byte']:.2f} ns" if middle != "direct" else "–"
        print(f"| {middle} | {f['mb_s']:.1f} | {cpu} | {f['curl_s_per_gib']:.2f} s |")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default=str(ROOT / "build"))
    parser.add_argument("--mib", type=int, default=128)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--only", default=",".join(MIDDLES))
    parser.add_argument("--out", default="")
    args = parser.parse_args()
    middles = tuple(m for m in args.only.split(",") if m)
    started = time.monotonic()
    figures = medians(sitting(pathlib.Path(args.build), args.mib, args.rounds, middles))
    report(figures, args.mib)
    bench.note(f"sitting took {time.monotonic() - started:.0f} s")
    if args.out:
        pathlib.Path(args.out).write_text(json.dumps(figures, indent=2))


if __name__ == "__main__":
    main()
