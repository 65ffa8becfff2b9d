"""The MegaRAID SAS adapter through the test protocol on the virt board, with a disk at target 0: the firmware
status and the reset unlock, the queue set-up, SCSI and logical-drive frames with their SGLs, firmware commands,
and the frames a guest can get wrong: bad SGLs, absent drives, oversized buffers and a full set of slots."""

import os
import struct

import pytest

from harness.pci import find_function
from harness.vm import run_zova
from harness.waiting import step_until, wait_until

ECAM = 0x40_1000_0000
BAR0 = 0x1000_0000
RAM = 0x4000_0000
IQ, REPLY, PRODUCER, CONSUMER = RAM + 0x10_0000, RAM + 0x10_1000, RAM + 0x10_2000, RAM + 0x10_2100
FRAMES, BUF, SENSE = RAM + 0x11_0000, RAM + 0x20_0000, RAM + 0x12_0000
OMSG0, OMSK, IQP, DIAG, SEQ = 0x18, 0x34, 0x40, 0xF8, 0xFC
INIT, LD_READ, LD_WRITE, LD_SCSI, PD_SCSI, DCMD = 0, 1, 2, 3, 4, 5
CTRL_GET_INFO, EVENT_WAIT, LD_GET_LIST = 0x01010000, 0x01040500, 0x03010000
PD_GET_INFO, LD_GET_INFO = 0x02020000, 0x03020000
SGL64 = 0x0002
DISK = 1 << 20


def start(launch, tmp_path, options="", flash_options="", disk_options=""):
    disk = tmp_path / "disk.img"
    disk.write_bytes(os.urandom(DISK))
    vm = launch(f"-M virt -cpu cortex-a57 -m 256M -nodefaults -device megasas,id=hba{options} "
                f"-blockdev driver=file,filename={disk},node-name=d0 -device scsi-hd,drive=d0,bus=hba.0,scsi-id=0"
                f"{disk_options}{flash_options}", ztest=True)
    z = vm.ztest
    config = find_function(z, 0x0060_1000, "adapter")
    z.writel(config + 0x10, BAR0 | 4)
    z.writel(config + 0x14, 0)
    z.writew(config + 0x04, 0x6)
    return z, disk


@pytest.fixture
def hba(launch, tmp_path):
    z, disk = start(launch, tmp_path)
    z.writel(BAR0 + OMSK, 0)  # interrupts on
    assert init(z) == 0
    return z, disk


def init(z, entries=64, flags=0):
    z.write(IQ, struct.pack("<IIQQQ", flags, entries, REPLY, PRODUCER, CONSUMER))
    z.write(PRODUCER, bytes(4))
    z.write(CONSUMER, bytes(4))
    frame = struct.pack("<BBBBBBBBQHHIQ", INIT, 0, 0xEE, 0, 0, 0, 0, 0, 0x1234, 0, 0, 0, IQ)
    return post(z, frame, wait=False)


def post(z, frame, at=FRAMES, wait=True):
    """Writes the frame, posts it and returns its command status once its context is in the reply queue."""
    frame = bytearray(frame.ljust(64, b"\0"))
    frame[2] = 0xEE
    context = struct.unpack_from("<Q", frame, 8)[0]
    z.write(at, bytes(frame))
    head = z.readl(PRODUCER)
    z.writel(BAR0 + IQP, at)
    if wait:
        wait_until(lambda: z.readl(PRODUCER) != head, "the frame did not complete", interval=0.001)
        assert z.readl(REPLY + 4 * head) == context & 0xFFFFFFFF
    return z.readb(at + 2)


def header(cmd, context, target=0, lun=0, cdb_len=0, sge_count=1, flags=SGL64, data_len=0, sense_len=0):
    return struct.pack("<BBBBBBBBQHHI", cmd, sense_len, 0, 0, target, lun, cdb_len, sge_count, context, flags, 0,
                       data_len)


def dcmd(opcode, length, context=7, sge_count=1, mbox=bytes(12)):
    sgl = b"".join(struct.pack("<QI", BUF + i * 0x1000, length) for i in range(sge_count))
    return header(DCMD, context, sge_count=sge_count, data_len=length) + struct.pack("<I", opcode) + mbox + sgl


