#!/usr/bin/env python3
"""The TLS policy table, the same for both back ends: every case is a real TLS server on
loopback (tests/iot/servers/tls_server.py, with throwaway certificates that make_certs.sh makes
now) and one connect of the library's transport to it (tls_probe, built natively, or
tls_probe.exe under Wine with --wine), whose outcome must be the case's:

    tests/iot/tls_policy.py --probe build/tests/iot/tls_probe
    tests/iot/tls_policy.py --probe build-win32/tests/win32/tls_probe.exe --wine

Each refused case must make exactly one report line, with the reason in words; a server name
goes out by SNI, an address never. Ends with "tls policy: N passed, M failed".
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SERVERS = os.path.join(HERE, "servers")

# name, certificate (and key), server policy, server mode, host, CA file, expected failure,
# expected protocol (for a connect that succeeds), expected SNI ("-": none).
CASES = [
    ("trusted", "server", "any", "echo", "localhost", "ca.crt", "none", "TLSv1.3", "localhost"),
    ("untrusted CA", "server", "any", "echo", "localhost", "other_ca.crt", "certificate", None,
     "localhost"),
    ("expired", "expired", "any", "echo", "localhost", "ca.crt", "certificate", None, "localhost"),
    ("wrong name", "server", "any", "echo", "127.0.0.1", "ca.crt", "certificate", None, "-"),
    ("IP-address certificate by address", "ip", "any", "echo", "127.0.0.1", "ca.crt", "none",
     "TLSv1.3", "-"),
    ("wildcard DNS *.0.0.1 is no address", "wildcard", "any", "echo", "127.0.0.1", "ca.crt",
     "certificate", None, "-"),
    ("TLS 1.3-only server", "server", "tls13", "echo", "localhost", "ca.crt", "none", "TLSv1.3",
     "localhost"),
    ("TLS 1.2 server, ECDHE", "server", "tls12", "echo", "localhost", "ca.crt", "none", "TLSv1.2",
     "localhost"),
    ("TLS 1.0/1.1-only server", "server", "old", "echo", "localhost", "ca.crt", "handshake", None,
     None),
    ("RSA-key-exchange-only server", "rsa", "rsa-kx", "echo", "localhost", "ca.crt", "handshake",
     None, None),
    ("plain server on the TLS port", "server", "any", "plain", "localhost", "ca.crt", "handshake",
     None, None),
    ("server that never answers the handshake", "server", "any", "mute", "localhost", "ca.crt",
     "timed_out", None, None),
    ("CA file that does not exist", "server", "any", "echo", "localhost", "missing.crt",
     "ca_file", None, None),
]


def windows_path(path):
    # Wine maps the whole Unix tree to drive Z:.
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class Server:
    def __init__(self, certs, cert, policy, mode, sni_log):
        key = "rsa.key" if cert == "rsa" else "server.key"
        self.process = subprocess.Popen(
            [sys.executable, os.path.join(SERVERS, "tls_server.py"), "--cert",
             os.path.join(certs, cert + ".crt"), "--key", os.path.join(certs, key), "--mode",
             mode, "--policy", policy, "--sni-log", sni_log, "--lifetime", "60"],
            stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        self.port = int(line.split()[1]) if line.startswith("PORT ") else 0

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=10)


def parse(line):
    fields = {}
    head, _, reason = line.partition(" reason=")
    for item in head.split():
        key, _, value = item.partition("=")
        fields[key] = value
    fields["reason"] = reason.strip()
    return fields


def run_case(args, certs, case):
    name, cert, policy, mode, host, ca, failure, protocol, sni = case
    sni_log = os.path.join(certs, "sni.log")
    if os.path.exists(sni_log):
        os.remove(sni_log)
    server = Server(certs, cert, policy, mode, sni_log)
    try:
        ca_path = os.path.join(certs, ca)
        command = [args.probe, host, str(server.port),
                   windows_path(ca_path) if args.wine else ca_path, "1500"]
        if args.wine:
            command.insert(0, "wine")
        run = subprocess.run(command, capture_output=True, text=True, timeout=60)
    finally:
        server.stop()
    lines = [line for line in run.stdout.splitlines() if line.startswith("status=")]
    if not lines:
        return ["no result line: %s %s" % (run.stdout.strip(), run.stderr.strip())]
    got = parse(lines[-1])
    problems = []
    if got.get("failure") != failure:
        problems.append("failure %s, not %s (%s)" % (got.get("failure"), failure, got["reason"]))
    if failure == "none":
        if got.get("protocol") != protocol:
            problems.append("protocol %s, not %s" % (got.get("protocol"), protocol))
        if got.get("echo") != "ping":
            problems.append("no echo")
        if got.get("reports") != "0":
            problems.append("%s reports on a connect that succeeded" % got.get("reports"))
    else:
        if got.get("reports") != "1":
            problems.append("%s report lines, not one" % got.get("reports"))
        if not got["reason"]:
            problems.append("no reason in words")
    if sni is not None:
        names = open(sni_log).read().split() if os.path.exists(sni_log) else []
        if names[:1] != [sni]:
            problems.append("SNI %s, not %s" % (names[:1], sni))
    return problems, got


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--probe", required=True)
    parser.add_argument("--wine", action="store_true")
    args = parser.parse_args()
    certs = tempfile.mkdtemp(prefix="tarn-tls-policy-")
    passed = failed = 0
    try:
        subprocess.run(["/bin/bash", os.path.join(SERVERS, "make_certs.sh"), certs], check=True)
        for case in CASES:
            outcome = run_case(args, certs, case)
            problems, got = outcome if isinstance(outcome, tuple) else (outcome, {})
            if problems:
                failed += 1
                print("FAILED %s: %s" % (case[0], "; ".join(problems)))
            else:
                passed += 1
                detail = got.get("protocol") + " " + got.get("suite") if case[6] == "none" \
                    else got.get("reason")
                print("ok     %s: %s" % (case[0], detail))
    finally:
        shutil.rmtree(certs, ignore_errors=True)
    print("tls policy: %d passed, %d failed" % (passed, failed))
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
