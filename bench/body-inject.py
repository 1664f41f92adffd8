#!/usr/bin/python3
"""What a reference in a JSON request body costs the proxy against the same reference in a
header, in one sitting on this machine.

usage: bench/body-inject.py [BUILD_DIR] [--requests N] [--rounds R] [--out FILE]

h2load (HTTP/1.1, 16 connections, one request at a time on each) POSTs a 4 KiB
application/json body through tarnvale-proxy to a local nginx, in two cases run in turn for
R rounds each:

  body:   {"token": "tarnvale://BenchRef/token", "pad": "..."} and no reference header
  header: the same body with a plain string of the same length in "token", and
          Authorization: Bearer tarnvale://BenchRef/token

The proxy reads both bodies whole (they are JSON), so the difference is what finding the
reference there, resolving it and re-framing the body adds over resolving it in a header.
nginx answers 200 to a request with no Authorization or with a vault token, 401 to any
other (a header reference left unresolved); the proxy's decision log shows each request's
injected places, which are counted for every run. Prints the proxy's CPU milliseconds per
request (/proc before and after) and the rate, each case's median over the rounds and the
ratio body / header.
"""

import argparse
import json
import os
import pathlib
import statistics
import tempfile
import time

import script_module

ROOT = pathlib.Path(__file__).resolve().parent.parent
h2 = script_module.load("h2-run.py", "bench_h2")
bench = h2.bench
tarnvale_stack = bench.tarnvale_stack

REFERENCE = bench.REFERENCE
BODY_SIZE = 4096
CONNECTIONS = 16
WARMUP_REQUESTS = 2000
GOAL_BODY_COST = 1.10  # proxy CPU per request, body reference / header reference
CASES = {
    "body": {"place": "json:/token", "headers": {}},
    "header": {
        "place": "header:authorization",  # h2load sends header names in lower case
        "headers": {"authorization": f"Bearer {REFERENCE}"},
    },
}


def json_body(token):
    """A JSON object of exactly BODY_SIZE bytes: `token`, then filler."""
    head = json.dumps({"token": token, "pad": ""})
    filler = "x" * (BODY_SIZE - len(head))
    text = json.dumps({"token": token, "pad": filler})
    assert len(text) == BODY_SIZE
    return text


def h2load_post(port, authority, requests, body_file, headers):
    """h2load POSTing `body_file` over HTTP/1.1 on CONNECTIONS connections: its figures."""
    json_type = {"content-type": "application/json", **headers}
    extra = ("-d", str(body_file))
    return h2.h2load(port, authority, requests, CONNECTIONS, True, json_type, extra)


class AuditTail:
    """The request lines the decision log gained since the last call (also across one
    renaming of the file to audit.log.1)."""

    def __init__(self, path):
        self.path = pathlib.Path(path)
        self.inode, self.offset = None, 0
        if self.path.exists():
            self.inode, self.offset = self.path.stat().st_ino, self.path.stat().st_size

    def _read(self, path, offset):
        with open(path, "rb") as f:
            f.seek(offset)
            return f.read()

    def new_lines(self):
        text = b""
        stat = self.path.stat() if self.path.exists() else None
        if self.inode is not None and (stat is None or stat.st_ino != self.inode):
            text += self._read(self.path.with_name(self.path.name + ".1"), self.offset)
            self.offset = 0
        if stat is not None:
            chunk = self._read(self.path, self.offset)
            chunk = chunk[: chunk.rfind(b"\n") + 1]
            text += chunk
            self.inode, self.offset = stat.st_ino, self.offset + len(chunk)
        return [json.loads(line) for line in text.splitlines() if line.strip()]


def count_places(tail, expected, limit=10.0):
    """Request lines from `tail` until `expected` of them are seen (or `limit` seconds):
    how many there were, how many were 2xx and how often each injected place appeared."""
    requests, ok, places = 0, 0, {}
    deadline = time.monotonic() + limit
    while True:
        for line in tail.new_lines():
            if "method" not in line:
                continue
            requests += 1
            ok += 200 <= line.get("status", 0) < 300
            for injected in line.get("injected", []):
                places[injected.get("place")] = places.get(injected.get("place"), 0) + 1
        if requests >= expected or time.monotonic() > deadline:
            return {"requests": requests, "ok": ok, "places": places}
        time.sleep(0.1)


