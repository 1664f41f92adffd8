#!/usr/bin/python3
"""One large download through each middle, in one sitting: curl fetches a file from nginx
over TLS direct, through tarnvale-proxy without injection (to [::1], which no vault entry is
bound to: the body is relayed untouched), through tarnvale-proxy with a reference in the
request (to 127.0.0.1: a secret is injected, so the body is scanned for it on the way back)
and through mitmdump (`stream_large_bodies`, so that it streams). Rounds alternate the order;
each figure is the median of its rounds. `bench/run` makes the same downloads in its sitting
(--bulk-mib); this script makes only them, on a stack of its own.

usage: bench/bulk-relay.py [BUILD_DIR] [--mib N] [--rounds R] [--only NAME,...] [--out FILE]

Per run: MB/s (curl's own figure), the middle's CPU per byte relayed (user + system from
/proc, nanoseconds) and curl's CPU per GiB (its rusage, seconds): a middle that writes small
TLS records costs the reader a record's fixed work each, which shows in curl's CPU.
"""

import argparse
import json
import pathlib
import tempfile
import time

import script_module

ROOT = pathlib.Path(__file__).resolve().parent.parent
bench = script_module.load("run", "bench_run")
tarnvale_stack = bench.tarnvale_stack


class Stack:
    """nginx serving one large file, the gate, tarnvale-proxy and mitmdump, started once."""

    def __init__(self, build, workdir, mib):
        self.services = []
        ca, cert, key = bench.make_upstream_pki(workdir)
        tokens = bench.vault_tokens()
        port = tarnvale_stack.free_port()
        nginx = bench.start_nginx(
            workdir / "nginx", port, cert, key, tokens, files={"large": mib << 20}
        )
        self.services.append(nginx)
        install, proxy = bench.start_gate_and_proxy(build, workdir, ca, self.services)
        token = install.token()
        mitm = bench.start_mitmdump(
            workdir, ca, token, f"Bearer {tokens[0]}", extra=("--set", "stream_large_bodies=1m")
        )
        self.services.append(mitm)
        if not bench.ipv6_loopback():
            raise bench.BenchError("the run without injection needs ::1 (no entry is bound to it)")
        self.paths = bench.bulk_paths(
            f"https://127.0.0.1:{port}/large",
            f"https://[::1]:{port}/large",
            ca,
            (proxy.pid, install.ca_file(), f"http://tarnvale:{token}@127.0.0.1:{proxy.port}"),
            (mitm.pid, mitm.ca, f"http://tarnvale:{token}@127.0.0.1:{mitm.port}"),
        )

    def stop(self):
        for service in reversed(self.services):
            service.stop()


def sitting(build, mib, rounds, middles):
    """Each middle's runs over `rounds` alternating rounds (bench/run's bulk_rounds)."""
    with tempfile.TemporaryDirectory(prefix="tarnvale-bulk-bench-") as tmp:
        stack = Stack(build, pathlib.Path(tmp), mib)
        try:
            return bench.bulk_rounds({m: stack.paths[m] for m in middles}, rounds)
        finally:
            stack.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default=str(ROOT / "build"))
    parser.add_argument("--mib", type=int, default=128)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--only", default=",".join(bench.BULK_MIDDLES))
    parser.add_argument("--out", default="")
    args = parser.parse_args()
    middles = tuple(m for m in args.only.split(",") if m)
    started = time.monotonic()
    figures = bench.medians(sitting(pathlib.Path(args.build), args.mib, args.rounds, middles))
    print("\n" + bench.bulk_table(figures, args.mib, args.rounds))
    bench.note(f"sitting took {time.monotonic() - started:.0f} s")
    if args.out:
        pathlib.Path(args.out).write_text(json.dumps(figures, indent=2))


if __name__ == "__main__":
    main()
