#!/usr/bin/python3
"""Local cloud emulator for TarnCloud: start, stop, run in the foreground, and control.

  tarn_emulator.py start --dir DIR [--accounts FILE] [--rest-port 0] [--cred-port 0] [--mqtt-port 0]
                         [--mqtt-tls-port 0]
  tarn_emulator.py stop  --dir DIR
  tarn_emulator.py run   --dir DIR ...            (foreground; ends on SIGINT/SIGTERM or parent exit)
  tarn_emulator.py ctl   --dir DIR COMMAND [key=value ...]

See README.md beside this file for the control commands.
"""

import argparse
import json
import os
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from tarnemu.control import (Control, ControlError, process_alive, read_state,  # noqa: E402
                             wait_for_state)

DEFAULT_ACCOUNTS = os.path.join(HERE, "accounts.json")
START_TIMEOUT_S = 30.0
STOP_TIMEOUT_S = 10.0


def add_server_options(parser):
    parser.add_argument("--dir", required=True, help="folder for state.json, certificates, logs")
    parser.add_argument("--accounts", default=DEFAULT_ACCOUNTS, help="accounts JSON file")
    parser.add_argument("--rest-port", type=int, default=0, help="REST HTTPS port (0: pick)")
    parser.add_argument("--cred-port", type=int, default=0, help="credential HTTPS port (0: pick)")
    parser.add_argument("--mqtt-port", type=int, default=0, help="broker port (0: pick)")
    parser.add_argument("--mqtt-tls-port", type=int, default=0,
                        help="broker's TLS port, the credential reply's sslport (0: pick)")
    parser.add_argument("--control-port", type=int, default=0, help="control port (0: pick)")
    parser.add_argument("--mqtt-reply-host", default="127.0.0.1",
                        help="broker host named in the credential reply")
    parser.add_argument("--mqtt-reply-port", type=int, default=0,
                        help="broker port named in the credential reply (0: the emulator's own "
                             "broker), e.g. a broker a benchmark runs itself")
    parser.add_argument("--mqtt-reply-tls-port", type=int, default=0,
                        help="broker TLS port named in the credential reply's sslport (0: the "
                             "emulator's own broker's)")
    parser.add_argument("--ca", help="CA certificate to publish instead of a throwaway one")
    parser.add_argument("--cert", help="server certificate (with --key and --ca)")
    parser.add_argument("--key", help="server private key")
    parser.add_argument("--watch-pid", type=int, default=0,
                        help="stop when this process ends (e.g. the test program)")
    parser.add_argument("--lifetime", type=float, default=0,
                        help="stop by itself after this many seconds (0: no limit)")


def server_argv(options):
    argv = ["--dir", os.path.abspath(options.dir), "--accounts", os.path.abspath(options.accounts),
            "--rest-port", str(options.rest_port), "--cred-port", str(options.cred_port),
            "--mqtt-port", str(options.mqtt_port), "--mqtt-tls-port", str(options.mqtt_tls_port),
            "--control-port", str(options.control_port),
            "--mqtt-reply-host", options.mqtt_reply_host,
            "--mqtt-reply-port", str(options.mqtt_reply_port),
            "--mqtt-reply-tls-port", str(options.mqtt_reply_tls_port),
            "--watch-pid", str(options.watch_pid),
            "--lifetime", str(options.lifetime)]
    for name in ("ca", "cert", "key"):
        if getattr(options, name):
            argv += ["--" + name, os.path.abspath(getattr(options, name))]
    return argv


def our_process(pid, *needles):
    """True when pid is alive and its command line names every needle: never signal a process
    that merely reuses a recorded pid."""
    if not pid or not process_alive(pid):
        return False
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as handle:
            cmdline = handle.read().replace(b"\0", b" ").decode("utf-8", "replace")
    except OSError:
        return False
    return all(needle in cmdline for needle in needles)


def running_state(folder):
    try:
        state = read_state(folder)
    except (OSError, ValueError):
        return None
    if our_process(state.get("pid"), "tarn_emulator.py", folder):
        return state
    return None


def cmd_start(options):
    folder = os.path.abspath(options.dir)
    os.makedirs(folder, exist_ok=True)
    if running_state(folder):
        print("an emulator already runs for %s" % folder, file=sys.stderr)
        return 1
    state_path = os.path.join(folder, "state.json")
    if os.path.exists(state_path):
        os.remove(state_path)
    log = open(os.path.join(folder, "emulator.log"), "wb")
    try:
        child = subprocess.Popen([sys.executable, os.path.abspath(__file__), "run", "--detached"]
                                 + server_argv(options), stdin=subprocess.DEVNULL, stdout=log,
                                 stderr=subprocess.STDOUT, start_new_session=True, close_fds=True)
    finally:
        log.close()
    state = wait_for_state(folder, START_TIMEOUT_S, alive=lambda: child.poll() is None)
    if state is None:
        if child.poll() is None:
            child.terminate()
            try:
                child.wait(STOP_TIMEOUT_S)
            except subprocess.TimeoutExpired:
                child.kill()
                child.wait()
        print("the emulator did not start; its log:", file=sys.stderr)
        with open(os.path.join(folder, "emulator.log"), errors="replace") as handle:
            sys.stderr.write(handle.read()[-4000:])
        return 1
    public = {k: v for k, v in state.items() if k != "control_token"}
    print(json.dumps(public, indent=2))
    return 0


