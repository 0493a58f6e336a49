#!/usr/bin/python3
"""Timed and hostile peers of the renderer, plain sockets only (run with
Debian's /usr/bin/python3 in the peer's network namespace). Every result is
one JSON document on standard output.

usage: upnp_timed_peer.py [--from ADDR[,ADDR...]] COMMAND ARGS
  --from  the connections of the command come from these addresses of
          this host in turn (a hostile peer of several addresses)
  race HOST PORT LISTEN_IP DELAY_MS URI_A URI_B
        subscribes to the transport's events, plays URI_A with URI_B as the
        next URI, and DELAY_MS after the LastChange that makes URI_B current
        sends Stop; prints the times (s, from the event) of the Stop's
        sending and of its answer, and its HTTP status
  burst HOST PORT URI
        SetAVTransportURI, Play and Stop back to back on one connection
        each, without waiting in between; prints the three statuses
  idle HOST PORT COUNT SECONDS [FROM]
        holds COUNT idle connections to HOST:PORT (from the address FROM
        when given), each opened again as soon as it is dropped, for
        SECONDS; prints "holding" once all are open, then the number of
        drops seen
  time HOST PORT TRIES GAP_S BOUND_S
        GetTransportInfo TRIES times, GAP_S apart, each given BOUND_S;
        prints each answer's time in seconds (null when unanswered)
  hold HOST PORT COUNT SHAPE SECONDS
        holds COUNT connections to HOST:PORT, each sending the start of a
        request of SHAPE (below, or "mixed": each connection one of them
        in turn) and then one byte every 2 s, each opened again once it is
        dropped, for SECONDS; prints "holding" once all are open, then the
        HTTP statuses the connections were answered with ("0": dropped
        without an answer) and their counts
  chunked HOST PORT
        GetTransportInfo with its body sent in chunks, the last chunk after
        a pause; prints the HTTP status and whether the answer holds the
        transport state
  stall HOST PORT COUNT LENGTH
        opens COUNT connections one after another, each sending a request
        head with Content-Length LENGTH and LENGTH - 1 bytes of its body,
        and keeps them open without sending more; prints "sent" when all is
        sent, then waits until it is ended
  unread HOST PORT COUNT SECONDS [FROM]
        holds COUNT connections to HOST:PORT (from the address FROM when
        given), each with a small receive buffer, asking GetMediaInfo and
        never reading the answer, each opened again once the box ends it,
        for SECONDS; prints "holding" once all have asked, then the number
        of connections the box ended
  mute HOST PORT FROM COUNT SECONDS
        listens on FROM, accepts every NOTIFY and never reads or answers
        it, and subscribes COUNT times to the rendering control's events
        with that callback; prints "subscribed" with the count granted,
        and holds the listener for SECONDS
  crowd HOST PORT COUNT EARLY
        GetTransportInfo on COUNT connections at once; prints "sent" once
        all are sent, then once EARLY answers have come the HTTP statuses
        so far ("early"), and at the end (every connection ended, or 30 s)
        all statuses and how many answers carried Retry-After
  poll HOST PORT TRIES GAP_S BOUND_S [KINDS]
        a control point's polls: GetTransportInfo, GetPositionInfo,
        GetVolume and the description in turn (or those of them named in
        KINDS, separated by commas), TRIES times each, GAP_S apart, each
        given BOUND_S; prints each kind's answer times in seconds (null
        when unanswered)
  nodes HOST PORT CONNS ELEMENTS SECONDS [ACTION]
        on CONNS connections at once, one after another on each, for
        SECONDS: GetTransportInfo (or SetAVTransportURI, its metadata)
        whose body holds ELEMENTS empty elements;
        prints "sending" once the first are sent, then the HTTP statuses
        and the longest time an answer took
  madeup HOST PORT KINDS CONNS SECONDS
        KINDS actions of made-up names, one after another; then for
        SECONDS, CONNS connections at once, each opened again once it is
        ended: in turn an action of a name not sent before whose body
        holds 8,000 empty elements (sent whole), and a SetAVTransportURI of
        200,000 bytes sent 2,000 bytes every 0.1 s; prints "holding" once
        all are open, then the HTTP statuses
  slowset HOST PORT TRIES SIZE PIECES GAP_S
        a control point on a slow link: SetAVTransportURI with SIZE bytes
        of metadata, its request sent in PIECES pieces GAP_S apart, TRIES
        times one after another; prints the HTTP statuses
  bodies HOST PORT ACTION SHAPE CONNS SECONDS
        on CONNS connections at once, one after another on each, for
        SECONDS: ACTION (GetTransportInfo, SetAVTransportURI or
        SetNextAVTransportURI) whose last argument holds a body of SHAPE
        (below); prints "sending" once the first are sent, then the HTTP
        statuses, the longest time an answer took and the body's size
  timedset HOST PORT URI TRIES GAP_S BOUND_S
        SetAVTransportURI with URI TRIES times, GAP_S apart, each given
        BOUND_S (with --from, each from the next address); prints each
        answer's time in seconds (null when not answered 200)
  reset HOST PORT URI DELAY_S [Stop|Pause|Seek]
        SetAVTransportURI with URI (or a Stop, a Pause, a Seek to 0:01:05),
        and DELAY_S later a reset of the connection (of its answer only the status
        line read, printed as "answered" when it comes before); prints
        "reset"
  shut HOST PORT URI
        SetAVTransportURI with URI, then shuts its side of the connection
        (prints "shut"), and waits for the answer; prints its HTTP status
        and time in seconds (status 0 when the connection ends unanswered)

Shapes of "bodies": what the filled argument holds, up to the body size
given (for the actions that take metadata the whole request is 262,100
bytes; for the others the body is 8 KiB less 200 bytes).
  pairs        a CDATA section of one byte and a byte of text in turn
  text-comment a byte of text and an empty comment in turn
  one-cdata    one CDATA section
  many-cdata   CDATA sections of a KiB and a byte of text in turn, up to
               the count of nodes the action carries

Shapes of "hold": requests whose end the front and the stack could place
differently.
  chunk-zero       a chunked body whose first chunk's data begins "0" CR LF CR LF
  two-lengths      Content-Length 5000, then Content-Length 0
  hex-length       Content-Length 0x1000
  negative-length  Content-Length -1
  no-length        neither Content-Length nor Transfer-Encoding
  open-quote       a header whose value is one double quote
  agent-quote      User-Agent: a "b
  escaped-quote    a quoted header value whose closing quote is escaped
  soapaction-quote a SOAPACTION missing its closing quote
  target-quote     a double quote in the request target
"""
import html
import json
import re
import select
import signal
import socket
import struct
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


