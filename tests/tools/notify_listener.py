#!/usr/bin/python3
"""A GENA event listener for the UPnP tests: accepts NOTIFY requests on
ADDRESS:PORT (PORT 0: one the kernel gives, which the first line,
"listening PORT", names) and prints one JSON line per event (SID, SEQ and the body) on
standard output, flushed at once, so a test can follow the events a
subscriber gets. With HOLD_FILE, a NOTIFY is neither read nor answered
until that file exists (a lagging subscriber); "held" is printed once,
when the first is held.

usage: notify_listener.py ADDRESS PORT [HOLD_FILE]
"""
import http.server
import json
import os
import sys
import time

HOLD = sys.argv[3] if len(sys.argv) > 3 else None
HELD = []


class Handler(http.server.BaseHTTPRequestHandler):
    def do_NOTIFY(self):
        while HOLD and not os.path.exists(HOLD):
            if not HELD:
                HELD.append(1)
                sys.stdout.write("held\n")
                sys.stdout.flush()
            time.sleep(0.05)
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length).decode("utf-8", "replace")
        line = {"sid": self.headers.get("SID", ""), "seq": self.headers.get("SEQ", ""),
                "path": self.path, "body": body}
        sys.stdout.write(json.dumps(line, ensure_ascii=False) + "\n")
        sys.stdout.flush()
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


def main():
    server = http.server.ThreadingHTTPServer((sys.argv[1], int(sys.argv[2])), Handler)
    sys.stdout.write("listening %d\n" % server.server_address[1])
    sys.stdout.flush()
    server.serve_forever()


if __name__ == "__main__":
    main()
