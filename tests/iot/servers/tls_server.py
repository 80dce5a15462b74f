#!/usr/bin/env python3
"""Loopback TLS peer for the transport and HTTP tests.

Listens on a free port of 127.0.0.1, prints "PORT <n>" once ready, and serves until it is
killed or its lifetime ends. Modes:
  echo    sends back every byte it receives
  silent  completes the handshake, then never sends anything
  close   sends "bye" after the handshake and closes the connection
  records sends two records, "first" and "second", in one TCP write after the handshake, then
          waits for the client to close
  stream  sends STREAM_LENGTH bytes, byte i being (i * 7 + i // 251) % 256, in records of up to
          16 KiB, then waits for the client to close
  http    an HTTP/1.1 server: GET /length (Content-Length reply), GET /chunked (chunked reply),
          GET /close (neither: the body ends with the connection), POST /echo (returns the
          request body)
  plain   no TLS at all: answers whatever comes with an HTTP 400 and closes (a plain port)
  mute    accepts the connection and never answers, not even the handshake

--policy narrows what the server accepts, for the policy table (tls_policy.py): tls13 (TLS 1.3
only), tls12 (TLS 1.2 only, ECDHE suites), old (TLS 1.0 and 1.1 only), rsa-kx (TLS 1.2 with RSA
key exchange only). --sni-log FILE appends the server name each client sent ("-" for none).
"""
import argparse
import http.server
import os
import socket
import ssl
import threading
import time
import warnings

STREAM_LENGTH = 200000


def two_records_in_one_write(context, raw):
    """Drives the TLS session through memory buffers, so that both records leave in one send."""
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = context.wrap_bio(incoming, outgoing, server_side=True)
    while True:
        try:
            tls.do_handshake()
            break
        except ssl.SSLWantReadError:
            raw.sendall(outgoing.read())
            data = raw.recv(65536)
            if not data:
                return
            incoming.write(data)
    tls.write(b"first")
    tls.write(b"second")
    raw.sendall(outgoing.read())
    raw.recv(1)


def serve_raw(context, listener, mode):
    def handle(raw):
        if mode == "plain":
            try:
                raw.recv(65536)
                raw.sendall(b"HTTP/1.0 400 Bad Request\r\nContent-Length: 0\r\n\r\n")
            except OSError:
                pass
            raw.close()
            return
        if mode == "mute":
            try:
                while raw.recv(65536):
                    pass
            except OSError:
                pass
            raw.close()
            return
        if mode == "records":
            try:
                two_records_in_one_write(context, raw)
            except (ssl.SSLError, OSError):
                pass
            raw.close()
            return
        try:
            conn = context.wrap_socket(raw, server_side=True)
        except (ssl.SSLError, OSError):
            raw.close()
            return
        try:
            if mode == "close":
                conn.sendall(b"bye")
                time.sleep(0.05)
                return
            if mode == "stream":
                conn.sendall(bytes((i * 7 + i // 251) % 256 for i in range(STREAM_LENGTH)))
            while True:
                data = conn.recv(65536)
                if not data:
                    break
                if mode == "echo":
                    conn.sendall(data)
        except (ssl.SSLError, OSError):
            pass
        finally:
            conn.close()

    while True:
        raw, _ = listener.accept()
        # Each reply at once: under TLS 1.3 a small reply behind the session tickets would
        # otherwise wait for the client's delayed acknowledgement (40 ms).
        raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        threading.Thread(target=handle, args=(raw,), daemon=True).start()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        if self.path == "/length":
            body = b'{"code":0,"msg":"hello over tls"}'
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Set-Cookie", "sid=abc; expires=Wed, 23 Dec 2026 10:00:00 GMT")
            self.end_headers()
            self.wfile.write(body)
        elif self.path == "/chunked":
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for piece in (b'{"devices":', b'[1,2,3]', b"}"):
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
                self.wfile.flush()
                time.sleep(0.02)
            self.wfile.write(b"0\r\n\r\n")
        elif self.path == "/close":
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.end_headers()
            self.close_connection = True
            for piece in (b'{"devices":[1,2,3],', b'"ended":"by the close"}'):
                self.wfile.write(piece)
                self.wfile.flush()
                time.sleep(0.02)
        else:
            self.send_error(404)

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        reply = b"type=" + self.headers.get("Content-Type", "").encode() + b";cookie=" + \
            self.headers.get("Cookie", "").encode() + b";body=" + body
        self.send_response(200)
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--mode", choices=["echo", "silent", "close", "records", "stream", "http",
                                           "plain", "mute"], default="echo")
    parser.add_argument("--policy", choices=["any", "tls13", "tls12", "old", "rsa-kx"], default="any")
    parser.add_argument("--sni-log")
    parser.add_argument("--lifetime", type=float, default=120.0)
    args = parser.parse_args()

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    if args.policy == "tls13":
        context.minimum_version = ssl.TLSVersion.TLSv1_3
    elif args.policy == "tls12":
        context.minimum_version = context.maximum_version = ssl.TLSVersion.TLSv1_2
        context.set_ciphers("ECDHE+AESGCM")
    elif args.policy == "old":
        warnings.simplefilter("ignore", DeprecationWarning)
        context.set_ciphers("DEFAULT:@SECLEVEL=0")
        context.minimum_version = ssl.TLSVersion.TLSv1
        context.maximum_version = ssl.TLSVersion.TLSv1_1
    elif args.policy == "rsa-kx":
        context.maximum_version = ssl.TLSVersion.TLSv1_2
        context.set_ciphers("kRSA")
    if args.sni_log:
        def note_name(tls, name, ctx):
            with open(args.sni_log, "a") as log:
                log.write("%s\n" % (name if name is not None else "-"))
        context.sni_callback = note_name

    # Ends by itself even if the test that started it never gets to stop it.
    stopper = threading.Timer(args.lifetime, lambda: os._exit(0))
    stopper.daemon = True
    stopper.start()

    if args.mode == "http":
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        server.daemon_threads = True
        server.handle_error = lambda request, address: None  # failed handshakes are expected
        server.socket = context.wrap_socket(server.socket, server_side=True,
                                            do_handshake_on_connect=False)
        print("PORT %d" % server.server_address[1], flush=True)
        server.serve_forever()
    else:
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.bind(("127.0.0.1", 0))
        listener.listen(16)
        print("PORT %d" % listener.getsockname()[1], flush=True)
        serve_raw(context, listener, args.mode)


if __name__ == "__main__":
    main()
