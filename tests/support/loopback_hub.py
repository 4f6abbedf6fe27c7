#!/usr/bin/env python3
"""A stand-in for the public model hub, on 127.0.0.1 only, for the download tests.

Serves the files of --root for any repository at
    /<owner>/<repo>/resolve/main/<file>
and, with misbehaviours chosen in the address,
    /m/<mode>[,<mode>...]/<owner>/<repo>/resolve/main/<file>
Like the hub, large files (model.bin) answer with a redirect that carries
X-Linked-Etag (the SHA-256) and X-Linked-Size, and the storage address serves
the bytes with range support.

Modes: 404, html (a web page with text/html), htmlbody (a web page sent as
octet-stream), truncate (every body stops half way), droponce (the first
request for each file drops the connection half way), badhash (a wrong
announced SHA-256), nohash (no checksum headers), norange (ranges ignored),
slow (the body trickles), smallsize (model.bin announced at half its size),
bigsize (announced at twice its size), endless (every body has no length and
never ends: it streams until the client hangs up), noredirect (every file served directly), converted
(no vocabulary.txt and no tokenizer.json, like a fresh conversion), gen (the
files of a model made by tools/make_whisper_model.py, generated on first use),
503once (the first request for each file answers 503), 429once (the first
answers 429 with Retry-After: 1), 403 (every file answers 403), tokenizer500
(tokenizer.json always answers 500), badrange (a range request is answered
with 206 from the first byte, whatever was asked), hugemeta (the small files
announce 200 MB and stream until the client hangs up), nolength (bodies come
without Content-Length, ended by closing the connection), nosize (model.bin's
redirect announces its checksum but not its size), gate (model.bin's body
waits until GET /_open/<word> names one of the request's modes).

Files carry an ETag; a range request whose If-Range differs from it gets the
whole file (200), as from a server whose file changed.

GET /_requests lists the requests so far as JSON (with the If-Range header and
the body bytes sent, once known); GET /_shutdown stops the server.
Started with --port-file it writes the port there; --daemon returns once
it is listening. --stop FILE shuts down the server whose port is in FILE.
"""
import argparse
import hashlib
import http.server
import json
import os
import random
import subprocess
import socketserver
import sys
import threading
import time
import urllib.request

FILES = {
    "config.json": lambda r: json.dumps({"alignment_heads": [[0, 1]], "lang_ids": [1, 2]}, indent=2).encode(),
    "preprocessor_config.json": lambda r: b'{"feature_size": 80, "sampling_rate": 16000}',
    "tokenizer.json": lambda r: json.dumps({"model": {"vocab": {"a": 0}}}).encode(),
    "vocabulary.txt": lambda r: "\n".join("tok%d" % i for i in range(2000)).encode(),
    "vocabulary.json": lambda r: json.dumps(["tok%d" % i for i in range(2000)]).encode(),
    "model.bin": lambda r: r.randbytes(300 * 1024),
}

HTML = b"<!DOCTYPE html><html><head><title>Sign in</title></head><body>Please sign in to the network.</body></html>"


def make_dummy_model(root):
    os.makedirs(root, exist_ok=True)
    rng = random.Random(8)
    for name, make in FILES.items():
        path = os.path.join(root, name)
        data = make(rng)
        if not os.path.exists(path):
            with open(path, "wb") as f:
                f.write(data)


GENERATOR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "make_whisper_model.py")


