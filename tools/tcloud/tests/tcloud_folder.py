"""A folder of its own for the tcloud tests: tcloud and the library copied from the build, the
cloud emulator started in it, a password file only the user reads, and the environment that
points tcloud at the emulator's account."""

import os
import shutil
import tempfile

from tarnemu.testing import RunningEmulator


def prepare(prefix, build):
    """Returns the folder, the running emulator and tcloud's environment."""
    work = tempfile.mkdtemp(prefix=prefix)
    for name in ("tcloud", "libTarnCloud.so"):
        shutil.copy(os.path.join(build, name), work)
    emulator = RunningEmulator.start(os.path.join(work, "emulator"))
    password = os.path.join(work, "password")
    with open(os.open(password, os.O_WRONLY | os.O_CREAT, 0o600), "w") as handle:
        handle.write(RunningEmulator.account()["password"] + "\n")
    env = dict(os.environ, TCLOUD_USER="demo", TCLOUD_PASSWORD_FILE=password,
               TCLOUD_REST_SERVER="127.0.0.1:%d" % emulator.rest_port,
               TCLOUD_MQTT_SERVER="127.0.0.1:%d" % emulator.cred_port)
    return work, emulator, env
