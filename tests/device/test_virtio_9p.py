"""virtio-9p through the test protocol on virtio-mmio and PCI: 9P2000.L messages that a guest sends, whose lengths
the server must bound before it works on them."""

import struct

import pytest

from harness.vm import QUARANTINE_PEAK
from harness.virtio import RING_RESET, TRANSPORTS, VERSION_1, Virtio, device_options

TVERSION, RVERSION, TATTACH, RATTACH, TXATTRCREATE, RLERROR = 100, 101, 104, 105, 32, 7
TGETATTR = 24
NOFID = 0xffff_ffff
E2BIG = 7
MSIZE = 8192


def string(text):
    return struct.pack("<H", len(text)) + text.encode()


def message(kind, body, tag=1):
    return struct.pack("<IBH", 7 + len(body), kind, tag) + body


def call(driver, kind, body):
    """The type and body of the reply."""
    written, reply = driver.request(0, message(kind, body), MSIZE)
    size, answer, _ = struct.unpack("<IBH", reply[:7])
    assert size == written
    return answer, reply[7:size]


@pytest.fixture(params=TRANSPORTS)
def session(request, launch, tmp_path):
    """A 9P2000.L session with fid 0 on the root of an empty export."""
    vm = launch("-M virt -cpu cortex-a57 -m 128M -nodefaults",
                f"-fsdev local,id=fs0,path={tmp_path},security_model=none",
                device_options(request.param, "9p", ",fsdev=fs0,mount_tag=share"), ztest=True)
    driver = Virtio(vm.ztest, request.param, 9, 1, VERSION_1)
    assert call(driver, TVERSION, struct.pack("<I", MSIZE) + string("9P2000.L")) == \
        (RVERSION, struct.pack("<I", MSIZE) + string("9P2000.L"))
    answer, _ = call(driver, TATTACH, struct.pack("<II", 0, NOFID) + string("root") + string("") +
                     struct.pack("<I", 0))
    assert answer == RATTACH
    driver.vm = vm
    return driver


def test_an_extended_attribute_larger_than_the_largest_is_refused_before_it_is_allocated(session):
    # The value that a Txattrcreate announces is collected in memory until the clunk: 1 GiB of it is refused at
    # once, and the largest value is still taken.
    body = struct.pack("<I", 0) + string("user.big") + struct.pack("<QI", 1 << 30, 0)
    assert call(session, TXATTRCREATE, body) == (RLERROR, struct.pack("<I", E2BIG))
    assert session.vm.peak_memory() < (384 << 20) + QUARANTINE_PEAK, f"{session.vm.peak_memory() >> 20} MiB"
    body = struct.pack("<I", 0) + string("user.big") + struct.pack("<QI", 65536, 0)
    assert call(session, TXATTRCREATE, body)[0] == TXATTRCREATE + 1
    assert not session.status() & 0x40


def test_a_request_in_flight_when_its_queue_is_reset_ends_before_the_reset(launch, tmp_path):
    """A Tgetattr, which the server hands to a worker thread, and in the same breath a reset of its queue and the
    new rings: the request must end before the reset does, and its reply must not reach the new ring, which
    serves its first request. Without ioeventfd the server takes the request in the notify itself, and nothing
    else runs before the commands that follow it in one batch."""
    vm = launch("-M virt -cpu cortex-a57 -m 128M -nodefaults", f"-fsdev local,id=fs0,path={tmp_path},security_model=none",
                device_options("pci-no-ioeventfd", "9p", ",fsdev=fs0,mount_tag=share"), ztest=True)
    driver = Virtio(vm.ztest, "pci", 9, 1, VERSION_1 | RING_RESET)
    assert call(driver, TVERSION, struct.pack("<I", MSIZE) + string("9P2000.L"))[0] == RVERSION
    assert call(driver, TATTACH, struct.pack("<II", 0, NOFID) + string("root") + string("") +
                struct.pack("<I", 0))[0] == RATTACH
    driver.offer(0, [(driver.alloc(message(TGETATTR, struct.pack("<IQ", 0, 0x3fff))), 19, False),
                     (driver.alloc(MSIZE), MSIZE, True)])
    ring = driver.ring(0)
    commands = [("writew", hex(driver.notify_at[0]), "0x0")] + driver.queue_reset_commands(0, clear=False)
    commands[4:4] = [("writew", hex(ring + 0x1000 + 2), "0x0"), ("writew", hex(ring + 0x2000 + 2), "0x0")]
    z = driver.z
    z.send("".join(" ".join(map(str, command)) + "\n" for command in commands))
    assert [z.read_line() for _ in commands] == ["OK"] * len(commands)
    z.clock_step(1_000_000)
    assert z.readw(ring + 0x2000 + 2) == 0, "the reply went into the new ring"
    assert z.readl(driver.common + 28) & 0xffff == 1
    assert call(driver, TVERSION, struct.pack("<I", MSIZE) + string("9P2000.L"))[0] == RVERSION
    assert not driver.status() & 0x40
