#!/usr/bin/env python3
"""A stand-in for the Yelto core: finds endpoints by SOOD discovery and
speaks LL frames to their control server. Standard library only.

Discovery (UDP 9003, group 239.255.90.90):
  yelto_core.py find [--service-id ID] [--to ADDR] [--prop KEY=VALUE ...]
  yelto_core.py listen [--timeout S]           announcements, one JSON line each
  yelto_core.py send --to ADDR --hex HEX       one raw datagram
Control (TCP, the endpoint's "tcp_port"):
  yelto_core.py info HOST PORT | log HOST PORT
  yelto_core.py load [--keep] HOST PORT FILE   a control script from FILE
  yelto_core.py control HOST PORT              JSON lines on stdin, events on stdout

`find` prints each endpoint that answers once (it may hear the same
answer on more than one way back) and fails when none answers. The
endpoint's control port changes whenever it starts again (with the player
daemon): a port that refuses the connection is said in one line, and
`find` names the new one.

A script lives in the session of the connection that loaded it: `load`
prints the endpoint's reply, after the messages the script sent while it
loaded (its top-level code runs before the reply), and closes the
connection, which ends the session and stops the script with it. `load --keep` holds the session open
after the reply, printing the session messages the script sends (one JSON
line each, as `control` does), until the endpoint closes it or the tool is
interrupted (Ctrl-C).

The control commands on stdin:
  {"op": "request", "id": N, "json": {...}}    or "text": raw request text
  {"op": "message", "type": T, "hex": "..."}   a session message (or "text": "..."
                                               for a body of UTF-8 text)
  {"op": "raw", "hex": "...", "split": 1}      bytes as they stand (split: bytes a write)
  {"op": "keepalive", "interval": MS, "timeout": MS, "send_every": MS}
                                               ask for keep-alive (and send our own)
  {"op": "end_keepalive"}
  {"op": "close"}
Events on stdout: {"event": "connected"}, {"event": "reply", "id", "flags",
"text"}, {"event": "message", "type", "hex", and "text" when the body is
printable UTF-8}, {"event": "keepalive"},
{"event": "closed"}.
"""
import argparse
import json
import select
import signal
import socket
import struct
import sys
import threading
import time
import uuid

SERVICE_ID = "5e2042ad-9bc5-4508-be92-ff68f19bdc93"
GROUP = "239.255.90.90"
PORT = 9003
IP_PKTINFO = getattr(socket, "IP_PKTINFO", 8)
LL_JSON_REQUEST = 0x80000001
LL_JSON_RESPONSE = 0x80000002
LL_KEEPALIVE = 0x80000003
LL_BEGIN_KEEPALIVE = 0x80000004
LL_END_KEEPALIVE = 0x80000005


def sood_packet(kind, props):
    out = bytearray(b"SOOD" + bytes([2]) + kind.encode())
    for key, value in props:
        k = key.encode()
        v = value.encode()
        out += bytes([len(k)]) + k + struct.pack(">H", len(v)) + v
    return bytes(out)


def sood_parse(data):
    if len(data) < 6 or data[:4] != b"SOOD" or data[4] != 2 or data[5:6] not in (b"Q", b"R"):
        return None
    props = {}
    at = 6
    while at < len(data):
        klen = data[at]
        at += 1
        if at + klen + 2 > len(data):
            return None
        key = data[at:at + klen].decode(errors="replace")
        at += klen
        (vlen,) = struct.unpack(">H", data[at:at + 2])
        at += 2
        if at + vlen > len(data):
            return None
        props[key] = data[at:at + vlen].decode(errors="replace")
        at += vlen
    return chr(data[5]), props


