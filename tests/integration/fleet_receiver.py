#!/usr/bin/env python3
"""The fleet test's webhook receiver: every notification the Alertmanager cluster sends is
written to a file, one line per alert in it, "STATUS ALERTNAME INSTANCE", the labels that tell
alerts of one host apart (state=, session=, query=), then ": " and the summary; each line is
flushed, so the test
reads what has arrived. Anything that is not a well-formed notification is written as a line
starting "bad", which no check expects.

    fleet_receiver.py ADDRESS PORT FILE
"""
import json
import time
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

EXTRA = ("state", "session", "query")


class Receiver(BaseHTTPRequestHandler):
    def do_POST(self):
        try:
            length = int(self.headers.get("Content-Length", "0"))
            body = json.loads(self.rfile.read(length))
            lines = []
            for alert in body["alerts"]:
                labels = alert["labels"]
                words = [alert["status"], labels["alertname"], labels.get("instance", "-")]
                words += [f"{key}={labels[key]}" for key in EXTRA if key in labels]
                summary = alert.get("annotations", {}).get("summary", "")
                lines.append(" ".join(words) + ": " + " ".join(summary.split()))
        except (ValueError, KeyError, TypeError) as error:
            body = None
            lines = [f"bad {error!r}"]
        with self.server.lock:
            self.server.raw.write(f"{time.time():.3f} {self.client_address[0]} {json.dumps(body)}\n")
            self.server.raw.flush()
            self.server.out.write("".join(line + "\n" for line in lines))
            self.server.out.flush()
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


def main():
    import threading

    address, port, path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    server = ThreadingHTTPServer((address, port), Receiver)
    server.lock = threading.Lock()
    # Each notification whole, with the peer that sent it, for the logs.
    with open(path, "a", encoding="utf-8") as server.out, open(
        path + ".log", "a", encoding="utf-8"
    ) as server.raw:
        server.serve_forever()


if __name__ == "__main__":
    main()