def generated_root(srv):
    """A small random-weight model for loading tests; made once, on demand (it needs numpy)."""
    with srv.gen_lock:
        done = os.path.join(srv.gen_root, ".done")
        if not os.path.exists(done):
            subprocess.run(["/usr/bin/python3", GENERATOR, "--out", srv.gen_root, "--dims", "test-tiny", "--seed", "1"],
                           check=True, stdout=subprocess.DEVNULL)
            open(done, "w").close()
    return srv.gen_root


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send(self, status, headers, body=b""):
        self.send_response(status)
        for k, v in headers.items():
            self.send_header(k, v)
        self.send_header("Connection", "close")
        self.end_headers()
        if body:
            self.wfile.write(body)
        self.close_connection = True

    def do_GET(self):
        srv = self.server
        self.record = {"path": self.path, "range": self.headers.get("Range"), "if_range": self.headers.get("If-Range")}
        with srv.lock:
            srv.requests.append(self.record)
        if self.path == "/_requests":
            with srv.lock:
                body = json.dumps(srv.requests).encode()
            return self.send(200, {"Content-Type": "application/json", "Content-Length": str(len(body))}, body)
        if self.path.startswith("/_open/"):
            with srv.lock:
                srv.gates.add(self.path[len("/_open/"):])
            return self.send(200, {"Content-Length": "0"})
        if self.path == "/_shutdown":
            self.send(200, {"Content-Length": "0"})
            threading.Thread(target=srv.shutdown, daemon=True).start()
            return
        parts = self.path.split("?")[0].strip("/").split("/")
        modes = set()
        if len(parts) >= 2 and parts[0] == "m":
            modes = set(parts[1].split(","))
            parts = parts[2:]
        self.root = generated_root(srv) if "gen" in modes else srv.root
        if len(parts) >= 2 and parts[0] == "cdn":
            return self.serve_file(parts[-1], modes)
        if len(parts) != 5 or parts[2] != "resolve" or parts[3] != "main":
            return self.send(404, {"Content-Length": "0"})
        name = parts[4]
        if "403" in modes:
            return self.send(403, {"Content-Length": "0"})
        if "tokenizer500" in modes and name == "tokenizer.json":
            return self.send(500, {"Content-Length": "0"})
        for mode, status, extra in (("503once", 503, {}), ("429once", 429, {"Retry-After": "1"})):
            if mode in modes:
                with srv.lock:
                    key = (mode, self.path.split("?")[0])
                    first = key not in srv.dropped
                    srv.dropped.add(key)
                if first:
                    return self.send(status, dict(extra, **{"Content-Length": "0"}))
        missing = "converted" in modes and name in ("vocabulary.txt", "tokenizer.json")
        if "404" in modes or missing or not os.path.isfile(os.path.join(self.root, name)):
            body = b"Entry not found"
            return self.send(404, {"Content-Type": "text/plain", "Content-Length": str(len(body))}, body)
        if "html" in modes:
            return self.send(200, {"Content-Type": "text/html; charset=utf-8", "Content-Length": str(len(HTML))}, HTML)
        if name == "model.bin" and "noredirect" not in modes:
            data = self.read(name)
            digest = hashlib.sha256(data).hexdigest()
            if "badhash" in modes:
                digest = hashlib.sha256(b"something else").hexdigest()
            headers = {"Location": "/m/%s/cdn/%s" % (",".join(sorted(modes)) or "-", name), "Content-Length": "0"}
            if "nohash" not in modes:
                headers["X-Linked-Etag"] = '"%s"' % digest
            if "nohash" not in modes and "nosize" not in modes:
                size = len(data)
                if "smallsize" in modes:
                    size //= 2
                elif "bigsize" in modes:
                    size *= 2
                headers["X-Linked-Size"] = str(size)
            return self.send(302, headers)
        return self.serve_file(name, modes)

    def read(self, name):
        with open(os.path.join(self.root, name), "rb") as f:
            return f.read()

    def serve_file(self, name, modes):
        srv = self.server
        if "htmlbody" in modes:
            data = HTML
        else:
            data = self.read(name)
        start = 0
        rng = self.headers.get("Range")
        status = 200
        headers = {"Content-Type": "application/octet-stream", "Accept-Ranges": "bytes",
                   "ETag": '"%s"' % hashlib.sha1(data).hexdigest()}
        if_range = self.headers.get("If-Range")
        if if_range is not None and if_range != headers["ETag"]:
            rng = None  # another version than the client's: the whole file
        if rng and rng.startswith("bytes=") and "norange" not in modes:
            start = int(rng[6:].split("-")[0])
            if "badrange" in modes:
                start = 0
            if start >= len(data):
                return self.send(416, {"Content-Range": "bytes */%d" % len(data), "Content-Length": "0"})
            status = 206
            headers["Content-Range"] = "bytes %d-%d/%d" % (start, len(data) - 1, len(data))
        body = data[start:]
        if "endless" in modes:
            return self.serve_endless(status, headers)
        if "hugemeta" in modes and name != "model.bin":
            headers["Content-Length"] = str(200 * 1024 * 1024)
            return self.serve_endless(status, headers)
        if "nolength" not in modes:
            headers["Content-Length"] = str(len(body))
        if "gate" in modes and name == "model.bin":
            deadline = time.monotonic() + 120
            while time.monotonic() < deadline:
                with srv.lock:
                    if modes & srv.gates:
                        break
                time.sleep(0.02)
        cut = None
        if "truncate" in modes:
            cut = len(body) // 2
        if "droponce" in modes:
            with srv.lock:
                key = self.path.split("?")[0]
                if key not in srv.dropped:
                    srv.dropped.add(key)
                    cut = len(body) // 2
        self.send_response(status)
        for k, v in headers.items():
            self.send_header(k, v)
        self.send_header("Connection", "close")
        self.end_headers()
        send = body if cut is None else body[:cut]
        step = 16 * 1024 if "slow" in modes else len(send) or 1
        for i in range(0, len(send), step):
            self.wfile.write(send[i:i + step])
            self.wfile.flush()
            if "slow" in modes:
                time.sleep(0.02)
        self.close_connection = True
        if cut is not None:
            # Drop the connection without finishing the body.
            self.wfile.flush()
            self.connection.shutdown(2)


    def serve_endless(self, status, headers):
        """A body without a length that goes on until the client leaves (or 256 MB)."""
        self.send_response(status)
        for k, v in headers.items():
            self.send_header(k, v)
        self.send_header("Connection", "close")
        self.end_headers()
        chunk = bytes(range(256)) * 256
        sent = 0
        try:
            while sent < 256 * 1024 * 1024:
                self.wfile.write(chunk)
                self.wfile.flush()
                sent += len(chunk)
        except OSError:
            pass
        with self.server.lock:
            self.record["sent"] = sent
        self.close_connection = True


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root")
    ap.add_argument("--port-file")
    ap.add_argument("--daemon", action="store_true")
    ap.add_argument("--stop")
    ap.add_argument("--lifetime", type=float, default=600.0, help="exit after this many seconds at most")
    args = ap.parse_args()

    if args.stop:
        try:
            with open(args.stop) as f:
                port = int(f.read().strip())
            urllib.request.urlopen("http://127.0.0.1:%d/_shutdown" % port, timeout=5).read()
        except Exception as e:  # already gone
            print("loopback hub: %s" % e, file=sys.stderr)
        return 0

    make_dummy_model(args.root)
    if args.port_file and os.path.exists(args.port_file):
        os.remove(args.port_file)
    server = Server(("127.0.0.1", 0), Handler)
    server.root = args.root
    server.lock = threading.Lock()
    server.requests = []
    server.dropped = set()
    server.gates = set()
    server.gen_root = os.path.join(args.root, "..", os.path.basename(os.path.normpath(args.root)) + "-generated")
    server.gen_lock = threading.Lock()
    port = server.server_address[1]

    if args.daemon and os.fork() > 0:
        # The parent returns once the child has published the port.
        for _ in range(200):
            if args.port_file and os.path.exists(args.port_file) and open(args.port_file).read().strip():
                return 0
            time.sleep(0.05)
        return 1
    if args.daemon:
        os.setsid()
        devnull = os.open(os.devnull, os.O_RDWR)
        for fd in (0, 1, 2):
            os.dup2(devnull, fd)

    if args.port_file:
        tmp = args.port_file + ".tmp"
        with open(tmp, "w") as f:
            f.write(str(port))
        os.replace(tmp, args.port_file)
    print("PORT %d" % port, flush=True)

    parent = os.getppid()

    def watchdog():
        deadline = time.monotonic() + args.lifetime
        while time.monotonic() < deadline:
            if not args.daemon and os.getppid() != parent:
                break
            time.sleep(0.2)
        server.shutdown()

    threading.Thread(target=watchdog, daemon=True).start()
    server.serve_forever()
    return 0


if __name__ == "__main__":
    sys.exit(main())
