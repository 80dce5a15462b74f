"""The cloud service's HTTPS side: the REST account service and the MQTT-credential endpoint.

Each server answers one request per connection and closes it, as the service does. How a reply
goes out is switchable at run time (see Modes): refusals, replies that are not JSON, an empty
device list, a credential endpoint that answers 404, chunked transfer coding, and replies written
in several pieces with a pause between them so that the client reads them separately.
"""

import collections
import json
import socket
import socketserver
import ssl
import threading
import time
import uuid

MAX_HEAD = 65536
MAX_BODY = 1 << 20
IO_TIMEOUT_S = 10

REASONS = {200: "OK", 400: "Bad Request", 401: "Unauthorized", 404: "Not Found",
           405: "Method Not Allowed", 413: "Payload Too Large", 500: "Internal Server Error"}

ENDPOINTS = ("login", "devices", "logout", "cred")
ENDPOINT_MODES = {
    "login": ("ok", "refused", "not-json", "no-data", "result-number", "status-500", "drop"),
    "devices": ("ok", "empty", "not-json", "no-data", "status-500", "drop"),
    "logout": ("ok", "not-json", "status-500", "drop"),
    "cred": ("ok", "404", "400", "500", "not-json", "port-string", "no-sslport", "drop"),
}


class Modes:
    """Failure modes and transfer shapes, switched by the control interface."""

    TRANSFER_DEFAULTS = {"chunked": False, "chunk_size": 0, "pieces": 1, "piece_delay_ms": 50,
                         "pieces_scope": "body", "split_at": [], "only": []}

    def __init__(self):
        self.lock = threading.Lock()
        self.reset()

    def reset(self):
        with self.lock:
            self.endpoint = {name: "ok" for name in ENDPOINTS}
            self.transfer = dict(self.TRANSFER_DEFAULTS, split_at=[], only=[])

    def set_endpoint(self, name, mode):
        if name not in ENDPOINT_MODES:
            raise ValueError("unknown endpoint %r (one of %s)" % (name, ", ".join(ENDPOINTS)))
        mode = str(mode)
        if mode not in ENDPOINT_MODES[name]:
            raise ValueError("endpoint %s takes one of %s" % (name, ", ".join(ENDPOINT_MODES[name])))
        with self.lock:
            self.endpoint[name] = mode

    def set_transfer(self, **settings):
        with self.lock:
            updated = dict(self.transfer)
            for key, value in settings.items():
                if key not in self.TRANSFER_DEFAULTS:
                    raise ValueError("unknown transfer setting %r" % key)
                if key == "chunked":
                    value = _truthy(value)
                elif key in ("chunk_size", "pieces", "piece_delay_ms"):
                    value = int(value)
                    if value < 0 or (key == "pieces" and value < 1):
                        raise ValueError("%s out of range" % key)
                elif key == "pieces_scope":
                    if value not in ("body", "all"):
                        raise ValueError("pieces_scope is body or all")
                elif key in ("split_at", "only"):
                    value = _as_list(value)
                    if key == "split_at":
                        value = sorted(int(v) for v in value)
                    elif any(v not in ENDPOINTS for v in value):
                        raise ValueError("only lists endpoints: %s" % ", ".join(ENDPOINTS))
                updated[key] = value
            self.transfer = updated

    def snapshot(self):
        with self.lock:
            return {"endpoints": dict(self.endpoint), "transfer": dict(self.transfer)}

    def for_reply(self, endpoint):
        with self.lock:
            mode = self.endpoint[endpoint]
            transfer = dict(self.transfer)
        if transfer["only"] and endpoint not in transfer["only"]:
            transfer = dict(self.TRANSFER_DEFAULTS)
        return mode, transfer


def _truthy(value):
    if isinstance(value, str):
        return value.lower() in ("1", "true", "yes", "on")
    return bool(value)


def _as_list(value):
    if isinstance(value, str):
        return [v for v in value.split(",") if v]
    return list(value or [])


class Request:
    def __init__(self, method, path, version, headers, body, head_text, peer):
        self.method = method
        self.path = path
        self.version = version
        self.headers = headers  # list of (name, value), in order
        self.body = body
        self.head_text = head_text
        self.peer = peer

    def header(self, name):
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return None

    def cookie(self, name):
        text = self.header("Cookie") or ""
        for part in text.split(";"):
            key, _, value = part.strip().partition("=")
            if key == name:
                return value
        return None

    def json_body(self):
        try:
            value = json.loads(self.body.decode("utf-8"))
        except (UnicodeDecodeError, ValueError):
            return None
        return value if isinstance(value, dict) else None


class BadRequest(Exception):
    pass


