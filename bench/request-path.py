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
import tempfile

import script_module

bench = script_module.load("run", "bench_run")


class Sitting:
    """bench/run's context, reduced to what run_split_rounds reads."""

    def __init__(self, build, args):
        self.args = argparse.Namespace(
            warmup=1, duration=args.duration, connections=args.connections
        )
        self.pin = bench.Pinning(True)
        self.loadgen = str(build / "bench/loadgen/tarnvale-loadgen")
        self.results = {"runs": {}, "settings": {"duration_s": args.duration, "warmup_s": 1}}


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
            reference = bench.RunPath(
                url,
                {"proxy": proxy.pid},
                dict(
                    proxy=(proxy.port, f"tarnvale:{install.token()}"),
                    ca=install.ca_file(),
                    headers=[f"Authorization: Bearer {bench.REFERENCE}"],
                ),
            )
            gate = bench.gate_path(url, gate_service, install, work / "bundle.pem")
            servers = argparse.Namespace(proxy=proxy, paths={"reference": reference, "gate": gate})
            pairs = bench.run_split_rounds(ctx, servers, args.pairs)
            for index, pair in enumerate(pairs):
                own = pair["proxy_ms"] - pair["gate_client_ms"]
                bench.note(
                    f"pair {index + 1}: proxy {pair['proxy_ms']:.3f} ms per request, gate client "
                    f"{pair['gate_client_ms']:.3f} ms per exchange, request path {own:.3f} ms"
                )
            split = bench.request_path_split({"split_rounds": pairs})
            if split:
                print(
                    f"medians over {split['pairs']} of {args.pairs} pairs: proxy "
                    f"{split['proxy_ms']:.3f} ms, gate client {split['gate_client_ms']:.3f} ms, "
                    f"request path {split['request_path_ms']:.3f} ms"
                )
        finally:
            for service in reversed(services):
                service.stop()
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
