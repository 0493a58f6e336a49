#!/usr/bin/python3
"""Crowds of subscribers and searchers for the renderer's eventing and
discovery, plain sockets only (run with Debian's /usr/bin/python3 in the
peer's network namespace). Results are JSON lines on standard output.

usage: upnp_crowd_peer.py COMMAND ARGS
  search HOST ST MX SECONDS
        one M-SEARCH to HOST:1900 (HOST may be a group, or IPv6 with
        %IFACE where it is link-local); prints each
        answer with its time (s) and text, then "done"
  searches HOST ST MX TRIES GAP_S BOUND_S
        TRIES M-SEARCHes GAP_S apart, each from a socket of its own that
        waits BOUND_S; prints the number of answers each got
  mute HOST PORT LISTEN_IP COUNT
        a listener on LISTEN_IP that accepts connections and never answers
        them, and COUNT subscriptions from LISTEN_IP to the transport's
        events whose callback is that listener; prints "subscribed" with the SUBSCRIBE
        statuses, then the number of connections accepted, each second
  subscribe HOST PORT CALLBACK [TIMEOUT]
        one SUBSCRIBE to the transport's events with that CALLBACK header;
        prints the status, SID and TIMEOUT of the answer
  notified6 HOST PORT IFACE
        subscribes over IPv6 to HOST (a link-local address reached on
        IFACE) with this host's own link-local address as the callback;
        prints the status and the request line of the first NOTIFY
  lifecycle HOST PORT CALLBACK
        subscribes, renews, renews wrongly, cancels and cancels again;
        prints the status of each step
  flood-subscribe HOST PORT SOURCE_IP COUNT
        COUNT SUBSCRIBEs from SOURCE_IP with "Second-infinite" and callbacks
        of 4 KiB (SOURCE_IP's own first), each on a connection of its own;
        prints the statuses and counts
  flood-search HOST COUNT MX
        COUNT M-SEARCH ssdp:all datagrams with that MX to HOST:1900, as
        fast as they go; prints "sent" and the count
  hold-subscriptions HOST PORT SOURCES COUNT SECONDS
        from each address of SOURCES (comma-separated), COUNT
        subscriptions whose callbacks take no NOTIFY; every second each is
        renewed and each one lost (412) is asked for anew, for SECONDS;
        prints "holding" with the subscriptions held after the first
        round, then the statuses of every SUBSCRIBE and the most held
  subscribe-tries HOST PORT TRIES GAP_S
        TRIES SUBSCRIBEs GAP_S apart, each cancelled once granted; prints
        their statuses in order
  flood-searches HOST SOURCES RATE SECONDS
        from each address of SOURCES, M-SEARCHes with MX 5 from 32 ports
        of its own each, for every target the device answers in several
        spellings, RATE a second from all together, for SECONDS; prints
        "flooding" after the first second, then the count sent
  answer-rate HOST RATE SECONDS
        M-SEARCH ssdp:all with MX 0 from 32 sockets (ports) of one address
        in turn, RATE a second for SECONDS; prints the searches sent and
        the answers received on all of them (until a second after the last
        search)
"""
import json
import socket
import sys
import threading
import time

EVENT = "/upnp/event/rendertransport1"


def out(doc):
    sys.stdout.write(json.dumps(doc) + "\n")
    sys.stdout.flush()


def msearch(st, mx):
    return ("M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\n"
            "MX: %s\r\nST: %s\r\n\r\n" % (mx, st)).encode()


def collect(sock, seconds):
    answers = []
    start = time.monotonic()
    while True:
        left = seconds - (time.monotonic() - start)
        if left <= 0:
            return answers
        sock.settimeout(left)
        try:
            data, _ = sock.recvfrom(65536)
        except socket.timeout:
            return answers
        answers.append({"t": round(time.monotonic() - start, 3), "text": data.decode("latin-1")})


def searcher(host):
    """A socket and the address to search on: HOST may be IPv6 (with
    %IFACE for a link-local address or group)."""
    family, _, _, _, addr = socket.getaddrinfo(host, 1900, 0, socket.SOCK_DGRAM)[0]
    sock = socket.socket(family, socket.SOCK_DGRAM)
    if family == socket.AF_INET:
        sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 2)
    else:
        sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_HOPS, 2)
        if addr[3]:
            sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_IF, addr[3])
    return sock, addr


def search(host, st, mx, seconds):
    sock, addr = searcher(host)
    sock.sendto(msearch(st, mx), addr)
    for a in collect(sock, float(seconds)):
        out(a)
    out("done")


def searches(host, st, mx, tries, gap, bound):
    counts = []
    for _ in range(int(tries)):
        sock, addr = searcher(host)
        sock.sendto(msearch(st, mx), addr)
        counts.append(len(collect(sock, float(bound))))
        sock.close()
        time.sleep(float(gap))
    out({"answers": counts})