def scsi(cmd, cdb, sgl, target=0, lun=0, context=9, data_len=0, sense_len=18):
    body = struct.pack("<II", SENSE & 0xFFFFFFFF, 0) + cdb.ljust(16, b"\0")
    return header(cmd, context, target, lun, len(cdb), len(sgl), data_len=data_len, sense_len=sense_len) + body + \
        b"".join(struct.pack("<QI", a, n) for a, n in sgl)


def test_firmware_status_and_reset_unlock(launch, tmp_path):
    z, _ = start(launch, tmp_path, ",max_sge=79,max_cmds=5000")
    status = z.readl(BAR0 + OMSG0)
    assert status >> 28 == 0xB and status & 0xFFFFFF == 16 << 16 | 2048
    # The adapter reset needs the whole six-value sequence first; one wrong value starts it over.
    z.writel(BAR0 + DIAG, 4)
    assert z.readl(BAR0 + DIAG) == 0
    for value in (0, 4, 0xB, 2, 5):
        z.writel(BAR0 + SEQ, value)
    assert z.readl(BAR0 + DIAG) == 0
    for value in (0, 4, 0xB, 2, 7, 0xD):
        z.writel(BAR0 + SEQ, value)
    assert z.readl(BAR0 + DIAG) == 0x80
    z.writel(BAR0 + DIAG, 4)
    assert z.readl(BAR0 + DIAG) == 0


def test_an_adapter_of_no_slots_is_refused():
    result = run_zova("-display none -M virt -nodefaults -device megasas,max_cmds=0", timeout=60)
    assert result.returncode == 1 and "'max_cmds' must be at least 1" in result.stderr, result.stderr[-2000:]


def test_queue_setup_and_masking(hba):
    z, _ = hba
    assert z.readl(BAR0 + OMSG0) >> 28 == 0xC
    # A second init changes nothing.
    assert init(z) == 0 and z.readl(PRODUCER) == 2
    # Masking every interrupt is a firmware reset: the queue is forgotten.
    z.writel(BAR0 + OMSK, 0xFFFFFFFF)
    assert z.readl(BAR0 + OMSG0) >> 28 == 0xB
    z.writel(BAR0 + OMSK, 0)
    z.write(REPLY, bytes(16))
    assert post(z, dcmd(0x01070000, 16), wait=False) == 0
    assert z.read(REPLY, 16) == bytes(16)