SOURCES = []
_turn = [0]


def source():
    """The next address of --from, as a source to bind (None without)."""
    if not SOURCES:
        return None
    _turn[0] += 1
    return (SOURCES[_turn[0] % len(SOURCES)], 0)


_create_connection = socket.create_connection


def _create_from(address, timeout=socket._GLOBAL_DEFAULT_TIMEOUT, source_address=None, **kw):
    return _create_connection(address, timeout, source_address or source(), **kw)


socket.create_connection = _create_from


def host_header(host, port):
    return ("[%s]:%d" if ":" in host else "%s:%d") % (host, port)


def soap_request(host, port, action, args):
    body = ('<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
            's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>'
            '<u:%s xmlns:u="%s">' % (action, AVT) +
            "".join("<%s>%s</%s>" % (k, html.escape(v), k) for k, v in args) +
            "</u:%s></s:Body></s:Envelope>" % action).encode()
    head = ("POST %s HTTP/1.1\r\nHOST: %s\r\nCONTENT-TYPE: text/xml; charset=\"utf-8\"\r\n"
            "SOAPACTION: \"%s#%s\"\r\nCONTENT-LENGTH: %d\r\nConnection: close\r\n\r\n"
            % (CONTROL, host_header(host, port), AVT, action, len(body))).encode()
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
    return ask(host, port, soap_request(host, port, action, args), bound)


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


