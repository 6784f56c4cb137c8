#!/usr/bin/env python3
"""Serves a folder over HTTP on a loopback address: the local release feed for demos and tests.

Prints "ready" on standard output once it listens. Stops on SIGTERM or SIGINT.
"""

import argparse
import functools
import http.server
import signal
import sys


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, format, *args):
        pass


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("root")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--bind", default="127.0.0.1")
    parser.add_argument("--log", help="append one line per request (method and path) to this file")
    args = parser.parse_args()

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