def request(host, port, head, bound=10.0, source=None):
    """Sends a head (from the address SOURCE when given), returns the
    status and the answer's headers (or 0)."""
    try:
        s = socket.create_connection((host, int(port)), timeout=bound,
                                     source_address=(source, 0) if source else None)
        s.sendall(head.encode())
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
        s.close()
    except OSError:
        return 0, {}
    lines = data.decode("latin-1").split("\r\n")
    try:
        status = int(lines[0].split()[1])
    except (IndexError, ValueError):
        return 0, {}
    headers = {}
    for line in lines[1:]:
        if ":" in line:
            k, v = line.split(":", 1)
            headers[k.strip().upper()] = v.strip()
    return status, headers


def subscribe_head(host, port, callback, timeout="Second-300"):
    return ("SUBSCRIBE %s HTTP/1.1\r\nHOST: %s:%s\r\nCALLBACK: %s\r\nNT: upnp:event\r\n"
            "TIMEOUT: %s\r\nContent-Length: 0\r\n\r\n" % (EVENT, host, port, callback, timeout))


def mute(host, port, listen_ip, count):
    lsock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    lsock.bind((listen_ip, 0))
    lsock.listen(1024)
    held = []

    def accept_all():
        while True:
            conn, _ = lsock.accept()
            held.append(conn)  # kept open, never read, never answered
    threading.Thread(target=accept_all, daemon=True).start()
    cb = "<http://%s:%d/mute>" % (listen_ip, lsock.getsockname()[1])
    statuses = [request(host, port, subscribe_head(host, port, cb), source=listen_ip)[0] for _ in range(int(count))]
    out({"subscribed": statuses})
    while True:
        time.sleep(1)
        out({"accepted": len(held)})


def subscribe(host, port, callback, timeout="Second-300"):
    status, headers = request(host, port, subscribe_head(host, port, callback, timeout))
    out({"status": status, "sid": headers.get("SID", ""), "timeout": headers.get("TIMEOUT", "")})


def own_link_local(iface):
    """This host's link-local IPv6 address on IFACE."""
    with open("/proc/net/if_inet6") as f:
        for line in f:
            addr, _, _, scope, _, name = line.split()
            if name == iface and scope == "20":
                return ":".join(addr[i:i + 4] for i in range(0, 32, 4))
    return ""


def notified6(host, port, iface):
    """A subscription over IPv6 link-local whose callback is this host's
    own link-local address: the SUBSCRIBE's status and whether the first
    event came within 10 s."""
    mine = socket.getaddrinfo(own_link_local(iface) + "%" + iface, 0, socket.AF_INET6, socket.SOCK_STREAM)[0][4]
    lsock = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    lsock.bind(mine)
    lsock.listen(4)
    cb = "<http://[%s]:%d/ev6>" % (own_link_local(iface), lsock.getsockname()[1])
    status = request(host + "%" + iface, port, subscribe_head("[%s]" % host, port, cb))[0]
    lsock.settimeout(10)
    got = ""
    try:
        conn, _ = lsock.accept()
        conn.settimeout(10)
        got = conn.recv(65536).decode("latin-1").split("\r\n")[0]
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
        conn.close()
    except OSError:
        pass
    out({"status": status, "notify": got})


def lifecycle(host, port, callback):
    """A subscription's life: renewals and cancellations right and wrong."""
    def gena(method, lines):
        head = "%s %s HTTP/1.1\r\nHOST: %s:%s\r\n%sContent-Length: 0\r\n\r\n" % (
            method, EVENT, host, port, "".join(l + "\r\n" for l in lines))
        return request(host, port, head)
    status, headers = request(host, port, subscribe_head(host, port, callback, "Second-60"))
    sid = headers.get("SID", "")
    steps = {"subscribe": status, "timeout": headers.get("TIMEOUT", "")}
    status, headers = gena("SUBSCRIBE", ["SID: " + sid, "TIMEOUT: Second-120"])
    steps["renew"] = status
    steps["renew_sid"] = headers.get("SID", "") == sid
    steps["renew_timeout"] = headers.get("TIMEOUT", "")
    steps["renew_with_callback"] = gena("SUBSCRIBE", ["SID: " + sid, "CALLBACK: " + callback])[0]
    steps["renew_unknown"] = gena("SUBSCRIBE", ["SID: uuid:00000000-0000-4000-8000-000000000000"])[0]
    steps["no_nt"] = gena("SUBSCRIBE", ["CALLBACK: " + callback])[0]
    steps["unsubscribe"] = gena("UNSUBSCRIBE", ["SID: " + sid])[0]
    steps["unsubscribe_again"] = gena("UNSUBSCRIBE", ["SID: " + sid])[0]
    steps["renew_after"] = gena("SUBSCRIBE", ["SID: " + sid])[0]
    out(steps)


