#!/usr/bin/env python3
"""The CPU `serve` spends relaying one large text response with scrubbing on and off.

usage: scrub-relay.py <build dir> [<bytes>] [<rounds>]
An HTTPS bulk service answers GET /text/<n> with n bytes of JSON lines. curl fetches it
through the proxy `rounds` times each way, alternating: with a reference in Authorization
(a secret is injected, so the response is scanned for it) and without (to a host no entry
is bound to, so nothing is injected and the body is relayed untouched). The proxy's CPU
time (user + system, from /proc) is taken around each transfer; the script prints each
round, the medians and their ratio (the goal: scrubbing on costs at most 1.25 times off).
"""

import http.server
import json
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "scripts"))
import tarnvale_stack  # noqa: E402

CHUNK = 256 * 1024
TOKEN = "bulk-token-0123456789"
VAULT = {
    "entries": [
        {
            "entry_id": "bulk",
            "title": "Bulk",
            "type": "api_key",
            "urls": ["127.0.0.1"],
            "fields": [{"label": "token", "value": TOKEN, "tier": 1}],
        }
    ]
}


def text_block(size):
    """`size` bytes of JSON lines like an API's listing (none of them the secret)."""
    lines, total, n = [], 0, 0
    while total < size:
        line = (
            json.dumps(
                {
                    "id": n,
                    "name": f"item-{n}",
                    "owner": "bench@example.com",
                    "tags": ["alpha", "beta"],
                    "note": "Lorem ipsum dolor sit amet, " "consectetur adipiscing elit",
                }
            )
            + "\n"
        )
        lines.append(line)
        total += len(line)
        n += 1
    return "".join(lines).encode()[:size]


BLOCK = text_block(CHUNK)


class BulkHandler(http.server.BaseHTTPRequestHandler):
    """GET /text/<n>: n bytes of JSON lines, with a Content-Length."""

    protocol_version = "HTTP/1.1"

    def do_GET(self):
        size = int(self.path.rsplit("/", 1)[1])
        self.send_response(200)
        self.send_header("Content-Type", "application/x-ndjson")
        self.send_header("Content-Length", str(size))
        self.end_headers()
        while size:
            n = min(size, CHUNK)
            self.wfile.write(BLOCK[:n])
            size -= n

    def log_message(self, *args):
        pass


def cpu_seconds(pid):
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def fetch(pid, argv):
    before = cpu_seconds(pid)
    done = subprocess.run(argv, capture_output=True, text=True)
    after = cpu_seconds(pid)
    if done.returncode != 0 or not done.stdout.startswith("200 "):
        raise SystemExit(f"curl failed: {done.stdout} {done.stderr}")
    return after - before, done.stdout.strip()


def main():
    build = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "build").resolve()
    size = int(sys.argv[2]) if len(sys.argv) > 2 else 100 << 20
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    with tempfile.TemporaryDirectory(prefix="tarnvale-scrub-relay-") as tmp:
        vault = pathlib.Path(tmp) / "vault.json"
        vault.write_text(json.dumps(VAULT))
        stack = tarnvale_stack.stack_of_build(build, tmp, vault)
        try:
            server = tarnvale_stack.serve_https(
                BulkHandler, stack.gate.tls_cert, stack.gate.tls_key
            )
            port = server.server_address[1]
            stack.proxy.start(TARNVALE_PROXY_AUDIT_LOG="off")
            pid = stack.proxy.child.process.pid
            common = [
                "curl",
                "-sS",
                "-x",
                stack.proxy.proxy_url(),
                "--cacert",
                str(stack.ca),
                "-o",
                "/dev/null",
                "-w",
                "%{http_code} %{size_download} %{time_total}s",
            ]
            ways = {
                "on": common
                + [
                    "-H",
                    "Authorization: Bearer tarnvale://Bulk/token",
                    f"https://127.0.0.1:{port}/text/{size}",
                ],
                "off": common + [f"https://localhost:{port}/text/{size}"],
            }
            spent = {"on": [], "off": []}
            for index in range(rounds):
                for way in ("on", "off") if index % 2 == 0 else ("off", "on"):
                    cpu, outcome = fetch(pid, ways[way])
                    spent[way].append(cpu)
                    print(
                        f"round {index + 1}, scrubbing {way}: proxy CPU {cpu:.2f} s ({outcome})",
                        flush=True,
                    )
            on, off = statistics.median(spent["on"]), statistics.median(spent["off"])
            print(
                f"{size} bytes: median proxy CPU with scrubbing {on:.2f} s, without {off:.2f} s, "
                f"ratio {on / off:.3f} (goal <= 1.25)"
            )
        finally:
            stack.stop()


if __name__ == "__main__":
    main()
