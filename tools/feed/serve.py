#!/usr/bin/env python3
"""Serves a folder over HTTP on a loopback address: the local release feed for demos and tests.

Like a static web server, it answers `Range` requests with 206 (a single range: `A-B`, `A-` or
the last `-N` bytes), honours `If-Range`, and sends an ETag and Last-Modified with each file. For tests, `--cut-first N` ends
the first N answers of .zip files (or of files ending in `--cut-suffix`) after `--cut-at` (a
fraction) of the body was sent; `--endless-suffix` and `--drip-suffix` answer
requests whose path ends so without end, at full speed or a byte a second; `--no-ranges` answers
every request whole, as a server without `Range` support does.

Prints "ready" on standard output once it listens. Stops on SIGTERM or SIGINT.
"""

import argparse
import email.utils
import functools
import http.server
import os
import re
import signal
import sys
import threading
import time


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    cut_first = 0
    cut_at = 0.4
    cut_suffix = ".zip"
    cuts_lock = threading.Lock()
    endless_suffix = None
    drip_suffix = None
    no_ranges = False

    def do_GET(self):
        # For tests: a server that sends without end, or drips its answer a byte a second.
        if QuietHandler.endless_suffix and self.path.endswith(QuietHandler.endless_suffix):
            return self.send_without_end(b" " * (1 << 16))
        if QuietHandler.drip_suffix and self.path.endswith(QuietHandler.drip_suffix):
            return self.send_without_end(b" ", pause=1)
        return super().do_GET()

    def send_without_end(self, piece, pause=0):
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.end_headers()
        self.close_connection = True
        try:
            while True:
                self.wfile.write(piece)
                self.wfile.flush()
                if pause:
                    time.sleep(pause)
        except OSError:
            pass  # the client went away

    def log_message(self, format, *args):
        pass

    def send_head(self):
        path = self.translate_path(self.path)
        if os.path.isdir(path) or not os.path.isfile(path):
            return super().send_head()
        try:
            f = open(path, "rb")
        except OSError:
            self.send_error(404, "File not found")
            return None
        stat = os.fstat(f.fileno())
        size = stat.st_size
        etag = '"%x-%x"' % (size, stat.st_mtime_ns)
        modified = email.utils.formatdate(stat.st_mtime, usegmt=True)
        start, end, status = 0, size, 200
        asked = None if QuietHandler.no_ranges else self.headers.get("Range")
        condition = self.headers.get("If-Range")
        if asked and (condition is None or condition in (etag, modified)):
            match = re.fullmatch(r"bytes=(\d*)-(\d*)", asked.strip())
            if match and (match.group(1) or match.group(2)):
                if match.group(1):
                    first = int(match.group(1))
                    last = int(match.group(2)) if match.group(2) else size - 1
                else:  # the last N bytes
                    first = max(size - int(match.group(2)), 0)
                    last = size - 1 if int(match.group(2)) > 0 else -1
                if first >= size or last < first:
                    f.close()
                    self.send_response(416)
                    self.send_header("Content-Range", "bytes */%d" % size)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return None
                start, end, status = first, min(last + 1, size), 206
        self.send_response(status)
        self.send_header("Content-Type", self.guess_type(path))
        self.send_header("Content-Length", str(end - start))
        self.send_header("ETag", etag)
        self.send_header("Last-Modified", modified)
        if status == 206:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, end - 1, size))
        self.end_headers()
        f.seek(start)
        self.range_left = end - start
        self.cut = None
        if path.endswith(QuietHandler.cut_suffix):
            with QuietHandler.cuts_lock:
                if QuietHandler.cut_first > 0:
                    QuietHandler.cut_first -= 1
                    self.cut = int((end - start) * QuietHandler.cut_at)
        return f

    def copyfile(self, source, outputfile):
        left = getattr(self, "range_left", None)
        if left is None:
            return super().copyfile(source, outputfile)
        if self.cut is not None:
            left = self.cut
            self.close_connection = True
        while left > 0:
            data = source.read(min(left, 1 << 16))
            if not data:
                break
            outputfile.write(data)
            left -= len(data)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("root")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--bind", default="127.0.0.1")
    parser.add_argument("--log", help="append one line per request (method and path) to this file")
    parser.add_argument("--cut-first", type=int, default=0,
                        help="end the first N answers of .zip files early (for tests)")
    parser.add_argument("--cut-at", type=float, default=0.4,
                        help="the fraction of the body sent before such an answer ends")
    parser.add_argument("--cut-suffix", default=".zip",
                        help="the ending of the names of the files whose answers are cut")
    parser.add_argument("--endless-suffix",
                        help="answer requests whose path ends so with spaces without end")
    parser.add_argument("--drip-suffix",
                        help="answer requests whose path ends so with a space a second, without end")
    parser.add_argument("--no-ranges", action="store_true",
                        help="answer every request whole, ignoring Range")
    args = parser.parse_args()
    QuietHandler.no_ranges = args.no_ranges
    QuietHandler.endless_suffix = args.endless_suffix
    QuietHandler.drip_suffix = args.drip_suffix

    QuietHandler.cut_first = args.cut_first
    QuietHandler.cut_at = args.cut_at
    QuietHandler.cut_suffix = args.cut_suffix
    handler = QuietHandler
    if args.log:
        class LoggingHandler(QuietHandler):
            def log_request(self, code="-", size="-"):
                with open(args.log, "a", encoding="utf-8") as f:
                    f.write("%s %s %s\n" % (self.command, self.path, code))
        handler = LoggingHandler

    http.server.ThreadingHTTPServer.allow_reuse_address = True
    server = http.server.ThreadingHTTPServer(
        (args.bind, args.port), functools.partial(handler, directory=args.root))
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    print("ready", flush=True)
    try:
        server.serve_forever()
    except (KeyboardInterrupt, SystemExit):
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
