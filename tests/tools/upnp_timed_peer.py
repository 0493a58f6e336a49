#!/usr/bin/python3
"""Timed and hostile peers of the renderer, plain sockets only (run with
Debian's /usr/bin/python3 in the peer's network namespace). Every result is
one JSON document on standard output.

usage: upnp_timed_peer.py COMMAND ARGS
  race HOST PORT LISTEN_IP DELAY_MS URI_A URI_B
        subscribes to the transport's events, plays URI_A with URI_B as the
        next URI, and DELAY_MS after the LastChange that makes URI_B current
        sends Stop; prints the times (s, from the event) of the Stop's
        sending and of its answer, and its HTTP status
  burst HOST PORT URI
        SetAVTransportURI, Play and Stop back to back on one connection
        each, without waiting in between; prints the three statuses
  idle HOST PORT COUNT SECONDS
        holds COUNT idle connections to HOST:PORT, each opened again as
        soon as it is dropped, for SECONDS; prints "holding" once all are
        open, then the number of drops seen
  time HOST PORT TRIES GAP_S BOUND_S
        GetTransportInfo TRIES times, GAP_S apart, each given BOUND_S;
        prints each answer's time in seconds (null when unanswered)
"""
import html
import json
import re
import select
import socket
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

AVT = "urn:schemas-upnp-org:service:AVTransport:1"
CONTROL = "/upnp/control/rendertransport1"
EVENT = "/upnp/event/rendertransport1"


def out(doc):
    sys.stdout.write(json.dumps(doc) + "\n")
    sys.stdout.flush()


def soap_request(host, port, action, args):
    body = ('<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
            's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>'
            '<u:%s xmlns:u="%s">' % (action, AVT) +
            "".join("<%s>%s</%s>" % (k, html.escape(v), k) for k, v in args) +
            "</u:%s></s:Body></s:Envelope>" % action).encode()
    head = ("POST %s HTTP/1.1\r\nHOST: %s:%d\r\nCONTENT-TYPE: text/xml; charset=\"utf-8\"\r\n"
            "SOAPACTION: \"%s#%s\"\r\nCONTENT-LENGTH: %d\r\nConnection: close\r\n\r\n"
            % (CONTROL, host, port, AVT, action, len(body))).encode()
    return head + body


def answer(conn):
    """The answer on conn up to its close: its HTTP status (0 when it has
    none) and its text."""
    reply = b""
    while True:
        chunk = conn.recv(65536)
        if not chunk:
            break
        reply += chunk
    m = re.match(rb"HTTP/1\.\d (\d+)", reply)
    return (int(m.group(1)) if m else 0), reply.decode("utf-8", "replace")


def soap(host, port, action, args, bound=10.0):
    """The HTTP status and body, (0, "") when unanswered within bound."""
    data = soap_request(host, port, action, args)
    try:
        with socket.create_connection((host, port), timeout=bound) as s:
            s.settimeout(bound)
            s.sendall(data)
            return answer(s)
    except OSError:
        return 0, ""


