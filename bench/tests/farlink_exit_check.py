#!/usr/bin/python3
"""The far-link benchmark stops what it started on its ways out: a failure once its broker and
emulator are up (a library that is not there), and SIGINT while its host, mosquitto_sub and the
gateways' stream run. As their subreaper, find none of them left once it has exited.

    farlink_exit_check.py BUILD_DIR
"""

import ctypes
import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from exit_check import PR_SET_CHILD_SUBREAPER, adopted, command_line  # noqa: E402


def nothing_left(what):
    deadline = time.monotonic() + 10
    left = adopted()
    while left and time.monotonic() < deadline:
        time.sleep(0.1)
        left = adopted()
    if not left:
        return True
    print("farlink_exit_check: left running after %s:" % what, file=sys.stderr)
    for pid in left:
        print("  %d %s" % (pid, command_line(pid)), file=sys.stderr)
        os.kill(pid, signal.SIGKILL)
    return False


def main(build_dir):
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        print("farlink_exit_check: cannot become a subreaper", file=sys.stderr)
        return 1
    bench = os.path.join(build_dir, "bench", "farlink_bench")

    failed = subprocess.run([bench, "--library", "/nonexistent/libTarnCloud.so", "--rtts", "0"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            timeout=120)
    if failed.returncode != 1 or "nonexistent" not in failed.stderr:
        print("farlink_exit_check: expected a failure for the missing library, got status %d:\n%s"
              % (failed.returncode, failed.stderr), file=sys.stderr)
        return 1
    if not nothing_left("the failure"):
        return 1

    # Interrupted in the middle of a paced stream: host, mosquitto_sub, broker and emulator up.
    running = subprocess.Popen([bench, "--rtts", "0", "--links", "mqtt", "--scenarios", "paced",
                                "--paced-seconds", "60"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    started = time.monotonic()
    for line in running.stdout:
        if line.startswith("== "):
            break
    time.sleep(3)  # the host connected, the stream runs
    running.send_signal(signal.SIGINT)
    try:
        _, errors = running.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        running.kill()
        print("farlink_exit_check: SIGINT did not end the benchmark", file=sys.stderr)
        return 1
    if running.returncode != 130 or time.monotonic() - started > 50:
        print("farlink_exit_check: expected status 130 soon after SIGINT, got %d:\n%s"
              % (running.returncode, errors), file=sys.stderr)
        return 1
    if not nothing_left("SIGINT"):
        return 1
    print("farlink_exit_check: a failure and SIGINT left nothing running")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
