#!/usr/bin/env python3
"""A TLS gRPC service for the end-to-end tests, with no generated code: every method takes
and answers a `google.protobuf.StringValue`, so a message whose lengths were broken on the
way fails to parse at the client.

Methods of the service "echo.Echo":
- Unary: answers "<request>|authorization=<the authorization metadata it received>" and
  sends the same authorization back in the trailing metadata "x-echo-authorization".
- Stream: answers with three such messages, one after another.
- Fail: ends the call with PERMISSION_DENIED and a grpc-message quoting the authorization.

Usage: grpc_service.py CERT KEY HOST PORT LOG. PORT 0: any. Prints "listening on HOST:PORT";
appends one JSON line per call to LOG: the method and the authorization it received.
"""

import json
import sys
import threading
from concurrent import futures

import grpc
from google.protobuf import wrappers_pb2


LOG = {"path": None, "lock": threading.Lock()}


def authorization(context):
    for name, value in context.invocation_metadata():
        if name == "authorization":
            return value
    return ""


def logged(method):
    """`method`, with each call's authorization appended to the log first."""

    def handle(request, context):
        line = json.dumps({"method": method.__name__, "authorization": authorization(context)})
        with LOG["lock"], open(LOG["path"], "a") as log:
            log.write(line + "\n")
        return method(request, context)

    return handle


def answer(request, context, suffix=""):
    return wrappers_pb2.StringValue(
        value=f"{request.value}{suffix}|authorization={authorization(context)}"
    )


def unary(request, context):
    context.set_trailing_metadata((("x-echo-authorization", authorization(context)),))
    return answer(request, context)


def stream(request, context):
    for index in range(3):
        yield answer(request, context, f"#{index}")


def fail(request, context):
    context.abort(grpc.StatusCode.PERMISSION_DENIED, f"denied for {authorization(context)}")


def main():
    cert, key, host, port, LOG["path"] = sys.argv[1:6]
    handler = grpc.method_handlers_generic_handler(
        "echo.Echo",
        {
            name: kind(
                logged(method),
                request_deserializer=wrappers_pb2.StringValue.FromString,
                response_serializer=wrappers_pb2.StringValue.SerializeToString,
            )
            for name, kind, method in (
                ("Unary", grpc.unary_unary_rpc_method_handler, unary),
                ("Stream", grpc.unary_stream_rpc_method_handler, stream),
                ("Fail", grpc.unary_unary_rpc_method_handler, fail),
            )
        },
    )
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=8))
    server.add_generic_rpc_handlers((handler,))
    with open(cert, "rb") as c, open(key, "rb") as k:
        credentials = grpc.ssl_server_credentials(((k.read(), c.read()),))
    bound = server.add_secure_port(f"{host}:{port}", credentials)
    server.start()
    print(f"listening on {host}:{bound}", flush=True)
    server.wait_for_termination()


if __name__ == "__main__":
    main()
