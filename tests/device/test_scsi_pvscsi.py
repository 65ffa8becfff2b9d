"""The VMware paravirtual SCSI adapter through the test protocol on the virt board, with a disk on its bus: the
command register and its set-up commands, requests from the request ring with their data in guest buffers or SG
lists, completions with sense data and host statuses, and the checks that keep a bad descriptor from a device."""

import os
import struct

import pytest

from harness.pci import find_function
from harness.waiting import wait_until

ECAM = 0x40_1000_0000
BAR0 = 0x1000_0000
RAM = 0x4000_0000
RINGS_STATE, MSG_RING, CMP_RING = RAM + 0x10_0000, RAM + 0x10_1000, RAM + 0x10_2000
REQ_RING = RAM + 0x11_0000  # four pages
SENSE, SGL, DATA = RAM + 0x12_0000, RAM + 0x12_1000, RAM + 0x20_0000
COMMAND, COMMAND_DATA, COMMAND_STATUS, INTR_STATUS, INTR_MASK, KICK_RW = 0x0, 0x4, 0x8, 0x100C, 0x2010, 0x4018
SETUP_RINGS, ABORT, SETUP_MSG_RING = 3, 6, 8
FAILED = 0xFFFFFFFF
SG_LIST, TO_HOST, TO_DEVICE = 0x01, 0x08, 0x10
DISK_SIZE = 1 << 20


@pytest.fixture
def adapter(launch, tmp_path):
    return start(launch, tmp_path)


def start(launch, tmp_path):
    disk = tmp_path / "disk.img"
    disk.write_bytes(os.urandom(DISK_SIZE))
    vm = launch("-M virt -cpu cortex-a57 -m 256M -nodefaults -device pvscsi,id=hba "
                f"-blockdev driver=file,filename={disk},node-name=d0 -device scsi-hd,drive=d0,bus=hba.0,scsi-id=3",
                ztest=True)
    z = vm.ztest
    config = find_function(z, 0x07C0_15AD, "adapter")
    z.writel(config + 0x10, BAR0)
    z.writew(config + 0x04, 0x6)
    return z, config, disk


def command(z, code, data=b""):
    z.writel(BAR0 + COMMAND, code)
    for i in range(0, len(data), 4):
        z.writel(BAR0 + COMMAND_DATA, struct.unpack_from("<I", data, i)[0])
    return z.readl(BAR0 + COMMAND_STATUS)


def setup_rings(z, req_pages=1, cmp_pages=1):
    data = struct.pack("<IIQ", req_pages, cmp_pages, RINGS_STATE >> 12)
    data += struct.pack("<32Q", *[(REQ_RING >> 12) + i if i < req_pages else 0 for i in range(32)])
    data += struct.pack("<32Q", *[(CMP_RING >> 12) + i if i < cmp_pages else 0 for i in range(32)])
    return command(z, SETUP_RINGS, data)


def rings_state(z):
    return struct.unpack("<6I", z.read(RINGS_STATE, 24))


def descriptor(context, cdb, target=3, flags=0, addr=0, length=0, lun=b"\0" * 8, sense_len=0):
    return (struct.pack("<QQQQII", context, addr, length, SENSE, sense_len, flags) + cdb.ljust(16, b"\0") +
            struct.pack("<B8sBBB", len(cdb), lun, 0, 0, target)).ljust(128, b"\0")


def submit(z, *descriptors):
    """Puts the descriptors in the request ring, kicks and returns their completions."""
    prod, _, _, done, _, _ = rings_state(z)
    for i, d in enumerate(descriptors):
        z.write(REQ_RING + ((prod + i) % 32) * 128, d)
    z.writel(RINGS_STATE, prod + len(descriptors))
    z.writel(BAR0 + KICK_RW, 0)
    wait_until(lambda: rings_state(z)[3] >= done + len(descriptors), "the completions did not come", timeout=30,
               interval=0.001)
    return [struct.unpack("<QQIHH", z.read(CMP_RING + ((done + i) % 128) * 32, 24)) for i in range(len(descriptors))]


