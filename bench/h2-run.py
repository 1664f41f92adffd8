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
import json
import os
import pathlib
import re
import subprocess
import tempfile
import time

import script_module

ROOT = pathlib.Path(__file__).resolve().parent.parent
bench = script_module.load("run", "bench_run")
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


def h2load(port, authority, requests, streams, h1, headers, extra=()):
    """h2load's figures (requests per second, done, 2xx and failed counts) for `requests`
    over one h2 connection with `streams` at once, or with `h1` over as many HTTP/1.1
    connections; `extra` goes before the headers (`-d BODY` for a POST)."""
    argv = ["h2load", "-n", str(requests), *extra]
    argv += ["--h1", "-c", str(streams), "-m", "1"] if h1 else ["-c", "1", "-m", str(streams)]
    for name, value in headers.items():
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
            tokens = bench.vault_tokens()
            nginx_port = tarnvale_stack.free_port()
            large = {"large": args.download_mib << 20}
            nginx = bench.start_nginx(
                workdir / "nginx", nginx_port, cert, key, tokens, http2=True, files=large
            )
            services.append(nginx)
            install, proxy = bench.start_gate_and_proxy(
                build, workdir, ca, services, TARNVALE_PROXY_HTTP2="prefer"
            )
            token = install.token()
            direct_token = tokens[0]
            mitm = bench.start_mitmdump(workdir, ca, token, f"Bearer {direct_token}")
            services.append(mitm)
            authority = f"127.0.0.1:{nginx_port}"
            middles = {
                "proxy": (
                    proxy.pid,
                    tarnvale_stack.ConnectForwarder(proxy.port, "tarnvale", token, authority),
                    {"authorization": f"Bearer {REFERENCE}"},
                ),
                "mitmdump": (
                    mitm.pid,
                    tarnvale_stack.ConnectForwarder(mitm.port, "tarnvale", token, authority),
                    {},
                ),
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
