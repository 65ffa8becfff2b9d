"""virtio-9p through the test protocol on virtio-mmio and PCI: 9P2000.L messages that a guest sends, whose lengths
the server must bound before it works on them."""

import struct

import pytest

from harness.vm import QUARANTINE_PEAK
from harness.virtio import TRANSPORTS, VERSION_1, Virtio, device_options

TVERSION, RVERSION, TATTACH, RATTACH, TXATTRCREATE, RLERROR = 100, 101, 104, 105, 32, 7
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
