#!/usr/bin/env python3
"""A relay for the remote archive tests and benchmark: forwards HTTP/1.1
requests to an upstream server and adds faults on demand.

    httpRelay.py UPSTREAM_PORT [--tls CERT KEY]

Listens on a free port of 127.0.0.1 and prints it on the first line of its
standard output. A request for /__relay?KEY=VALUE&... changes what it does
to the requests after it (and answers "ok"):

    delay=MS        sleep MS before forwarding each request (an added round trip)
    cut=N           close the connection after N bytes of a response body
    status=CODE     answer with CODE (and Retry-After: retryafter= seconds)
    stall=1         accept the request, then send nothing until the client goes
    redirect=1      answer 302 to the same address (a redirect loop)
    shift=N         ask the server for the range N bytes later than asked
    whole=1         ask the server without the Range header (the whole file)
    weak=1          make the answer's ETag a weak one
    novalidators=1  drop the answer's ETag and Last-Modified
    times=K         the fault (cut, status, stall, redirect, shift, whole,
                    weak, novalidators) holds for K requests
    after=J         ... once J requests passed untouched
    beyond=N        ... only for requests of a range that reaches past byte N
    bandwidth=BPS   forward response bodies at BPS bytes a second at most,
                    on each connection on its own
    link=BPS        forward response bodies at BPS bytes a second at most
                    in total, all connections sharing it (one network link)

/__relay/stats answers "requests N bytes M": requests forwarded upstream
and response body bytes sent to clients; /__relay/last the head of the
last request forwarded. Only for tests: one upstream, no
request bodies, responses with a Content-Length.
"""
import re
import socket
import socketserver
import ssl
import sys
import threading
import time
import urllib.parse

state = {"delay": 0, "cut": 0, "status": 0, "retryafter": -1, "stall": 0,
         "redirect": 0, "shift": 0, "whole": 0, "weak": 0, "novalidators": 0,
         "times": 0, "after": 0, "beyond": 0, "bandwidth": 0, "link": 0}
counts = {"requests": 0, "bytes": 0}
last_head = [b""]
lock = threading.Lock()
# When the shared link (link=) is next free, on time.monotonic()'s clock.
link_free = [0.0]
upstream_port = 0


def read_head(f):
    lines = []
    while True:
        line = f.readline(65536)
        if not line:
            return None
        lines.append(line)
        if line in (b"\r\n", b"\n"):
            return lines


def range_last(head):
    """The last byte of the request's Range, or -1 (none, or a suffix)."""
    for line in head:
        m = re.match(rb"range:\s*bytes=\d+-(\d+)", line, re.I)
        if m:
            return int(m.group(1))
    return -1


def take_fault(head):
    """The fault for this request, counting it off."""
    with lock:
        delay = state["delay"]
        bandwidth = (state["bandwidth"], state["link"])
        if state["times"] <= 0:
            return delay, bandwidth, None
        if state["beyond"] > 0 and range_last(head) <= state["beyond"]:
            return delay, bandwidth, None
        if state["after"] > 0:
            state["after"] -= 1
            return delay, bandwidth, None
        state["times"] -= 1
        for key in ("cut", "status", "stall", "redirect", "shift", "whole",
                    "weak", "novalidators"):
            if state[key]:
                return delay, bandwidth, (key, state[key], state["retryafter"])
    return delay, bandwidth, None


# How far a rate's clock may lag behind now: the time that a sleep
# overshoots, or that reading and writing a chunk take, is made up later
# rather than lost (a link's queue of a few milliseconds).
SLACK = 0.004


def pace(bandwidth, n, conn_free):
    """Waits until n bytes have passed the per-connection rate and the
    shared link's: each is a clock of when it is next free, so that the
    rates hold over time whatever the writes themselves take."""
    own, link = bandwidth
    now = time.monotonic()
    until = now
    if own:
        conn_free[0] = max(now - SLACK, conn_free[0]) + n / float(own)
        until = conn_free[0]
    if link:
        with lock:
            link_free[0] = max(now - SLACK, link_free[0]) + n / float(link)
            until = max(until, link_free[0])
    if until > now:
        time.sleep(until - now)


def control(target):
    parsed = urllib.parse.urlparse(target)
    if parsed.path == "/__relay/stats":
        with lock:
            return "requests %d bytes %d" % (counts["requests"], counts["bytes"])
    if parsed.path == "/__relay/last":
        with lock:
            return last_head[0].decode("latin-1")
    with lock:
        for key in ("cut", "status", "stall", "redirect", "shift", "whole",
                    "weak", "novalidators", "times", "after", "beyond"):
            state[key] = 0
        state["retryafter"] = -1
        for key, value in urllib.parse.parse_qsl(parsed.query):
            state[key] = int(value)
    return "ok"


def rewrite_range(head, fault):
    """The request head with its Range moved by fault's shift, or dropped."""
    out = []
    for line in head:
        if line.lower().startswith(b"range:"):
            if fault[0] == "whole":
                continue
            m = re.match(rb"range:\s*bytes=(\d+)-(\d+)", line, re.I)
            if m:
                first, last = int(m.group(1)) + fault[1], int(m.group(2)) + fault[1]
                line = b"Range: bytes=%d-%d\r\n" % (first, last)
        out.append(line)
    return out


def rewrite_validators(head, how):
    """The response head with a weak ETag, or without ETag and Last-Modified."""
    out = []
    for line in head:
        name = line.split(b":", 1)[0].strip().lower()
        if name in (b"etag", b"last-modified") and how == "novalidators":
            continue
        if name == b"etag" and how == "weak":
            line = b"ETag: W/" + line.split(b":", 1)[1].strip() + b"\r\n"
        out.append(line)
    return out


def reply(out, status, reason, extra=b"", body=b""):
    out.write(b"HTTP/1.1 %d %s\r\nContent-Length: %d\r\n%s\r\n" %
              (status, reason, len(body), extra) + body)
    out.flush()


class Handler(socketserver.StreamRequestHandler):
    def setup(self):
        # Heads and bodies go out in separate writes: without this, each
        # response would wait for the client's delayed acknowledgement.
        self.request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        super().setup()

    def handle(self):
        up = None
        conn_free = [0.0]
        try:
            while True:
                head = read_head(self.rfile)
                if head is None:
                    return
                target = head[0].split(b" ")[1].decode()
                if target.startswith("/__relay"):
                    reply(self.wfile, 200, b"OK", b"Connection: close\r\n",
                          control(target).encode())
                    return
                delay, bandwidth, fault = take_fault(head)
                if delay:
                    time.sleep(delay / 1000.0)
                if fault and fault[0] == "stall":
                    while self.rfile.read(1):
                        pass
                    return
                if fault and fault[0] == "status":
                    extra = b""
                    if fault[2] >= 0:
                        extra = b"Retry-After: %d\r\n" % fault[2]
                    reply(self.wfile, fault[1], b"Fault", extra, b"fault\n")
                    continue
                if fault and fault[0] == "redirect":
                    reply(self.wfile, 302, b"Found",
                          b"Location: " + target.encode() + b"\r\n")
                    continue
                if fault and fault[0] in ("shift", "whole"):
                    head = rewrite_range(head, fault)
                if up is None:
                    up = socket.create_connection(("127.0.0.1", upstream_port))
                    up.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                    upf = up.makefile("rb")
                up.sendall(b"".join(head))
                with lock:
                    counts["requests"] += 1
                    last_head[0] = b"".join(head)
                rhead = read_head(upf)
                if rhead is None:
                    return
                length = 0
                for line in rhead[1:]:
                    name, _, value = line.decode("latin-1").partition(":")
                    if name.strip().lower() == "content-length":
                        length = int(value.strip())
                if fault and fault[0] in ("weak", "novalidators"):
                    rhead = rewrite_validators(rhead, fault[0])
                self.wfile.write(b"".join(rhead))
                limit = fault[1] if fault and fault[0] == "cut" else -1
                sent = 0
                while sent < length:
                    chunk = upf.read(min(65536, length - sent))
                    if not chunk:
                        return
                    if bandwidth[0] or bandwidth[1]:
                        pace(bandwidth, len(chunk), conn_free)
                    if limit >= 0 and sent + len(chunk) > limit:
                        self.wfile.write(chunk[:limit - sent])
                        self.wfile.flush()
                        return
                    self.wfile.write(chunk)
                    sent += len(chunk)
                    with lock:
                        counts["bytes"] += len(chunk)
                self.wfile.flush()
        except (OSError, ValueError, IndexError):
            return
        finally:
            if up is not None:
                up.close()


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    global upstream_port
    upstream_port = int(sys.argv[1])
    server = Server(("127.0.0.1", 0), Handler)
    if len(sys.argv) == 5 and sys.argv[2] == "--tls":
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[3], sys.argv[4])
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