def clear_unit_attention(z):
    """The disk's first command reports its power-on."""
    [first] = submit(z, descriptor(0, bytes(6), sense_len=32))
    assert first[2:] == (18, 0, 2) and z.read(SENSE, 14)[12:14] == b"\x29\x00"
    [second] = submit(z, descriptor(0, bytes(6)))
    assert second[2:] == (0, 0, 0)


def test_commands_and_ring_setup(adapter):
    z, config, _ = adapter
    assert z.readl(config + 0x2C) == 0x07C0_15AD and z.readb(config + 0x08) == 2
    # A kick before the rings exist reads nothing.
    z.write(RINGS_STATE, struct.pack("<II", 5, 0xAAAA))
    z.writel(BAR0 + KICK_RW, 0)
    assert rings_state(z)[1] == 0xAAAA
    # The message ring answers 34 also when there are no rings to go with it, and is then not set up.
    assert command(z, SETUP_MSG_RING, struct.pack("<II16Q", 1, 0, MSG_RING >> 12, *[0] * 15)) == 34
    # A data word without a command runs the unknown command; a missing word leaves "not enough data".
    z.writel(BAR0 + COMMAND_DATA, 1)
    assert z.readl(BAR0 + COMMAND_STATUS) == FAILED
    z.writel(BAR0 + COMMAND, ABORT)
    assert z.readl(BAR0 + COMMAND_STATUS) == 0xFFFFFFFE
    for pages in (0, 33):
        assert setup_rings(z, req_pages=pages) == FAILED
    assert setup_rings(z, req_pages=2) == 0
    assert rings_state(z) == (0, 0, 6, 0, 0, 7)
    assert command(z, SETUP_MSG_RING, struct.pack("<II16Q", 17, 0, *[0] * 16)) == FAILED
    assert command(z, SETUP_MSG_RING, struct.pack("<II16Q", 1, 0, MSG_RING >> 12, *[0] * 15)) == 34
    assert struct.unpack("<3I", z.read(RINGS_STATE + 128, 12)) == (0, 0, 5)
    # Clearing the status is write-one-to-clear; the mask reads back.
    z.writel(BAR0 + INTR_MASK, 0x5)
    assert z.readl(BAR0 + INTR_MASK) == 0x5


def test_data_through_buffers_and_sg_lists(adapter):
    z, _, disk = adapter
    assert setup_rings(z) == 0
    clear_unit_attention(z)
    payload = os.urandom(8 * 512)
    # WRITE(10) of 8 blocks at LBA 16 from two SG elements of 1 KiB and 3 KiB.
    z.write(DATA, payload[:1024])
    z.write(DATA + 0x10000, payload[1024:])
    z.write(SGL, struct.pack("<QII", DATA, 1024, 0) + struct.pack("<QII", DATA + 0x10000, 3072, 0))
    write10 = bytes([0x2A, 0, 0, 0, 0, 16, 0, 0, 8, 0])
    [(context, data_len, sense_len, host, status)] = submit(
        z, descriptor(0x1234_5678_9ABC, write10, flags=SG_LIST | TO_DEVICE, addr=SGL, length=len(payload)))
    assert (context, data_len, sense_len, host, status) == (0x1234_5678_9ABC, 0, 0, 0, 0)
    assert disk.read_bytes()[16 * 512:24 * 512] == payload
    assert z.readl(BAR0 + INTR_STATUS) & 1
    z.writel(BAR0 + INTR_STATUS, 1)
    assert z.readl(BAR0 + INTR_STATUS) & 1 == 0
    # READ(10) of the first block into one buffer, and one past the end of the disk, which reports sense.
    read10 = bytes([0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0])
    past_end = bytes([0x28, 0, 0, 0, 0x10, 0, 0, 0, 1, 0])
    z.write(SENSE, b"\xEE" * 32)
    # Completions come in the order the requests finish.
    done = {c[0]: c[2:] for c in submit(z, descriptor(1, read10, flags=TO_HOST, addr=DATA, length=512),
                                        descriptor(2, past_end, flags=TO_HOST, addr=DATA + 512, length=512,
                                                   sense_len=8))}
    assert z.read(DATA, 512) == disk.read_bytes()[:512]
    assert done[1] == (0, 0, 0)
    # CHECK CONDITION with as much sense as the descriptor allows; nothing moved, so a data run as well.
    assert done[2] == (8, 0x12, 2)
    sense = z.read(SENSE, 9)
    assert sense[0] == 0x70 and sense[2] & 0xF == 5 and sense[8] == 0xEE
    # A buffer longer than the data is a residual: host status data run, SCSI status as reported.
    [short] = submit(z, descriptor(3, read10, flags=TO_HOST, addr=DATA, length=1024))
    assert short[3:] == (0x12, 0)


