#!/usr/bin/python3
"""A TCP relay that holds every byte for a fixed time in each direction: a peer on loopback
that answers like one a network away (10 ms each way is a 20 ms round trip, a vault in the
same region).

usage: bench/delay_relay.py LISTEN_PORT TARGET_HOST TARGET_PORT DELAY_MS

Prints "listening on 127.0.0.1:PORT" once it accepts. Bytes keep their order; each chunk
leaves DELAY_MS after it arrived, whatever else is in flight, so the relay adds latency and
not a bandwidth limit. The end of a stream is passed on after the same delay.
"""

import asyncio
import sys


async def pipe(reader, writer, delay):
    loop = asyncio.get_running_loop()
    queue = asyncio.Queue()

    async def deliver():
        while True:
            due, data = await queue.get()
            wait = due - loop.time()
            if wait > 0:
                await asyncio.sleep(wait)
            if not data:
                break
            writer.write(data)
            await writer.drain()
        if writer.can_write_eof():
            writer.write_eof()

    sender = asyncio.create_task(deliver())
    try:
        while True:
            data = await reader.read(65536)
            queue.put_nowait((loop.time() + delay, data))
            if not data:
                break
        await sender
    except (ConnectionError, asyncio.CancelledError):
        sender.cancel()


async def relay(client_reader, client_writer, target, delay):
    try:
        upstream_reader, upstream_writer = await asyncio.open_connection(*target)
    except OSError:
        client_writer.close()
        return
    try:
        await asyncio.gather(
            pipe(client_reader, upstream_writer, delay), pipe(upstream_reader, client_writer, delay)
        )
    finally:
        upstream_writer.close()
        client_writer.close()


async def main():
    port, host, target_port, delay_ms = (
        int(sys.argv[1]),
        sys.argv[2],
        int(sys.argv[3]),
        float(sys.argv[4]),
    )
    target, delay = (host, target_port), delay_ms / 1000
    server = await asyncio.start_server(lambda r, w: relay(r, w, target, delay), "127.0.0.1", port)
    print(f"listening on 127.0.0.1:{server.sockets[0].getsockname()[1]}", flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass
