#!/usr/bin/python3
"""A UPnP control point over GUPnP 1.6 for the renderer's tests: it finds
MediaRenderer devices by SSDP only, introspects their services, calls any
action, follows LastChange events, and makes DIDL-Lite with GUPnP-AV.
Every result is one JSON document on standard output.

Run it with Debian's own /usr/bin/python3 (python3-gi, gir1.2-gupnp-1.6,
gir1.2-gupnp-av-1.0), inside the network namespace of the peer.

usage: upnp_control_point.py IFACE COMMAND [ARGS]
  discover                      UDN, name and services of each renderer
  introspect SERVICE            actions with arguments, state variables
  call SERVICE ACTION [K=V ...] one action; its outputs or its error
  batch FILE                    [[SERVICE, ACTION, {K: V}], ...] in order
  notify SERVICE VAR SECONDS [SERVICE ACTION K=V ...]
                                subscribes with add_notify(VAR), optionally
                                calls one action, prints the values seen
  didl SIZE                     DIDL-Lite of about SIZE bytes from GUPnP-AV
                                sent by SetAVTransportURI and read back from
                                GetMediaInfo and from the LastChange event
  chain SECONDS URI [URI ...]   plays the first URI and names the second as
                                the next; each time a LastChange shows a
                                named URI current and PLAYING it names the
                                one after it; ends at STOPPED after the last
                                (or after SECONDS) and prints the calls and
                                the AVTransportURI/TransportState seen
SERVICE is avt, rcs or cm.
"""
import json
import time
import sys
import xml.etree.ElementTree as ET

import gi

gi.require_version("GSSDP", "1.6")
gi.require_version("GUPnP", "1.6")
gi.require_version("GUPnPAV", "1.0")
from gi.repository import GLib, GSSDP, GUPnP, GUPnPAV  # noqa: E402

SERVICES = {
    "avt": "urn:schemas-upnp-org:service:AVTransport:1",
    "rcs": "urn:schemas-upnp-org:service:RenderingControl:1",
    "cm": "urn:schemas-upnp-org:service:ConnectionManager:1",
}
RENDERER = "urn:schemas-upnp-org:device:MediaRenderer:1"


def out(doc):
    sys.stdout.write(json.dumps(doc, ensure_ascii=False) + "\n")
    sys.stdout.flush()


def wait(loop, seconds):
    GLib.timeout_add(int(seconds * 1000), loop.quit)
    loop.run()


class ControlPoint:
    def __init__(self, iface, timeout=15):
        self.loop = GLib.MainLoop()
        # (Context.new is deprecated in GUPnP 1.6 and warns at each run)
        self.ctx = GUPnP.Context.new_full(iface, None, 0, GSSDP.UDAVersion.VERSION_1_0)
        self.cp = GUPnP.ControlPoint.new(self.ctx, RENDERER)
        self.devices = []
        self.cp.connect("device-proxy-available", self._found)
        self.cp.set_active(True)
        # A device sends its initial event right after its SUBSCRIBE answer;
        # when both wait in the socket buffers, this loop may read the NOTIFY
        # first, and GUPnP answers it 200 but drops it, as the SID is not yet
        # known. A NOTIFY read while a SUBSCRIBE is pending is therefore held
        # until the answers of the pending SUBSCRIBEs have been taken.
        self.subscribing = 0
        self.ctx.get_session().connect("request-queued", self._queued)
        self.ctx.get_server().connect("request-read", self._notify_read)
        GLib.timeout_add(timeout * 1000, self.loop.quit)
        self.loop.run()
        if not self.devices:
            out({"error": "no renderer found"})
            sys.exit(2)
        self.device = self.devices[0]
        self.intro = {}

    def _found(self, cp, proxy):
        self.devices.append(proxy)
        self.loop.quit()

    def _queued(self, _session, msg):
        if msg.get_method() == "SUBSCRIBE":
            self.subscribing += 1
            msg.connect("finished", self._subscribe_done)

    def _subscribe_done(self, _msg):
        self.subscribing -= 1

    def _notify_read(self, _server, msg):
        if msg.get_method() != "NOTIFY" or not self.subscribing:
            return
        main = GLib.MainContext.default()
        tick = GLib.timeout_add(100, lambda: True)
        until = time.monotonic() + 60
        while self.subscribing and time.monotonic() < until:
            main.iteration(True)
        # the answer's own callback (which stores the SID) may follow
        while main.pending():
            main.iteration(False)
        GLib.source_remove(tick)

    def service(self, short):
        return self.device.get_service(SERVICES[short])

    def introspection(self, short):
        if short not in self.intro:
            result = {}

            def done(proxy, res, _data=None):
                result["i"] = proxy.introspect_finish(res)
                self.loop.quit()

            self.service(short).introspect_async(None, done, None)
            self.loop.run()
            self.intro[short] = result["i"]
        return self.intro[short]


