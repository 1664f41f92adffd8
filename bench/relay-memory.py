#!/usr/bin/env python3
"""Peak resident memory and rate of `serve` while it relays one large response and one large
request body (1 GiB each by default) through a tunnel, with curl as the agent: once over
HTTP/1.1 and once over HTTP/2 (serve runs with TARNVALE_PROXY_HTTP2=prefer, so curl's offer
of h2 and http/1.1 gets h2 when it asks for it).

usage: relay-memory.py <build dir> [<bytes>]
Prints the proxy's VmHWM (peak resident set) before and after the transfers, and each
transfer's rate.
"""

import http.server
import pathlib
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "scripts"))
import tarnvale_stack  # noqa: E402

CHUNK = 256 * 1024


class BulkHandler(http.server.BaseHTTPRequestHandler):
    """GET /bytes/<n>: n zero bytes. PUT/POST: reads the body and answers its length."""

    protocol_version = "HTTP/1.1"

    def do_GET(self):
        size = int(self.path.rsplit("/", 1)[1])
        self.send_response(200)
        self.send_header("Content-Length", str(size))
        self.end_headers()
        block = bytes(CHUNK)
        while size:
            n = min(size, CHUNK)
            self.wfile.write(block[:n])
            size -= n

    def do_PUT(self):
        remaining = int(self.headers["Content-Length"])
        received = 0
        while remaining:
            data = self.rfile.read(min(remaining, CHUNK))
            if not data:
                break
            received += len(data)
            remaining -= len(data)
        answer = f"{received}\n".encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)

    do_POST = do_PUT

    def log_message(self, *args):
        pass


def peak_rss_kib(pid):
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
    return -1


def rate(run):
    """curl's line for one transfer, with its rate in MiB/s."""
    fields = run.stdout.split()
    if len(fields) < 7:
        return f"{run.stdout.strip()} {run.stderr.strip()}"
    speed = max(float(fields[5]), float(fields[6])) / (1 << 20)
    return (
        f"HTTP/{fields[0]} {fields[1]}, {fields[2]} down, {fields[3]} up, {fields[4]}, "
        f"{speed:.0f} MiB/s"
    )


def main():
    build = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "build").resolve()
    size = int(sys.argv[2]) if len(sys.argv) > 2 else 1 << 30
    with tempfile.TemporaryDirectory(prefix="tarnvale-relay-") as tmp:
        # An empty vault: requests carry no reference and match no entry, so they are
        # forwarded unchanged and only the relay is measured.
        vault = pathlib.Path(tmp) / "vault.json"
        vault.write_text('{"entries": []}')
        upload = pathlib.Path(tmp) / "upload.bin"
        with open(upload, "wb") as sparse:
            sparse.truncate(size)
        stack = tarnvale_stack.stack_of_build(build, tmp, vault)
        try:
            server = tarnvale_stack.serve_https(
                BulkHandler, stack.gate.tls_cert, stack.gate.tls_key
            )
            port = server.server_address[1]
            stack.proxy.start(TARNVALE_PROXY_HTTP2="prefer")
            pid = stack.proxy.child.process.pid
            proxy = stack.proxy.proxy_url()
            print(f"proxy pid {pid}, peak RSS after start: {peak_rss_kib(pid)} KiB")
            for protocol in ("--http1.1", "--http2"):
                common = [
                    "curl",
                    protocol,
                    "-sS",
                    "-x",
                    proxy,
                    "--cacert",
                    str(stack.ca),
                    "-o",
                    "/dev/null",
                    "-w",
                    "%{http_version} %{http_code} %{size_download} %{size_upload} "
                    "%{time_total}s %{speed_download} %{speed_upload}\n",
                ]
                started = time.monotonic()
                down = subprocess.run(
                    common + [f"https://127.0.0.1:{port}/bytes/{size}"],
                    capture_output=True,
                    text=True,
                )
                print(f"{protocol}: response of {size} bytes: {rate(down)}")
                print(f"peak RSS after the response: {peak_rss_kib(pid)} KiB")
                up = subprocess.run(
                    common + ["-T", str(upload), f"https://127.0.0.1:{port}/upload"],
                    capture_output=True,
                    text=True,
                )
                print(f"{protocol}: request body of {size} bytes: {rate(up)}")
                print(
                    f"peak RSS after both: {peak_rss_kib(pid)} KiB "
                    f"({time.monotonic() - started:.1f} s)"
                )
        finally:
            stack.stop()


if __name__ == "__main__":
    main()