def test_firmware_commands(hba):
    z, _ = hba
    assert post(z, dcmd(CTRL_GET_INFO, 2048)) == 0
    info = z.read(BUF, 2048)
    assert struct.unpack_from("<HH", info, 0) == (0x1000, 0x0060)
    assert info[1344:1368] == b"LSI MegaRAID SAS 8708EM2"
    assert info[1424:1434] == b"ZOVA123456"
    # The text fields end in a zero within their room.
    assert info[192:224] == b"1.70-ZOVA".ljust(32, b"\0")
    assert info[184:192] == b"APP".ljust(8, b"\0")
    assert info[1600:1696].rstrip(b"\0").endswith(b"-ZOVA") and info[1695] == 0
    assert struct.unpack_from("<H", info, 1472)[0] == 1  # one logical drive
    # An opcode the firmware does not know succeeds without writing; two SGL elements run nothing.
    z.write(BUF, b"\xAA" * 16)
    assert post(z, dcmd(0x01070000, 16)) == 0
    assert post(z, dcmd(CTRL_GET_INFO, 2048, sge_count=2)) == 0x20
    assert post(z, dcmd(CTRL_GET_INFO, 2048, sge_count=0)) == 0x03
    assert z.read(BUF, 16) == b"\xAA" * 16
    assert post(z, dcmd(LD_GET_LIST, 2048)) == 0x03
    assert post(z, dcmd(LD_GET_LIST, 1032)) == 0
    count, target, state, size = struct.unpack_from("<I4xB3xB3xQ", z.read(BUF, 24))
    assert (count, target, state, size) == (1, 0, 3, DISK // 512)


def test_scsi_and_logical_drive_frames(hba):
    z, disk = hba
    read10 = bytes([0x28, 0, 0, 0, 0, 2, 0, 0, 4, 0])
    # The firmware's reset has taken the disks' power-on report; reads go through two elements.
    assert post(z, scsi(PD_SCSI, bytes(6), [(BUF, 512)])) == 0
    assert post(z, scsi(PD_SCSI, read10, [(BUF, 1024), (BUF + 0x10000, 1024)], data_len=2048)) == 0
    assert z.read(BUF, 1024) + z.read(BUF + 0x10000, 1024) == disk.read_bytes()[1024:3072]
    # A logical-drive write of 3 blocks at LBA 100, read back by the host.
    payload = os.urandom(1536)
    z.write(BUF, payload)
    io = header(LD_WRITE, 11, data_len=3) + struct.pack("<IIQ", 0, 0, 100) + struct.pack("<QI", BUF, 1536)
    assert post(z, io) == 0
    assert disk.read_bytes()[100 * 512:103 * 512] == payload
    # A logical-drive read through 125 IEEE elements, the most that the frame's 2048 bytes hold whole.
    z.write(BUF, bytes(125 * 512))
    assert post(z, ieee_read(125)) == 0
    assert z.read(BUF, 125 * 512) == disk.read_bytes()[:125 * 512]
    # Frames that reach no drive, SGLs that point nowhere, and an element that crosses the frame's end.
    for frame, status in [
        (ieee_read(126), 0x2D),
        (scsi(LD_SCSI, read10, [(BUF, 512)], lun=1), 0x0C),
        (scsi(PD_SCSI, read10, [(BUF, 512)], target=5), 0x0C),
        (header(LD_READ, 12, target=64, data_len=1) + bytes(16) + struct.pack("<QI", BUF, 512), 0x0C),
        (scsi(PD_SCSI, read10, [(0, 512)]), 0x2D),
        (scsi(PD_SCSI, read10, [(BUF, 0)]), 0x2D),
        (scsi(PD_SCSI, read10, []), 0x2D),
    ]:
        z.write(SENSE, bytes(18))
        assert post(z, frame) == status
        if status == 0x2D:
            sense = z.read(SENSE, 14)
            assert (sense[2], sense[12]) == (0x04, 0x44)  # TARGET FAILURE


def ieee_read(count):
    """A logical-drive read of `count` blocks from LBA 0, a block to each 16-byte element."""
    elements = b"".join(struct.pack("<QII", BUF + 512 * i, 512, 0) for i in range(count))
    return header(LD_READ, 13, sge_count=count, flags=0x20 | SGL64, data_len=count, sense_len=18) + \
        struct.pack("<IIQ", SENSE & 0xFFFFFFFF, 0, 0) + elements


def test_a_frame_in_read_only_memory_stays_as_it_is(launch, tmp_path):
    """The adapter reads a frame once; what it writes back (status bytes, the lengths of the answer) goes through
    DMA writes, which read-only memory ignores, so that a frame in the flash is not changed."""
    read10 = bytes([0x28, 0, 0, 0, 0, 2, 0, 0, 1, 0])
    frame = bytearray(scsi(PD_SCSI, read10, [(BUF, 512)], context=0x42, data_len=512).ljust(64, b"\0"))
    frame[2] = 0xEE
    image = tmp_path / "flash.img"
    image.write_bytes(bytes(0x1_0000) + bytes(frame) + bytes((64 << 20) - 0x1_0000 - 64))
    flash = f" -blockdev driver=file,filename={image},node-name=code,read-only=on -M pflash0=code"
    z, disk = start(launch, tmp_path, flash_options=flash)
    z.writel(BAR0 + OMSK, 0)
    assert init(z) == 0
    assert post(z, scsi(PD_SCSI, bytes(6), [(BUF, 512)])) == 0  # the power-on report
    assert z.read(0x1_0000, 64) == bytes(frame)
    z.writel(BAR0 + IQP, 0x1_0000)
    wait_until(lambda: z.readl(PRODUCER) == 3, "the frame did not complete", timeout=30, interval=0.001)
    assert z.readl(REPLY + 8) == 0x42 and z.read(BUF, 512) == disk.read_bytes()[1024:1536]
    assert z.read(0x1_0000, 64) == bytes(frame)


def test_frames_beyond_the_slots_are_answered_busy(launch, tmp_path):
    z, _ = start(launch, tmp_path, ",max_cmds=1")
    z.writel(BAR0 + OMSK, 0)
    assert init(z, entries=1) == 0
    # The only slot waits for an event that never comes.
    post(z, dcmd(EVENT_WAIT, 256, context=0x55), at=FRAMES, wait=False)
    assert z.readb(FRAMES + 2) == 0xEE
    # The head wraps at the one slot, so the busy frame's context lands where the init frame's was.
    assert post(z, dcmd(0x01070000, 16, context=0x66), at=FRAMES + 0x800, wait=False) == 0x2D
    assert z.readb(FRAMES + 0x800 + 3) == 0x08  # BUSY
    assert z.readl(REPLY) == 0x66 and z.readl(PRODUCER) == 0


# One write a second, in the drive's own limits or in a throttle node below its format.
WRITE_THROTTLES = {
    "drive": "-drive if=none,id=d0,format=raw,file={disk},throttling.iops-write=1",
    "node": "-object throttle-group,id=tg0,x-iops-write=1 -blockdev driver=file,node-name=f0,filename={disk} "
            "-blockdev driver=throttle,node-name=t0,throttle-group=tg0,file=f0 -blockdev driver=raw,node-name=d0,file=t0",
}


@pytest.mark.parametrize("throttle", WRITE_THROTTLES)
def test_the_init_frame_ends_the_frames_posted_before_it(launch, tmp_path, throttle):
    """A write posted before the queue exists waits in a throttle when the init frame comes: it is cancelled,
    and waited for, before its slot goes, and its completion never reaches the new queue."""
    disk = tmp_path / "disk.img"
    disk.write_bytes(os.urandom(DISK))
    vm = launch("-M virt -cpu cortex-a57 -m 256M -nodefaults -device megasas,id=hba "
                f"{WRITE_THROTTLES[throttle].format(disk=disk)} "
                "-device scsi-hd,drive=d0,bus=hba.0,scsi-id=0", ztest=True)
    z = vm.ztest
    config = next(ECAM + (devfn << 12) for devfn in range(0, 256, 8)
                  if z.readl(ECAM + (devfn << 12)) == 0x0060_1000)
    z.writel(config + 0x10, BAR0 | 4)
    z.writel(config + 0x14, 0)
    z.writew(config + 0x04, 0x6)
    z.writel(BAR0 + OMSK, 0)

    def done(at):
        # The throttle holds a write on the guest's clock.
        step_until(z, lambda: z.readb(at + 2) != 0xEE, "the frame did not complete")
        return z.readb(at + 2)

    # The power-on report, then a write that fills the throttle's bucket.
    post(z, scsi(PD_SCSI, bytes(6), [(BUF, 512)]), at=FRAMES + 0x100, wait=False)
    done(FRAMES + 0x100)
    z.write(BUF, os.urandom(512))
    post(z, header(LD_WRITE, 0x22, data_len=1) + struct.pack("<IIQ", 0, 0, 10) + struct.pack("<QI", BUF, 512),
         at=FRAMES + 0x200, wait=False)
    assert done(FRAMES + 0x200) == 0
    # This one waits, and the init frame comes.
    first = os.urandom(512)
    z.write(BUF, first)
    post(z, header(LD_WRITE, 0x33, data_len=1) + struct.pack("<IIQ", 0, 0, 20) + struct.pack("<QI", BUF, 512),
         at=FRAMES + 0x300, wait=False)
    assert init(z) == 0
    assert z.readl(REPLY) == 0x1234
    # The init frame waited for it: its data is on the disk by now, and it completed no frame.
    assert disk.read_bytes()[20 * 512:21 * 512] == first
    assert z.readl(PRODUCER) == 1
    # The next frame takes the slot again, with a buffer of its own; the next completion in the queue is its own.
    second = os.urandom(512)
    z.write(BUF + 0x1_0000, second)
    io = header(LD_WRITE, 0x44, data_len=1) + struct.pack("<IIQ", 0, 0, 30) + struct.pack("<QI", BUF + 0x1_0000, 512)
    post(z, io, at=FRAMES + 0x400, wait=False)
    assert done(FRAMES + 0x400) == 0
    assert (z.readl(PRODUCER), z.readl(REPLY + 4)) == (2, 0x44)
    image = disk.read_bytes()
    assert image[30 * 512:31 * 512] == second


def test_drive_information_asks_each_inquiry_once(launch, tmp_path):
    """PD_GET_INFO asks the drive for its standard data, then for its identification page. The only drive is at
    LUN 1: at LUN 0 the target answers for itself, with standard data of no device, and the page is not asked
    for; the information comes back all the same, the drive offline and the page's area as it was."""
    z, _ = start(launch, tmp_path, disk_options=",lun=1")
    z.writel(BAR0 + OMSK, 0)
    assert init(z) == 0
    for lun, peripheral, state, page in [(0, 0x7F, 0x10, 0x7F), (1, 0x00, 0x18, 0x00)]:
        z.write(BUF, b"\xAA" * 512)
        assert post(z, dcmd(PD_GET_INFO, 512, mbox=bytes([lun]) + bytes(11))) == 0
        info = z.read(BUF, 512)
        assert (struct.unpack_from("<H", info, 0)[0], info[4], info[100]) == (lun, peripheral, page)
        assert struct.unpack_from("<H", info, 184)[0] == state
        if lun == 1:
            assert info[101] == 0x83 and info[20:36] == b"ZOVA HARDDISK   "
    # LD_GET_INFO asks for the page alone, and it too is refused at LUN 0.
    assert post(z, dcmd(LD_GET_INFO, 384)) == 0
    assert z.read(BUF + 304, 64) == bytes(64)


def test_a_completion_aimed_at_the_adapters_registers_is_refused(launch, tmp_path):
    """A read's completion comes from the disk, outside the adapter's register handlers: the producer index that
    it writes, aimed at the interrupt mask, would mask the adapter's interrupts under the guest. The write is
    refused; the reply itself arrives, and the adapter goes on."""
    log = tmp_path / "log"
    z, disk = start(launch, tmp_path, flash_options=f" -d guest_errors -D {log}")
    z.writel(BAR0 + OMSK, 0)
    z.write(REPLY, bytes(256))
    z.write(IQ, struct.pack("<IIQQQ", 0, 64, REPLY, BAR0 + OMSK, CONSUMER))
    z.write(CONSUMER, bytes(4))
    post(z, struct.pack("<BBBBBBBBQHHIQ", INIT, 0, 0xEE, 0, 0, 0, 0, 0, 0x1234, 0, 0, 0, IQ), wait=False)
    assert z.readb(FRAMES + 2) == 0
    post(z, scsi(PD_SCSI, bytes(6), [(BUF, 512)], context=0x41), wait=False)  # the power-on report
    read10 = bytes([0x28, 0, 0, 0, 0, 2, 0, 0, 1, 0])
    post(z, scsi(PD_SCSI, read10, [(BUF, 512)], context=0x42, data_len=512), at=FRAMES + 0x800, wait=False)
    wait_until(lambda: 0x42 in struct.unpack("<64I", z.read(REPLY, 256)), "the read did not complete",
               timeout=30, interval=0.001)
    assert z.readl(BAR0 + OMSK) == 0
    assert z.readb(FRAMES + 0x800 + 2) == 0 and z.read(BUF, 512) == disk.read_bytes()[1024:1536]
    assert "Blocked re-entrant access" in log.read_text()


def test_the_reply_queue_wraps_at_the_entries_the_driver_gave(launch, tmp_path):
    """A driver may size its reply queue below the adapter's slots: the adapter writes no reply past the last
    entry, and its producer index wraps to the first. A queue of no entries is refused."""
    z, _ = start(launch, tmp_path, ",max_cmds=8")
    z.writel(BAR0 + OMSK, 0)
    assert init(z, entries=0) == 0x03
    z.write(REPLY, b"\xAA" * 64)
    assert init(z, entries=3) == 0
    assert z.readl(PRODUCER) == 1
    for n, context in enumerate((0x61, 0x62, 0x63, 0x64)):
        assert post(z, dcmd(0x01070000, 16, context=context), at=FRAMES + 0x100 * (n + 1)) == 0
        assert z.readl(PRODUCER) == (n + 2) % 3
    assert struct.unpack("<3I", z.read(REPLY, 12)) == (0x63, 0x64, 0x62)
    assert z.read(REPLY + 12, 52) == b"\xAA" * 52