def idle(host, port, count, seconds, source=None):
    socks = []
    drops = 0

    def opened():
        try:
            s = socket.create_connection((host, port), timeout=5,
                                         source_address=(source, 0) if source else None)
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


SOAPACTION = '"%s#GetTransportInfo"' % AVT

# Per shape: its own header lines, body, request target and SOAPACTION.
SHAPES = {
    "chunk-zero": ("Transfer-Encoding: chunked", b"400\r\n0\r\n\r\n", CONTROL, SOAPACTION),
    "two-lengths": ("Content-Length: 5000\r\nContent-Length: 0", b"", CONTROL, SOAPACTION),
    "hex-length": ("Content-Length: 0x1000", b"", CONTROL, SOAPACTION),
    "negative-length": ("Content-Length: -1", b"", CONTROL, SOAPACTION),
    "no-length": ("Connection: close", b"", CONTROL, SOAPACTION),
    "open-quote": ('X-Note: "\r\nContent-Length: 0', b"", CONTROL, SOAPACTION),
    "agent-quote": ('User-Agent: a "b\r\nContent-Length: 0', b"", CONTROL, SOAPACTION),
    "escaped-quote": ('X-Note: "a\\"\r\nContent-Length: 0', b"", CONTROL, SOAPACTION),
    "soapaction-quote": ("Content-Length: 0", b"", CONTROL, '"%s#GetTransportInfo' % AVT),
    "target-quote": ("Content-Length: 0", b"", CONTROL + '"', SOAPACTION),
}


def shape_start(host, port, shape):
    headers, body, target, action = SHAPES[shape]
    return ("POST %s HTTP/1.1\r\nHOST: %s\r\nCONTENT-TYPE: text/xml; charset=\"utf-8\"\r\n"
            "SOAPACTION: %s\r\n%s\r\n\r\n"
            % (target, host_header(host, port), action, headers)).encode() + body


def hold(host, port, count, shape, seconds):
    names = sorted(SHAPES) if shape == "mixed" else [shape]
    slots = [None] * count          # (socket, bytes answered) per slot
    reopen = [0.0] * count          # when an empty slot may open again
    statuses = {}

    def open_slot(i):
        try:
            s = socket.create_connection((host, port), timeout=5)
            s.sendall(shape_start(host, port, names[i % len(names)]))
            s.setblocking(False)
            slots[i] = (s, b"")
        except OSError:
            slots[i] = None
            reopen[i] = time.monotonic() + 0.1

    def dropped(i):
        s, got = slots[i]
        count_status(statuses, got)
        s.close()
        slots[i] = None
        # An attacker would come back at once; a pause keeps the test's
        # own load small.
        reopen[i] = time.monotonic() + 0.1

    def ended(*_):
        raise SystemExit(0)

    # Ended early (SIGTERM): the counts so far are printed all the same.
    signal.signal(signal.SIGTERM, ended)
    try:
        hold_slots(slots, reopen, count, seconds, open_slot, dropped)
    finally:
        out({"statuses": statuses, "open": sum(1 for s in slots if s)})


def hold_slots(slots, reopen, count, seconds, open_slot, dropped):
    for i in range(count):
        open_slot(i)
    out({"holding": sum(1 for s in slots if s)})
    end = time.monotonic() + seconds
    drip = time.monotonic() + 2
    while time.monotonic() < end:
        now = time.monotonic()
        for i in range(count):
            if slots[i] is None and now >= reopen[i]:
                open_slot(i)
        live = [s[0] for s in slots if s]
        ready, _, _ = select.select(live, [], [], 0.05) if live else ([], [], [])
        for i in range(count):
            if slots[i] and slots[i][0] in ready:
                try:
                    data = slots[i][0].recv(4096)
                except OSError:
                    data = b""
                if data:
                    slots[i] = (slots[i][0], slots[i][1] + data)
                else:
                    dropped(i)
        if now >= drip:
            drip = now + 2
            for i in range(count):
                if slots[i]:
                    try:
                        slots[i][0].send(b"x")
                    except OSError:
                        dropped(i)


