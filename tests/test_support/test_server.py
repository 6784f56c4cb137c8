#!/usr/bin/env python3
"""A small HTTP(S) server for the HTTP client tests, with one route per behaviour.

Listens on a free loopback port and prints the port number as its first line of output. Runs
until it receives SIGTERM or its standard input is closed (so it never outlives the tests).

  test_server.py [--cert CERT --key KEY]

Routes (query parameters in brackets):
  /echo [body, status, type]        the body with a Content-Length
  /bytes [size, pieces, framing, pause]
                                    `size` pattern bytes sent in pieces of the given comma-separated
                                    sizes with a pause between (`pause` seconds, else 0.02);
                                    framing "length" (Content-Length), "chunked" (one chunk per
                                    piece) or "close" (end of connection)
  /gzip [body]                      the body gzip-encoded; 406 when gzip is not offered
  /redirect [to, body]              302 to `to`, with its own body
  /truncate [declare, send]         declares `declare` bytes, sends `send` of them, then closes
  /hostile [key]                    declares 2^62 bytes, sends 128 KiB, waits for the client to go
  /stall [declare, send, key]       declares `declare` bytes, sends `send` of them, then sends
                                    nothing more until the client goes
  /ended [key, wait]                "ended" once the /hostile or /stall connection of `key` has
                                    been closed by the client, within `wait` seconds, else "open"
  /drip [every, size]               a body sent one byte at a time, one each `every` seconds (else
                                    1), `size` bytes (0: without end), without a declared length
  /endless [gzip]                   a body of spaces without end, as fast as the client takes it;
                                    gzip "1" sends it gzip-encoded (a few bytes stand for 1 MiB)
  /silent [key]                     reads the request and never answers, until the client goes
  /headers                          the request headers as a JSON object
  /resumable [size, etag, key, cut, fails, range, modified, body, answer]
                                    `size` pattern bytes (a different pattern when etag is "new"
                                    or body is "new") with that ETag (none when empty) and
                                    Last-Modified; a Range request with a matching If-Range gets
                                    206 from that byte, unless range is "ignore" (always 200) or
                                    "refuse" (416). The first `fails` requests of `key` close
                                    after `cut` bytes. `answer` makes a 206 wrong: "other-etag",
                                    "no-etag", "shift" (starts 1000 bytes later), "short" (ends
                                    after 1000 bytes), "longer" (names a whole 1000 bytes longer).
  /requests [key]                   the /resumable requests of `key`, one line each: the status,
                                    the Range and the If-Range header ("-" when absent); with
                                    key "flaky-K", the /flaky requests of K ("reset" or "200")
  /flaky [key, fails, body, status, type]
                                    the first `fails` requests of `key` reset (no answer), then
                                    as /echo
  /wait [key]                       answers once /release with the same key was requested
  /release [key]                    releases the waiting /wait requests of `key`
"""

import argparse
import gzip
import http.server
import json
import os
import signal
import socket
import ssl
import struct
import sys
import threading
import time
import urllib.parse
import zlib

MODIFIED = "Wed, 16 Dec 2026 12:00:00 GMT"
PAUSE = 0.02  # between pieces, so that each arrives on its own

EVENTS = {}
EVENTS_LOCK = threading.Lock()
REQUESTS = {}  # key -> list of request lines of /resumable


def event(key):
    with EVENTS_LOCK:
        return EVENTS.setdefault(key, threading.Event())


