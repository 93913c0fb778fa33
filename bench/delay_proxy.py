#!/usr/bin/env python3
"""A TCP relay on loopback that makes a link slow the way distance does.

    bench/delay_proxy.py --rtt-ms 150 --upstream 127.0.0.1:8443 [--port 0]

Every chunk is held for half the round trip in each direction, in order, so
that a request and its answer cost one round trip; the first byte of a new
connection waits one round trip more, standing for the TCP handshake. Nothing
else is shaped (no bandwidth limit, no loss), and nothing else on the machine
is touched, as tc netem in a private namespace would do where the kernel has
it. Prints "listening on PORT" once, then "connection N" for each connection
it relays, so that a caller can count them.
"""

import argparse
import asyncio
import sys

CHUNK = 256 * 1024


async def relay(reader, writer, one_way, not_before, loop):
    """Copies reader to writer, each chunk due one_way after it arrived, or after not_before if later."""
    queue = asyncio.Queue()

    async def receive():
        while True:
            data = await reader.read(CHUNK)
            await queue.put((max(loop.time(), not_before) + one_way, data))
            if not data:
                return

    async def send():
        while True:
            due, data = await queue.get()
            wait = due - loop.time()
            if wait > 0:
                await asyncio.sleep(wait)
            if not data:
                if writer.can_write_eof():
                    writer.write_eof()
                return
            writer.write(data)
            await writer.drain()

    try:
        await asyncio.gather(receive(), send())
    except (ConnectionError, OSError):
        pass


async def serve(args):
    loop = asyncio.get_running_loop()
    rtt = args.rtt_ms / 1000.0
    host, port = args.upstream.rsplit(":", 1)
    count = 0

    async def handle(client_reader, client_writer):
        nonlocal count
        accepted = loop.time()
        count += 1
        print(f"connection {count}", flush=True)
        try:
            up_reader, up_writer = await asyncio.open_connection(host, int(port))
        except OSError:
            client_writer.close()
            return
        try:
            await asyncio.gather(
                relay(client_reader, up_writer, rtt / 2, accepted + rtt, loop),
                relay(up_reader, client_writer, rtt / 2, 0.0, loop),
            )
        finally:
            for w in (up_writer, client_writer):
                w.close()

    server = await asyncio.start_server(handle, "127.0.0.1", args.port)
    print(f"listening on {server.sockets[0].getsockname()[1]}", flush=True)
    async with server:
        await server.serve_forever()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rtt-ms", type=float, required=True, help="round trip to add, in milliseconds")
    parser.add_argument("--upstream", required=True, help="HOST:PORT to relay to")
    parser.add_argument("--port", type=int, default=0, help="port to listen on (default: any free one)")
    args = parser.parse_args()
    try:
        asyncio.run(serve(args))
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
