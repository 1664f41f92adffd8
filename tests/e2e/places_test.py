#!/usr/bin/env python3
"""References outside header values, through the whole program with real clients.

Python requests, curl and Node's fetch put references where real APIs take credentials: a
form body (OAuth's client_secret_post), Basic credentials (client_secret_basic, curl -u), a
JSON body, a multipart form, a query key and a bot-style path. The secret is full of the
characters that would break each place's structure, and the echo service must parse every
one of them back exactly. Then the refusals: a reference in a long streamed body, an entry
not bound to the destination, a user value holding ':', a multipart value holding the
boundary, and more references than one request may resolve.

Environment: as for e2e_test.py.
"""

import base64
import json
import pathlib
import shutil
import subprocess
import tempfile
import unittest
import urllib.parse

import requests

from e2e_test import (
    CLIENT_LIMIT,
    DEVGATE_BIN,
    PROXY_BIN,
    ROOT,
    VAULT_FILE,
    clean_env,
    curl_argv,
    fail_on_sanitizer_reports,
    tarnvale_stack,
)

SECRET = 'a&b=c+d%e/f"g\\h i\u00e4\u20ac'
BOUNDARY_SECRET = "x--tarnvale-boundary-x"
FORM_POST = ROOT / "tests" / "e2e" / "node" / "form_post.mjs"


def entry(entry_id, title, urls, fields):
    return {
        "entry_id": entry_id,
        "title": title,
        "type": "api_key",
        "urls": urls,
        "fields": [{"label": k, "value": v, "tier": 1} for k, v in fields.items()],
    }


