#!/usr/bin/env python3
"""A forward HTTP proxy on loopback for the client's tests: "GET http://HOST:PORT/path" and
"CONNECT HOST:PORT" are both served, every host name ending in ".velmora.test" (which nothing
else resolves) and 127.0.0.1 reaching 127.0.0.1. Each request line is appended to LOG.

    forward_proxy.py LOG        prints "ready PORT" once it listens on a free port
"""

import asyncio
import sys
from urllib.parse import urlsplit


def target(host):
    return "127.0.0.1" if host.endswith(".velmora.test") or host == "127.0.0.1" else None


async def pipe(reader, writer):
    try:
        while data := await reader.read(65536):
            writer.write(data)
            await writer.drain()
    except ConnectionError:
        pass
    finally:
        writer.close()


async def serve(reader, writer, log):
    head = await reader.readuntil(b"\r\n\r\n")
    first, _, rest = head.partition(b"\r\n")
    method, where, version = first.decode("latin-1").split(" ")
    with open(log, "a") as f:
        f.write("%s %s\n" % (method, where))
    if method == "CONNECT":
        host, port = where.rsplit(":", 1)
    else:
        url = urlsplit(where)
        host, port = url.hostname, url.port or 80
    address = target(host)
    if address is None:
        writer.write(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
        await writer.drain()
        writer.close()
        return
    up_reader, up_writer = await asyncio.open_connection(address, int(port))
    if method == "CONNECT":
        writer.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
        await writer.drain()
    else:
        url = urlsplit(where)
        path = (url.path or "/") + ("?" + url.query if url.query else "")
        up_writer.write(("%s %s %s\r\n" % (method, path, version)).encode("latin-1") + rest)
        await up_writer.drain()
    await asyncio.gather(pipe(reader, up_writer), pipe(up_reader, writer))


async def main():
    log = sys.argv[1]
    server = await asyncio.start_server(lambda r, w: serve(r, w, log), "127.0.0.1", 0)
    print("ready %d" % server.sockets[0].getsockname()[1], flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main())
