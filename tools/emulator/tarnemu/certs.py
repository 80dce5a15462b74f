"""A throwaway CA and a server certificate for localhost, made with openssl at start.

The server certificate names "localhost" and 127.0.0.1 both as an IP address and as a DNS name:
some TLS clients (mbedtls 2.x among them) match the host name they were given only against DNS
entries, also when that name is an address. The CA key is deleted once the server certificate is
signed, so nothing else can ever be issued under this CA.

For the broker's TLS listener two spoiled certificates with the same key are made beside it, so
that a client's refusals can be shown: one from the same CA for another name only
(broker-wrong-name.pem), and one for the right names from a second throwaway CA that nobody
trusts (broker-untrusted.pem; that CA's key is deleted too).
"""

import os
import subprocess

SERVER_NAMES = "DNS:localhost, DNS:127.0.0.1, IP:127.0.0.1"
WRONG_NAMES = "DNS:broker.invalid"
SERVER_EXTENSIONS = """basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = %s
"""
# The broker's certificates by the name the control command "broker tls NAME" takes.
BROKER_CERTIFICATES = {"trusted": "server.pem", "wrong-name": "broker-wrong-name.pem",
                       "untrusted": "broker-untrusted.pem"}


def _openssl(args, folder):
    proc = subprocess.run(["openssl"] + args, cwd=folder, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True)
    if proc.returncode != 0:
        raise RuntimeError("openssl %s failed:\n%s" % (args[0], proc.stdout))


def _make_ca(folder, name, pem, key, days, curve):
    _openssl(["req", "-x509"] + curve + [
        "-keyout", key, "-out", pem, "-days", str(days), "-subj",
        "/O=Tarn Emulator/CN=%s" % name,
        "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign"], folder)


def _sign(folder, csr, ca_pem, ca_key, out, names, days):
    ext = os.path.join(folder, "server.ext")
    with open(ext, "w") as handle:
        handle.write(SERVER_EXTENSIONS % names)
    _openssl(["x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key, "-CAcreateserial",
              "-out", out, "-days", str(days), "-extfile", ext, "-sha256"], folder)


def make_certificates(folder, days=7):
    """Writes ca.pem, server.pem and server.key into folder, and the broker's spoiled
    certificates beside them; returns the paths of the first three."""
    ca_pem = os.path.join(folder, "ca.pem")
    ca_key = os.path.join(folder, "ca.key")
    other_pem = os.path.join(folder, "untrusted-ca.pem")
    other_key = os.path.join(folder, "untrusted-ca.key")
    server_pem = os.path.join(folder, "server.pem")
    server_key = os.path.join(folder, "server.key")
    csr = os.path.join(folder, "server.csr")
    curve = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    broker = {name: os.path.join(folder, file) for name, file in BROKER_CERTIFICATES.items()}
    old_umask = os.umask(0o077)
    try:
        _make_ca(folder, "Tarn Emulator Test CA", ca_pem, ca_key, days, curve)
        _make_ca(folder, "Tarn Emulator Untrusted CA", other_pem, other_key, days, curve)
        _openssl(["req"] + curve + ["-keyout", server_key, "-out", csr, "-subj",
                                    "/O=Tarn Emulator/CN=localhost"], folder)
        _sign(folder, csr, ca_pem, ca_key, server_pem, SERVER_NAMES, days)
        _sign(folder, csr, ca_pem, ca_key, broker["wrong-name"], WRONG_NAMES, days)
        _sign(folder, csr, other_pem, other_key, broker["untrusted"], SERVER_NAMES, days)
    finally:
        os.umask(old_umask)
        for leftover in (ca_key, other_key, csr, os.path.join(folder, "server.ext"),
                         os.path.join(folder, "ca.srl"), os.path.join(folder, "untrusted-ca.srl")):
            if os.path.exists(leftover):
                os.remove(leftover)
    for pem in [ca_pem, other_pem] + list(broker.values()):
        os.chmod(pem, 0o644)
    return ca_pem, server_pem, server_key