def emit(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


def cmd_find(args):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 2)
    sock.bind(("0.0.0.0", args.bind_port))
    tid = str(uuid.uuid4())
    props = [("_tid", tid)]
    if args.service_id is not None:
        props.append(("service_id", args.service_id))
    for p in args.prop:
        key, _, value = p.partition("=")
        props.append((key, value))
    socks = [sock]
    if args.listen_port:
        extra = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        extra.bind(("0.0.0.0", args.listen_port))
        socks.append(extra)
    packet = sood_packet("Q", props)
    for to in args.to or [GROUP]:
        try:
            sock.sendto(packet, (to, PORT))
        except OSError as e:
            if args.to:
                sys.stderr.write("yelto_core.py: cannot send to %s: %s\n" % (to, e.strerror))
                return 1
            # no route for the group: the subnet's broadcast reaches the
            # endpoints beside us as well
            try:
                sock.sendto(packet, ("255.255.255.255", PORT))
                sys.stderr.write("yelto_core.py: no route to the discovery group %s (%s): "
                                 "asked by broadcast instead\n" % (GROUP, e.strerror))
            except OSError as e2:
                sys.stderr.write(
                    "yelto_core.py: neither the discovery group %s nor a broadcast can be sent "
                    "(%s): this host needs a multicast route (ip route add 224.0.0.0/4 dev IFACE) "
                    "or a default route; or name the endpoint with --to ADDR\n" % (GROUP, e2.strerror))
                return 1
    deadline = time.time() + args.timeout
    seen = set()
    while True:
        left = deadline - time.time()
        if left <= 0:
            break
        ready, _, _ = select.select(socks, [], [], left)
        if not ready:
            break
        for s in ready:
            data, addr = s.recvfrom(65536)
            parsed = sood_parse(data)
            if parsed and parsed[0] == "R":
                answer = {"from": addr[0], "port": addr[1], "at": s.getsockname()[1],
                          "tid_matches": parsed[1].get("_tid", "").lower() == tid, "props": parsed[1]}
                # the same answer heard again (by another way back, from
                # another of the endpoint's sockets) is one
                key = json.dumps([addr[0], answer["at"], parsed[1]], sort_keys=True)
                if key not in seen:
                    seen.add(key)
                    emit(answer)
    if not seen:
        sys.stderr.write("yelto_core.py: no endpoint answered within %g s (is the box in the YELTO "
                         "or MIX work mode?)\n" % args.timeout)
        return 1
    return 0


def cmd_listen(args):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    # An endpoint shares the port only with programs of its own user, and
    # only this way.
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    sock.setsockopt(socket.IPPROTO_IP, IP_PKTINFO, 1)
    sock.bind(("0.0.0.0", PORT))
    mreq = socket.inet_aton(GROUP) + socket.inet_aton(args.iface)
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreq)
    emit({"event": "listening"})
    deadline = time.time() + args.timeout
    while True:
        left = deadline - time.time()
        if left <= 0:
            break
        ready, _, _ = select.select([sock], [], [], left)
        if not ready:
            break
        data, anc, _, addr = sock.recvmsg(65536, 256)
        to = ""
        for level, kind, value in anc:
            if level == socket.IPPROTO_IP and kind == IP_PKTINFO:
                to = socket.inet_ntoa(value[8:12])
        parsed = sood_parse(data)
        if parsed:
            emit({"from": addr[0], "to": to, "type": parsed[0], "props": parsed[1]})
            if args.until:
                key, _, value = args.until.partition("=")
                if parsed[1].get(key) == value:
                    break


def cmd_send(args):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    sock.bind(("0.0.0.0", args.bind_port))
    sock.sendto(bytes.fromhex(args.hex), (args.to, args.port))
    sock.settimeout(args.timeout)
    try:
        while True:
            data, addr = sock.recvfrom(65536)
            parsed = sood_parse(data)
            if parsed:
                emit({"from": addr[0], "type": parsed[0], "props": parsed[1]})
    except socket.timeout:
        pass


def frame(kind, body=b""):
    return struct.pack(">II", len(body) + 8, kind) + body


class Unreachable(Exception):
    pass


