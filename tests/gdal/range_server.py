# A loopback HTTP server with byte-range support for the /vsicurl/ tests.
# Serves one directory, logs every request as a JSON line, and stops by
# itself after its time limit. Usage: range_server.py DIR LOG SECONDS
import json
import os
import re
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ROOT, LOG, LIMIT = sys.argv[1], sys.argv[2], float(sys.argv[3])
lock = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def record(self, status, length):
        with lock, open(LOG, "a") as f:
            f.write(json.dumps({"method": self.command, "path": self.path,
                                "range": self.headers.get("Range"), "status": status,
                                "bytes": length}) + "\n")

    def reply(self, status, body=b"", headers=()):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)
        self.record(status, 0 if self.command == "HEAD" else len(body))

    def serve(self):
        name = self.path.split("?")[0].lstrip("/")
        path = os.path.realpath(os.path.join(ROOT, name))
        if not path.startswith(os.path.realpath(ROOT) + os.sep) or not os.path.isfile(path):
            return self.reply(404)
        data = open(path, "rb").read()
        m = re.fullmatch(r"bytes=(\d+)-(\d*)", self.headers.get("Range") or "")
        if not m:
            return self.reply(200, data, [("Accept-Ranges", "bytes")])
        start = int(m.group(1))
        end = min(int(m.group(2)) if m.group(2) else len(data) - 1, len(data) - 1)
        if start >= len(data):
            return self.reply(416, b"", [("Content-Range", f"bytes */{len(data)}")])
        return self.reply(206, data[start:end + 1],
                          [("Accept-Ranges", "bytes"), ("Content-Range", f"bytes {start}-{end}/{len(data)}")])

    do_GET = serve
    do_HEAD = serve


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
threading.Timer(LIMIT, server.shutdown).start()
print(server.server_address[1], flush=True)
server.serve_forever()
