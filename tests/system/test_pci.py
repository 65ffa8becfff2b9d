"""PCI Express under Debian's Linux on virt: a switch behind a root port is enumerated with its ports and the disk
below it, and errors injected from the monitor into a port and into the disk reach the kernel's error reporting
through the root port."""


import pytest

from harness.guests import LinuxVm, guest_image
from harness.vm import Vm

VIRT = "-M virt -cpu cortex-a57 -m 512M"
SWITCH = ("-device pcie-root-port,id=rp,chassis=1,slot=1 -device x3130-upstream,id=up,bus=rp "
          "-device xio3130-downstream,id=down,bus=up,chassis=2,slot=1")


@pytest.fixture(scope="module")
def image():
    return guest_image(modules=["virtio_pci", "virtio_blk"])


@pytest.fixture
def disk(tmp_path):
    path = tmp_path / "disk.img"
    with path.open("wb") as f:
        f.truncate(16 << 20)
    return path


def guest_devices(vm):
    """Vendor and device id of each function that the guest found, by its address."""
    listing = vm.run("for d in /sys/bus/pci/devices/*; do echo ${d##*/} $(cat $d/vendor) $(cat $d/device); done")
    return {line.split()[0]: (int(line.split()[1], 16), int(line.split()[2], 16)) for line in listing.splitlines()}


def host_devices(vm):
    """The same from query-pci, walking the bridges."""
    found = {}

    def walk(devices):
        for dev in devices:
            address = f"0000:{dev['bus']:02x}:{dev['slot']:02x}.{dev['function']:x}"
            found[address] = (dev["id"]["vendor"], dev["id"]["device"])
            walk(dev.get("pci_bridge", {}).get("devices", []))

    for bus in vm.zmp("query-pci"):
        walk(bus["devices"])
    return found


def wait_for(vm, text):
    """The kernel's log once it holds `text`."""
    vm.run_until(f"dmesg | grep -q '{text}'", lambda: f"the kernel never said {text!r}:\n{vm.run('dmesg | tail -30')}",
                 timeout=60)
    return vm.run("dmesg")


def test_switch_is_enumerated_and_errors_reach_the_root_port(image, disk):
    with LinuxVm(f"{VIRT} {SWITCH} -blockdev driver=file,filename={disk},node-name=disk0 "
                 "-device virtio-blk-pci,drive=disk0,id=vd,bus=down,aer=on", image=image) as vm:
        guest = guest_devices(vm)
        ids = set(guest.values())
        assert {(0x1b36, 0x000c), (0x104c, 0x8232), (0x104c, 0x8233), (0x1af4, 0x1042)} <= ids, guest
        assert guest == host_devices(vm)
        vm.run_until("[ -e /sys/block/vda ]", "the disk never came")

        reply = vm.zmp("human-monitor-command", **{"command-line": "pcie_aer_inject_error -c down BAD_TLP"})
        assert reply.startswith("OK id: down"), reply
        log = wait_for(vm, "BadTLP")
        assert "Corrected error message received from 0000:02:00.0" in log, log
        assert "error status/mask=00000040/0000e000" in log, log

        reply = vm.zmp("human-monitor-command", **{"command-line": "pcie_aer_inject_error vd POISON_TLP"})
        assert reply.startswith("OK id: vd"), reply
        # The kernel's handling ends with its recovery, which fails for a driver without error callbacks.
        log = wait_for(vm, "AER: device recovery")
        assert "severity=Uncorrected (Non-Fatal)" in log, log
        assert "virtio-pci 0000:03:00.0:   device [1af4:1042] error status/mask=00001000/00000000" in log, log


def test_injection_errors_are_reported():
    with Vm(f"{VIRT} -S -display none {SWITCH}") as vm:
        hmp = lambda line: vm.zmp("human-monitor-command", **{"command-line": line}).replace("\r\n", "\n")
        assert hmp("pcie_aer_inject_error nothing DLP") == \
            "id or pci device path is invalid or device not found. nothing\n"
        assert hmp("pcie_aer_inject_error -c rp 0x41") == "failed to inject error: Invalid argument\n"
        assert hmp("pcie_aer_inject_error rp 12z") == 'invalid error status value. "12z"'
