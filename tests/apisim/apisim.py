#!/usr/bin/env python3
"""A scripted stand-in for the Kestrum management API, for tests.

Serves HTTPS on one address, optionally asks every client for a certificate
from a given CA, answers each request from a JSON script and writes one JSON
line per request to a record file. See README.md beside this file for the
command line, the script format and the record format.

Python 3 standard library only.
"""

import argparse
import base64
import gzip
import json
import os
import signal
import socket
import ssl
import struct
import sys
import threading
import time
import zlib
from http import HTTPStatus

MAX_HEAD = 64 * 1024
MAX_BODY = 16 * 1024 * 1024
IO_TIMEOUT = 30.0


class Script:
    """Routes "METHOD PATH-PREFIX" to an answer or a sequence of answers.

    The n-th request that a route matches gets the n-th answer of its
    sequence; once the sequence is used up its last answer repeats. The
    longest matching prefix wins; the method "*" matches any method.
    """

    def __init__(self, doc):
        routes = doc.get("routes", {})
        if not isinstance(routes, dict):
            raise ValueError("script: routes must be an object")
        self.routes = []
        for key, answers in routes.items():
            method, _, prefix = key.partition(" ")
            if not prefix.startswith("/"):
                raise ValueError("script: route %r must be 'METHOD /prefix'" % key)
            if isinstance(answers, dict):
                answers = [answers]
            if not isinstance(answers, list) or not answers:
                raise ValueError("script: route %r needs an answer or a list of them" % key)
            self.routes.append({"method": method, "prefix": prefix, "answers": answers, "used": 0})
        self.default = doc.get("default", {"status": 404, "body": "no scripted answer\n"})
        self.lock = threading.Lock()

    def answer_for(self, method, target):
        with self.lock:
            best = None
            for r in self.routes:
                if r["method"] not in ("*", method) or not target.startswith(r["prefix"]):
                    continue
                if best is None or len(r["prefix"]) > len(best["prefix"]):
                    best = r
            if best is None:
                return self.default
            i = min(best["used"], len(best["answers"]) - 1)
            best["used"] += 1
            return best["answers"][i]


class Recorder:
    def __init__(self, path):
        self.lock = threading.Lock()
        self.out = open(path, "a", encoding="utf-8") if path else None

    def write(self, entry):
        if self.out is None:
            return
        with self.lock:
            self.out.write(json.dumps(entry, sort_keys=True) + "\n")
            self.out.flush()


class BadRequest(Exception):
    pass


