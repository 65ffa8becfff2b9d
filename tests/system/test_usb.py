"""USB under Debian's own drivers: behind the PCI xHCI controller the guest enumerates a hub with a device on it,
a keyboard, a tablet, a mass-storage disk, a UAS adapter and a serial converter; keys sent from the monitor reach
the keyboard's input device, tablet moves reach the tablet's, an ext4 file system written through usb-storage
passes the host's e2fsck, data survives the trip through UAS streams, and bytes cross the serial line both ways."""

import hashlib
import re
import socket
import struct

import pytest

from harness.channels import Stream
from harness.ext4 import host_check, host_file, write_ext4
from harness.guests import LinuxVm, guest_image

MODULES = ["xhci_pci", "usbhid", "hid_generic", "evdev", "usb_storage", "uas", "sd_mod", "crc32c_generic", "ext4",
           "ftdi_sio"]
VIRT = "-M virt -cpu cortex-a57 -m 512M"
EV_KEY, EV_ABS = 1, 3
KEY_A, KEY_LEFTSHIFT = 30, 42


@pytest.fixture(scope="module")
def image():
    return guest_image(packages=["e2fsprogs"], modules=MODULES)


@pytest.fixture(scope="module")
def disk(tmp_path_factory):
    path = tmp_path_factory.mktemp("usb") / "disk.img"
    with path.open("wb") as f:
        f.truncate(64 << 20)
    return path


@pytest.fixture(scope="module")
def vm(image, disk):
    folder = disk.parent
    with (folder / "uas.img").open("wb") as f:
        f.truncate(16 << 20)
    devices = ("-device zova-xhci,id=xhci -device usb-hub,id=hub -device usb-kbd,port=1.2 -device usb-tablet"
               f" -drive if=none,id=d0,format=raw,file={disk} -device usb-storage,drive=d0,id=stick"
               f" -device usb-uas,id=uas -drive if=none,id=d1,format=raw,file={folder}/uas.img"
               " -device scsi-hd,bus=uas.0,drive=d1,serial=uasdisk"
               f" -chardev socket,id=line,path={folder}/line.sock,server=on,wait=off"
               " -device usb-serial,chardev=line,always-plugged=on")
    with LinuxVm(f"{VIRT} {devices}", image=image) as vm:
        vm.line = folder / "line.sock"
        vm.run_until("[ -b /dev/sdb ] && [ -c /dev/ttyUSB0 ]", "the disk and the serial port never came", timeout=60)
        yield vm


def disk_by_transport(vm, driver):
    """The guest's block device whose adapter's driver is `driver`."""
    for name in ("sda", "sdb"):
        if vm.run(f"basename $(readlink /sys/block/{name}/device/../../../driver) 2>/dev/null; true") == driver:
            return "/dev/" + name
    pytest.fail(f"no disk behind {driver}")


def usb_devices(vm):
    """Product names by bus path, as the guest's USB core found them."""
    listing = vm.run("cd /sys/bus/usb/devices && for d in [0-9]-*; do "
                     "[ -f $d/product ] && echo \"$d $(cat $d/product) $(cat $d/speed)\"; done; true")
    return {line.split(" ", 1)[0]: line.split(" ", 1)[1] for line in listing.splitlines() if ":" not in line}


def event_device(vm, name):
    # The HID driver registers the input device after the USB core has listed the device, later on a busy host.
    vm.run_until(f"grep -qx '{name}' /sys/class/input/event*/device/name", f"no input device {name}")
    for line in vm.run("grep -H . /sys/class/input/event*/device/name").splitlines():
        path, found = line.split(":", 1)
        if found == name:
            return "/dev/input/" + path.split("/")[4]
    pytest.fail(f"no input device {name}")


def read_events(vm, device, count, action):
    """Starts reading `count` input events, runs `action`, and returns (type, code, value) of each."""
    pid = vm.run(f"rm -f /tmp/ev; sh -c 'dd if={device} of=/tmp/ev bs=24 count={count} 2>/dev/null & echo $!'")
    # Events that come before the reader has the device open are not its.
    vm.run_until(f"ls -l /proc/{pid}/fd | grep -q {device}", "the reader never opened the device")
    action()
    vm.run_until(f"[ $(stat -c %s /tmp/ev) -ge {24 * count} ]", lambda: f"only {vm.run('stat -c %s /tmp/ev')} bytes")
    raw = bytes(int(b, 16) for b in vm.run("od -An -v -tx1 /tmp/ev").split())
    assert len(raw) == 24 * count
    return [struct.unpack_from("<HHi", raw, 24 * i + 16) for i in range(count)]


