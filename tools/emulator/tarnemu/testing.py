"""The emulator as a fixture of Python tests: started in a folder of its own on free loopback
ports, stopped by the test (and by itself when the test process ends).

    emulator = RunningEmulator.start()          # or start(folder)
    emulator.ctl("publish", devid="TG2C0001", kind=3, records=[...])
    emulator.stop()
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile

from .control import Control

EMULATOR = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                        "tarn_emulator.py")
ACCOUNTS = os.path.join(os.path.dirname(EMULATOR), "accounts.json")
START_TIMEOUT_S = 60


class RunningEmulator:
    def __init__(self, folder, state, own_folder):
        self.folder = folder
        self.state = state
        self._own_folder = own_folder
        self.control = Control(folder)

    @classmethod
    def start(cls, folder=None):
        own = folder is None
        if own:
            folder = tempfile.mkdtemp(prefix="tarn-emu-")
        started = subprocess.run([sys.executable, EMULATOR, "start", "--dir", folder,
                                  "--watch-pid", str(os.getpid())], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True, timeout=START_TIMEOUT_S)
        if started.returncode != 0:
            raise RuntimeError("the emulator did not start:\n%s" % started.stderr)
        return cls(folder, json.loads(started.stdout), own)

    @property
    def rest_port(self):
        return self.state["rest_port"]

    @property
    def cred_port(self):
        return self.state["cred_port"]

    @property
    def ca(self):
        return self.state["ca"]

    @staticmethod
    def account(index=0):
        """An account of the default accounts file: {"username", "password", ...}."""
        with open(ACCOUNTS) as handle:
            return json.load(handle)["accounts"][index]

    def ctl(self, cmd, **args):
        return self.control.call(cmd, **args)

    def stop(self):
        subprocess.run([sys.executable, EMULATOR, "stop", "--dir", self.folder],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
        if self._own_folder:
            shutil.rmtree(self.folder, ignore_errors=True)