def chunked(host, port):
    body = soap_request(host, port, "GetTransportInfo", [("InstanceID", "0")]).split(b"\r\n\r\n", 1)[1]
    head = ("POST %s HTTP/1.1\r\nHOST: %s\r\nCONTENT-TYPE: text/xml; charset=\"utf-8\"\r\n"
            "SOAPACTION: \"%s#GetTransportInfo\"\r\nTRANSFER-ENCODING: chunked\r\n"
            "Connection: close\r\n\r\n" % (CONTROL, host_header(host, port), AVT)).encode()
    half = len(body) // 2
    parts = [body[:half], body[half:]]
    try:
        with socket.create_connection((host, port), timeout=10) as s:
            s.settimeout(10)
            s.sendall(head + b"".join(b"%x\r\n%s\r\n" % (len(p), p) for p in parts))
            time.sleep(0.5)
            s.sendall(b"0\r\n\r\n")
            status, text = answer(s)
    except OSError:
        status, text = 0, ""
    out({"http": status, "state": "CurrentTransportState" in text})


def stall(host, port, count, length):
    socks = []
    head = ("POST %s HTTP/1.1\r\nHOST: %s\r\nCONTENT-TYPE: text/xml\r\n"
            "SOAPACTION: \"%s#SetAVTransportURI\"\r\nCONTENT-LENGTH: %d\r\n\r\n"
            % (CONTROL, host_header(host, port), AVT, length)).encode()
    data = head + b"a" * (length - 1)
    sent = 0
    for _ in range(count):
        try:
            s = socket.create_connection((host, port), timeout=5)
            s.sendall(data)
            socks.append(s)
            sent += 1
        except OSError:
            pass
    out({"sent": sent})
    while True:
        time.sleep(1)


def unread(host, port, count, seconds, from_address=None):
    data = soap_request(host, port, "GetMediaInfo", [("InstanceID", "0")])
    poller = select.poll()
    conns = {}
    ended = 0

    def ask():
        s = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET, socket.SOCK_STREAM)
        try:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 2048)
            s.settimeout(5)
            src = (from_address, 0) if from_address else source()
            if src:
                s.bind(src)
            s.connect((host, port))
            s.sendall(data)
        except OSError:
            s.close()
            return False
        conns[s.fileno()] = s
        # The end of the connection, never its data.
        poller.register(s, select.POLLRDHUP | select.POLLERR | select.POLLHUP)
        return True

    def stopped(*_):
        raise SystemExit(0)

    # Ended early (SIGTERM): the count so far is printed all the same.
    signal.signal(signal.SIGTERM, stopped)
    try:
        for _ in range(count):
            ask()
        out({"holding": len(conns)})
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            for fd, _ in poller.poll(100):
                poller.unregister(fd)
                conns.pop(fd).close()
                ended += 1
            while len(conns) < count and time.monotonic() < end:
                if not ask():
                    time.sleep(0.1)
                    break
    finally:
        out({"ended": ended})


def mute(host, port, source, count, seconds):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind((source, 0))
    listener.listen(256)
    held = []

    def hold():
        while True:
            try:
                c, _ = listener.accept()
            except OSError:
                return
            held.append(c)

    threading.Thread(target=hold, daemon=True).start()
    callback = "http://%s:%d/mute" % (source, listener.getsockname()[1])
    granted = 0
    for _ in range(count):
        try:
            s = socket.create_connection((host, port), timeout=10, source_address=(source, 0))
            s.sendall(("SUBSCRIBE /upnp/event/rendercontrol1 HTTP/1.1\r\nHOST: %s\r\n"
                       "CALLBACK: <%s>\r\nNT: upnp:event\r\nTIMEOUT: Second-1800\r\n"
                       "Content-Length: 0\r\n\r\n" % (host_header(host, port), callback)).encode())
            head = b""
            while b"\r\n\r\n" not in head:
                chunk = s.recv(4096)
                if not chunk:
                    break
                head += chunk
            s.close()
            if head.startswith(b"HTTP/1.1 200"):
                granted += 1
        except OSError:
            pass
    out({"subscribed": granted})
    time.sleep(seconds)