def test_descriptors_that_reach_no_device(adapter):
    z, _, disk = adapter
    assert setup_rings(z) == 0
    clear_unit_attention(z)
    before = disk.read_bytes()
    z.write(DATA, b"\x55" * 512)
    write10 = bytes([0x2A, 0, 0, 0, 0, 0, 0, 0, 1, 0])
    read10 = bytes([0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0])
    done = submit(z, descriptor(1, read10, target=65, flags=TO_HOST, addr=DATA, length=512),
                  descriptor(2, read10, flags=TO_HOST, addr=DATA, length=512, lun=b"\x01" + b"\0" * 7),
                  descriptor(3, write10, flags=TO_HOST, addr=DATA, length=512),
                  descriptor(4, read10, flags=TO_DEVICE, addr=DATA, length=512))
    assert sorted((c[0], c[3]) for c in done) == [(1, 0x11), (2, 0x11), (3, 0x1D), (4, 0x1D)]
    assert disk.read_bytes() == before and z.read(DATA, 512) == b"\x55" * 512
    # A producer far ahead of the consumer is garbage: nothing is consumed.
    _, cons, _, _, _, _ = rings_state(z)
    z.writel(RINGS_STATE, cons + 5000)
    z.writel(BAR0 + KICK_RW, 0)
    assert rings_state(z)[1] == cons



def test_transfers_with_no_guest_buffer_complete_as_data_runs(adapter):
    """A read or write whose descriptor gives no buffer (length 0, or an SG list of empty elements) moves nothing
    and completes; the adapter goes on."""
    z, _, disk = adapter
    assert setup_rings(z) == 0
    clear_unit_attention(z)
    before = disk.read_bytes()
    z.write(SGL, struct.pack("<QII", DATA, 0, 0) * 2)
    write10 = bytes([0x2A, 0, 0, 0, 0, 0, 0, 0, 1, 0])
    read10 = bytes([0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0])
    for n, (cdb, flags) in enumerate([(read10, TO_HOST), (write10, TO_DEVICE), (read10, TO_HOST | SG_LIST)]):
        [(context, _, _, host, status)] = submit(z, descriptor(10 + n, cdb, flags=flags, addr=SGL, length=0))
        assert (context, host, status) == (10 + n, 0x12, 0), n
    assert disk.read_bytes() == before
    done = submit(z, descriptor(20, read10, flags=TO_HOST, addr=DATA, length=512))
    assert done[0][3:] == (0, 0) and z.read(DATA, 512) == disk.read_bytes()[:512]


