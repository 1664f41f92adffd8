"""mitmdump addon used by bench/run: sets on every request the same `Authorization` header
that tarnvale-proxy injects from the vault, so both proxies forward the same request.

    mitmdump -s bench/mitm_header.py --set bench_authorization="Bearer <token>" ...
"""

from mitmproxy import ctx


class SetAuthorization:
    def load(self, loader):
        loader.add_option(
            name="bench_authorization",
            typespec=str,
            default="",
            help="Value of the Authorization header set on every request",
        )

    def request(self, flow):
        value = ctx.options.bench_authorization
        if value:
            flow.request.headers["Authorization"] = value


addons = [SetAuthorization()]