def test_the_guest_enumerates_every_device(vm):
    found = usb_devices(vm)
    products = sorted(found.values())
    assert products == ["USB Attached SCSI HBA 5000", "ZOVA USB HARDDRIVE 5000", "ZOVA USB Hub 12",
                        "ZOVA USB Keyboard 12", "ZOVA USB SERIAL 12", "ZOVA USB Tablet 480"], found
    # The keyboard sits behind the hub, the others on root ports.
    hub = next(path for path, product in found.items() if product.startswith("ZOVA USB Hub"))
    keyboard = next(path for path, product in found.items() if product.startswith("ZOVA USB Keyboard"))
    assert keyboard == hub + ".2"
    listing = vm.zmp("x-query-usb")["human-readable-text"]
    assert re.search(r"Port 1\.2, Speed 12 Mb/s, Product ZOVA USB Keyboard\n", listing)
    assert ", ID: stick\n" in listing
    assert "Product ZOVA USB Hub, ID: hub\n" in listing


def test_keys_from_the_monitor_reach_the_keyboard(vm):
    device = event_device(vm, "ZOVA ZOVA USB Keyboard")

    def send():
        vm.zmp("send-key", keys=[{"type": "zcode", "data": "shift"}, {"type": "zcode", "data": "a"}])

    events = [e for e in read_events(vm, device, 10, send) if e[0] == EV_KEY]
    assert (EV_KEY, KEY_LEFTSHIFT, 1) in events and (EV_KEY, KEY_A, 1) in events
    assert (EV_KEY, KEY_A, 0) in events


def test_tablet_moves_arrive_as_absolute_positions(vm):
    device = event_device(vm, "ZOVA ZOVA USB Tablet")

    def move():
        vm.zmp("input-send-event", events=[{"type": "abs", "data": {"axis": "x", "value": 0x4000}},
                                          {"type": "abs", "data": {"axis": "y", "value": 0x2000}}])

    events = read_events(vm, device, 3, move)
    assert (EV_ABS, 0, 0x4000) in events and (EV_ABS, 1, 0x2000) in events


def test_ext4_through_usb_storage_passes_the_hosts_check(vm, disk):
    device = disk_by_transport(vm, "usb-storage")
    digest = write_ext4(vm, device, drop_caches=True)
    assert not re.search(r"I/O error|Oops|WARNING:|BUG:|reset high-speed|reset SuperSpeed", vm.run("dmesg"))
    host_check(disk)
    assert hashlib.sha256(host_file(disk, "/data")).hexdigest() == digest


def test_data_survives_uas_streams(vm, disk):
    device = disk_by_transport(vm, "uas")
    assert vm.run(f"cat /sys/block/{device[5:]}/device/../../../../speed") == "5000"
    vm.run("dd if=/dev/urandom of=/tmp/pattern bs=64k count=64 2>/dev/null")
    vm.run(f"dd if=/tmp/pattern of={device} bs=64k conv=fsync 2>/dev/null", timeout=60)
    vm.run(f"echo 3 > /proc/sys/vm/drop_caches; dd if={device} bs=64k count=64 2>/dev/null | cmp - /tmp/pattern",
           timeout=60)
    # And the host's image holds the same bytes.
    host = (disk.parent / "uas.img").read_bytes()[:64 << 16]
    assert hashlib.sha256(host).hexdigest() == vm.run("sha256sum /tmp/pattern").split()[0]


def test_bytes_cross_the_serial_line_both_ways(vm):
    with socket.socket(socket.AF_UNIX) as line:
        line.connect(str(vm.line))
        host = Stream(line, vm.fail, vm.stalled, vm.process.pid)
        vm.run("stty -F /dev/ttyUSB0 raw -echo 115200")
        vm.run("echo from-guest > /dev/ttyUSB0")
        assert host.read_line() == "from-guest"
        pid = vm.run("sh -c 'head -c 9 /dev/ttyUSB0 > /tmp/line & echo $!'")
        vm.run_until(f"ls -l /proc/{pid}/fd | grep -q ttyUSB0", "the reader never opened the port")
        host.send(b"from-host")
        vm.run_until(f"! [ -d /proc/{pid} ]", "the reader never took its nine bytes")
        assert vm.run("cat /tmp/line") == "from-host"


def test_a_hot_plugged_mouse_comes_and_goes(vm):
    vm.zmp("device_add", driver="usb-mouse", id="hotmouse")
    vm.run_until("grep -q 'ZOVA USB Mouse' /sys/bus/usb/devices/*/product", "the mouse never came")
    vm.zmp("device_del", id="hotmouse")
    vm.zmp.wait_event("DEVICE_DELETED", device="hotmouse", timeout=60)
    vm.run_until("! grep -q 'ZOVA USB Mouse' /sys/bus/usb/devices/*/product", "the mouse never went")
    assert "hotmouse" not in vm.zmp("x-query-usb")["human-readable-text"]
