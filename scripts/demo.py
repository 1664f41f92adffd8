#!/usr/bin/env python3
"""The demo behind `make run`: the whole proxy on this machine, in the foreground.

Starts the development gate with the sample vault of examples/, an HTTPS echo service on
127.0.0.2:8444 to call, enrolls a copy of the proxy in <build>/demo/proxy against the gate
and runs `serve` on 127.0.0.1:1983. Ctrl-C stops everything it started.

The echo service is on 127.0.0.2 because `run` puts localhost and 127.0.0.1 in NO_PROXY:
a client reaches those directly, never through the proxy.

usage: demo.py <build dir>
"""

import pathlib
import shutil
import signal
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import tarnvale_stack  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parent.parent
GATE_PORT = 8443
ECHO_HOST = "127.0.0.2"
ECHO_PORT = 8444
PROXY_PORT = 1983


def stop_on_signal(signum, frame):
    raise KeyboardInterrupt


def print_how_to_try(stack):
    """How to point a client at the running proxy, with ready command lines."""
    run = f"{stack.proxy.bin} run --"
    url = f"https://{ECHO_HOST}:{ECHO_PORT}/hello"
    print(
        f"""
From another terminal, start a client with `run`: it gives the command the proxy's address,
its token and a trust bundle with the proxy's CA, and the client needs no option of its own.
The echo service prints here what arrived (the secret) and answers with it; the proxy puts
the reference back before the answer reaches the client, so the client never sees it.

A reference, replaced by the secret on the way (the command line only holds the reference):

  {run} curl -sS -H 'Authorization: Bearer tarnvale://DemoAPI/token' {url}

No reference at all: the one entry bound to {ECHO_HOST} matches the URL and its token is
written into the Authorization header:

  {run} curl -sS {url}

`{stack.proxy.bin} env` prints the same settings for a shell.
Ctrl-C stops the proxy, the gate and the echo service.""",
        flush=True,
    )


def main():
    # Ctrl-C and SIGTERM stop the demo, even when started with SIGINT ignored.
    signal.signal(signal.SIGINT, stop_on_signal)
    signal.signal(signal.SIGTERM, stop_on_signal)
    build = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "build").resolve()
    proxy_bin = build / "src/main/tarnvale-proxy"
    devgate_bin = build / "tools/devgate/tarnvale-devgate"
    demo = build / "demo"
    stack = None
    # The gate's state is the demo's own: made afresh each run, its certificate carries the
    # names the echo service is reached by now, whatever an older demo left behind.
    shutil.rmtree(demo / "gate", ignore_errors=True)
    try:
        stack = tarnvale_stack.Stack(
            proxy_bin,
            devgate_bin,
            demo,
            ROOT / "examples/vault.json",
            echo_stderr=True,
            gate_port=GATE_PORT,
            echo_port=ECHO_PORT,
            echo_host=ECHO_HOST,
            print_requests=True,
        )
        print(f"development gate on {stack.gate.host}, sample vault examples/vault.json")
        print(f"HTTPS echo service on {stack.echo.authority}")
        stack.proxy.start(port=PROXY_PORT, echo_stderr=True)
        print("\n".join(stack.proxy.child.lines))
        print_how_to_try(stack)
        status = stack.proxy.child.wait(limit=None)
        return status
    except KeyboardInterrupt:
        return 0
    except (RuntimeError, TimeoutError, OSError) as failure:
        print(f"demo: {failure}", file=sys.stderr)
        return 1
    finally:
        if stack:
            stack.stop()


if __name__ == "__main__":
    sys.exit(main())