class Control:
    def __init__(self, host, port):
        try:
            self.sock = socket.create_connection((host, port), timeout=10)
        except OSError as e:
            hint = ""
            if isinstance(e, ConnectionRefusedError):
                hint = " (the port changes each time the endpoint starts: `find` names it)"
            raise Unreachable("cannot reach the endpoint at %s:%d: %s%s"
                              % (host, port, e.strerror or e, hint))
        self.sock.settimeout(None)
        self.lock = threading.Lock()

    def send(self, data, split=0):
        with self.lock:
            if split:
                for i in range(0, len(data), split):
                    self.sock.sendall(data[i:i + split])
            else:
                self.sock.sendall(data)

    def request(self, rid, text):
        self.send(frame(LL_JSON_REQUEST, struct.pack(">I", rid) + text.encode()))

    def read_frames(self, on_frame):
        buf = b""
        while True:
            try:
                chunk = self.sock.recv(65536)
            except OSError:
                chunk = b""
            if not chunk:
                return
            buf += chunk
            while len(buf) >= 8:
                length, kind = struct.unpack(">II", buf[:8])
                if len(buf) < length:
                    break
                on_frame(kind, buf[8:length])
                buf = buf[length:]


def as_text(body):
    """The body as text when it is printable UTF-8 (a script's messages
    usually are), else None: the hex then stands alone."""
    try:
        text = body.decode("utf-8")
    except UnicodeDecodeError:
        return None
    return text if all(c.isprintable() or c in "\t\n" for c in text) else None


def print_frame(kind, body):
    if kind == LL_JSON_RESPONSE:
        (rid,) = struct.unpack(">I", body[:4])
        emit({"event": "reply", "id": rid, "flags": body[4], "text": body[5:].decode(errors="replace")})
    elif kind == LL_KEEPALIVE:
        emit({"event": "keepalive"})
    elif kind < 0x80000000:
        event = {"event": "message", "type": kind, "hex": body.hex()}
        text = as_text(body)
        if text is not None:
            event["text"] = text
        emit(event)
    else:
        emit({"event": "frame", "type": kind, "hex": body.hex()})


def cmd_control(args):
    c = Control(args.host, args.port)
    emit({"event": "connected"})

    def reader():
        c.read_frames(print_frame)
        emit({"event": "closed"})

    threading.Thread(target=reader, daemon=True).start()
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        try:
            op = json.loads(line)
        except ValueError as e:
            sys.stderr.write("yelto_core.py: not a JSON line (%s): %s\n" % (e, line))
            continue
        try:
            if op["op"] == "request":
                text = op["text"] if "text" in op else json.dumps(op["json"])
                c.request(op["id"], text)
            elif op["op"] == "message":
                body = op["text"].encode() if "text" in op else bytes.fromhex(op.get("hex", ""))
                c.send(frame(op["type"], body))
            elif op["op"] == "raw":
                c.send(bytes.fromhex(op["hex"]), op.get("split", 0))
            elif op["op"] == "keepalive":
                c.send(frame(LL_BEGIN_KEEPALIVE, struct.pack(">II", op["interval"], op["timeout"])))
                if op.get("send_every"):
                    every = op["send_every"] / 1000.0

                    def beat():
                        while True:
                            time.sleep(every)
                            try:
                                c.send(frame(LL_KEEPALIVE))
                            except OSError:
                                return

                    threading.Thread(target=beat, daemon=True).start()
            elif op["op"] == "end_keepalive":
                c.send(frame(LL_END_KEEPALIVE))
            elif op["op"] == "close":
                break
        except OSError:
            pass
        except (KeyError, TypeError, ValueError) as e:
            sys.stderr.write("yelto_core.py: a command lacks %s or has a wrong value: %s\n" % (e, line))
    c.sock.close()


