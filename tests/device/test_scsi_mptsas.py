"""The LSI SAS 1068 through the test protocol on the virt board, with a disk at target 2: the doorbell handshake
and the control messages, SCSI I/O through the request FIFO with fast and full replies, the configuration pages,
and the faults and refusals that bad requests get."""

import os
import struct

import pytest

from harness.pci import find_function
from harness.waiting import wait_until

ECAM = 0x40_1000_0000
BAR1 = 0x1000_0000
RAM = 0x4000_0000
REQUESTS, REPLIES, BUF, SENSE, SGL = RAM + 0x10_0000, RAM + 0x11_0000, RAM + 0x20_0000, RAM + 0x12_0000, RAM + 0x13_0000
DOORBELL, DIAG_SEQ, INTR_STATUS, REQUEST_FIFO, REPLY_FIFO = 0x00, 0x04, 0x30, 0x40, 0x44
READY, OPERATIONAL, FAULT = 0x1000_0000, 0x2000_0000, 0x4000_0000
SIMPLE, LAST, END_OF_BUFFER, END_OF_LIST = 0x10, 0x80, 0x40, 0x01
DISK = 1 << 20


@pytest.fixture
def mpt(launch, tmp_path):
    return start(launch, tmp_path)


def start(launch, tmp_path, vms=None):
    disk = tmp_path / "disk.img"
    disk.write_bytes(os.urandom(DISK))
    vm = launch("-M virt -cpu cortex-a57 -m 256M -nodefaults -device mptsas1068,id=hba "
                f"-blockdev driver=file,filename={disk},node-name=d0 "
                "-device scsi-hd,drive=d0,bus=hba.0,scsi-id=2,wwn=0x5000c50015ea71ac", ztest=True)
    if vms is not None:
        vms.append(vm)
    z = vm.ztest
    config = find_function(z, 0x0054_1000, "adapter")
    z.writel(config + 0x14, BAR1)
    z.writew(config + 0x04, 0x6)
    return z, disk


