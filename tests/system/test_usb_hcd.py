"""USB 1.1 and 2.0 controllers under Debian's own drivers: a disk and a tablet behind each PCI controller are
enumerated at the controller's speed, and the disk holds what the guest writes to it."""

import hashlib

import pytest

from harness.guests import LinuxVm, guest_image

MODULES = ["ehci_hcd", "ehci_pci", "ohci_hcd", "ohci_pci", "usbhid", "hid_generic", "usb_storage", "sd_mod"]
VIRT = "-M virt -cpu cortex-a57 -m 512M"


@pytest.fixture(scope="module")
def image():
    return guest_image(modules=MODULES)


def usb_devices(vm):
    """Product names and speeds by bus path, as the guest's USB core found them."""
    listing = vm.run("cd /sys/bus/usb/devices && for d in [0-9]-*; do "
                     "[ -f $d/product ] && echo \"$d $(cat $d/product) $(cat $d/speed)\"; done; true")
    return {line.split(" ", 1)[0]: line.split(" ", 1)[1] for line in listing.splitlines() if ":" not in line}


def wait_for_disk(vm):
    vm.run_until("[ -b /dev/sda ]", "the disk never came", timeout=60)


@pytest.mark.parametrize("controller, speed", [("usb-ehci", "480"), ("pci-ohci,num-ports=4", "12")])
def test_controller_enumerates_and_carries_a_disk(image, tmp_path, controller, speed):
    disk = tmp_path / "disk.img"
    with disk.open("wb") as f:
        f.truncate(16 << 20)
    devices = (f"-device {controller},id=hc -drive if=none,id=d0,format=raw,file={disk}"
               " -device usb-storage,drive=d0 -device usb-tablet")
    with LinuxVm(f"{VIRT} {devices}", image=image) as vm:
        wait_for_disk(vm)
        found = sorted(usb_devices(vm).values())
        assert found == [f"ZOVA USB HARDDRIVE {speed}", f"ZOVA USB Tablet {speed}"], found
        vm.run("head -c 1048576 /dev/urandom > /tmp/data; dd if=/tmp/data of=/dev/sda bs=64k seek=3 conv=fsync"
               " 2>/dev/null")
        written = vm.run("sha256sum /tmp/data").split()[0]
        vm.run("echo 3 > /proc/sys/vm/drop_caches")
        assert vm.run("dd if=/dev/sda bs=64k skip=3 count=16 2>/dev/null | sha256sum").split()[0] == written
        vm.run("sync")
    assert hashlib.sha256(disk.read_bytes()[3 << 16:(3 << 16) + (1 << 20)]).hexdigest() == written


def test_full_speed_devices_go_to_the_companion(image, tmp_path):
    disk = tmp_path / "disk.img"
    with disk.open("wb") as f:
        f.truncate(16 << 20)
    # The ICH9 EHCI lends its six ports to an OHCI for the devices that are not high-speed.
    devices = ("-device ich9-usb-ehci1,id=ehci -device pci-ohci,masterbus=ehci.0,num-ports=6"
               f" -drive if=none,id=d0,format=raw,file={disk} -device usb-storage,drive=d0,bus=ehci.0"
               " -device usb-serial,chardev=c,bus=ehci.0,always-plugged=on -chardev null,id=c")
    with LinuxVm(f"{VIRT} {devices}", image=image) as vm:
        wait_for_disk(vm)
        vm.run_until("[ $(ls /sys/bus/usb/devices | grep -c -v :) -ge 4 ]", "the four devices never came", timeout=60)
        found = sorted(usb_devices(vm).values())
        assert found == ["ZOVA USB HARDDRIVE 480", "ZOVA USB SERIAL 12"], found
