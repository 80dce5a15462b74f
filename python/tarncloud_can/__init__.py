"""A python-can interface for TarnCloud gateways, over libTarnCloud.so's exported functions.

    bus = can.Bus(interface="tarncloud", channel="0:1", user="alice",
                  password_file="~/.tcloud-password", rest_server="cloud.example")
"""

from .bus import TarnCloudBus

__version__ = "1.0.11"
__all__ = ["TarnCloudBus"]
