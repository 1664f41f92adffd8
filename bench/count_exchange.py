#!/usr/bin/python3
"""Instructions per vault exchange, counted by callgrind: the same figure whatever else the
machine is doing, so a change to the exchange can be measured on a busy machine.

usage: bench/count_exchange.py [BUILD_DIR] [--short S] [--long S] [--gate-seconds S]

Starts the development gate of BUILD_DIR under callgrind with bench/vault.json and enrolls
a proxy installation for it. The gate: its counters are zeroed after a warm-up and dumped
after --gate-seconds of exchanges from a native client. The gate client (tarnvale-loadgen
--mode gate, one connection): run under callgrind for --short and --long seconds; the
difference of the two totals over the difference of their exchange counts is its cost per
exchange without start-up. Needs valgrind (callgrind_control included).
"""

import argparse
import json
import pathlib
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "scripts"))
import tarnvale_stack  # noqa: E402

VAULT_FILE = ROOT / "bench" / "vault.json"
LIMIT = 120  # seconds for a program under callgrind to start


def total_instructions(path):
    for line in path.read_text().splitlines():
        if line.startswith(("summary:", "totals:")):
            return int(line.split()[1])
    raise SystemExit(f"no totals in {path}")


def loadgen_argv(build, install, seconds):
    return [
        build / "bench/loadgen/tarnvale-loadgen",
        "--mode",
        "gate",
        "--url",
        "https://127.0.0.1:9/",
        "--connections",
        "1",
        "--duration",
        seconds,
        "--warmup",
        "0",
        "--json",
        "--install",
        install.dir,
        "--title",
        "BenchRef",
        "--field",
        "token",
    ]


def run_client(build, install, seconds, callgrind_out=None):
    """Exchanges completed in `seconds`, and the callgrind total when counted."""
    argv = [str(a) for a in loadgen_argv(build, install, seconds)]
    if callgrind_out:
        argv = ["valgrind", "--tool=callgrind", f"--callgrind-out-file={callgrind_out}"] + argv
    done = subprocess.run(
        argv, capture_output=True, text=True, env=install.env(), timeout=seconds + 10 * LIMIT
    )
    result = json.loads(done.stdout)
    if result["errors"] or not result["requests"]:
        raise SystemExit(f"client run failed: {result}")
    return result["requests"], total_instructions(callgrind_out) if callgrind_out else None


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build", nargs="?", default="build", help="build directory")
    parser.add_argument("--short", type=float, default=30)
    parser.add_argument("--long", type=float, default=90)
    parser.add_argument("--gate-seconds", type=float, default=20)
    args = parser.parse_args()
    build = pathlib.Path(args.build).resolve()

    with tempfile.TemporaryDirectory(prefix="tarnvale-count-") as tmp:
        tmp = pathlib.Path(tmp)
        gate = tarnvale_stack.Gate(build / "tools/devgate/tarnvale-devgate", tmp / "gate")
        port = tarnvale_stack.free_port()
        gate.host = f"127.0.0.1:{port}"
        gate_out = tmp / "gate.callgrind"
        gate.child = tarnvale_stack.Child(
            [
                "valgrind",
                "--tool=callgrind",
                f"--callgrind-out-file={gate_out}",
                gate.bin,
                "serve",
                gate.state_dir,
                VAULT_FILE,
                "127.0.0.1",
                port,
            ]
        )
        try:
            gate.child.wait_for_line(lambda line: line.startswith("listening on"), limit=LIMIT)
            install = tarnvale_stack.ProxyInstall(
                build / "src/main/tarnvale-proxy", tmp / "proxy", gate, allow_private=True
            ).init()
            run_client(build, install, 10)  # warms the gate's translated code
            pid = str(gate.child.process.pid)
            subprocess.run(["callgrind_control", "-z", pid], check=True, capture_output=True)
            exchanges, _ = run_client(build, install, args.gate_seconds)
            subprocess.run(["callgrind_control", "-d", pid], check=True, capture_output=True)
            time.sleep(1)
            dump = max(tmp.glob("gate.callgrind.*"), key=lambda p: p.stat().st_mtime)
            print(
                f"development gate: {total_instructions(dump) / exchanges / 1e6:.2f} M "
                f"instructions per exchange ({exchanges} exchanges)"
            )

            n1, i1 = run_client(build, install, args.short, tmp / "short.callgrind")
            n2, i2 = run_client(build, install, args.long, tmp / "long.callgrind")
            print(
                f"gate client: {(i2 - i1) / (n2 - n1) / 1e6:.2f} M instructions per exchange "
                f"({n1} and {n2} exchanges)"
            )
        finally:
            gate.child.stop()


if __name__ == "__main__":
    main()