def pattern(size):
    """Bytes whose value depends on their position: (i * 7 + 3) mod 251."""
    cycle = bytes((i * 7 + 3) % 251 for i in range(251))
    return (cycle * (size // 251 + 1))[:size]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        context = self.server.tls
        if context is not None:
            self.request = context.wrap_socket(self.request, server_side=True)
        super().setup()

    def log_message(self, format, *args):
        pass

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        self.query = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
        route = getattr(self, "route_" + url.path.strip("/"), None)
        if route is None:
            self.send_body(b"no such route", status=404, content_type="text/plain")
        else:
            route()

    def send_body(self, body, status=200, content_type="application/octet-stream", headers=()):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)

    def route_echo(self):
        self.send_body(self.query.get("body", "").encode(), status=int(self.query.get("status", 200)),
                       content_type=self.query.get("type", "application/json"))

    def route_bytes(self):
        size = int(self.query.get("size", 0))
        pieces = [int(p) for p in self.query.get("pieces", str(size)).split(",") if p]
        framing = self.query.get("framing", "length")
        pause = float(self.query.get("pause", PAUSE))
        body = pattern(size)
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        if framing == "length":
            self.send_header("Content-Length", str(size))
        elif framing == "chunked":
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        offset = 0
        for piece in pieces:
            data = body[offset:offset + piece]
            offset += piece
            if framing == "chunked":
                if data:
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
            else:
                self.wfile.write(data)
            self.wfile.flush()
            time.sleep(pause)
        if framing == "chunked":
            self.wfile.write(b"0\r\n\r\n")

    def route_gzip(self):
        if "gzip" not in self.headers.get("Accept-Encoding", ""):
            self.send_body(b"gzip was not offered", status=406, content_type="text/plain")
            return
        self.send_body(gzip.compress(self.query.get("body", "").encode()),
                       headers=[("Content-Encoding", "gzip")])

    def route_redirect(self):
        self.send_body(self.query.get("body", "").encode(), status=302, content_type="text/plain",
                       headers=[("Location", self.query.get("to", "/echo"))])

    def route_truncate(self):
        declared = int(self.query["declare"])
        self.send_response(200)
        self.send_header("Content-Length", str(declared))
        self.end_headers()
        self.wfile.write(pattern(int(self.query["send"])))
        self.wfile.flush()
        self.close_connection = True

    def route_hostile(self):
        self.send_then_hold(2**62, 1 << 17)  # more than the client waits for before a read ends

    def route_stall(self):
        self.send_then_hold(int(self.query["declare"]), int(self.query["send"]))

    def send_then_hold(self, declared, sent):
        self.send_response(200)
        self.send_header("Content-Length", str(declared))
        self.end_headers()
        self.wfile.write(pattern(sent))
        self.wfile.flush()
        self.hold_until_gone(30)

    def hold_until_gone(self, longest):
        """Holds the connection until the client gives up on it (or `longest` seconds at most)."""
        self.connection.settimeout(longest)
        try:
            while self.connection.recv(4096):
                pass
            event("ended-" + self.query.get("key", "")).set()
        except TimeoutError:
            pass
        except OSError:
            event("ended-" + self.query.get("key", "")).set()  # reset by the client
        self.close_connection = True

    def route_ended(self):
        ended = event("ended-" + self.query.get("key", "")).wait(float(self.query.get("wait", 0)))
        self.send_body(b"ended" if ended else b"open", content_type="text/plain")

    def route_drip(self):
        every = float(self.query.get("every", 1))
        size = int(self.query.get("size", 0))
        self.send_response(200)
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        sent = 0
        try:
            while size == 0 or sent < size:
                self.wfile.write(b"1\r\n \r\n")
                self.wfile.flush()
                sent += 1
                time.sleep(every)
            self.wfile.write(b"0\r\n\r\n")
        except OSError:
            self.close_connection = True  # the client went away

    def route_endless(self):
        encoded = self.query.get("gzip") == "1"
        self.send_response(200)
        self.send_header("Transfer-Encoding", "chunked")
        if encoded:
            self.send_header("Content-Encoding", "gzip")
        self.end_headers()
        block = b" " * (1 << 20)
        if encoded:
            deflate = zlib.compressobj(9, zlib.DEFLATED, 31)
            piece = deflate.compress(block) + deflate.flush(zlib.Z_SYNC_FLUSH)
            more = deflate.compress(block) + deflate.flush(zlib.Z_SYNC_FLUSH)
        try:
            first = True
            while True:
                data = (piece if first else more) if encoded else block
                first = False
                self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
        except OSError:
            self.close_connection = True

    def route_silent(self):
        self.hold_until_gone(60)

    def route_headers(self):
        body = json.dumps({name.lower(): value for name, value in self.headers.items()})
        self.send_body(body.encode())


    def route_resumable(self):
        size = int(self.query.get("size", 0))
        etag = self.query.get("etag", '"one"')
        key = self.query.get("key", "")
        body = pattern(size)
        if etag == '"new"' or self.query.get("body") == "new":
            body = bytes(reversed(body))
        answer = self.query.get("answer", "")
        asked = self.headers.get("Range")
        condition = self.headers.get("If-Range")
        with EVENTS_LOCK:
            seen = REQUESTS.setdefault(key, [])
            number = len(seen)
        status, start = 200, 0
        mode = self.query.get("range", "honour")
        if asked and mode != "ignore" and (condition is None or condition == etag or condition == MODIFIED):
            first = int(asked.split("=")[1].split("-")[0])
            if mode == "refuse" or first >= size:
                status = 416
            else:
                status, start = 206, first
        with EVENTS_LOCK:
            seen.append("%d %s %s" % (status, asked or "-", condition or "-"))
        self.send_response(status)
        if status == 206 and answer == "other-etag":
            self.send_header("ETag", '"other"')
        elif etag and not (status == 206 and answer == "no-etag"):
            self.send_header("ETag", etag)
        if self.query.get("modified") is not None:
            self.send_header("Last-Modified", MODIFIED)
        if status == 416:
            self.send_header("Content-Range", "bytes */%d" % size)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        end = size
        if status == 206:
            whole = size
            if answer == "shift":
                start += 1000
            elif answer == "short":
                end = start + 1000
            elif answer == "longer":
                whole = size + 1000
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, end - 1, whole))
        self.send_header("Content-Length", str(end - start))
        self.end_headers()
        if number < int(self.query.get("fails", 0)):
            self.wfile.write(body[start:start + int(self.query.get("cut", 0))])
            self.wfile.flush()
            self.close_connection = True
            return
        self.wfile.write(body[start:end])

    def route_flaky(self):
        """The first `fails` requests of `key` are reset without an answer, later ones echo."""
        key = "flaky-" + self.query.get("key", "")
        with EVENTS_LOCK:
            seen = REQUESTS.setdefault(key, [])
            number = len(seen)
            seen.append("reset" if number < int(self.query.get("fails", 0)) else "200")
        if number < int(self.query.get("fails", 0)):
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.close_connection = True
            return
        self.route_echo()

    def route_requests(self):
        with EVENTS_LOCK:
            lines = list(REQUESTS.get(self.query.get("key", ""), []))
        self.send_body("".join(line + "\n" for line in lines).encode(), content_type="text/plain")

    def route_wait(self):
        released = event(self.query.get("key", "")).wait(60)
        self.send_body(b"released" if released else b"timed out", content_type="text/plain")

    def route_release(self):
        event(self.query.get("key", "")).set()
        self.send_body(b"ok", content_type="text/plain")


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # a client that refuses our certificate, or goes away mid-body


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()

    server = Server(("127.0.0.1", 0), Handler)
    server.tls = None
    if args.cert:
        server.tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        server.tls.load_cert_chain(args.cert, args.key)

    def watch_stdin():
        sys.stdin.buffer.read()
        os._exit(0)

    threading.Thread(target=watch_stdin, daemon=True).start()
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