class PlacesThroughTheProxy(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = pathlib.Path(tempfile.mkdtemp(prefix="tarnvale-e2e-places-"))
        vault = json.loads(VAULT_FILE.read_text())
        vault["entries"] += [
            entry(
                "oauth",
                "OAuth",
                ["127.0.0.1"],
                {"secret": SECRET, "user": "us:er", "bnd": BOUNDARY_SECRET},
            ),
            entry("far", "Far", ["far.example.com"], {"secret": "never-sent-far"}),
        ]
        vault_file = cls.tmp / "vault.json"
        vault_file.write_text(json.dumps(vault))
        cls.stack = tarnvale_stack.Stack(PROXY_BIN, DEVGATE_BIN, cls.tmp, vault_file)
        cls.stack.proxy.start()
        cls.echo = cls.stack.echo

    @classmethod
    def tearDownClass(cls):
        cls.stack.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)
        fail_on_sanitizer_reports()

    def url(self, path):
        return f"https://127.0.0.1:{self.echo.port}{path}"

    def received(self, path):
        return [r for r in self.echo.requests() if urllib.parse.urlsplit(r["path"]).path == path]

    def post(self, path, **options):
        return requests.post(
            self.url(path),
            proxies={"https": self.stack.proxy.proxy_url()},
            verify=str(self.stack.ca),
            timeout=30,
            **options,
        )

    def curl(self, url, *options):
        argv = curl_argv(self.stack.proxy.proxy_url(), self.stack.ca, url, {}, *options)
        run = subprocess.run(argv, capture_output=True, timeout=CLIENT_LIMIT, env=clean_env())
        self.assertEqual(run.returncode, 0, run.stderr)
        return run.stdout

    def header(self, request, name):
        values = [v for n, v in request["headers"] if n.lower() == name.lower()]
        return values[0] if values else None

    def basic_pair(self, request):
        value = self.header(request, "Authorization")
        self.assertTrue(value.startswith("Basic "), value)
        return base64.b64decode(value[6:]).decode()

    def test_each_place_reaches_the_service_as_the_secret_itself(self):
        ref = "tarnvale://OAuth/secret"
        cases = [
            (
                "form (requests data=)",
                "/token/form",
                lambda path: self.post(path, data={"client_id": "id", "client_secret": ref}),
                lambda r: urllib.parse.parse_qs(r["body"])
                == {"client_id": ["id"], "client_secret": [SECRET]},
            ),
            (
                "Basic (requests auth=)",
                "/token/basic",
                lambda path: self.post(path, auth=("id", ref), data={"grant_type": "x"}),
                lambda r: self.basic_pair(r) == "id:" + SECRET,
            ),
            (
                "JSON (requests json=)",
                "/hook/json",
                lambda path: self.post(path, json={"token": ref, "n": [1, 2.50]}),
                lambda r: json.loads(r["body"]) == {"token": SECRET, "n": [1, 2.5]},
            ),
            (
                "multipart (requests files=)",
                "/hook/multipart",
                lambda path: self.post(
                    path, files={"doc": ("a.txt", b"file bytes")}, data={"token": ref}
                ),
                lambda r: SECRET in r["body"] and "file bytes" in r["body"],
            ),
            (
                "query key (requests params=)",
                "/geo",
                lambda path: requests.get(
                    self.url(path),
                    params={"key": ref, "q": "a b"},
                    proxies={"https": self.stack.proxy.proxy_url()},
                    verify=str(self.stack.ca),
                    timeout=30,
                ),
                lambda r: urllib.parse.parse_qs(urllib.parse.urlsplit(r["path"]).query)
                == {"key": [SECRET], "q": ["a b"]},
            ),
            (
                "curl -u",
                "/curl/basic",
                lambda path: self.curl(self.url(path), "-u", "id:" + ref),
                lambda r: self.basic_pair(r) == "id:" + SECRET,
            ),
            (
                "Node fetch, URLSearchParams body",
                "/node/form",
                lambda path: subprocess.run(
                    ["node", str(FORM_POST), self.stack.proxy.proxy_url(), str(self.stack.ca)]
                    + [self.url(path), "client_id", "id", "client_secret", ref],
                    capture_output=True,
                    timeout=CLIENT_LIMIT,
                    env=clean_env(),
                    check=True,
                ),
                lambda r: urllib.parse.parse_qs(r["body"])
                == {"client_id": ["id"], "client_secret": [SECRET]},
            ),
        ]
        for name, path, send, parsed_back in cases:
            with self.subTest(place=name):
                send(path)
                [request] = self.received(path)
                self.assertTrue(parsed_back(request), request)
                self.assertNotIn("tarnvale://", json.dumps(request))
        # A bot-style path: the secret stands in one segment, percent-encoded.
        self.curl(self.url("/bottarnvale://OAuth/secret/sendMessage"))
        [bot] = [r for r in self.echo.requests() if r["path"].endswith("/sendMessage")]
        segments = urllib.parse.urlsplit(bot["path"]).path.split("/")
        self.assertEqual(
            [urllib.parse.unquote(s) for s in segments], ["", "bot" + SECRET, "sendMessage"]
        )

    def test_refusals(self):
        big = json.dumps({"pad": "x" * (2 << 20), "token": "tarnvale://OAuth/secret"})
        many = {f"k{i}": "tarnvale://OAuth/secret" for i in range(17)}
        cases = [
            # Past injection by a header reference; the body streams and is cut off.
            (
                "a reference in a 2 MiB JSON body",
                "/refused/big",
                {
                    "data": big,
                    "headers": {
                        "Content-Type": "application/json",
                        "Authorization": "Bearer tarnvale://Echo/token",
                    },
                },
                "TR-5030",
            ),
            (
                "an entry not bound to the host",
                "/refused/unbound",
                {"json": {"t": "tarnvale://Far/secret"}},
                "TR-5037",
            ),
            (
                "a user value holding ':'",
                "/refused/user",
                {"auth": ("tarnvale://OAuth/user", "p")},
                "TR-5036",
            ),
            (
                "a multipart value holding the boundary",
                "/refused/boundary",
                {"files": {"t": (None, "tarnvale://OAuth/bnd")}},
                "TR-5036",
            ),
            (
                "33 references over query and body",
                "/refused/many",
                {"params": many, "data": many},
                "TR-5030",
            ),
        ]
        for name, path, options, code in cases:
            with self.subTest(case=name):
                if name.startswith("a multipart"):
                    boundary = "tarnvale-boundary"
                    body = (
                        f'--{boundary}\r\nContent-Disposition: form-data; name="t"\r\n\r\n'
                        f"tarnvale://OAuth/bnd\r\n--{boundary}--\r\n"
                    )
                    options = {
                        "data": body,
                        "headers": {"Content-Type": f"multipart/form-data; boundary={boundary}"},
                    }
                answer = self.post(path, **options)
                self.assertEqual(answer.status_code, 502, answer.text)
                self.assertTrue(answer.text.startswith(code + ": "), answer.text)
                self.assertEqual(self.received(path), [])


if __name__ == "__main__":
    unittest.main()
