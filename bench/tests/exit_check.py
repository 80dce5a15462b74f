#!/usr/bin/python3
"""The receive benchmark stops what it started when it fails: run it so that it fails after its
broker, emulator, hosts and mosquitto_sub are up (more devices than an account lists), as their
subreaper, and find none of them left once it has exited.

    exit_check.py BUILD_DIR
"""

import ctypes
import os
import subprocess
import sys
import time

PR_SET_CHILD_SUBREAPER = 36


def command_line(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as handle:
            return handle.read().replace(b"\0", b" ").decode(errors="replace").strip()
    except OSError:
        return "?"


def adopted():
    """Live processes whose parent is this one (orphans of the benchmark land here); zombies
    are reaped on the way."""
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            break
        if pid == 0:
            break
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as handle:
                fields = handle.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == os.getpid() and fields[0] != "Z":
            found.append(int(name))
    return found


def main(build_dir):
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        print("exit_check: cannot become a subreaper", file=sys.stderr)
        return 1
    bench = os.path.join(build_dir, "bench", "receive_e2e_bench")
    done = subprocess.run([bench, "--devices", "1000", "--streams", "devices", "--transports",
                           "plain", "--repeat", "1", "--seconds", "1"],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=120)
    if done.returncode != 1 or "host" not in done.stderr:
        print("exit_check: expected the benchmark to fail opening 1000 devices, got status %d:\n%s"
              % (done.returncode, done.stderr), file=sys.stderr)
        return 1
    # What the benchmark stopped may take a moment to end (the emulator stops its broker).
    deadline = time.monotonic() + 10
    left = adopted()
    while left and time.monotonic() < deadline:
        time.sleep(0.1)
        left = adopted()
    if left:
        print("exit_check: left running after the benchmark failed:", file=sys.stderr)
        for pid in left:
            print("  %d %s" % (pid, command_line(pid)), file=sys.stderr)
            os.kill(pid, 9)
        return 1
    print("exit_check: the failed benchmark left nothing running (%s)"
          % done.stderr.strip().splitlines()[-1])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
