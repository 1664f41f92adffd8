#!/usr/bin/python3
"""The CONNECT rate of one named agent with 1,000 named agents in proxy-agents.json against
the same agent alone in the file, in one sitting on this machine.

usage: bench/agents-connect.py [BUILD_DIR] [--duration S] [--connections N] [--rounds R]
                               [--no-pin] [--out FILE]

tarnvale-loadgen --mode connect opens a new connection to the proxy, sends a CONNECT with
the agent's credential, waits for the 200 and closes, on N connections at once: what is
measured is admission (the preamble, the check of the agents file's signature, the
credential, the tunnel slot and the reply), the part the number of agents could slow down.
The two files are swapped in turn for R rounds each; after each swap a warm-up lets the
proxy read the new file once. Prints each case's CONNECTs per second per round, the
medians and the ratio (the goal: with 1,000 agents at most 5 % slower). The decision log is
off, so that its writer does not share the cores with what is measured.
"""

import argparse
import json
import os
import pathlib
import runpy
import secrets
import statistics
import subprocess
import tempfile
import types

ROOT = pathlib.Path(__file__).resolve().parent.parent
# bench/run's helpers (its stack, pinning and services), without running its main.
bench = types.SimpleNamespace(**runpy.run_path(str(ROOT / "bench" / "run"), run_name="bench_run"))
tarnvale_stack = bench.tarnvale_stack

AGENT = "bench-agent"
GOAL_RATIO = 0.95  # with 1,000 agents, at least this share of the rate with one
CASES = {"1 agent": 1, "1000 agents": 1000}
WARMUP_S = 1


def agents_file_text(count, token):
    """proxy-agents.json with AGENT (whose token is `token`) and count - 1 others, each with
    a rule, as `agent add --allow` writes them."""
    rule = {"titles": ["GitHub*"], "methods": ["GET"], "paths": ["/repos/"]}
    agents = {AGENT: {"token": token, "rules": [rule]}}
    for i in range(count - 1):
        agents[f"agent-{i:04d}"] = {"token": secrets.token_hex(32), "rules": [rule]}
    return json.dumps({"agents": agents}, indent=2) + "\n"


def install_file(path, text):
    """Replaces `path` whole (mode 0600, by rename), as the agent commands do."""
    temp = path.with_name(path.name + ".bench")
    fd = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(text)
    os.rename(temp, path)


def last_reading(proxy):
    """How many named agents the proxy's last reading of the file found (its log line)."""
    lines = [x for x in proxy.log_text().splitlines() if x.startswith("agents: ")]
    return int(lines[-1].split()[1]) if lines else None


def run_connects(args, pin, loadgen, proxy_port, token):
    argv = [loadgen, "--mode", "connect", "--url", "https://127.0.0.1:9/"]
    argv += ["--proxy", f"127.0.0.1:{proxy_port}", "--proxy-user", f"{AGENT}:{token}"]
    argv += ["--connections", args.connections, "--duration", args.duration]
    argv += ["--warmup", WARMUP_S, "--json"]
    done = subprocess.run(
        pin.client(argv), capture_output=True, text=True, timeout=float(args.duration) + 60
    )
    if done.returncode != 0:
        raise bench.BenchError(f"loadgen exited {done.returncode}: {done.stderr[-400:]}")
    result = json.loads(done.stdout)
    if result["errors"] or not result["requests"]:
        raise bench.BenchError(f"CONNECTs failed: {result.get('first_error')}")
    return result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default=str(ROOT / "build"))
    parser.add_argument("--duration", default="10")
    parser.add_argument("--connections", default="16")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--no-pin", action="store_true")
    parser.add_argument("--out", default="")
    args = parser.parse_args()
    build = pathlib.Path(args.build)
    loadgen = build / "bench/loadgen/tarnvale-loadgen"
    pin = bench.Pinning(not args.no_pin)
    pin.pin_servers()
    results = {
        "nproc": os.cpu_count(),
        "pinning": pin.describe(),
        "loadavg_before": " ".join(bench.loadavg()),
        "duration_s": float(args.duration),
        "connections": int(args.connections),
        "rounds": {name: [] for name in CASES},
    }
    services = []
    with tempfile.TemporaryDirectory(prefix="tarnvale-agents-bench-") as tmp:
        workdir = pathlib.Path(tmp)
        try:
            gate, gate_service = bench.start_gate(build / "tools/devgate/tarnvale-devgate", workdir)
            services.append(gate_service)
            install = tarnvale_stack.ProxyInstall(
                build / "src/main/tarnvale-proxy", workdir / "install", gate, allow_private=True
            )
            install.init()
            token = secrets.token_hex(32)
            texts = {name: agents_file_text(count, token) for name, count in CASES.items()}
            agents_file = install.dir / "proxy-agents.json"
            install_file(agents_file, texts["1 agent"])
            proxy = bench.start_proxy(
                install, pathlib.Path(gate.ca_file), workdir, TARNVALE_PROXY_AUDIT_LOG="off"
            )
            services.append(proxy)
            for round_ in range(args.rounds):
                for name in CASES:
                    install_file(agents_file, texts[name])
                    r = run_connects(args, pin, loadgen, proxy.port, token)
                    if last_reading(proxy) != CASES[name]:
                        raise bench.BenchError(f"{name}: the proxy read {last_reading(proxy)}")
                    results["rounds"][name].append(r["rps"])
                    bench.note(
                        f"round {round_ + 1} {name}: {r['rps']:.0f} CONNECT/s, "
                        f"p99 {r['latency_ms']['p99']:.2f} ms"
                    )
        finally:
            for service in reversed(services):
                service.stop()
    results["loadavg_after"] = " ".join(bench.loadavg())
    report(results)
    if args.out:
        pathlib.Path(args.out).write_text(json.dumps(results, indent=2))


def report(results):
    print(f"nproc {results['nproc']}; {results['pinning']}")
    print(
        f"load average before {results['loadavg_before']}, after {results['loadavg_after']}; "
        f"{results['connections']} connections, {results['duration_s']:.0f} s per run"
    )
    print()
    print("| agents in the file | CONNECTs/s, each round | median |")
    print("|---|---|---|")
    medians = {}
    for name, rates in results["rounds"].items():
        medians[name] = statistics.median(rates)
        print(f"| {name} | {' / '.join(f'{x:.0f}' for x in rates)} | {medians[name]:.0f} |")
    print()
    share = medians["1000 agents"] / medians["1 agent"]
    verdict = "met" if share >= GOAL_RATIO else "NOT met"
    print(f"- goal: 1,000 agents at most 5 % slower: 1000 / 1 = {share:.3f} ({verdict})")


if __name__ == "__main__":
    main()
