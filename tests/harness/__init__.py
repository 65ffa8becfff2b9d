"""What the Python tests share: running zova, talking to it, and making guests for it."""

from .channels import ZmpError
from .guests import GUEST_DIR, LinuxVm, build_guest, guest_image, run_guest, run_on_host
from .vm import ROOT, ZOVA, Vm, run_zova
from .waiting import wait_until

__all__ = ["GUEST_DIR", "ROOT", "ZOVA", "LinuxVm", "Vm", "ZmpError", "build_guest", "guest_image", "run_guest",
           "run_on_host", "run_zova", "wait_until"]
