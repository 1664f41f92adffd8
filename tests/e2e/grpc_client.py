#!/usr/bin/env python3
"""A gRPC agent for the end-to-end tests: calls the service of grpc_service.py at TARGET
over TLS with the channel's default trust and proxy (as any gRPC tool would: from the
environment), and prints what it saw as one JSON object.

Usage: grpc_client.py TARGET METHOD TEXT [AUTHORIZATION]
METHOD is Unary, Stream or Fail; AUTHORIZATION, when given, goes into the call's metadata.
"""

import json
import sys

import grpc
from google.protobuf import wrappers_pb2


def main():
    target, method, text = sys.argv[1:4]
    metadata = (("authorization", sys.argv[4]),) if len(sys.argv) > 4 else ()
    request = wrappers_pb2.StringValue(value=text)
    seen = {}
    with grpc.secure_channel(target, grpc.ssl_channel_credentials()) as channel:
        kind = channel.unary_stream if method == "Stream" else channel.unary_unary
        call = kind(
            f"/echo.Echo/{method}",
            request_serializer=wrappers_pb2.StringValue.SerializeToString,
            response_deserializer=wrappers_pb2.StringValue.FromString,
        )
        try:
            if method == "Stream":
                responses = call(request, metadata=metadata, timeout=30)
                seen["messages"] = [m.value for m in responses]
                seen["trailers"] = dict(responses.trailing_metadata() or ())
            else:
                response, outcome = call.with_call(request, metadata=metadata, timeout=30)
                seen["messages"] = [response.value]
                seen["trailers"] = dict(outcome.trailing_metadata() or ())
            seen["code"] = "OK"
        except grpc.RpcError as error:
            seen["code"] = error.code().name
            seen["details"] = error.details()
            seen["trailers"] = dict(error.trailing_metadata() or ())
    print(json.dumps(seen))


if __name__ == "__main__":
    main()