def crowd(host, port, count, early):
    data = soap_request(host, port, "GetTransportInfo", [("InstanceID", "0")])
    conns = {}
    for _ in range(count):
        try:
            s = socket.create_connection((host, port), timeout=5)
            s.sendall(data)
            s.setblocking(False)
            conns[s] = b""
        except OSError:
            pass
    out({"sent": len(conns)})
    statuses = {}
    retry_after = 0
    answered = 0
    end = time.monotonic() + 30
    while conns and time.monotonic() < end:
        ready, _, _ = select.select(list(conns), [], [], 0.1)
        for s in ready:
            try:
                data = s.recv(65536)
            except OSError:
                data = b""
            if data:
                conns[s] += data
                continue
            got = conns.pop(s)
            s.close()
            count_status(statuses, got)
            retry_after += b"\r\nRetry-After: " in got
            answered += 1
            if answered == early:
                out({"early": dict(statuses)})
    out({"statuses": statuses, "retry_after": retry_after, "open": len(conns)})


def shut(host, port, uri):
    data = soap_request(host, port, "SetAVTransportURI", [("InstanceID", "0"), ("CurrentURI", uri),
                                                        ("CurrentURIMetaData", "")])
    with socket.create_connection((host, port), timeout=30) as s:
        t0 = time.monotonic()
        s.sendall(data)
        s.shutdown(socket.SHUT_WR)
        out({"shut": True})
        try:
            status, _ = answer(s)
        except OSError:
            status = 0
    out({"answered": status, "after": round(time.monotonic() - t0, 3)})


def reset(host, port, uri, delay, action="SetAVTransportURI"):
    if action in ("Stop", "Pause"):
        data = soap_request(host, port, action, [("InstanceID", "0")])
    elif action == "Seek":
        data = soap_request(host, port, "Seek", [("InstanceID", "0"), ("Unit", "REL_TIME"), ("Target", "0:01:05")])
    else:
        data = soap_request(host, port, "SetAVTransportURI", [("InstanceID", "0"), ("CurrentURI", uri),
                                                            ("CurrentURIMetaData", "")])
    with socket.create_connection((host, port), timeout=10) as s:
        s.sendall(data)
        end = time.monotonic() + delay
        line = b""
        # Only an answer's status line is read, the rest left unread.
        while b"\r\n" not in line:
            left = end - time.monotonic()
            if left <= 0 or not select.select([s], [], [], left)[0]:
                break
            got = s.recv(64)
            if not got:
                break
            line += got
        if line:
            m = re.match(rb"HTTP/1\.[01] (\d{3})", line)
            out({"answered": m.group(1).decode() if m else "?"})
        time.sleep(max(0.0, end - time.monotonic()))
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    out({"reset": True})


RCS = "urn:schemas-upnp-org:service:RenderingControl:1"
RCS_CONTROL = "/upnp/control/rendercontrol1"


def action_request(host, port, control, service, action, inner, extra=""):
    body = ('<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
            's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>'
            '<u:%s xmlns:u="%s">%s</u:%s></s:Body></s:Envelope>' % (action, service, inner, action)).encode()
    head = ("POST %s HTTP/1.1\r\nHOST: %s\r\nCONTENT-TYPE: text/xml; charset=\"utf-8\"\r\n"
            "SOAPACTION: \"%s#%s\"\r\nCONTENT-LENGTH: %d\r\n%sConnection: close\r\n\r\n"
            % (control, host_header(host, port), service, action, len(body), extra)).encode()
    return head + body


def ask(host, port, data, bound):
    """Sends data on a new connection: the HTTP status and the answer's
    text, (0, "") when unanswered within bound."""
    try:
        with socket.create_connection((host, port), timeout=bound) as s:
            s.settimeout(bound)
            s.sendall(data)
            return answer(s)
    except OSError:
        return 0, ""


