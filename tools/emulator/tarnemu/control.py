"""The control interface: a small JSON-over-HTTP endpoint on loopback, and its client.

Every request is a POST of {"cmd": name, ...arguments} to "/ctl" with the header
"X-Tarn-Control" holding the control token from state.json (readable by the owner only); the
reply is {"ok": true, "result": ...} or {"ok": false, "error": text}.
"""

import hmac
import http.client
import http.server
import json
import os
import threading
import time

TOKEN_HEADER = "X-Tarn-Control"
MAX_REQUEST = 4 << 20


class ControlServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, port, token, dispatch):
        self.token = token
        self.dispatch = dispatch  # (cmd, args) -> JSON value, raises on failure
        super().__init__(("127.0.0.1", port), _ControlHandler)
        self.thread = None

    @property
    def port(self):
        return self.server_address[1]

    def start(self):
        self.thread = threading.Thread(target=self.serve_forever, kwargs={"poll_interval": 0.2},
                                       name="control", daemon=True)
        self.thread.start()

    def stop(self):
        self.shutdown()
        self.server_close()


class _ControlHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def _reply(self, status, value):
        body = json.dumps(value).encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
        self.close_connection = True

    def do_POST(self):
        token = self.headers.get(TOKEN_HEADER, "")
        if self.path != "/ctl" or not hmac.compare_digest(token.encode(), self.server.token.encode()):
            self._reply(403, {"ok": False, "error": "forbidden"})
            return
        try:
            length = int(self.headers.get("Content-Length", "0"))
        except ValueError:
            length = -1
        if length < 0 or length > MAX_REQUEST:
            self._reply(400, {"ok": False, "error": "bad Content-Length"})
            return
        try:
            request = json.loads(self.rfile.read(length).decode("utf-8"))
            if not isinstance(request, dict) or not isinstance(request.get("cmd"), str):
                raise ValueError("expected {\"cmd\": ...}")
        except ValueError as exc:
            self._reply(400, {"ok": False, "error": "bad request: %s" % exc})
            return
        args = {k: v for k, v in request.items() if k != "cmd"}
        try:
            result = self.server.dispatch(request["cmd"], args)
        except Exception as exc:  # every failure goes back to the caller as text
            self._reply(200, {"ok": False, "error": "%s: %s" % (type(exc).__name__, exc)})
            return
        self._reply(200, {"ok": True, "result": result})


def process_alive(pid):
    """True while pid runs (a zombie counts as ended)."""
    try:
        with open("/proc/%d/stat" % pid) as handle:
            fields = handle.read().rsplit(")", 1)[1].split()
        return fields[0] != "Z"
    except (OSError, IndexError):
        return False


class ControlError(Exception):
    pass


def read_state(folder):
    with open(os.path.join(folder, "state.json")) as handle:
        return json.load(handle)


class Control:
    """Client for tests and tools: Control(folder).call("publish", devid="...", kind=1)."""

    def __init__(self, folder, timeout=70.0):
        self.folder = folder
        self.state = read_state(folder)
        self.timeout = timeout

    def call(self, cmd, **args):
        body = json.dumps(dict(args, cmd=cmd)).encode("utf-8")
        conn = http.client.HTTPConnection("127.0.0.1", self.state["control_port"],
                                          timeout=self.timeout)
        try:
            conn.request("POST", "/ctl", body, {"Content-Type": "application/json",
                                                TOKEN_HEADER: self.state["control_token"]})
            reply = json.loads(conn.getresponse().read().decode("utf-8"))
        finally:
            conn.close()
        if not reply.get("ok"):
            raise ControlError(reply.get("error", "control request failed"))
        return reply.get("result")

    # Shorthands for the common calls.
    def publish(self, devid, kind=1, **args):
        return self.call("publish", devid=devid, kind=kind, **args)

    def published(self, **args):
        return self.call("published", **args)

    def wait_published(self, count, timeout=10.0, **args):
        return self.call("wait-published", count=count, timeout=timeout, **args)

    def set_mode(self, endpoint, mode):
        return self.call("mode", endpoint=endpoint, mode=mode)

    def transfer(self, **settings):
        return self.call("transfer", **settings)

    def reset(self):
        return self.call("reset")

    def broker(self, action, cert=None):
        return self.call("broker", action=action, **({"cert": cert} if cert else {}))


def wait_for_state(folder, timeout, alive=None):
    """Waits for a state.json with ready true; alive() false ends the wait early."""
    path = os.path.join(folder, "state.json")
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with open(path) as handle:
                state = json.load(handle)
            if state.get("ready"):
                return state
        except (OSError, ValueError):
            pass
        if alive is not None and not alive():
            return None
        time.sleep(0.05)
    return None