def race(host, port, listen_ip, delay_ms, uri_a, uri_b):
    seen = threading.Event()
    stamp = {}

    class Notify(BaseHTTPRequestHandler):
        def do_NOTIFY(self):  # noqa: N802
            body = self.rfile.read(int(self.headers.get("Content-Length", "0"))).decode()
            text = html.unescape(body)
            # The first event repeats what was current before: B counts
            # only once A has been seen current.
            if ('<AVTransportURI val="%s"' % html.escape(uri_a)) in text:
                stamp["a"] = True
            elif (stamp.get("a") and not seen.is_set() and
                  ('<AVTransportURI val="%s"' % html.escape(uri_b)) in text):
                stamp["event"] = time.monotonic()
                seen.set()
            self.send_response(200)
            self.end_headers()

        def log_message(self, *a):
            pass

    server = ThreadingHTTPServer((listen_ip, 0), Notify)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    cb = "<http://%s:%d/ev>" % (listen_ip, server.server_address[1])
    with socket.create_connection((host, port), timeout=10) as s:
        s.sendall(("SUBSCRIBE %s HTTP/1.1\r\nHOST: %s:%d\r\nCALLBACK: %s\r\nNT: upnp:event\r\n"
                   "TIMEOUT: Second-300\r\n\r\n" % (EVENT, host, port, cb)).encode())
        s.recv(4096)
    soap(host, port, "SetAVTransportURI", [("InstanceID", "0"), ("CurrentURI", uri_a),
                                           ("CurrentURIMetaData", "")])
    soap(host, port, "SetNextAVTransportURI", [("InstanceID", "0"), ("NextURI", uri_b),
                                               ("NextURIMetaData", "")])
    soap(host, port, "Play", [("InstanceID", "0"), ("Speed", "1")])
    # The request and its connection are made ready before the event: only
    # the send is timed. The connection is renewed while waiting, as the
    # renderer drops one that sends nothing for a few seconds.
    data = soap_request(host, port, "Stop", [("InstanceID", "0")])
    conn = socket.create_connection((host, port), timeout=10)
    end = time.monotonic() + 30
    while not seen.wait(1.0):
        conn.close()
        if time.monotonic() > end:
            out({"event": False})
            return
        conn = socket.create_connection((host, port), timeout=10)
    while time.monotonic() < stamp["event"] + delay_ms / 1000.0:
        pass
    sent = time.monotonic()
    conn.sendall(data)
    status, _ = answer(conn)
    answered = time.monotonic()
    conn.close()
    out({"event": True, "sent": round(sent - stamp["event"], 4),
         "answered": round(answered - stamp["event"], 4), "http": status})
    server.shutdown()


def burst(host, port, uri):
    steps = [("SetAVTransportURI", [("InstanceID", "0"), ("CurrentURI", uri),
                                    ("CurrentURIMetaData", "")]),
             ("Play", [("InstanceID", "0"), ("Speed", "1")]),
             ("Stop", [("InstanceID", "0")])]
    out({"http": [soap(host, port, a, args)[0] for a, args in steps]})


def idle(host, port, count, seconds):
    socks = []
    drops = 0

    def opened():
        try:
            s = socket.create_connection((host, port), timeout=5)
            s.setblocking(False)
            return s
        except OSError:
            return None

    for _ in range(count):
        s = opened()
        if s:
            socks.append(s)
    out({"holding": len(socks)})
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if not socks:
            s = opened()
            if s:
                socks.append(s)
            continue
        ready, _, _ = select.select(socks, [], [], 0.2)
        for s in ready:
            try:
                data = s.recv(4096)
            except OSError:
                data = b""
            if not data:
                drops += 1
                socks.remove(s)
                s.close()
                n = opened()
                if n:
                    socks.append(n)
        while len(socks) < count:
            n = opened()
            if not n:
                break
            socks.append(n)
    out({"drops": drops})


def timed(host, port, tries, gap, bound):
    times = []
    for _ in range(tries):
        t0 = time.monotonic()
        status, body = soap(host, port, "GetTransportInfo", [("InstanceID", "0")], bound)
        t = time.monotonic() - t0
        times.append(round(t, 3) if status == 200 and "CurrentTransportState" in body else None)
        time.sleep(gap)
    out({"times": times})


def main():
    cmd, a = sys.argv[1], sys.argv[2:]
    if cmd == "race":
        race(a[0], int(a[1]), a[2], int(a[3]), a[4], a[5])
    elif cmd == "burst":
        burst(a[0], int(a[1]), a[2])
    elif cmd == "idle":
        idle(a[0], int(a[1]), int(a[2]), float(a[3]))
    elif cmd == "time":
        timed(a[0], int(a[1]), int(a[2]), float(a[3]), float(a[4]))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