def read_head(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            if data:
                raise BadRequest("connection closed inside the request head")
            return None, b""
        data += chunk
        if len(data) > MAX_HEAD:
            raise BadRequest("request head too large")
    head, _, rest = data.partition(b"\r\n\r\n")
    return head, rest


def read_exact(conn, buf, n):
    while len(buf) < n:
        chunk = conn.recv(min(65536, n - len(buf)))
        if not chunk:
            raise BadRequest("connection closed inside the request body")
        buf += chunk
    return buf[:n], buf[n:]


def read_line(conn, buf):
    while b"\r\n" not in buf:
        chunk = conn.recv(4096)
        if not chunk:
            raise BadRequest("connection closed inside a chunk")
        buf += chunk
    line, _, rest = buf.partition(b"\r\n")
    return line, rest


def read_chunked(conn, buf):
    body = b""
    while True:
        line, buf = read_line(conn, buf)
        size = int(line.split(b";")[0].strip(), 16)
        if size == 0:
            while True:  # trailers up to the empty line
                line, buf = read_line(conn, buf)
                if not line:
                    return body
        data, buf = read_exact(conn, buf, size + 2)
        body += data[:size]
        if len(body) > MAX_BODY:
            raise BadRequest("request body too large")


def parse_request(conn):
    head, rest = read_head(conn)
    if head is None:
        return None
    lines = head.decode("latin-1").split("\r\n")
    parts = lines[0].split(" ")
    if len(parts) != 3:
        raise BadRequest("bad request line %r" % lines[0])
    method, target, version = parts
    headers = []
    for line in lines[1:]:
        name, sep, value = line.partition(":")
        if not sep:
            raise BadRequest("bad header line %r" % line)
        headers.append([name, value.strip(" \t")])
    lower = {}
    for name, value in headers:
        lower.setdefault(name.lower(), value)
    chunked = "chunked" in lower.get("transfer-encoding", "").lower()
    if chunked:
        body = read_chunked(conn, rest)
    elif "content-length" in lower:
        n = int(lower["content-length"])
        if n > MAX_BODY:
            raise BadRequest("request body too large")
        body, _ = read_exact(conn, rest, n)
    else:
        body = b""
    return {"method": method, "path": target, "version": version, "headers": headers,
            "body": body, "chunked": chunked}


def header_items(headers):
    if isinstance(headers, dict):
        return [[k, str(v)] for k, v in headers.items()]
    return [[str(k), str(v)] for k, v in headers or []]


_GZIPPED_ZEROS = {}


def gzip_with_zeros(body, zeros):
    """gzip of `body` followed by `zeros` zero bytes, compressed a mebibyte at a time (a
    gzip bomb: 2 GiB of zeros are 2 MB), so the simulator never holds the decoded text."""
    if not zeros:
        return gzip.compress(body, mtime=0)
    key = (body, zeros)
    if key not in _GZIPPED_ZEROS:
        z = zlib.compressobj(9, zlib.DEFLATED, 31)
        out = [z.compress(body)]
        chunk = bytes(1 << 20)
        left = zeros
        while left:
            n = min(left, len(chunk))
            out.append(z.compress(chunk[:n]))
            left -= n
        out.append(z.flush())
        _GZIPPED_ZEROS[key] = b"".join(out)
    return _GZIPPED_ZEROS[key]


def send_answer(conn, answer):
    if answer.get("close_without_answer"):
        return
    time.sleep(float(answer.get("delay_before_headers", 0)))

    if "body_b64" in answer:
        body = base64.b64decode(answer["body_b64"])
    else:
        body = answer.get("body", "").encode("utf-8")
    if "pad" in answer:  # a large body without a large script
        pad = answer["pad"]
        at = int(pad.get("at", len(body)))
        body = body[:at] + pad["text"].encode("utf-8") * int(pad["count"]) + body[at:]
    headers = header_items(answer.get("headers"))
    if answer.get("gzip"):
        body = gzip_with_zeros(body, int(answer.get("zeros", 0)))
        headers.append(["Content-Encoding", "gzip"])
    if "redirect" in answer:
        headers.append(["Location", answer["redirect"]])
        status = int(answer.get("status", 302))
    else:
        status = int(answer.get("status", 200))
    reason = answer.get("reason")
    if reason is None:
        try:
            reason = HTTPStatus(status).phrase
        except ValueError:
            reason = "Status"
    chunked = bool(answer.get("chunked"))
    if chunked:
        headers.append(["Transfer-Encoding", "chunked"])
    else:
        length = answer.get("content_length", len(body))
        if length is not None:
            headers.append(["Content-Length", str(length)])
    headers.append(["Connection", "close"])

    head = "HTTP/1.1 %d %s\r\n" % (status, reason)
    head += "".join("%s: %s\r\n" % (k, v) for k, v in headers) + "\r\n"
    conn.sendall(head.encode("latin-1"))

    def framed(data):
        if not chunked or not data:
            return data
        return b"%x\r\n%s\r\n" % (len(data), data)

    split = int(answer.get("split_at", len(body) // 2))
    first, second = body[:split], body[split:]
    if answer.get("close_mid_body"):
        conn.sendall(framed(first))
        return None
    if answer.get("reset_mid_body"):
        conn.sendall(framed(first))
        time.sleep(float(answer.get("delay_mid_body", 0)))
        # No close_notify, and a close that discards the socket with a reset.
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        return "reset"
    if "delay_mid_body" in answer:
        conn.sendall(framed(first))
        time.sleep(float(answer["delay_mid_body"]))
        conn.sendall(framed(second))
    else:
        conn.sendall(framed(body))
    if chunked:
        conn.sendall(b"0\r\n\r\n")


def client_cn(cert):
    for rdn in (cert or {}).get("subject", ()):
        for key, value in rdn:
            if key == "commonName":
                return value
    return None


class Server:
    def __init__(self, args):
        host, _, port = args.listen.rpartition(":")
        host = host.strip("[]")
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.script_path = args.script
        self.script_key = None
        self.script_lock = threading.Lock()
        self.script = None
        self.current_script()
        self.recorder = Recorder(args.record)
        self.connlog = Recorder(args.connection_log)

        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.minimum_version = ssl.TLSVersion.TLSv1_2
        if args.tls12_only:
            ctx.maximum_version = ssl.TLSVersion.TLSv1_2
        ctx.load_cert_chain(args.cert, args.key)
        if args.client_ca:
            ctx.verify_mode = ssl.CERT_OPTIONAL
            ctx.load_verify_locations(args.client_ca)
        # With --offer-h2 a client that offers h2 gets it, which the record
        # then shows ("alpn": "h2"); the simulator itself speaks HTTP/1.1 only.
        ctx.set_alpn_protocols(["h2", "http/1.1"] if args.offer_h2 else ["http/1.1"])
        ctx.sni_callback = self._note_sni
        self.ctx = ctx

        self.stopped = threading.Event()
        self.sock = socket.socket(family, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((host, int(port)))
        self.sock.listen(64)
        if args.port_file:
            tmp = args.port_file + ".tmp"
            with open(tmp, "w") as f:
                f.write("%d\n" % self.sock.getsockname()[1])
            os.rename(tmp, args.port_file)

    def current_script(self):
        """The script, read again whenever its file's content has changed."""
        with self.script_lock:
            with open(self.script_path, "rb") as f:
                data = f.read()
            if data != self.script_key:
                self.script = Script(json.loads(data.decode("utf-8")))
                self.script_key = data
            return self.script

    @staticmethod
    def _note_sni(sslsock, name, _ctx):
        sslsock.apisim_sni = name

    def serve(self):
        while True:
            try:
                conn, peer = self.sock.accept()
            except OSError:
                if self.stopped.is_set():  # no longer listening: serve on until SIGTERM
                    threading.Event().wait()
                return
            threading.Thread(target=self.handle, args=(conn, peer), daemon=True).start()

    def handle(self, raw, peer):
        raw.settimeout(IO_TIMEOUT)
        event = {"peer": "%s:%d" % (peer[0], peer[1]), "time": time.time()}
        try:
            conn = self.ctx.wrap_socket(raw, server_side=True)
        except (ssl.SSLError, OSError) as e:
            event["tls"] = "error: %s" % e
            self.connlog.write(event)
            raw.close()
            return
        event["tls"] = "ok"
        event["session_reused"] = conn.session_reused
        self.connlog.write(event)
        try:
            self.exchange(conn)
        except (BadRequest, ssl.SSLError, OSError, ValueError) as e:
            print("apisim: %s: %s" % (event["peer"], e), file=sys.stderr, flush=True)
        finally:
            try:
                conn.close()
            except OSError:
                pass

    def exchange(self, conn):
        req = parse_request(conn)
        if req is None:
            return
        cert = conn.getpeercert()
        body = req.pop("body")
        req.update({
            "time": time.time(),
            "body": body.decode("latin-1"),
            "body_b64": base64.b64encode(body).decode("ascii"),
            "body_length": len(body),
            "client_cert": bool(cert),
            "client_cn": client_cn(cert),
            "tls_version": conn.version(),
            "alpn": conn.selected_alpn_protocol(),
            "sni": getattr(conn, "apisim_sni", None),
            "session_reused": conn.session_reused,
        })
        self.recorder.write(req)
        answer = self.current_script().answer_for(req["method"], req["path"])
        if answer.get("stop_listening"):  # later connections are refused
            self.stopped.set()
            try:
                self.sock.shutdown(socket.SHUT_RDWR)  # also wakes the thread blocked in accept
            except OSError:
                pass
            self.sock.close()
        if send_answer(conn, answer) == "reset":
            return
        try:
            conn.unwrap()
        except (ssl.SSLError, OSError, ValueError):
            pass


def main():
    p = argparse.ArgumentParser(description="Scripted HTTPS stand-in for the management API.")
    p.add_argument("--listen", required=True, help="HOST:PORT; port 0 picks a free port")
    p.add_argument("--cert", required=True, help="server certificate chain (PEM)")
    p.add_argument("--key", required=True, help="server private key (PEM)")
    p.add_argument("--client-ca", help="ask for a client certificate issued by this CA (PEM)")
    p.add_argument("--script", required=True, help="JSON script of answers")
    p.add_argument("--record", help="append one JSON line per request to this file")
    p.add_argument("--connection-log", help="append one JSON line per accepted connection")
    p.add_argument("--offer-h2", action="store_true",
                   help="prefer h2 in ALPN, to see whether a client offers it")
    p.add_argument("--tls12-only", action="store_true",
                   help="offer at most TLS 1.2 (session resumption by session ID or ticket)")
    p.add_argument("--port-file", help="write the bound port here once listening")
    args = p.parse_args()

    server = Server(args)
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    signal.signal(signal.SIGINT, lambda *_: os._exit(0))
    print("apisim: listening on %s port %d" % (args.listen.rpartition(":")[0],
                                                server.sock.getsockname()[1]),
          file=sys.stderr, flush=True)
    server.serve()


if __name__ == "__main__":
    main()
