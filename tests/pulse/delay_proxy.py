#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""A TCP proxy on 127.0.0.1 that holds back every chunk, each way, for a delay
and a random jitter on top, keeping each direction's order: a slow network
between a sound server and its client, for the tests.

usage: delay_proxy.py UPSTREAM-PORT DELAY-MS JITTER-MS
Prints the port it listens on, then serves until killed."""
import asyncio
import random
import sys
import time


async def pipe(reader, writer, delay, jitter):
    queue = asyncio.Queue()

    async def send():
        while True:
            due, data = await queue.get()
            await asyncio.sleep(max(0.0, due - time.monotonic()))
            if data is None:
                writer.close()
                return
            writer.write(data)
            await writer.drain()

    sender = asyncio.ensure_future(send())
    last = 0.0
    while True:
        data = await reader.read(65536)
        # Later chunks never overtake earlier ones.
        last = max(last, time.monotonic() + delay + random.uniform(0, jitter))
        await queue.put((last, data or None))
        if not data:
            break
    await sender


async def main():
    upstream, delay, jitter = int(sys.argv[1]), float(sys.argv[2]) / 1000, float(sys.argv[3]) / 1000

    async def serve(client_reader, client_writer):
        try:
            server_reader, server_writer = await asyncio.open_connection("127.0.0.1", upstream)
            await asyncio.gather(pipe(client_reader, server_writer, delay, jitter),
                                 pipe(server_reader, client_writer, delay, jitter))
        except (ConnectionError, OSError):
            client_writer.close()

    server = await asyncio.start_server(serve, "127.0.0.1", 0)
    print(server.sockets[0].getsockname()[1], flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main())