def read_request(conn, peer):
    data = b""
    while b"\r\n\r\n" not in data:
        if len(data) > MAX_HEAD:
            raise BadRequest("request head too long")
        piece = conn.recv(8192)
        if not piece:
            raise BadRequest("connection closed before the end of the request head")
        data += piece
    head, _, rest = data.partition(b"\r\n\r\n")
    try:
        head_text = head.decode("latin-1")
        lines = head_text.split("\r\n")
        method, path, version = lines[0].split(" ", 2)
    except ValueError:
        raise BadRequest("bad request line")
    headers = []
    for line in lines[1:]:
        name, sep, value = line.partition(":")
        if not sep:
            raise BadRequest("bad header line %r" % line)
        headers.append((name.strip(), value.strip()))
    length_text = next((v for k, v in headers if k.lower() == "content-length"), "0")
    if not length_text.isdigit() or int(length_text) > MAX_BODY:
        raise BadRequest("bad Content-Length %r" % length_text)
    length = int(length_text)
    body = rest
    while len(body) < length:
        piece = conn.recv(min(65536, length - len(body)))
        if not piece:
            raise BadRequest("connection closed inside the body")
        body += piece
    return Request(method, path, version, headers, body[:length], head_text, peer)


def encode_reply(status, body, content_type, transfer, extra_headers=()):
    """Response bytes and the offset where the body starts."""
    head = ["HTTP/1.1 %d %s" % (status, REASONS.get(status, "Status"))]
    head.append("Content-Type: %s" % content_type)
    head.extend("%s: %s" % header for header in extra_headers)
    if transfer["chunked"]:
        head.append("Transfer-Encoding: chunked")
        size = transfer["chunk_size"] or max(1, len(body))
        encoded = b"".join(b"%x\r\n%s\r\n" % (len(body[i:i + size]), body[i:i + size])
                           for i in range(0, len(body), size)) + b"0\r\n\r\n"
    else:
        head.append("Content-Length: %d" % len(body))
        encoded = body
    head.append("Connection: close")
    head_bytes = ("\r\n".join(head) + "\r\n\r\n").encode("latin-1")
    return head_bytes + encoded, len(head_bytes)