def gtype_list(n):
    from gi.repository import GObject
    return [GObject.TYPE_STRING] * n


def call_action(cp, short, action, args):
    proxy = cp.service(short)
    info = cp.introspection(short).get_action(action)
    act = GUPnP.ServiceProxyAction.new_from_list(action, list(args.keys()), list(args.values()))
    try:
        proxy.call_action(act, None)
    except GLib.Error as e:
        return {"ok": False, "code": e.code, "message": e.message}
    outs = [a.name for a in (info.arguments if info else [])
            if a.direction == GUPnP.ServiceActionArgDirection.OUT]
    try:
        ok, got = act.get_result_list(outs, gtype_list(len(outs)))
    except GLib.Error as e:
        return {"ok": False, "code": e.code, "message": e.message}
    return {"ok": bool(ok), "out": dict(zip(outs, got))}


def value_text(v):
    if v is None:
        return None
    return str(v)


def introspect(cp, short):
    i = cp.introspection(short)
    actions = []
    for a in i.list_actions():
        actions.append({"name": a.name, "args": [
            {"name": g.name,
             "direction": "out" if g.direction == GUPnP.ServiceActionArgDirection.OUT else "in",
             "related": g.related_state_variable} for g in (a.arguments or [])]})
    variables = []
    for v in i.list_state_variables():
        entry = {"name": v.name, "send_events": bool(v.send_events),
                 "type": v.type.name if hasattr(v.type, "name") else str(v.type),
                 "allowed": list(v.allowed_values or [])}
        if v.is_numeric:
            entry["minimum"] = value_text(v.minimum)
            entry["maximum"] = value_text(v.maximum)
            entry["step"] = value_text(v.step)
        variables.append(entry)
    return {"actions": actions, "variables": variables}


def parse_kv(items):
    args = {}
    for item in items:
        k, _, v = item.partition("=")
        args[k] = v
    return args


def notify(cp, short, var, seconds, action=None):
    from gi.repository import GObject
    proxy = cp.service(short)
    seen = []

    def changed(_proxy, name, value, _data=None):
        seen.append(value)

    proxy.add_notify(var, GObject.TYPE_STRING, changed, None)
    result = {"subscribed": subscribe(cp, proxy, seen)}
    if action:
        result["call"] = call_action(cp, action[0], action[1], parse_kv(action[2:]))
    wait(cp.loop, seconds)
    result["values"] = seen
    return result


def subscribe(cp, proxy, seen):
    """Subscribes until the initial event has arrived (the control point
    holds a NOTIFY read before the SUBSCRIBE answer, see ControlPoint). A
    try that sees no event subscribes again; each waits longer than the one
    before (3 s, 6 s, ... 15 s), so a loaded machine's late event is still
    taken."""
    for attempt in range(5):
        before = len(seen)
        proxy.set_subscribed(True)
        for _ in range(30 * (attempt + 1)):
            if len(seen) > before:
                return True
            wait(cp.loop, 0.1)
        proxy.set_subscribed(False)
        wait(cp.loop, 0.2)
    return False


def lastchange_values(text, ns):
    """The val attributes of one LastChange document, by variable name."""
    root = ET.fromstring(text)
    values = {}
    for inst in root:
        for var in inst:
            values[var.tag.split("}", 1)[-1]] = var.get("val")
    return values


def didl_title(didl):
    parser = GUPnPAV.DIDLLiteParser.new()
    titles = []

    def item(_parser, obj, _data=None):
        titles.append(obj.get_title())

    parser.connect("item-available", item)
    parser.parse_didl(didl)
    return titles


