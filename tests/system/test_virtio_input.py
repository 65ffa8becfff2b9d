"""Virtio input devices under Debian's own driver: the guest finds a keyboard and a tablet with the names, ids
and event kinds their configuration space gives, keys sent from the monitor reach the keyboard's input device,
and tablet moves and wheel steps reach the tablet's."""

import struct

import pytest

from harness.guests import LinuxVm, guest_image

MODULES = ["virtio_pci", "virtio_input", "evdev"]
VIRT = "-M virt -cpu cortex-a57 -m 512M"
EV_SYN, EV_KEY, EV_REL, EV_ABS = 0, 1, 2, 3
KEY_A, KEY_LEFTSHIFT = 30, 42
REL_WHEEL = 8


@pytest.fixture(scope="module")
def vm():
    image = guest_image(modules=MODULES)
    with LinuxVm(f"{VIRT} -device virtio-keyboard-pci -device virtio-tablet-pci,serial=tab-1", image=image) as vm:
        vm.run_until("[ $(ls /dev/input | grep -c event) -ge 2 ]", "the input devices never came", timeout=60)
        yield vm


def event_device(vm, name):
    for line in vm.run("grep -H . /sys/class/input/event*/device/name").splitlines():
        path, found = line.split(":", 1)
        if found == name:
            return path.split("/")[4]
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


@pytest.mark.parametrize("name, ids, ev, serial", [
    ("ZOVA Virtio Keyboard", "0006 0627 0001 0001", "120003", ""),
    ("ZOVA Virtio Tablet", "0006 0627 0003 0002", "f", "tab-1"),
])
def test_the_guest_reads_each_configuration(vm, name, ids, ev, serial):
    sysfs = f"/sys/class/input/{event_device(vm, name)}/device"
    assert vm.run(f"cd {sysfs}/id && echo $(cat bustype vendor product version)") == ids
    assert vm.run(f"cat {sysfs}/capabilities/ev") == ev
    assert vm.run(f"cat {sysfs}/uniq") == serial


def test_keys_from_the_monitor_reach_the_keyboard(vm):
    device = "/dev/input/" + event_device(vm, "ZOVA Virtio Keyboard")

    def send():
        vm.zmp("send-key", keys=[{"type": "zcode", "data": "shift"}, {"type": "zcode", "data": "a"}])

    events = read_events(vm, device, 8, send)  # Each key goes in a report of its own.
    assert events[1::2] == [(EV_SYN, 0, 0)] * 4
    assert events[0:4:2] == [(EV_KEY, KEY_LEFTSHIFT, 1), (EV_KEY, KEY_A, 1)]
    assert sorted(events[4::2]) == [(EV_KEY, KEY_A, 0), (EV_KEY, KEY_LEFTSHIFT, 0)]


def test_tablet_moves_and_wheel_steps_reach_the_tablet(vm):
    device = "/dev/input/" + event_device(vm, "ZOVA Virtio Tablet")

    def move():
        vm.zmp("input-send-event", events=[{"type": "abs", "data": {"axis": "x", "value": 0x4000}},
                                          {"type": "abs", "data": {"axis": "y", "value": 0x2000}}])
        vm.zmp("input-send-event", events=[{"type": "btn", "data": {"button": "wheel-up", "down": True}}])

    events = read_events(vm, device, 5, move)
    assert events == [(EV_ABS, 0, 0x4000), (EV_ABS, 1, 0x2000), (EV_SYN, 0, 0), (EV_REL, REL_WHEEL, 1),
                      (EV_SYN, 0, 0)]
