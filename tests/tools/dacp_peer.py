#!/usr/bin/python3
"""dacp_peer.py - an AirPlay sender's remote-control (DACP) server for tests.

    dacp_peer.py PORT_FILE LOG_FILE MODE_FILE [PORT]

Listens on 127.0.0.1 (PORT, or any free port, written into PORT_FILE once
it listens), logs each request line and each header as received, then an
empty line, and answers by the mode read from MODE_FILE at each request:

  length    200 with Content-Length: a DMAP "cmgt" body for getproperty, a
            "casp" body for getspeakers; 204 for any other command
  chunked   the same bodies in two chunks
  close     the same bodies with neither length nor chunks, then closes
  204       204 No Content for everything
  silence   answers nothing for 3 s, then closes
  big       a chunked body of 1 MiB + 64 KiB
  slow      as length, after 100 ms
  drip      a status line, then one byte of a header every 200 ms for
            30 s, never its end

A line "inflight N" before a request block gives the requests received and
not yet answered at that moment, this one included.
"""
import os
import struct
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PORT_FILE, LOG_FILE, MODE_FILE = sys.argv[1:4]
PORT = int(sys.argv[4]) if len(sys.argv) > 4 else 0

lock = threading.Lock()
inflight = 0


def dmap(tag, value):
    return tag.encode() + struct.pack(">I", len(value)) + value


def body_for(path):
    if "getproperty" in path:
        return dmap("cmgt", dmap("mstt", struct.pack(">I", 200)) + dmap("cmvo", struct.pack(">I", 50)))
    if "getspeakers" in path:
        return dmap("casp", dmap("mstt", struct.pack(">I", 200)) + dmap("mdcl", dmap("minm", b"Speaker")))
    return None


def mode():
    try:
        with open(MODE_FILE) as f:
            return f.read().strip() or "length"
    except OSError:
        return "length"


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        global inflight
        with lock:
            inflight += 1
            text = "inflight %d\n%s\n" % (inflight, self.requestline)
            for k, v in self.headers.items():
                text += "%s: %s\n" % (k, v)
            with open(LOG_FILE, "a") as log:
                log.write(text + "\n")
        self.answer(mode())

    def answered(self):
        """The answer goes out next: its sender may now send another."""
        global inflight
        with lock:
            inflight -= 1

    def answer(self, m):
        out = self.wfile
        body = body_for(self.path)
        if m == "silence":
            self.answered()
            time.sleep(3)
            self.close_connection = True
            return
        if m == "drip":
            self.answered()
            try:
                out.write(b"HTTP/1.1 200 OK\r\n")
                out.flush()
                for _ in range(150):
                    time.sleep(0.2)
                    out.write(b"X")
                    out.flush()
            except OSError:
                pass
            self.close_connection = True
            return
        if m == "slow":
            time.sleep(0.1)
            m = "length"
        self.answered()
        if m == "204" or body is None:
            out.write(b"HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n")
        elif m == "length":
            out.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/x-dmap-tagged\r\n"
                      b"Content-Length: %d\r\n\r\n" % len(body) + body)
        elif m == "chunked":
            half = len(body) // 2
            out.write(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")
            for part in (body[:half], body[half:]):
                out.write(b"%x\r\n" % len(part) + part + b"\r\n")
            out.write(b"0\r\n\r\n")
        elif m == "close":
            out.write(b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body)
            self.close_connection = True
        elif m == "big":
            out.write(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")
            chunk = body + b"x" * (65536 - len(body))
            try:
                for _ in range(17):
                    out.write(b"%x\r\n" % len(chunk) + chunk + b"\r\n")
                out.write(b"0\r\n\r\n")
            except OSError:
                pass
        out.flush()


class Server(ThreadingHTTPServer):
    allow_reuse_address = True
    daemon_threads = True


server = Server(("127.0.0.1", PORT), Handler)
with open(PORT_FILE + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(PORT_FILE + ".tmp", PORT_FILE)
server.serve_forever()