def didl_roundtrip(cp, size):
    from gi.repository import GObject
    title = 'Rock & "Roll" <live> \u65e5\u672c\u8a9e \u97f3\u697d'
    writer = GUPnPAV.DIDLLiteWriter.new(None)
    item = writer.add_item()
    item.set_id("t&1")
    item.set_parent_id("0")
    item.set_restricted(True)
    item.set_title(title)
    item.set_upnp_class("object.item.audioItem.musicTrack")
    item.set_artist("\u30a2\u30fc\u30c6\u30a3\u30b9\u30c8 <&>")
    chunk = "\u97f3\u697d & notes <x> \"q\" "
    pad = ""
    didl = writer.get_string()
    while len(didl.encode()) < size:
        grow = max(1, (size - len(didl.encode())) // (2 * len(chunk.encode())))
        pad += chunk * grow
        item.set_description(pad)
        didl = writer.get_string()

    proxy = cp.service("avt")
    seen = []
    proxy.add_notify("LastChange", GObject.TYPE_STRING, lambda p, n, v, d=None: seen.append(v), None)
    uri = "http://198.51.100.1:8000/didl.flac"
    result = {"size": len(didl.encode()), "titles_sent": didl_title(didl),
              "subscribed": subscribe(cp, proxy, seen)}
    result["set"] = call_action(cp, "avt", "SetAVTransportURI",
                                {"InstanceID": "0", "CurrentURI": uri, "CurrentURIMetaData": didl})
    info = call_action(cp, "avt", "GetMediaInfo", {"InstanceID": "0"})
    result["media_info_exact"] = info.get("ok", False) and info["out"].get("CurrentURIMetaData") == didl
    for _ in range(80):
        if any(uri in v for v in seen):
            break
        wait(cp.loop, 0.25)
    from_event = None
    for v in seen:
        vals = lastchange_values(v, None)
        if vals.get("AVTransportURI") == uri and "AVTransportURIMetaData" in vals:
            from_event = vals["AVTransportURIMetaData"]
    result["event_exact"] = from_event == didl
    result["events_seen"] = [len(v) for v in seen]
    result["event_titles"] = didl_title(from_event) if from_event else []
    result["title"] = title
    return result


def chain(cp, seconds, uris):
    from gi.repository import GObject
    proxy = cp.service("avt")
    state = {"uri": None, "transport": None, "named": 1, "done": False, "finished": False}
    result = {"events": [], "calls": []}

    def call(action, args):
        r = call_action(cp, "avt", action, dict({"InstanceID": "0"}, **args))
        result["calls"].append({"action": action, "args": args, "result": r})
        return r

    def name_next(_data=None):
        i = state["named"]
        call("SetNextAVTransportURI", {"NextURI": uris[i], "NextURIMetaData": ""})
        return False

    def changed(_proxy, _name, value, _data=None):
        vals = lastchange_values(value, None)
        state["uri"] = vals.get("AVTransportURI", state["uri"])
        state["transport"] = vals.get("TransportState", state["transport"])
        result["events"].append({"uri": state["uri"], "state": state["transport"],
                                 "changed": sorted(vals.keys())})
        if state["done"]:
            if state["uri"] == uris[-1] and state["transport"] == "STOPPED":
                state["finished"] = True
            return
        i = state["named"]
        if state["uri"] == uris[i] and state["transport"] == "PLAYING":
            if i + 1 < len(uris):
                state["named"] = i + 1
                GLib.idle_add(name_next)
            else:
                state["done"] = True

    seen = []
    proxy.add_notify("LastChange", GObject.TYPE_STRING,
                     lambda p, n, v, d=None: (seen.append(v), changed(p, n, v)), None)
    result["subscribed"] = subscribe(cp, proxy, seen)
    result["events"] = []
    call("SetAVTransportURI", {"CurrentURI": uris[0], "CurrentURIMetaData": ""})
    call("Play", {"Speed": "1"})
    if len(uris) > 1:
        call("SetNextAVTransportURI", {"NextURI": uris[1], "NextURIMetaData": ""})
    else:
        state["done"] = True
    # In short turns: a timer left from the discovery may end any one turn.
    deadline = time.monotonic() + seconds
    while not state["finished"] and time.monotonic() < deadline:
        wait(cp.loop, min(0.25, max(0.01, deadline - time.monotonic())))
    return result


def main():
    iface, command = sys.argv[1], sys.argv[2]
    rest = sys.argv[3:]
    cp = ControlPoint(iface)
    if command == "discover":
        d = cp.device
        out({"udn": d.get_udn(), "name": d.get_friendly_name(),
             "services": [s.get_service_type() for s in d.list_services()]})
    elif command == "introspect":
        out(introspect(cp, rest[0]))
    elif command == "call":
        out(call_action(cp, rest[0], rest[1], parse_kv(rest[2:])))
    elif command == "batch":
        with open(rest[0], encoding="utf-8") as f:
            calls = json.load(f)
        out([call_action(cp, s, a, args) for s, a, args in calls])
    elif command == "notify":
        action = rest[3:] if len(rest) > 3 else None
        out(notify(cp, rest[0], rest[1], float(rest[2]), action))
    elif command == "didl":
        out(didl_roundtrip(cp, int(rest[0])))
    elif command == "chain":
        out(chain(cp, float(rest[0]), rest[1:]))
    else:
        out({"error": "unknown command " + command})
        sys.exit(2)


if __name__ == "__main__":
    main()
