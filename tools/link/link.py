#!/usr/bin/env python3
"""A link with latency for tests and benchmarks: a loopback TCP proxy from LISTEN to TARGET that
holds every chunk for DELAY milliseconds in each direction and paces each direction to RATE
megabits per second. Like a player's line, each direction is one link that all connections share:
a chunk leaves once the chunks that any connection sent before it have gone, so that six
connections at once get the rate of one, not six times it.

It counts the round trips the client makes: a round trip begins when the client sends bytes after
bytes have come back to it since the last one began, so that requests sent together count once
and a request that waits for an answer counts again. After every change it writes to STATS:
"rounds N", "up BYTES", "down BYTES", "connections N", one per line.

    link.py --listen PORT --target PORT --delay MS --rate MBIT [--stats FILE]

Prints "ready PORT" once it listens (on a free port for --listen 0).
"""

import argparse
import asyncio
import os
import sys

CHUNK = 64 * 1024
QUEUED = 64  # chunks held per direction of a connection: the sender then waits


class Link:
    def __init__(self, delay, rate, stats):
        self.delay = delay
        self.rate = rate  # bytes per second
        self.stats = stats
        self.free = {"up": 0.0, "down": 0.0}  # when each direction's link is next free
        self.rounds = 0
        self.answered = True  # bytes came back since the last round began
        self.bytes = {"up": 0, "down": 0}
        self.connections = 0

    def write_stats(self):
        if not self.stats:
            return
        text = "rounds %d\nup %d\ndown %d\nconnections %d\n" % (
            self.rounds, self.bytes["up"], self.bytes["down"], self.connections)
        with open(self.stats + ".new", "w") as f:
            f.write(text)
        os.replace(self.stats + ".new", self.stats)

    def departs(self, direction, size):
        """When a chunk of `size` bytes that is sent now arrives at the far end."""
        loop = asyncio.get_running_loop()
        start = max(loop.time(), self.free[direction])
        done = start + size / self.rate
        self.free[direction] = done
        return done + self.delay

    async def pipe(self, reader, writer, direction):
        queue = asyncio.Queue(QUEUED)

        async def deliver():
            loop = asyncio.get_running_loop()
            while True:
                at, data = await queue.get()
                if data is None:
                    break
                wait = at - loop.time()
                if wait > 0:
                    await asyncio.sleep(wait)
                if direction == "down":
                    self.answered = True
                self.bytes[direction] += len(data)
                self.write_stats()
                writer.write(data)
                await writer.drain()
            writer.close()

        delivering = asyncio.ensure_future(deliver())
        try:
            while True:
                data = await reader.read(CHUNK)
                if not data:
                    break
                if direction == "up" and self.answered:
                    self.rounds += 1
                    self.answered = False
                    self.write_stats()
                await queue.put((self.departs(direction, len(data)), data))
        except ConnectionError:
            pass
        await queue.put((0, None))
        try:
            await delivering
        except ConnectionError:
            pass

    async def serve(self, client_reader, client_writer, target):
        try:
            server_reader, server_writer = await asyncio.open_connection("127.0.0.1", target)
        except OSError:
            client_writer.close()
            return
        self.connections += 1
        self.write_stats()
        await asyncio.gather(self.pipe(client_reader, server_writer, "up"),
                             self.pipe(server_reader, client_writer, "down"))


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--listen", type=int, required=True)
    parser.add_argument("--target", type=int, required=True)
    parser.add_argument("--delay", type=float, required=True, help="milliseconds, each way")
    parser.add_argument("--rate", type=float, required=True, help="megabits per second")
    parser.add_argument("--stats")
    args = parser.parse_args()
    link = Link(args.delay / 1000.0, args.rate * 1e6 / 8, args.stats)
    link.write_stats()
    server = await asyncio.start_server(
        lambda r, w: link.serve(r, w, args.target), "127.0.0.1", args.listen)
    print("ready %d" % server.sockets[0].getsockname()[1], flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