def polls(host, port, tries, gap, bound, only=None):
    kinds = [
        ("GetTransportInfo", action_request(host, port, CONTROL, AVT, "GetTransportInfo",
                                            "<InstanceID>0</InstanceID>"), "CurrentTransportState"),
        ("GetPositionInfo", action_request(host, port, CONTROL, AVT, "GetPositionInfo",
                                           "<InstanceID>0</InstanceID>"), "RelTime"),
        ("GetVolume", action_request(host, port, RCS_CONTROL, RCS, "GetVolume",
                                     "<InstanceID>0</InstanceID><Channel>Master</Channel>"), "CurrentVolume"),
        ("description", ("GET /description.xml HTTP/1.1\r\nHOST: %s\r\nConnection: close\r\n\r\n"
                         % host_header(host, port)).encode(), "MediaRenderer"),
    ]
    if only:
        kinds = [k for k in kinds if k[0] in only.split(",")]
    times = {name: [] for name, _, _ in kinds}
    for _ in range(tries):
        for name, data, needle in kinds:
            t0 = time.monotonic()
            status, text = ask(host, port, data, bound)
            t = time.monotonic() - t0
            times[name].append(round(t, 3) if status == 200 and needle in text else None)
            time.sleep(gap)
    out({"times": times})


def count_status(statuses, reply):
    m = re.match(rb"HTTP/1\.\d (\d+)", reply)
    key = m.group(1).decode() if m else "0"
    statuses[key] = statuses.get(key, 0) + 1


def nodes(host, port, conns, elements, seconds, action="GetTransportInfo"):
    inner = "<InstanceID>0</InstanceID>" + "<a/>" * elements
    if action == "SetAVTransportURI":
        inner = ("<InstanceID>0</InstanceID><CurrentURI>http://198.51.100.1:8000/n.flac</CurrentURI>"
                 "<CurrentURIMetaData>%s</CurrentURIMetaData>" % ("<a/>" * elements))
    data = action_request(host, port, CONTROL, AVT, action, inner)
    flood(host, port, data, conns, seconds, False, {})


def flood(host, port, data, conns, seconds, answered_only, told):
    """conns connections in turn for seconds, each sending data and reading
    its answer: the count of each status and the slowest exchange (of the
    answered ones only, with answered_only), with what told adds."""
    end = time.monotonic() + seconds
    statuses = {}
    slowest = [0.0]
    lock = threading.Lock()
    started = threading.Event()

    def one():
        while time.monotonic() < end:
            t0 = time.monotonic()
            reply = b""
            try:
                with socket.create_connection((host, port), timeout=30) as s:
                    s.settimeout(30)
                    s.sendall(data)
                    started.set()
                    while True:
                        chunk = s.recv(65536)
                        if not chunk:
                            break
                        reply += chunk
            except OSError:
                pass
            with lock:
                count_status(statuses, reply)
                if reply or not answered_only:
                    slowest[0] = max(slowest[0], time.monotonic() - t0)
            if not reply:
                time.sleep(0.05)

    def ended(*_):
        raise SystemExit(0)

    signal.signal(signal.SIGTERM, ended)
    threads = [threading.Thread(target=one, daemon=True) for _ in range(conns)]
    for t in threads:
        t.start()
    started.wait(30)
    out({"sending": True})
    try:
        for t in threads:
            t.join(max(0.0, end - time.monotonic()) + 35)
    finally:
        with lock:
            out(dict({"statuses": statuses, "slowest": round(slowest[0], 3)}, **told))


