#!/usr/bin/env python3
"""The demo behind `make run`: the whole proxy on this machine, in the foreground.

Starts the development gate with the sample vault of examples/, an HTTPS echo service on
127.0.0.1:8444 to call, enrolls a copy of the proxy in <build>/demo/proxy against the gate
and runs `serve` on 127.0.0.1:1983. Ctrl-C stops everything it started.

usage: demo.py <build dir>
"""

import pathlib
import signal
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import tarnvale_stack  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parent.parent
GATE_PORT = 8443
ECHO_PORT = 8444
PROXY_PORT = 1983


def stop_on_signal(signum, frame):
    raise KeyboardInterrupt


def main():
    # Ctrl-C and SIGTERM stop the demo, even when started with SIGINT ignored.
    signal.signal(signal.SIGINT, stop_on_signal)
    signal.signal(signal.SIGTERM, stop_on_signal)
    build = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "build").resolve()
    proxy_bin = build / "src/main/tarnvale-proxy"
    devgate_bin = build / "tools/devgate/tarnvale-devgate"
    demo = build / "demo"
    stack = None
    try:
        stack = tarnvale_stack.Stack(proxy_bin, devgate_bin, demo, ROOT / "examples/vault.json",
                                     echo_stderr=True, gate_port=GATE_PORT, echo_port=ECHO_PORT)
        print(f"development gate on {stack.gate.host}, sample vault examples/vault.json")
        print(f"HTTPS echo service on {stack.echo.authority}")
        stack.proxy.start(port=PROXY_PORT, echo_stderr=True)
        print("\n".join(stack.proxy.child.lines))
        proxy_dir = stack.proxy.dir
        print(f"""
From another terminal, send a reference through the proxy; the echo service shows the
secret that arrived while the command line only ever held the reference:

  curl -x "http://tarnvale:$(cat {proxy_dir}/proxy-auth)@127.0.0.1:{PROXY_PORT}" \\
       --cacert {stack.ca} \\
       -H 'Authorization: Bearer tarnvale://DemoAPI/token' https://127.0.0.1:{ECHO_PORT}/hello

Ctrl-C stops the proxy, the gate and the echo service.""", flush=True)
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