def run_case(proxy, forwarder, authority, tail, name, requests, body_file):
    case = CASES[name]
    result = h2.measured(
        proxy.pid,
        lambda: h2load_post(forwarder.port, authority, requests, body_file, case["headers"]),
    )
    result["log"] = count_places(tail, result["done"])
    injected = result["log"]["places"].get(case["place"], 0)
    result["checked"] = (
        result["succeeded"] == result["done"] == requests
        and result["log"]["requests"] == requests
        and result["log"]["ok"] == requests
        and injected == requests
        and sum(result["log"]["places"].values()) == requests
    )
    return result


def loadavg():
    return " ".join(bench.loadavg())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default=str(ROOT / "build"))
    parser.add_argument("--requests", type=int, default=20000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--out", default="")
    args = parser.parse_args()
    build = pathlib.Path(args.build)
    services = []
    results = {
        "nproc": os.cpu_count(),
        "loadavg_before": loadavg(),
        "requests": args.requests,
        "rounds": {name: [] for name in CASES},
    }
    with tempfile.TemporaryDirectory(prefix="tarnvale-body-bench-") as tmp:
        workdir = pathlib.Path(tmp)
        try:
            ca, cert, key = bench.make_upstream_pki(workdir)
            tokens = bench.vault_tokens()
            nginx_port = tarnvale_stack.free_port()
            nginx = bench.start_nginx(
                workdir / "nginx", nginx_port, cert, key, tokens, anonymous=True
            )
            services.append(nginx)
            install, proxy = bench.start_gate_and_proxy(build, workdir, ca, services)
            authority = f"127.0.0.1:{nginx_port}"
            forwarder = tarnvale_stack.ConnectForwarder(
                proxy.port, "tarnvale", install.token(), authority
            )
            bodies = {
                "body": workdir / "body-reference.json",
                "header": workdir / "body-plain.json",
            }
            bodies["body"].write_text(json_body(REFERENCE))
            bodies["header"].write_text(json_body("plain-token-value-0123456"[: len(REFERENCE)]))
            tail = AuditTail(install.dir / "audit.log")
            for name in CASES:
                warm = run_case(
                    proxy, forwarder, authority, tail, name, WARMUP_REQUESTS, bodies[name]
                )
                if not warm["checked"]:
                    raise bench.BenchError(f"warm-up {name}: {warm}")
            for round_ in range(args.rounds):
                for name in CASES:
                    r = run_case(
                        proxy, forwarder, authority, tail, name, args.requests, bodies[name]
                    )
                    results["rounds"][name].append(r)
                    bench.note(
                        f"round {round_ + 1} {name}: {r['rate']:.0f} req/s, "
                        f"{1000 * r['cpu'] / r['done']:.4f} ms CPU per request, "
                        f"checked {r['checked']}"
                    )
            forwarder.close()
        finally:
            for service in reversed(services):
                service.stop()
    results["loadavg_after"] = loadavg()
    report(results)
    if args.out:
        pathlib.Path(args.out).write_text(json.dumps(results, indent=2))


def report(results):
    print(f"nproc {results['nproc']}; load average before {results['loadavg_before']}, ", end="")
    print(f"after {results['loadavg_after']}; {results['requests']} requests per run")
    print()
    print(
        "| case | proxy CPU ms per request, each round | median | req/s, each round | median "
        "| 2xx = done, injected at its place, every run |"
    )
    print("|---|---|---|---|---|---|")
    medians = {}
    for name, runs in results["rounds"].items():
        cpu = [1000 * r["cpu"] / r["done"] for r in runs]
        rates = [r["rate"] for r in runs]
        medians[name] = statistics.median(cpu)
        checked = "yes" if all(r["checked"] for r in runs) else "NO"
        print(
            f"| {name} ({CASES[name]['place']}) | {' / '.join(f'{c:.4f}' for c in cpu)} "
            f"| {medians[name]:.4f} | {' / '.join(f'{x:.0f}' for x in rates)} "
            f"| {statistics.median(rates):.0f} | {checked} |"
        )
    print()
    share = medians["body"] / medians["header"]
    verdict = "met" if share <= GOAL_BODY_COST else "NOT met"
    print(
        f"- goal: a body reference adds at most 10 % proxy CPU per request: body / header "
        f"{share:.3f} ({verdict})"
    )


if __name__ == "__main__":
    main()
