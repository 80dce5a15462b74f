#!/usr/bin/python3
"""Tells a memory-scanning test the secrets the emulator handed out in its session, masked.

    secret_needles.py EMULATOR_DIR ACCOUNTS_FILE USER MASK_HEX

prints one line per secret, "NAME HEX", with every byte XOR-ed with the mask (repeated): the
account's password (from the accounts file), each REST session token the library sent back in a
"Cookie: jwt=" header (from the emulator's record of the requests), and the account's MQTT
password (asked from the credential endpoint, as the library asks). The test keeps only these
masked forms, so that no plain copy of a secret of its own lies in the memory it scans.
"""

import json
import os
import ssl
import sys
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools",
                                "emulator"))
from tarnemu.control import Control, read_state  # noqa: E402


def masked(secret, mask):
    data = secret.encode("utf-8")
    return bytes(b ^ mask[i % len(mask)] for i, b in enumerate(data)).hex()


def main():
    folder, accounts_file, user, mask_hex = sys.argv[1:5]
    mask = bytes.fromhex(mask_hex)
    with open(accounts_file) as handle:
        account = next(a for a in json.load(handle)["accounts"] if a["username"] == user)
    print("password", masked(account["password"], mask))

    tokens = []
    for request in Control(folder).call("requests"):
        for line in request.get("head", "").split("\r\n"):
            if line.lower().startswith("cookie:"):
                for part in line.split(":", 1)[1].split(";"):
                    name, _, value = part.strip().partition("=")
                    if name == "jwt" and value and value not in tokens:
                        tokens.append(value)
    for token in tokens:
        print("rest_token", masked(token, mask))

    state = read_state(folder)
    context = ssl.create_default_context(cafile=state["ca"])
    devices = [{"devtype": d["devtype"], "devid": d["devid"]} for d in account["devices"]]
    body = json.dumps({"username": user, "password": account["password"],
                       "devices": devices}).encode()
    request = urllib.request.Request("https://localhost:%d/v1/userLogin" % state["cred_port"],
                                     data=body, headers={"Content-Type": "application/json"})
    reply = json.load(urllib.request.urlopen(request, context=context, timeout=30))
    print("mqtt_token", masked(reply["token"], mask))


if __name__ == "__main__":
    main()
