"""A throwaway CA and a server certificate for localhost, made with openssl at start.

The server certificate names "localhost" and 127.0.0.1 both as an IP address and as a DNS name:
some TLS clients (mbedtls 2.x among them) match the host name they were given only against DNS
entries, also when that name is an address. The CA key is deleted once the server certificate is
signed, so nothing else can ever be issued under this CA.
"""

import os
import subprocess

SERVER_EXTENSIONS = """basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost, DNS:127.0.0.1, IP:127.0.0.1
"""


def _openssl(args, folder):
    proc = subprocess.run(["openssl"] + args, cwd=folder, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True)
    if proc.returncode != 0:
        raise RuntimeError("openssl %s failed:\n%s" % (args[0], proc.stdout))


def make_certificates(folder, days=7):
    """Writes ca.pem, server.pem and server.key into folder; returns their paths."""
    ca_pem = os.path.join(folder, "ca.pem")
    ca_key = os.path.join(folder, "ca.key")
    server_pem = os.path.join(folder, "server.pem")
    server_key = os.path.join(folder, "server.key")
    csr = os.path.join(folder, "server.csr")
    ext = os.path.join(folder, "server.ext")
    curve = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    old_umask = os.umask(0o077)
    try:
        _openssl(["req", "-x509"] + curve + [
            "-keyout", ca_key, "-out", ca_pem, "-days", str(days), "-subj",
            "/O=Tarn Emulator/CN=Tarn Emulator Test CA",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign"], folder)
        _openssl(["req"] + curve + ["-keyout", server_key, "-out", csr, "-subj",
                                    "/O=Tarn Emulator/CN=localhost"], folder)
        with open(ext, "w") as handle:
            handle.write(SERVER_EXTENSIONS)
        _openssl(["x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key,
                  "-CAcreateserial", "-out", server_pem, "-days", str(days), "-extfile", ext,
                  "-sha256"], folder)
    finally:
        os.umask(old_umask)
        for leftover in (ca_key, csr, ext, os.path.join(folder, "ca.srl")):
            if os.path.exists(leftover):
                os.remove(leftover)
    os.chmod(ca_pem, 0o644)
    os.chmod(server_pem, 0o644)
    return ca_pem, server_pem, server_key