def split_reply(whole, body_start, transfer):
    """Cut points for writing the reply in pieces."""
    if transfer["split_at"]:
        points = [p for p in transfer["split_at"] if 0 < p < len(whole)]
    elif transfer["pieces"] > 1:
        count = transfer["pieces"]
        if transfer["pieces_scope"] == "all":
            start, span = 0, len(whole)
        else:
            start, span = body_start, len(whole) - body_start
        points = sorted({start + span * i // count for i in range(1, count)} - {0, len(whole)})
    else:
        points = []
    cuts = [0] + points + [len(whole)]
    return [whole[a:b] for a, b in zip(cuts, cuts[1:]) if b > a]


class CloudService:
    """The replies of both HTTPS servers; keeps a log of the requests for tests."""

    def __init__(self, store, modes, mqtt_address):
        self.store = store
        self.modes = modes
        self.mqtt_address = mqtt_address  # callable -> (host, port, TLS port)
        self.requests = collections.deque(maxlen=200)
        self.requests_lock = threading.Lock()
        self.sequence = 0

    def log_request(self, role, request, endpoint, status):
        print("%s %s %s -> %s" % (role, request.method, request.path, status or "dropped"),
              flush=True)
        with self.requests_lock:
            self.sequence += 1
            self.requests.append({
                "seq": self.sequence, "server": role, "endpoint": endpoint,
                "method": request.method, "path": request.path, "version": request.version,
                "head": request.head_text, "headers": request.headers,
                "body": request.body.decode("utf-8", "replace"), "status": status,
                "time": time.time()})

    def recent_requests(self, clear=False):
        with self.requests_lock:
            items = list(self.requests)
            if clear:
                self.requests.clear()
        return items

    def route(self, role, request):
        if role == "rest":
            if request.path == "/v1/auth/login":
                return "login", self.login
            if request.path == "/v1/devices":
                return "devices", self.devices
            if request.path == "/v1/auth/logout":
                return "logout", self.logout
        elif role == "cred" and request.path == "/v1/userLogin":
            return "cred", self.credentials
        return None, None

    # Each handler returns (status, JSON value or bytes, extra headers).

    def login(self, request, mode):
        if request.method != "POST":
            return 405, {"result": False, "message": "use POST"}, ()
        body = request.json_body()
        if body is None or not isinstance(body.get("username"), str) \
                or not isinstance(body.get("password"), str):
            return 400, {"result": False, "message": "bad request"}, ()
        account = self.store.check_password(body["username"], body["password"])
        if account is None or mode == "refused":
            return 401, {"result": False, "message": "invalid user name or password"}, ()
        token = self.store.open_session(account)
        cookie = (("Set-Cookie", "jwt=%s; Path=/; HttpOnly; Secure" % token),)
        if mode == "no-data":
            return 200, {"result": True, "message": "ok", "jwt": token}, cookie
        reply = {"result": 1 if mode == "result-number" else True, "message": "ok", "jwt": token,
                 "data": {"username": account.username, "owner": account.owner,
                          "mobile": account.mobile}}
        return 200, reply, cookie

    def _session_account(self, request):
        token = request.cookie("jwt")
        return self.store.session(token) if token else None

    def devices(self, request, mode):
        account = self._session_account(request)
        if account is None:
            return 401, {"result": False, "message": "not logged in"}, ()
        if mode == "no-data":
            return 200, {"result": True, "message": "ok"}, ()
        devices = [] if mode == "empty" else self.store.devices_of(account)
        return 200, {"result": True, "message": "ok", "data": devices}, ()

    def logout(self, request, mode):
        token = request.cookie("jwt")
        if not token or self.store.close_session(token) is None:
            return 401, {"result": False, "message": "not logged in"}, ()
        return 200, {"result": True, "message": "logged out"}, ()

    def credentials(self, request, mode):
        if mode in ("404", "400", "500"):
            return int(mode), {"result": False, "message": "credential service unavailable"}, ()
        if request.method != "POST":
            return 405, {"result": False, "message": "use POST"}, ()
        body = request.json_body()
        if body is None or not isinstance(body.get("username"), str) \
                or not isinstance(body.get("password"), str) \
                or not isinstance(body.get("devices"), list):
            return 400, {"result": False, "message": "bad request"}, ()
        account = self.store.check_password(body["username"], body["password"])
        if account is None:
            return 401, {"result": False, "message": "invalid user name or password"}, ()
        owned = {(d.get("devtype"), d.get("devid")) for d in self.store.devices_of(account)}
        for listed in body["devices"]:
            key = (listed.get("devtype"), listed.get("devid")) if isinstance(listed, dict) else None
            if key not in owned:
                return 400, {"result": False, "message": "device not in this account"}, ()
        host, port, tls_port = self.mqtt_address()
        return 200, {"result": True, "host": host,
                     "port": str(port) if mode == "port-string" else port,
                     "sslport": 0 if mode == "no-sslport" else tls_port,
                     "clientip": request.peer[0], "uuid": str(uuid.uuid4()),
                     "token": account.mqtt_token, "owner": account.mqtt_user}, ()


class _Handler(socketserver.BaseRequestHandler):
    def handle(self):
        server = self.server
        self.request.settimeout(IO_TIMEOUT_S)
        self.request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        try:
            conn = server.tls.wrap_socket(self.request, server_side=True)
        except (ssl.SSLError, OSError):
            return  # a client that does not trust our CA, or a port probe
        try:
            self.serve(conn, server)
        except (BadRequest, OSError, ssl.SSLError):
            pass
        except Exception as exc:  # a request we did not foresee: answer it, keep serving
            print("%s server: %s: %s" % (server.role, type(exc).__name__, exc), flush=True)
            try:
                whole, _ = encode_reply(500, b'{"result":false,"message":"internal error"}',
                                        "application/json", Modes.TRANSFER_DEFAULTS)
                conn.sendall(whole)
            except (OSError, ssl.SSLError):
                pass
        finally:
            try:
                conn.close()
            except OSError:
                pass

    def serve(self, conn, server):
        service = server.service
        try:
            request = read_request(conn, self.client_address)
        except BadRequest as exc:
            whole, _ = encode_reply(400, json.dumps({"result": False, "message": str(exc)})
                                    .encode(), "application/json", Modes.TRANSFER_DEFAULTS)
            conn.sendall(whole)
            return
        endpoint, handler = service.route(server.role, request)
        if handler is None:
            service.log_request(server.role, request, None, 404)
            whole, _ = encode_reply(404, b'{"result":false,"message":"not found"}',
                                    "application/json", Modes.TRANSFER_DEFAULTS)
            conn.sendall(whole)
            return
        mode, transfer = service.modes.for_reply(endpoint)
        if mode == "drop":
            service.log_request(server.role, request, endpoint, 0)
            return
        status, value, extra = handler(request, mode)
        if mode == "status-500":
            status, value, extra = 500, {"result": False, "message": "internal error"}, ()
        if mode == "not-json":
            body, content_type = b"<html><body>502 Bad Gateway</body></html>", "text/html"
        else:
            body, content_type = json.dumps(value).encode("utf-8"), "application/json"
        service.log_request(server.role, request, endpoint, status)
        whole, body_start = encode_reply(status, body, content_type, transfer, extra)
        pieces = split_reply(whole, body_start, transfer)
        for index, piece in enumerate(pieces):
            if index:
                time.sleep(transfer["piece_delay_ms"] / 1000.0)
            conn.sendall(piece)


class HttpsServer(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, port, role, service, cert, key):
        self.role = role
        self.service = service
        self.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.tls.minimum_version = ssl.TLSVersion.TLSv1_2
        self.tls.load_cert_chain(cert, key)
        super().__init__(("127.0.0.1", port), _Handler)
        self.thread = None

    @property
    def port(self):
        return self.server_address[1]

    def start(self):
        self.thread = threading.Thread(target=self.serve_forever, kwargs={"poll_interval": 0.2},
                                       name="https-%s" % self.role, daemon=True)
        self.thread.start()

    def stop(self):
        self.shutdown()
        self.server_close()
