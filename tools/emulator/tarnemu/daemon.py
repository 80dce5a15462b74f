"""The running emulator: owns the servers, the broker and the simulator, and the control commands.

The main thread starts and stops the broker (the broker's parent-death signal follows the thread
that started it) and watches for the end: SIGTERM or SIGINT, a "shutdown" command, a watched
process that ends, or the parent that ends when running in the foreground.
"""

import json
import os
import queue
import secrets
import signal
import threading
import time

from . import certs
from .accounts import AccountStore
from .broker import Broker
from .control import ControlServer, process_alive
from .gateway import GatewaySimulator
from .httpserve import CloudService, HttpsServer, Modes
from .numbered import NumberedStream

MAIN_TASK_TIMEOUT_S = 30.0


class Emulator:
    def __init__(self, options):
        self.options = options
        self.folder = os.path.abspath(options.dir)
        self.stop_event = threading.Event()
        self.tasks = queue.Queue()
        self.modes = Modes()
        self.rest = self.cred = self.control = self.gateway = self.broker = None
        self.numbered = None
        self.state = {}
        self.broker_wanted = True

    # --- life cycle -------------------------------------------------------------------------

    def start(self):
        os.makedirs(self.folder, exist_ok=True)
        options = self.options
        if options.cert and options.key and options.ca:
            self.ca, cert, key = options.ca, options.cert, options.key
        else:
            self.ca, cert, key = certs.make_certificates(self.folder)
        self.store = AccountStore(options.accounts)
        self.server_cert = cert
        self.broker = Broker(self.folder, options.mqtt_port, options.mqtt_tls_port, cert, key)
        self.broker.write_files(self.store.broker_users())
        self.broker.start()
        # The broker the credential reply names: the options' (by default the emulator's own),
        # or the one the control command "cred broker" named since.
        self.reply_broker = None
        self.service = CloudService(self.store, self.modes, lambda: self.reply_broker or (
            options.mqtt_reply_host, options.mqtt_reply_port or self.broker.port,
            options.mqtt_reply_tls_port or self.broker.tls_port))
        self.rest = HttpsServer(options.rest_port, "rest", self.service, cert, key)
        self.cred = HttpsServer(options.cred_port, "cred", self.service, cert, key)
        self.rest.start()
        self.cred.start()
        self.gateway = GatewaySimulator(self.store, self.broker.port, self.broker.simulator_password)
        self.gateway.start()
        self.numbered = NumberedStream(self.gateway, self.folder)
        self.control = ControlServer(options.control_port, secrets.token_urlsafe(24), self.dispatch)
        self.control.start()
        self.state = {
            "ready": True, "pid": os.getpid(), "mosquitto_pid": self.broker.pid,
            "host": "127.0.0.1", "rest_port": self.rest.port, "cred_port": self.cred.port,
            "mqtt_port": self.broker.port, "mqtt_tls_port": self.broker.tls_port,
            "control_port": self.control.port,
            "control_token": self.control.token, "ca": os.path.abspath(self.ca),
            "dir": self.folder, "accounts": os.path.abspath(options.accounts),
            "log": os.path.join(self.folder, "emulator.log"),
            "mosquitto_log": self.broker.log, "started": time.time()}
        self.write_state()

    def write_state(self):
        path = os.path.join(self.folder, "state.json")
        old_umask = os.umask(0o077)
        try:
            with open(path + ".new", "w") as handle:
                json.dump(self.state, handle, indent=2)
            os.replace(path + ".new", path)
        finally:
            os.umask(old_umask)

    def run(self):
        signal.signal(signal.SIGTERM, lambda *_: self.stop_event.set())
        signal.signal(signal.SIGINT, lambda *_: self.stop_event.set())
        parent = os.getppid()
        try:
            self.start()
            print("ready: rest %d, cred %d, mqtt %d, control %d" % (
                self.rest.port, self.cred.port, self.broker.port, self.control.port), flush=True)
            while not self.stop_event.is_set():
                try:
                    task = self.tasks.get(timeout=0.2)
                    task()
                except queue.Empty:
                    pass
                if self.options.watch_parent and os.getppid() != parent:
                    break
                if self.options.watch_pid and not process_alive(self.options.watch_pid):
                    break
                if self.options.lifetime and time.time() - self.state["started"] > self.options.lifetime:
                    print("lifetime of %.0f s is over" % self.options.lifetime, flush=True)
                    break
                if self.broker_wanted and not self.broker.running():
                    print("mosquitto ended by itself; see %s" % self.broker.log, flush=True)
                    self.broker_wanted = False
        finally:
            self.shutdown()

    def shutdown(self):
        for part in (self.numbered, self.gateway, self.control, self.rest, self.cred,
                     self.broker):
            if part is not None:
                try:
                    part.stop()
                except Exception as exc:  # go on stopping the rest
                    print("stopping %s: %s" % (type(part).__name__, exc), flush=True)
        if self.state:
            self.state.update(ready=False, stopped=True, mosquitto_pid=None)
            self.write_state()

    def on_main_thread(self, function):
        done = threading.Event()
        outcome = {}

        def task():
            try:
                outcome["result"] = function()
            except Exception as exc:
                outcome["error"] = exc
            done.set()

        self.tasks.put(task)
        if not done.wait(MAIN_TASK_TIMEOUT_S):
            raise RuntimeError("the emulator's main thread did not answer")
        if "error" in outcome:
            raise outcome["error"]
        return outcome.get("result")

    # --- control commands -------------------------------------------------------------------

    def _broker_certificate(self, name):
        if name == "trusted":
            return self.server_cert
        if name not in certs.BROKER_CERTIFICATES:
            raise ValueError("broker tls takes one of %s" % ", ".join(certs.BROKER_CERTIFICATES))
        path = os.path.join(self.folder, certs.BROKER_CERTIFICATES[name])
        if not os.path.exists(path):
            raise ValueError("no %s certificate beside a CA given with --ca" % name)
        return path

    def _broker_action(self, action, cert=None):
        if action in ("freeze", "thaw"):
            self.on_main_thread(self.broker.freeze if action == "freeze" else self.broker.thaw)
            return {"running": self.broker.running(), "frozen": action == "freeze"}
        if action not in ("stop", "start", "restart", "tls", "tls-version", "kill"):
            raise ValueError("broker action is stop, start, restart, tls, tls-version, kill, freeze "
                             "or thaw")
        tls_cert = self._broker_certificate(cert or "trusted") if action == "tls" else None
        tls_version = False  # unchanged
        if action == "tls-version":
            versions = {"1.3": "tlsv1.3", "any": None}
            if str(cert) not in versions:
                raise ValueError("broker tls-version takes 1.3 (TLS 1.3 only) or any")
            tls_version = versions[str(cert)]

        def act():
            if tls_cert is not None:
                self.broker.use_tls_certificate(tls_cert)
            if tls_version is not False:
                self.broker.use_tls_version(tls_version)
            if action == "kill":
                self.broker_wanted = False
                self.broker.kill()
                self.gateway.connected.clear()
            if action in ("stop", "restart", "tls", "tls-version"):
                self.broker_wanted = False
                self.broker.stop()
                # The simulator may not have seen its connection drop yet; with the broker
                # gone it is not connected, and only a connect to the new broker sets this.
                self.gateway.connected.clear()
            if action in ("start", "restart", "tls", "tls-version"):
                self.broker.start()
                self.broker_wanted = True
            self.state["mosquitto_pid"] = self.broker.pid
            self.write_state()
            return {"running": self.broker.running(), "port": self.broker.port,
                    "tls_port": self.broker.tls_port, "pid": self.broker.pid,
                    "tls_cert": os.path.basename(self.broker.tls_cert),
                    "tls_version": self.broker.tls_version or "any"}

        result = self.on_main_thread(act)
        if result["running"]:
            result["simulator_connected"] = self.gateway.wait_connected(10.0)
        return result

    def _status(self):
        return {"modes": self.modes.snapshot(), "broker_running": self.broker.running(),
                "mosquitto_pid": self.broker.pid,
                "broker_tls_cert": os.path.basename(self.broker.tls_cert),
                "broker_tls_version": self.broker.tls_version or "any", "simulator_connected":
                self.gateway.connected.is_set(), "stream": self.gateway.stream_settings,
                "ports": {k: self.state[k] for k in
                          ("rest_port", "cred_port", "mqtt_port", "mqtt_tls_port",
                           "control_port")}}

    def _rotate_token(self, username):
        account = self.store.find(username)
        if account is None:
            raise ValueError("no account %r" % username)
        self.store.rotate_mqtt_token(account)
        self.on_main_thread(lambda: self.broker.reload_users(self.store.broker_users()))
        return {"mqtt_user": account.mqtt_user}

    def dispatch(self, cmd, args):
        gateway = self.gateway
        if cmd == "status":
            return self._status()
        if cmd == "mode":
            if "endpoint" in args:
                self.modes.set_endpoint(args["endpoint"], args.get("mode", "ok"))
            for endpoint, mode in args.get("set", {}).items():
                self.modes.set_endpoint(endpoint, mode)
            return self.modes.snapshot()
        if cmd == "transfer":
            self.modes.set_transfer(**args)
            return self.modes.snapshot()
        if cmd == "reset":
            self.modes.reset()
            if self.broker.tls_cert != self.server_cert:
                self._broker_action("tls", "trusted")
            if self.broker.tls_version is not None:
                self._broker_action("tls-version", "any")
            return self.modes.snapshot()
        if cmd == "cred":
            action = args.get("action", "fail")
            if action == "fail":
                self.modes.set_endpoint("cred", str(args.get("code", "404")))
            elif action == "recover":
                self.modes.set_endpoint("cred", "ok")
            elif action == "broker":
                # From now on the reply names this broker (host=, port=, tls_port=); "own" names
                # the emulator's again.
                if args.get("host", "own") == "own":
                    self.reply_broker = None
                else:
                    self.reply_broker = (str(args["host"]), int(args["port"]),
                                         int(args.get("tls_port", 0)))
            else:
                raise ValueError("cred action is fail, recover or broker")
            return self.modes.snapshot()
        if cmd == "publish":
            return gateway.publish(**args)
        if cmd == "published":
            return gateway.published(since=int(args.get("since", 0)), devid=args.get("devid"),
                                     clear=bool(args.get("clear", False)),
                                     with_hex=bool(args.get("hex", True)))
        if cmd == "wait-published":
            have = gateway.wait_published(int(args.get("count", 1)),
                                          float(args.get("timeout", 10)),
                                          since=int(args.get("since", 0)), devid=args.get("devid"))
            return {"count": have}
        if cmd == "requests":
            return self.service.recent_requests(clear=bool(args.get("clear", False)))
        if cmd == "broker":
            return self._broker_action(args.get("action", ""), args.get("cert"))
        if cmd == "stream":
            action = args.pop("action", "start")
            if action == "start":
                return gateway.start_stream(**args)
            if action == "stop":
                return gateway.stop_stream()
            raise ValueError("stream action is start or stop")
        if cmd == "numbered":
            return self.numbered.command(args)
        if cmd == "device":
            changed = self.store.set_device_member(args["devid"], args["key"], args["value"])
            if not changed:
                raise ValueError("no device %r" % args["devid"])
            return {"changed": changed}
        if cmd == "rotate-token":
            return self._rotate_token(args.get("username", ""))
        if cmd == "shutdown":
            self.stop_event.set()
            return {"stopping": True}
        raise ValueError("unknown command %r" % cmd)