def one_request(args, request, keep=False):
    """Sends the request and prints its reply. With keep, the session goes
    on after the reply: its messages are printed until the endpoint closes
    the connection or a signal ends the tool."""
    c = Control(args.host, args.port)
    replies = []
    c.request(1, json.dumps(request))

    def on_frame(kind, body):
        if kind == LL_JSON_RESPONSE and not replies:
            replies.append(body[5:].decode(errors="replace"))
            print(json.dumps(json.loads(replies[0]), indent=2), flush=True)
            loaded = json.loads(replies[0]).get("status") == "Success"
            if not keep:
                if loaded and request.get("request") == "load_script":
                    sys.stderr.write("yelto_core.py: the session ends with this connection, and its "
                                     "script with it (load --keep holds them open)\n")
                c.sock.shutdown(socket.SHUT_RDWR)
            elif not loaded:
                c.sock.shutdown(socket.SHUT_RDWR)
            else:
                sys.stderr.write("yelto_core.py: the session stays open, and its script runs, "
                                 "until the endpoint closes it or Ctrl-C\n")
        else:
            # The script's top-level chunk runs, and may send, before the
            # reply: its messages come first, and are shown as they come.
            print_frame(kind, body)

    try:
        c.read_frames(on_frame)
    except KeyboardInterrupt:
        pass
    if keep and replies:
        emit({"event": "closed"})
    if not replies:
        sys.stderr.write("yelto_core.py: the endpoint closed the connection without a reply\n")
        return 1
    if json.loads(replies[0]).get("status") != "Success":
        sys.stderr.write("yelto_core.py: the endpoint refused the request\n")
        return 1
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("find")
    p.add_argument("--service-id", default=SERVICE_ID)
    p.add_argument("--no-service-id", dest="service_id", action="store_const", const=None)
    p.add_argument("--to", action="append")
    p.add_argument("--prop", action="append", default=[])
    p.add_argument("--timeout", type=float, default=2.0)
    p.add_argument("--bind-port", type=int, default=0)
    p.add_argument("--listen-port", type=int, default=0)
    p.set_defaults(func=cmd_find)
    p = sub.add_parser("listen")
    p.add_argument("--timeout", type=float, default=10.0)
    p.add_argument("--iface", default="0.0.0.0")
    p.add_argument("--until", help="KEY=VALUE: stop after the first packet with that property")
    p.set_defaults(func=cmd_listen)
    p = sub.add_parser("send")
    p.add_argument("--to", required=True)
    p.add_argument("--port", type=int, default=PORT)
    p.add_argument("--hex", required=True)
    p.add_argument("--timeout", type=float, default=1.0)
    p.add_argument("--bind-port", type=int, default=0)
    p.set_defaults(func=cmd_send)
    for name in ("info", "log", "load", "control"):
        p = sub.add_parser(name)
        p.add_argument("host")
        p.add_argument("port", type=int)
        if name == "load":
            p.add_argument("--keep", action="store_true",
                           help="hold the session (and its script) open after the reply, "
                                "printing its messages, until the endpoint closes it or Ctrl-C")
            p.add_argument("file")
    args = parser.parse_args()
    try:
        if args.command == "info":
            sys.exit(one_request(args, {"request": "get_info"}))
        elif args.command == "log":
            sys.exit(one_request(args, {"request": "get_log"}))
        elif args.command == "load":
            try:
                with open(args.file) as f:
                    request = {"request": "load_script", "script": f.read(), "name": args.file}
            except (OSError, UnicodeDecodeError) as e:
                sys.stderr.write("yelto_core.py: cannot read the script %s: %s\n"
                                 % (args.file, getattr(e, "strerror", None) or e))
                sys.exit(1)
            # (a SIGTERM ends a kept session as Ctrl-C does)
            signal.signal(signal.SIGTERM, signal.default_int_handler)
            sys.exit(one_request(args, request, keep=args.keep))
        elif args.command == "control":
            cmd_control(args)
        else:
            sys.exit(args.func(args) or 0)
    except Unreachable as e:
        sys.stderr.write("yelto_core.py: %s\n" % e)
        sys.exit(1)
    except (OSError, ValueError) as e:
        # a wrong address or hex text, a network that says no
        sys.stderr.write("yelto_core.py: %s: %s\n" % (args.command, e))
        sys.exit(1)
    except KeyboardInterrupt:
        sys.exit(130)


if __name__ == "__main__":
    main()