def handshake(z, message):
    """Sends a message through the doorbell and reads its reply, 16 bits at a time."""
    message = message.ljust(-(-len(message) // 4) * 4, b"\0")
    z.writel(BAR1 + DOORBELL, 0x4200_0000 | (len(message) // 4) << 16)
    z.writel(BAR1 + INTR_STATUS, 0)
    for (word,) in struct.iter_unpack("<I", message):
        z.writel(BAR1 + DOORBELL, word)
    halves = []
    while len(halves) < 2 or len(halves) < 2 * (halves[1] & 0xFF):
        halves.append(z.readl(BAR1 + DOORBELL) & 0xFFFF)
        z.writel(BAR1 + INTR_STATUS, 0)
        if len(halves) == 2 and halves[1] & 0xFF == 0:
            break
    z.writel(BAR1 + INTR_STATUS, 0)
    return struct.pack(f"<{len(halves)}H", *halves)


def state(z):
    return z.readl(BAR1 + DOORBELL) & 0xF000_FFFF


def ioc_init(z, max_devices=8, frame_size=128):
    reply = handshake(z, struct.pack("<BBBBBBBBIHHII", 0, 0, 0, 0x02, 0, max_devices, 1, 0, 0x77, frame_size, 0,
                                     0, 0).ljust(44, b"\0"))
    assert reply[3] == 0x02 and state(z) == OPERATIONAL
    for i in range(8):
        z.writel(BAR1 + REPLY_FIFO, REPLIES + 0x100 * i)


def wait_reply(z):
    def reply():
        value = z.readl(BAR1 + REPLY_FIFO)
        return None if value == 0xFFFFFFFF else [value]

    return wait_until(reply, "no reply came", timeout=30, interval=0.001)[0]


def scsi_io(context, cdb, sgl, target=2, length=0, direction=2, lun=0, chain_offset=0):
    head = struct.pack("<BBBBBBBBI", target, 0, chain_offset, 0x00, len(cdb), 18, 0, 0, context)
    head += bytes([0, lun]) + bytes(6) + struct.pack("<I", direction << 24) + cdb.ljust(16, b"\0")
    return head + struct.pack("<II", length, SENSE & 0xFFFFFFFF) + sgl


def simple(addr, length, flags=0):
    return struct.pack("<II", (SIMPLE | flags) << 24 | length, addr)


def post(z, request, at=REQUESTS):
    z.write(at, request)
    z.writel(BAR1 + REQUEST_FIFO, at)
    return wait_reply(z)


def full_reply(z, value):
    assert value & 0x8000_0000, hex(value)
    return z.read((value & 0x7FFF_FFFF) << 1, 36)


def test_control_messages(mpt):
    z, _ = mpt
    assert state(z) == READY
    facts = handshake(z, struct.pack("<BBBBBBBBI", 0, 0, 0, 0x03, 0, 0, 0, 0, 0x55))
    assert struct.unpack_from("<H", facts, 0)[0] == 0x0105 and facts[2] == 20 and facts[3] == 0x03
    assert struct.unpack_from("<I", facts, 8)[0] == 0x55
    assert (facts[38], struct.unpack_from("<H", facts, 30)[0]) == (8, 0x2102)
    # Maximum devices 0 means 256, which the one-byte field of the facts shows as 0.
    ioc_init(z, max_devices=0)
    assert handshake(z, struct.pack("<BBBBBBBBI", 0, 0, 0, 0x03, 0, 0, 0, 0, 1))[46] == 0
    port = handshake(z, struct.pack("<BBBBBBBBI", 0, 0, 0, 0x05, 0, 0, 0, 0, 2))
    assert (port[21], struct.unpack_from("<H", port, 26)[0]) == (0x30, 0x0009)
    assert handshake(z, struct.pack("<BBBBBBBBI", 0, 0, 0, 0x05, 0, 0, 9, 0, 3))[21] == 0
    # An unknown function faults the IOC, and the first fault code stays.
    z.writel(BAR1 + DOORBELL, 0x4201_0000)
    z.writel(BAR1 + DOORBELL, 0x0900_0000)
    assert state(z) == FAULT | 0x0001
    z.writel(BAR1 + REQUEST_FIFO, REQUESTS)
    assert state(z) == FAULT | 0x0001


def test_requests_before_ioc_init_fault(mpt):
    z, _ = mpt
    z.writel(BAR1 + REQUEST_FIFO, REQUESTS)
    wait_until(lambda: state(z) == FAULT | 0x0008, lambda: f"the state is {state(z):#x}", timeout=30, interval=0.001)


def test_scsi_io(mpt):
    z, disk = mpt
    ioc_init(z)
    # The reset that the IOC came out of is reported first, with its sense.
    reply = full_reply(z, post(z, scsi_io(1, bytes(6), simple(0, 0, LAST | END_OF_BUFFER | END_OF_LIST),
                                         direction=0)))
    assert (reply[12], reply[13], struct.unpack_from("<HI", reply, 14)[0]) == (2, 0x01, 0x45)
    assert z.read(SENSE, 3)[2] & 0xF == 6
    # READ(10) of 4 blocks at LBA 8 into two elements: a fast reply, just the context.
    read10 = bytes([0x28, 0, 0, 0, 0, 8, 0, 0, 4, 0])
    sgl = simple(BUF, 1024) + simple(BUF + 0x10000, 1024, LAST | END_OF_BUFFER | END_OF_LIST)
    assert post(z, scsi_io(0x1234, read10, sgl, length=2048)) == 0x1234
    assert z.read(BUF, 1024) + z.read(BUF + 0x10000, 1024) == disk.read_bytes()[8 * 512:12 * 512]
    # The same through a chain: the first list's last element points at a chained list elsewhere.
    chain = struct.pack("<II", (0x30 << 24) | 8, SGL)
    z.write(SGL, simple(BUF + 0x20400, 1024, LAST | END_OF_BUFFER | END_OF_LIST))
    chained = scsi_io(0x1235, read10, simple(BUF + 0x20000, 1024, LAST), length=2048, chain_offset=14) + chain
    z.write(BUF + 0x20000, bytes(2048))
    assert post(z, chained) == 0x1235
    assert z.read(BUF + 0x20000, 2048) == disk.read_bytes()[8 * 512:12 * 512]
    # Requests that are refused before they reach the disk, each with its IOC status.
    for request, status in [
        (scsi_io(2, read10, simple(BUF, 2048, LAST | END_OF_LIST), target=8, length=2048), 0x0042),
        (scsi_io(3, read10, simple(BUF, 2048, LAST | END_OF_LIST), target=3, length=2048), 0x0043),
        (scsi_io(4, read10, struct.pack("<II", 0x30 << 24 | 2048, BUF), length=2048), 0x0003),
        (scsi_io(5, read10, simple(BUF, 1024, LAST | END_OF_LIST), length=2048), 0x0003),
        (scsi_io(6, read10, simple(BUF, 2048, LAST | END_OF_LIST), length=2048, direction=1), 0x0044),
        (scsi_io(7, read10, simple(BUF, 1024, LAST | END_OF_LIST), length=1024), 0x0044),
    ]:
        reply = full_reply(z, post(z, request))
        assert (struct.unpack_from("<I", reply, 8)[0], reply[13], struct.unpack_from("<H", reply, 14)[0]) == \
            (request[8], 0x04, status)


def start_with_drive(launch, tmp_path):
    """The adapter with a zeroed disk behind a drive, whose throttle the test can set."""
    disk = tmp_path / "disk.img"
    disk.write_bytes(bytes(DISK))
    vm = launch("-M virt -cpu cortex-a57 -m 256M -nodefaults -device mptsas1068,id=hba "
                f"-drive if=none,id=d0,format=raw,file={disk} -device scsi-hd,drive=d0,bus=hba.0,scsi-id=2",
                ztest=True)
    z = vm.ztest
    config = next(ECAM + (devfn << 12) for devfn in range(0, 256, 8) if z.readl(ECAM + (devfn << 12)) == 0x0054_1000)
    z.writel(config + 0x14, BAR1)
    z.writew(config + 0x04, 0x6)
    return vm, z


def test_requests_beyond_the_credits_are_refused(launch, tmp_path):
    """Reads that wait in a throttle use up the 128 credits that the IOC facts grant: the next request is answered
    at once with insufficient resources, and once the reads have ended the credits are there again."""
    vm, z = start_with_drive(launch, tmp_path)
    facts = handshake(z, struct.pack("<BBBBBBBBI", 0, 0, 0, 0x03, 0, 0, 0, 0, 0x55))
    assert struct.unpack_from("<H", facts, 36)[0] == 128
    ioc_init(z)
    none = simple(0, 0, LAST | END_OF_BUFFER | END_OF_LIST)
    assert full_reply(z, post(z, scsi_io(1, bytes(6), none, direction=0)))[12] == 2  # the reset's report
    # One read a second, by the guest's clock, which the test does not advance.
    vm.zmp("block_set_io_throttle", {"device": "d0", "bps": 0, "bps_rd": 0, "bps_wr": 0, "iops": 0, "iops_rd": 1,
                                     "iops_wr": 0})
    read10 = bytes([0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0])
    # The first read goes through, and the throttle holds the ones after it.
    assert post(z, scsi_io(0xff, read10, simple(BUF, 512, LAST | END_OF_BUFFER | END_OF_LIST), length=512)) == 0xff
    for i in range(129):
        z.write(REQUESTS + 0x80 * i, scsi_io(0x100 + i, read10, simple(BUF + 512 * i, 512, LAST | END_OF_BUFFER |
                                                                       END_OF_LIST), length=512))
        z.writel(BAR1 + REQUEST_FIFO, REQUESTS + 0x80 * i)
    reply = full_reply(z, wait_reply(z))
    assert (struct.unpack_from("<I", reply, 8)[0], reply[13], struct.unpack_from("<H", reply, 14)[0]) == \
        (0x100 + 128, 0x04, 0x0006)
    assert state(z) == OPERATIONAL
    vm.zmp("block_set_io_throttle", {"device": "d0", "bps": 0, "bps_rd": 0, "bps_wr": 0, "iops": 0, "iops_rd": 0,
                                     "iops_wr": 0})
    fast = set()
    while len(fast) < 128:
        fast.add(wait_reply(z))
    assert fast == set(range(0x100, 0x100 + 128))
    assert post(z, scsi_io(0x300, read10, simple(BUF, 512, LAST | END_OF_BUFFER | END_OF_LIST), length=512)) == 0x300


def test_task_management_answers_once_its_cancellations_have_ended(launch, tmp_path):
    """Reads held in a throttle are aborted, one by its context and the rest as the task set: each abort is answered
    when the reads it terminated have ended, with their count."""
    vm, z = start_with_drive(launch, tmp_path)
    ioc_init(z)
    none = simple(0, 0, LAST | END_OF_BUFFER | END_OF_LIST)
    assert full_reply(z, post(z, scsi_io(1, bytes(6), none, direction=0)))[12] == 2  # the reset's report
    throttle = {"device": "d0", "bps": 0, "bps_rd": 0, "bps_wr": 0, "iops": 0, "iops_rd": 1, "iops_wr": 0}
    vm.zmp("block_set_io_throttle", throttle)
    read10 = bytes([0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0])
    assert post(z, scsi_io(0xff, read10, simple(BUF, 512, LAST | END_OF_BUFFER | END_OF_LIST), length=512)) == 0xff
    reads = [0x200, 0x201, 0x202]
    for i, context in enumerate(reads):
        z.write(REQUESTS + 0x80 * i, scsi_io(context, read10, simple(BUF + 512 * i, 512, LAST | END_OF_BUFFER |
                                                                     END_OF_LIST), length=512))
        z.writel(BAR1 + REQUEST_FIFO, REQUESTS + 0x80 * i)
    for i, (task_type, context, task_context) in enumerate([(0x01, 0x77, 0x200), (0x02, 0x78, 0)]):
        request = struct.pack("<BBBBBBBBI", 2, 0, 0, 0x01, 0, task_type, 0, 0, context).ljust(48, b"\0")
        z.write(REQUESTS + 0x80 * (3 + i), request + struct.pack("<I", task_context))
        z.writel(BAR1 + REQUEST_FIFO, REQUESTS + 0x80 * (3 + i))
    vm.zmp("query-status")  # a round trip that lets the request FIFO be taken in
    assert z.readl(BAR1 + REPLY_FIFO) == 0xFFFFFFFF
    vm.zmp("block_set_io_throttle", {**throttle, "iops_rd": 0})
    terminated, counts = set(), {}
    while len(terminated) + len(counts) < 5:
        reply = full_reply(z, wait_reply(z))
        context = struct.unpack_from("<I", reply, 8)[0]
        if reply[3] == 0x01:
            counts[context] = struct.unpack_from("<I", reply, 20)[0]
        else:
            assert struct.unpack_from("<H", reply, 14)[0] == 0x0048, hex(context)
            terminated.add(context)
    assert terminated == set(reads)
    assert counts == {0x77: 1, 0x78: 2}


def config(z, action, page_type, number, address=0, ext_type=0, length=0, addr=BUF):
    request = struct.pack("<BBBBHBBI", action, 0, 0, 0x04, 0, ext_type, 0, 0x99) + bytes(8)
    request += bytes([0, 0, number, page_type]) + struct.pack("<III", address, 0x10 << 24 | length, addr)
    reply = handshake(z, request)
    return struct.unpack_from("<H", reply, 14)[0], reply


def test_configuration_pages(mpt):
    z, _ = mpt
    status, reply = config(z, 1, 0x09, 0, length=76)
    assert status == 0 and reply[21] == 76 // 4
    page = z.read(BUF, 76)
    assert page[4:19] == b"ZOVA MPT Fusion" and page[60:76] == b"0000111122223333"
    # A short buffer gets what fits; the reply still tells the whole length.
    z.write(BUF, bytes(16))
    status, reply = config(z, 1, 0x00, 0, length=6)
    assert status == 0 and reply[21] == 3 and z.read(BUF, 8)[4:8] == b"ZO\0\0"
    for args, expected in [
        ((1, 0x09, 11), 0x0022),  # no such page
        ((0, 0x05, 0), 0x0021),  # a type without pages
        ((0, 0x0F, 0, 0, 0x11), 0x0021),  # an extended type without pages
        ((2, 0x09, 0), 0x0025),  # nothing can be written
        ((7, 0x09, 0), 0x0020),
        ((0, 0x0F, 0, 0x2000_0009, 0x12), 0x0022),  # handle 9 is target 0, which is empty
        ((0, 0x0F, 0, 0x2000_000B, 0x12), 0),  # handle 11 is target 2
        ((0, 0x0F, 0, 0x0000_000B, 0x12), 0x0022),  # no device after target 2
        ((0, 0x0F, 0, 8, 0x13), 0x0022),  # PHY 8 does not exist
    ]:
        assert config(z, *args)[0] == expected, args
    # Get-next from the start finds the disk's handle, 9 + its target.
    status, reply = config(z, 1, 0x0F, 0, 0x0000_FFFF, 0x12, length=36)
    assert status == 0 and struct.unpack_from("<H", reply, 4)[0] == 9
    page = z.read(BUF, 36)
    assert struct.unpack_from("<QHBBH", page, 12) == (0x5000C50015EA71AC, 3, 2, 0, 11)


PAGE_SIZES = [
    *[(0x09, n, size) for n, size in enumerate([76, 260, 12, 12, 112, 24, 8, 36, 8, 8, 8])],
    *[(0x00, n, size) for n, size in enumerate([12, 8, 32, 12, 20])],
    *[(0x01, n, size) for n, size in enumerate([28, 16, 12, 8, 8, 12, 60])],
]
EXTENDED_PAGE_SIZES = [(0x10, 0, 144), (0x10, 1, 116), (0x10, 2, 20), (0x10, 3, 44), (0x13, 0, 36), (0x13, 1, 28),
                       (0x12, 0, 36), (0x12, 1, 48), (0x12, 2, 20)]


def test_every_page_has_its_size(mpt):
    z, _ = mpt
    for page_type, number, size in PAGE_SIZES:
        status, reply = config(z, 0, page_type, number)
        assert (status, reply[21] * 4) == (0, size), (page_type, number)
    for ext_type, number, size in EXTENDED_PAGE_SIZES:
        address = 0x2000_000B if ext_type == 0x12 else 0
        status, reply = config(z, 0, 0x0F, number, address, ext_type)
        assert (status, struct.unpack_from("<H", reply, 4)[0] * 4, reply[6]) == (0, size, ext_type), (ext_type, number)
    # The SAS I/O unit page puts the disk on the PHY of its target, with the device's handle.
    status, _ = config(z, 1, 0x0F, 0, 0, 0x10, length=144)
    phys = [struct.unpack_from("<BBBBIHHI", z.read(BUF + 16 + 16 * i, 16)) for i in range(8)]
    assert phys[2] == (2, 0, 0, 0x09, 0x401, 11, 11, 0) and phys[0] == (0, 0, 0, 0x02, 0, 0, 0, 0)


@pytest.mark.parametrize("reset", ["diagnostic", "system"])
def test_a_reset_ends_a_handshake_left_half_done(launch, tmp_path, reset):
    vms = []
    z, _ = start(launch, tmp_path, vms)
    # A handshake of no words leaves the doorbell collecting, deaf to everything else.
    z.writel(BAR1 + DOORBELL, 0x4200_0000)
    z.writel(BAR1 + INTR_STATUS, 0)
    assert z.readl(BAR1 + DOORBELL) & 0x0800_0000
    if reset == "diagnostic":
        for key in (0x4, 0xB, 0x2, 0x7, 0xD):
            z.writel(BAR1 + DIAG_SEQ, key)
        z.writel(BAR1 + 0x08, 0x04)
    else:
        vms[0].zmp("system_reset")
        vms[0].zmp.wait_event("RESET", timeout=60)
        config = next(ECAM + (devfn << 12) for devfn in range(0, 256, 8)
                      if z.readl(ECAM + (devfn << 12)) == 0x0054_1000)
        z.writel(config + 0x14, BAR1)
        z.writew(config + 0x04, 0x6)
    assert z.readl(BAR1 + DOORBELL) & 0x0800_0000 == 0
    assert state(z) == READY
    facts = handshake(z, struct.pack("<BBBBBBBBI", 0, 0, 0, 0x03, 0, 0, 0, 0, 0x55))
    assert facts[3] == 0x03 and struct.unpack_from("<I", facts, 8)[0] == 0x55
