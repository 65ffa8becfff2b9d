"""Vhost-user input under Debian's driver: a back end written here, in Python, serves the configuration and
both queues. The guest finds the device the back end describes, reads the events it sends, and its LED
requests reach the back end."""

import struct
import threading

import pytest

from harness.guests import LinuxVm, guest_image
from system.test_vhost_user import BOARD, GET_CONFIG, GET_QUEUE_NUM, PROTOCOL_F_CONFIG, PROTOCOL_F_REPLY_ACK, \
    SET_CONFIG, Backend

MODULES = ["virtio_pci", "virtio_input", "evdev"]
EV_SYN, EV_KEY, EV_LED = 0, 1, 0x11
KEY_A, LED_CAPSL = 30, 1


def record(select, subsel, u):
    return bytes([select, subsel, len(u)]) + bytes(5) + u.ljust(128, b"\0")


class InputServer(Backend):
    """A keyboard with one key and the caps-lock LED; `send` hands events to the guest."""

    protocol_features = PROTOCOL_F_REPLY_ACK | PROTOCOL_F_CONFIG
    queues = 2
    records = {
        (1, 0): b"Python Keyboard",
        (3, 0): struct.pack("<HHHH", 6, 0x1af4, 0x77, 1),
        (0x11, EV_KEY): bytes(KEY_A // 8) + bytes([1 << (KEY_A % 8)]),
        (0x11, EV_LED): bytes([1 << LED_CAPSL]),
    }

    def __init__(self, path):
        self.select = (0, 0)
        self.pending = []
        self.events_lock = threading.RLock()
        self.statuses = []
        self.status_seen = threading.Condition()
        super().__init__(path)

    def handle(self, conn, request, flags, payload, fds):
        if request == GET_QUEUE_NUM:
            return struct.pack("<Q", self.queues)
        if request == SET_CONFIG:
            offset, size, _ = struct.unpack_from("<III", payload)
            if offset == 0 and size >= 2:
                self.select = (payload[12], payload[13])
        if request == GET_CONFIG:
            offset, size, cflags = struct.unpack_from("<III", payload)
            found = self.records.get(self.select)
            config = record(*self.select, found) if found is not None else bytes(136)
            return struct.pack("<III", offset, size, cflags) + config[offset:offset + size].ljust(size, b"\0")
        return super().handle(conn, request, flags, payload, fds)

    def process(self, index):
        # Event buffers wait for events; status buffers are taken at once.
        if index == 0:
            with self.events_lock:
                vq = self.vqs[0]
                done = False
                while self.pending and vq.num and vq.enabled:
                    popped = self._pop(vq)
                    if popped is None:
                        break
                    head, chain = popped
                    self.write(chain[0][0], self.pending.pop(0))
                    self._push(vq, head, 8)
                    done = True
                if done:
                    self.notify(vq)
            return
        super().process(index)

    def send(self, events):
        with self.events_lock:
            self.pending += [struct.pack("<HHI", *e) for e in events]
        self.process(0)

    def serve(self, index, chain):
        data = b"".join(bytes(self.read(addr, length)) for addr, length, w in chain if not w)[:8]
        with self.status_seen:
            self.statuses.append(struct.unpack("<HHI", data))
            self.status_seen.notify_all()
        return 0


@pytest.fixture(scope="module")
def vm(tmp_path_factory):
    folder = tmp_path_factory.mktemp("vhost-user-input")
    server = InputServer(folder / "input.sock")
    image = guest_image(modules=MODULES)
    try:
        with LinuxVm(f"{BOARD} -chardev socket,id=vui,path={folder}/input.sock"
                     " -device vhost-user-input-pci,chardev=vui", image=image) as vm:
            vm.run_until("[ -c /dev/input/event0 ]", "the input device never came", timeout=60)
            vm.server = server
            yield vm
    finally:
        server.close()


def test_the_guest_sees_the_back_ends_device(vm):
    sysfs = "/sys/class/input/event0/device"
    assert vm.run(f"cat {sysfs}/name") == "Python Keyboard"
    assert vm.run(f"cd {sysfs}/id && echo $(cat bustype vendor product version)") == "0006 1af4 0077 0001"
    assert vm.run(f"cat {sysfs}/capabilities/ev") == "20003"


def test_events_from_the_back_end_reach_the_guest(vm):
    pid = vm.run("rm -f /tmp/ev; sh -c 'dd if=/dev/input/event0 of=/tmp/ev bs=24 count=2 2>/dev/null & echo $!'")
    vm.run_until(f"ls -l /proc/{pid}/fd | grep -q event0", "the reader never opened the device")
    vm.server.send([(EV_KEY, KEY_A, 1), (EV_SYN, 0, 0)])
    vm.run_until("[ $(stat -c %s /tmp/ev) -ge 48 ]", lambda: f"only {vm.run('stat -c %s /tmp/ev')} bytes")
    raw = bytes(int(b, 16) for b in vm.run("od -An -v -tx1 /tmp/ev").split())
    assert [struct.unpack_from("<HHi", raw, 24 * i + 16) for i in range(2)] == [(EV_KEY, KEY_A, 1), (EV_SYN, 0, 0)]


def test_led_requests_reach_the_back_end(vm):
    # An LED event written to the device goes to the status queue.
    vm.run("printf '\\0\\0\\0\\0\\0\\0\\0\\0\\0\\0\\0\\0\\0\\0\\0\\0\\021\\0\\001\\0\\001\\0\\0\\0' > /dev/input/event0")
    with vm.server.status_seen:
        assert vm.server.status_seen.wait_for(lambda: (EV_LED, LED_CAPSL, 1) in vm.server.statuses, 30)