def flood_subscribe(host, port, source, count):
    counts = {}
    # The subscriber's own callback first, then 4 KiB of another.
    cb = "<http://%s:9/ev><http://198.51.100.77:9/%s>" % (source, "x" * 4096)
    for _ in range(int(count)):
        status = request(host, port, subscribe_head(host, port, cb, "Second-infinite"), source=source)[0]
        counts[str(status)] = counts.get(str(status), 0) + 1
    out({"statuses": counts})


def flood_search(host, count, mx):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 1 << 20)
    data = msearch("ssdp:all", mx)
    sent = 0
    for _ in range(int(count)):
        while True:
            try:
                sock.sendto(data, (host, 1900))
                sent += 1
                break
            except BlockingIOError:
                time.sleep(0.001)
    out({"sent": sent})


def hold_subscriptions(host, port, sources, count, seconds):
    sources = sources.split(",")
    held = {src: [] for src in sources}
    statuses = {}
    most = 0

    def ask(src, sid=None):
        if sid:
            head = ("SUBSCRIBE %s HTTP/1.1\r\nHOST: %s:%s\r\nSID: %s\r\nTIMEOUT: Second-1800\r\n"
                    "Content-Length: 0\r\n\r\n" % (EVENT, host, port, sid))
        else:
            head = subscribe_head(host, port, "<http://%s:9/ev>" % src, "Second-1800")
        status, headers = request(host, port, head, source=src)
        statuses[str(status)] = statuses.get(str(status), 0) + 1
        return headers.get("SID") if status == 200 else None

    def round_():
        for src in sources:
            kept = [sid for sid in held[src] if ask(src, sid)]
            while len(kept) < int(count):
                sid = ask(src)
                if not sid:
                    break
                kept.append(sid)
            held[src] = kept
        return sum(len(v) for v in held.values())

    most = round_()
    out({"holding": most})
    end = time.monotonic() + float(seconds)
    while time.monotonic() < end:
        time.sleep(1)
        most = max(most, round_())
    out({"statuses": statuses, "most": most})


def subscribe_tries(host, port, tries, gap):
    got = []
    for _ in range(int(tries)):
        with socket.create_connection((host, int(port))) as c:
            own = c.getsockname()[0]
        status, headers = request(host, port, subscribe_head(host, port, "<http://%s:9/ev>" % own))
        got.append(status)
        if status == 200:
            request(host, port, "UNSUBSCRIBE %s HTTP/1.1\r\nHOST: %s:%s\r\nSID: %s\r\nContent-Length: 0\r\n\r\n"
                    % (EVENT, host, port, headers.get("SID")))
        time.sleep(float(gap))
    out({"statuses": got})


# Targets the device answers, each in several spellings (versions).
TARGETS = ["ssdp:all", "upnp:rootdevice"] + [
    "urn:schemas-upnp-org:%s:%s" % (t, v)
    for t in ("device:MediaRenderer", "service:AVTransport", "service:RenderingControl",
              "service:ConnectionManager")
    for v in ("1", "01", "001", "0")]


def flood_searches(host, sources, rate, seconds):
    socks = []
    for src in sources.split(","):
        for _ in range(32):
            sk = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            sk.bind((src, 0))
            sk.setblocking(False)
            socks.append(sk)
    datagrams = [msearch(st, 5) for st in TARGETS]
    sent = 0
    start = time.monotonic()
    told = False
    while time.monotonic() - start < float(seconds):
        due = (time.monotonic() - start) * float(rate)
        while sent < due:
            sk = socks[sent % len(socks)]
            try:
                sk.sendto(datagrams[(sent // len(socks)) % len(datagrams)], (host, 1900))
            except OSError:
                pass
            sent += 1
        if not told and time.monotonic() - start >= 1:
            out({"flooding": sent})
            told = True
        time.sleep(0.002)
    out({"sent": sent})


def answer_rate(host, rate, seconds):
    socks = []
    for _ in range(32):
        sk = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sk.setblocking(False)
        socks.append(sk)
    data = msearch("ssdp:all", 0)
    sent = answers = 0
    start = time.monotonic()
    while True:
        now = time.monotonic() - start
        if now >= float(seconds) + 1:
            break
        while now < float(seconds) and sent < now * float(rate):
            socks[sent % len(socks)].sendto(data, (host, 1900))
            sent += 1
        for sk in socks:
            try:
                while True:
                    sk.recvfrom(65536)
                    answers += 1
            except BlockingIOError:
                pass
        time.sleep(0.002)
    out({"sent": sent, "answers": answers})


def main():
    cmd, args = sys.argv[1], sys.argv[2:]
    {"search": search, "searches": searches, "mute": mute, "subscribe": subscribe,
     "flood-subscribe": flood_subscribe, "lifecycle": lifecycle, "notified6": notified6, "flood-search": flood_search,
     "hold-subscriptions": hold_subscriptions, "subscribe-tries": subscribe_tries,
     "flood-searches": flood_searches, "answer-rate": answer_rate}[cmd](*args)


if __name__ == "__main__":
    main()