def wait_gone(pid, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if not process_alive(pid):
            return True
        time.sleep(0.05)
    return not process_alive(pid)


def stop_pid(pid, *needles):
    if not our_process(pid, *needles):
        return False
    os.kill(pid, signal.SIGTERM)
    if not wait_gone(pid, STOP_TIMEOUT_S) and our_process(pid, *needles):
        os.kill(pid, signal.SIGKILL)
        wait_gone(pid, STOP_TIMEOUT_S)
    return True


def cmd_stop(options):
    folder = os.path.abspath(options.dir)
    try:
        state = read_state(folder)
    except (OSError, ValueError):
        print("no emulator state in %s" % folder, file=sys.stderr)
        return 1
    stopped = stop_pid(state.get("pid"), "tarn_emulator.py", folder)
    # The broker dies with the emulator; this only mops up after an emulator killed outright.
    stop_pid(state.get("mosquitto_pid"), "mosquitto", os.path.join(folder, "mosquitto.conf"))
    print("stopped" if stopped else "not running")
    return 0


def cmd_run(options):
    from tarnemu.daemon import Emulator
    options.watch_parent = not options.detached
    try:
        Emulator(options).run()
    except Exception as exc:  # one readable line for the log; everything started is stopped
        print("emulator: %s: %s" % (type(exc).__name__, exc), file=sys.stderr, flush=True)
        return 1
    return 0


def parse_value(text):
    """key=value arguments: JSON when it parses (numbers, true, lists, objects), else text."""
    try:
        return json.loads(text)
    except ValueError:
        return text


# The words a command takes before its key=value arguments, as README.md writes them
# ("numbered start" is numbered with action=start).
CTL_POSITIONAL = {"mode": ("endpoint", "mode"), "broker": ("action", "cert"),
                  "stream": ("action",), "numbered": ("action",),
                  "cred": ("action", "code"), "publish": ("devid",),
                  "device": ("devid", "key", "value"), "rotate-token": ("username",),
                  "wait-published": ("count",)}


def ctl_arguments(command, items):
    """The arguments of a control command from its words: key=value, or the command's words in
    order. ValueError for a word the command does not take.
    ctl_arguments("numbered", ["start", "frames=2"]) gives {"action": "start", "frames": 2}."""
    args = {}
    names = list(CTL_POSITIONAL.get(command, ()))
    for item in items:
        key, sep, value = item.partition("=")
        if sep and key.replace("-", "_").replace("_", "").isalnum():
            args[key.replace("-", "_")] = parse_value(value)
        elif names:
            args[names.pop(0)] = parse_value(item) if command != "publish" else item
        else:
            raise ValueError("unexpected argument %r" % item)
    return args


def cmd_ctl(options):
    try:
        args = ctl_arguments(options.command, options.args)
    except ValueError as exc:
        print(str(exc), file=sys.stderr)
        return 2
    try:
        result = Control(os.path.abspath(options.dir)).call(options.command, **args)
    except (OSError, ValueError) as exc:
        print("cannot reach the emulator: %s" % exc, file=sys.stderr)
        return 1
    except ControlError as exc:
        print(str(exc), file=sys.stderr)
        return 1
    print(json.dumps(result, indent=2))
    return 0


def main(argv):
    parser = argparse.ArgumentParser(description="TarnCloud local cloud emulator")
    sub = parser.add_subparsers(dest="action", required=True)
    start = sub.add_parser("start", help="start in the background and return when ready")
    add_server_options(start)
    run = sub.add_parser("run", help="run in the foreground")
    add_server_options(run)
    run.add_argument("--detached", action="store_true", help=argparse.SUPPRESS)
    stop = sub.add_parser("stop", help="stop what start started")
    stop.add_argument("--dir", required=True)
    ctl = sub.add_parser("ctl", help="send a control command")
    ctl.add_argument("--dir", required=True)
    ctl.add_argument("command")
    ctl.add_argument("args", nargs="*", help="key=value (values in JSON when they parse)")
    options = parser.parse_args(argv)
    return {"start": cmd_start, "stop": cmd_stop, "run": cmd_run, "ctl": cmd_ctl}[options.action](
        options)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