def test_rings_of_pages_that_are_no_power_of_two(adapter):
    """A ring holds the largest power of two of entries that its pages take, so that every slot lies in a page the
    driver gave."""
    z, _, _ = adapter
    assert setup_rings(z, req_pages=1, cmp_pages=3) == 0
    assert rings_state(z) == (0, 0, 5, 0, 0, 8)
    # Slot 384 of a ring rounded up to 512 would lie in a fourth page, which the driver did not give.
    z.write(CMP_RING + 0x1000, bytes(32))
    for first in range(0, 385, 32):
        count = min(32, 385 - first)
        for i in range(count):
            z.write(REQ_RING + i * 128, descriptor(first + i, bytes(6), target=65))
        z.writel(RINGS_STATE, first + count)
        z.writel(BAR0 + KICK_RW, 0)
        wait_until(lambda: rings_state(z)[3] == first + count, "the completions did not come", timeout=30,
                   interval=0.001)
    assert struct.unpack("<Q", z.read(CMP_RING + 0x1000, 8))[0] == 384
    assert struct.unpack("<Q", z.read(CMP_RING, 8))[0] == 256
    assert setup_rings(z, req_pages=3) == 0
    assert rings_state(z) == (0, 0, 6, 0, 0, 7)


def test_hot_plug_messages(launch, tmp_path):
    spare = tmp_path / "spare.img"
    spare.write_bytes(bytes(1 << 20))
    vm = launch("-M virt -cpu cortex-a57 -m 256M -nodefaults -device pvscsi,id=hba "
                f"-blockdev driver=file,filename={spare},node-name=spare", ztest=True)
    z = vm.ztest
    config = next(ECAM + (devfn << 12) for devfn in range(0, 256, 8)
                  if z.readl(ECAM + (devfn << 12)) == 0x07C0_15AD)
    z.writel(config + 0x10, BAR0)
    z.writew(config + 0x04, 0x6)
    assert setup_rings(z) == 0
    assert command(z, SETUP_MSG_RING, struct.pack("<II16Q", 1, 0, MSG_RING >> 12, *[0] * 15)) == 34
    z.writel(BAR0 + INTR_MASK, 0x4)
    vm.zmp("device_add", driver="scsi-hd", id="hd5", drive="spare", bus="hba.0", scsi_id=5)
    assert struct.unpack("<3I", z.read(RINGS_STATE + 128, 12)) == (1, 0, 5)
    assert struct.unpack("<III", z.read(MSG_RING, 12)) == (0, 0, 5)
    assert z.readl(BAR0 + INTR_STATUS) & 0x4
    vm.zmp("device_del", id="hd5")
    vm.zmp.wait_event("DEVICE_DELETED", device="hd5", timeout=60)
    assert struct.unpack("<III", z.read(MSG_RING + 128, 12)) == (1, 0, 5)
    assert z.readl(RINGS_STATE + 128) == 2


def test_older_pci_identity(launch):
    z = launch("-M virt -cpu cortex-a57 -m 256M -nodefaults -device pvscsi,x-old-pci-configuration=on",
               ztest=True).ztest
    config = next(ECAM + (devfn << 12) for devfn in range(0, 256, 8)
                  if z.readl(ECAM + (devfn << 12)) == 0x07C0_15AD)
    assert (z.readl(config + 0x2C), z.readb(config + 0x08), z.readb(config + 0x0D)) == (0x1000_0000, 0, 0xFF)
    # The MSI capability sits where older machines had it.
    caps, at = [], z.readb(config + 0x34)
    while at:
        caps.append((at, z.readb(config + at)))
        at = z.readb(config + at + 1)
    assert (0x50, 0x05) in caps


def test_read_data_aimed_at_the_adapters_own_registers_is_refused(adapter):
    """The disk moves a READ's data into a buffer over the adapter's registers from the block layer's completion,
    outside any register handler: that write is refused, and the interrupt mask keeps what the driver wrote."""
    z, _, disk = adapter
    with disk.open("r+b") as f:
        f.write(bytes(512))
    assert setup_rings(z) == 0
    clear_unit_attention(z)
    z.writel(BAR0 + INTR_MASK, 0x5)
    read10 = bytes([0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0])
    submit(z, descriptor(1, read10, flags=TO_HOST, addr=BAR0 + INTR_MASK - 0x10, length=512))
    assert z.readl(BAR0 + INTR_MASK) == 0x5
    [again] = submit(z, descriptor(2, read10, flags=TO_HOST, addr=DATA, length=512))
    assert again[2:] == (0, 0, 0) and z.read(DATA, 512) == bytes(512)