def shaped_body(action, shape):
    meta = action in ("SetAVTransportURI", "SetNextAVTransportURI")
    size = (256 if meta else 8) * 1024 - 200
    prefix = "Next" if action == "SetNextAVTransportURI" else "Current"
    lead = "<InstanceID>0</InstanceID>"
    if meta:
        lead += "<%sURI>http://198.51.100.1:8000/b.flac</%sURI><%sURIMetaData>" % (prefix, prefix, prefix)
        close = "</%sURIMetaData>" % prefix
    else:
        lead += "<Extra>"
        close = "</Extra>"
    empty = action_request(host_of[0], port_of[0], CONTROL, AVT, action, lead + close)
    room = size - len(empty.split(b"\r\n\r\n", 1)[1])
    if meta:
        # The whole request 262,100 bytes: sixteen of them leave less of
        # the front's 4 MiB of waiting requests than a first read asks.
        room = 262100 - len(empty) - (len(str(262100 - len(empty) + len(empty.split(b"\r\n\r\n", 1)[1]))) -
                                      len(str(len(empty.split(b"\r\n\r\n", 1)[1]))))
    if shape == "pairs":
        fill = ("<![CDATA[x]]>y" * (room // 14 + 1))[:room // 14 * 14]
    elif shape == "text-comment":
        fill = "y<!---->" * (room // 8)
    elif shape == "one-cdata":
        fill = "<![CDATA[" + "x" * (room - 12) + "]]>"
    elif shape == "many-cdata":
        count = (256 if meta else 64) // 2 - 16
        each = room // count - 13
        fill = ("<![CDATA[" + "x" * each + "]]>y") * count
    else:
        raise SystemExit("unknown shape " + shape)
    return action_request(host_of[0], port_of[0], CONTROL, AVT, action, lead + fill + close)


host_of = [""]
port_of = [0]


def bodies(host, port, action, shape, conns, seconds):
    host_of[0], port_of[0] = host, port
    data = shaped_body(action, shape)
    flood(host, port, data, conns, seconds, True, {"size": len(data.split(b"\r\n\r\n", 1)[1])})


def timedset(host, port, uri, tries, gap, bound):
    times = []
    for _ in range(tries):
        t0 = time.monotonic()
        status, _ = soap(host, port, "SetAVTransportURI", [("InstanceID", "0"), ("CurrentURI", uri),
                                                           ("CurrentURIMetaData", "")], bound)
        t = time.monotonic() - t0
        times.append(round(t, 3) if status == 200 else None)
        time.sleep(gap)
    out({"times": times})


def madeup(host, port, kinds, conns, seconds):
    statuses = {}
    lock = threading.Lock()
    for i in range(kinds):
        status, _ = ask(host, port, action_request(host, port, CONTROL, AVT, "MadeUp%d" % i,
                                                   "<InstanceID>0</InstanceID>"), 10)
        count_status(statuses, b"HTTP/1.1 %d" % status if status else b"")
    out({"kinds": statuses})
    statuses = {}
    end = time.monotonic() + seconds
    turn = [0]
    opened = [0]
    every = threading.Event()

    def slow_kind():
        with lock:
            turn[0] += 1
            n = turn[0]
        return action_request(host, port, CONTROL, AVT, "Slow%d" % n,
                              "<InstanceID>0</InstanceID>" + "<a/>" * 8000)

    def big_uri():
        meta = "x" * 200000
        return action_request(host, port, CONTROL, AVT, "SetAVTransportURI",
                              "<InstanceID>0</InstanceID><CurrentURI>http://198.51.100.1:8000/m.flac</CurrentURI>"
                              "<CurrentURIMetaData>%s</CurrentURIMetaData>" % meta)

    def one(k):
        first = True
        while time.monotonic() < end:
            data = slow_kind() if k % 2 == 0 else big_uri()
            k += 1
            reply = b""
            try:
                with socket.create_connection((host, port), timeout=10) as s:
                    s.settimeout(0.1)
                    head, body = data.split(b"\r\n\r\n", 1)
                    whole = len(body) < 100000
                    s.sendall(head + b"\r\n\r\n" + (body if whole else body[:2000]))
                    if first:
                        first = False
                        with lock:
                            opened[0] += 1
                            if opened[0] == conns:
                                every.set()
                    at = 0 if whole else 2000
                    while time.monotonic() < end:
                        try:
                            chunk = s.recv(65536)
                            if not chunk:
                                break
                            reply += chunk
                        except socket.timeout:
                            if at < len(body):
                                s.sendall(body[at:at + 2000])
                                at += 2000
            except OSError:
                pass
            with lock:
                count_status(statuses, reply)
            time.sleep(0.1)

    def ended(*_):
        raise SystemExit(0)

    signal.signal(signal.SIGTERM, ended)
    threads = [threading.Thread(target=one, args=(k,), daemon=True) for k in range(conns)]
    for t in threads:
        t.start()
    every.wait(30)
    out({"holding": opened[0]})
    try:
        for t in threads:
            t.join(max(0.0, end - time.monotonic()) + 15)
    finally:
        with lock:
            out({"statuses": statuses})


def slowset(host, port, tries, size, pieces, gap):
    meta = html.escape('<DIDL-Lite><item id="1"><dc:title>%s</dc:title></item></DIDL-Lite>' % ("t" * size))
    data = action_request(host, port, CONTROL, AVT, "SetAVTransportURI",
                          "<InstanceID>0</InstanceID><CurrentURI>http://198.51.100.1:8000/s.flac</CurrentURI>"
                          "<CurrentURIMetaData>%s</CurrentURIMetaData>" % meta)
    step = (len(data) + pieces - 1) // pieces
    statuses = {}
    for _ in range(tries):
        reply = b""
        try:
            with socket.create_connection((host, port), timeout=10) as s:
                s.settimeout(10)
                for at in range(0, len(data), step):
                    s.sendall(data[at:at + step])
                    time.sleep(gap)
                while True:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    reply += chunk
        except OSError:
            pass
        count_status(statuses, reply)
    out({"statuses": statuses})


def main():
    argv = sys.argv[1:]
    if argv and argv[0] == "--from":
        SOURCES.extend(argv[1].split(","))
        argv = argv[2:]
    cmd, a = argv[0], argv[1:]
    if cmd == "race":
        race(a[0], int(a[1]), a[2], int(a[3]), a[4], a[5])
    elif cmd == "burst":
        burst(a[0], int(a[1]), a[2])
    elif cmd == "idle":
        idle(a[0], int(a[1]), int(a[2]), float(a[3]), a[4] if len(a) > 4 else None)
    elif cmd == "time":
        timed(a[0], int(a[1]), int(a[2]), float(a[3]), float(a[4]))
    elif cmd == "hold":
        hold(a[0], int(a[1]), int(a[2]), a[3], float(a[4]))
    elif cmd == "chunked":
        chunked(a[0], int(a[1]))
    elif cmd == "unread":
        unread(a[0], int(a[1]), int(a[2]), float(a[3]), a[4] if len(a) > 4 else None)
    elif cmd == "mute":
        mute(a[0], int(a[1]), a[2], int(a[3]), float(a[4]))
    elif cmd == "crowd":
        crowd(a[0], int(a[1]), int(a[2]), int(a[3]))
    elif cmd == "shut":
        shut(a[0], int(a[1]), a[2])
    elif cmd == "reset":
        reset(a[0], int(a[1]), a[2], float(a[3]), *a[4:5])
    elif cmd == "poll":
        polls(a[0], int(a[1]), int(a[2]), float(a[3]), float(a[4]), *a[5:6])
    elif cmd == "nodes":
        nodes(a[0], int(a[1]), int(a[2]), int(a[3]), float(a[4]), *a[5:6])
    elif cmd == "bodies":
        bodies(a[0], int(a[1]), a[2], a[3], int(a[4]), float(a[5]))
    elif cmd == "timedset":
        timedset(a[0], int(a[1]), a[2], int(a[3]), float(a[4]), float(a[5]))
    elif cmd == "madeup":
        madeup(a[0], int(a[1]), int(a[2]), int(a[3]), float(a[4]))
    elif cmd == "slowset":
        slowset(a[0], int(a[1]), int(a[2]), int(a[3]), int(a[4]), float(a[5]))
    elif cmd == "stall":
        stall(a[0], int(a[1]), int(a[2]), int(a[3]))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
