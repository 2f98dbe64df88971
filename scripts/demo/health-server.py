#!/usr/bin/env python3
"""Stand-ins for the product's three HTTP endpoints on the simulated host.

Each endpoint listens on 127.0.0.1 on a port the kernel picks, so the
demonstration never collides with a service of the real host; the ports are
written to PORTS_FILE (one "name port" line each, replaced atomically) once
all of them listen. Every request is logged to standard error.

Usage: health-server.py PORTS_FILE
"""

import http.server
import os
import signal
import sys
import threading

# name -> the path the installer's health check requests
ENDPOINTS = {
    "rudovo": "/api/v1/readiness",
    "server": "/api/v1/liveness",
    "client": "/",
}


def handler_for(name, path):
    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            found = self.path == path
            body = (f"{name} ready\n" if found else "not found\n").encode()
            self.send_response(200 if found else 404)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, fmt, *args):
            sys.stderr.write(f"{name}: {fmt % args}\n")

    return Handler


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    ports_file = sys.argv[1]
    servers = {
        name: http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler_for(name, path))
        for name, path in ENDPOINTS.items()
    }
    temp = ports_file + ".tmp"
    with open(temp, "w") as out:
        for name, server in servers.items():
            out.write(f"{name} {server.server_address[1]}\n")
    os.replace(temp, ports_file)

    for server in servers.values():
        threading.Thread(target=server.serve_forever, daemon=True).start()
    # SIGTERM ends the process at once; the daemon threads go with it.
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    threading.Event().wait()


if __name__ == "__main__":
    main()
