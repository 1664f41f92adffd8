#!/usr/bin/env python3
"""The request path's own CPU alone: bench/run's split without the rest of the sitting.

usage: request-path.py [<build dir>] [--pairs N] [--duration S] [--connections N]
Starts nginx, the development gate and the proxy as bench/run does, on the first half of
the usable cores, and runs the load generator on the other half: N pairs (default 4) of a
keep-alive run through the proxy with a reference and a bare gate exchange run, in
alternating order. Prints each pair's proxy CPU per request, the gate client's CPU per
exchange and their difference, then the medians.
"""

import argparse
import pathlib
import statistics
import tempfile

import script_module

bench = script_module.load("run", "bench_run")


class Sitting:
    """bench/run's context, reduced to what run_loadgen reads."""

    def __init__(self, build, args):
        self.args = argparse.Namespace(warmup=1, duration=args.duration)
        self.pin = bench.Pinning(True)
        self.loadgen = str(build / "bench/loadgen/tarnvale-loadgen")
        self.results = {"runs": {}, "settings": {"duration_s": args.duration, "warmup_s": 1}}


def pair(ctx, index, through, gate, connections, duration):
    """One pair in the order of its index: (proxy ms per request, gate client ms)."""
    order = ("reference", "gate") if index % 2 == 0 else ("gate", "reference")
    got = {}
    for side in order:
        if side == "reference":
            url, watch, options = through
            got[side] = bench.run_loadgen(
                ctx, f"reference-{index}", "keepalive", url, connections, duration, watch, **options
            )
        else:
            url, watch, options = gate
            got[side] = bench.run_loadgen(
                ctx, f"gate-{index}", "gate", url, connections, duration, watch, **options
            )
    return (
        bench.cpu_ms_per_request(got["reference"], "proxy"),
        bench.client_cpu_ms(got["gate"], ctx.results),
    )


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default=str(script_module.BENCH.parent / "build"))
    parser.add_argument("--pairs", type=int, default=4)
    parser.add_argument("--duration", type=int, default=6)
    parser.add_argument("--connections", type=int, default=16)
    args = parser.parse_args()
    build = pathlib.Path(args.build).resolve()
    ctx = Sitting(build, args)
    ctx.pin.pin_servers()
    services = []
    with tempfile.TemporaryDirectory(prefix="tarnvale-request-path-") as tmp:
        work = pathlib.Path(tmp)
        try:
            ca, cert, key = bench.make_upstream_pki(work)
            tokens = bench.vault_tokens()
            port = bench.tarnvale_stack.free_port()
            services.append(bench.start_nginx(work / "nginx", port, cert, key, tokens))
            install, proxy = bench.start_gate_and_proxy(build, work, ca, services)
            gate_service = services[-2]
            url = f"https://127.0.0.1:{port}/"
            through = (
                url,
                {"proxy": proxy.pid},
                dict(
                    proxy=(proxy.port, f"tarnvale:{install.token()}"),
                    ca=install.ca_file(),
                    headers=[f"Authorization: Bearer {bench.REFERENCE}"],
                ),
            )
            gate = bench.gate_path(url, gate_service, install, work / "bundle.pem")
            figures = []
            for index in range(args.pairs):
                proxy_ms, client_ms = pair(
                    ctx, index, through, gate, args.connections, args.duration
                )
                bench.settle(proxy.port)
                if proxy_ms is None or client_ms is None:
                    bench.note(f"pair {index + 1} failed")
                    continue
                figures.append((proxy_ms, client_ms))
                bench.note(
                    f"pair {index + 1}: proxy {proxy_ms:.3f} ms per request, gate client "
                    f"{client_ms:.3f} ms per exchange, request path {proxy_ms - client_ms:.3f} ms"
                )
            if figures:
                print(
                    f"medians over {len(figures)} pairs: proxy "
                    f"{statistics.median(p for p, _ in figures):.3f} ms, gate client "
                    f"{statistics.median(c for _, c in figures):.3f} ms, request path "
                    f"{statistics.median(p - c for p, c in figures):.3f} ms"
                )
        finally:
            for service in reversed(services):
                service.stop()
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
