#!/usr/bin/env python3
"""Writes seeds of the MegaRAID adapter's frames, which random register writes seldom get past the firmware's
initialisation: a driver first posts an init frame that names the reply queue, its producer and its consumer, and
only then the frames that move data. Each input does that in RAM, then posts frames by writing their addresses to
the inbound queue port, and steps the clock so that the disk completes them. Among them: the firmware commands of
each kind with the buffer they fill, SCSI I/O to a logical and a physical drive through 32-bit, 64-bit and IEEE
element lists, reads and writes of blocks, frames refused for their element lists, their command blocks or their
drives, an abort of a frame in flight, a second init frame, and the firmware's abort, its reset and a machine reset
with frames in flight. Run it from anywhere after changing the device target's operations; what it writes is
committed."""

import struct
from pathlib import Path

from device_ops import Program, Windows

HERE = Path(__file__).resolve().parent

WINDOWS = Windows("megasas")
MMIO = WINDOWS.named("megasas-mmio")
RAM = WINDOWS.ram[0]

IDB, OMSK, IQP, ODCR0, OSP0, IQPL, IQPH = 0x20, 0x34, 0x40, 0xA0, 0xB0, 0xC0, 0xC4
FWINIT_ABORT, FWINIT_READY = 0x01, 0x02
INIT, LD_READ, LD_WRITE, LD_SCSI_IO, PD_SCSI_IO, DCMD, ABORT = range(7)
SGL64, SENSE64, IEEE_SGL = 0x02, 0x04, 0x20
CONTEXT64 = 0x02

# Offsets in RAM: the frames, 0x100 apart; the queue's description, the reply queue, its producer and consumer;
# the data and the sense buffers.
FRAMES, QUEUE_INFO, REPLY_QUEUE, PRODUCER, CONSUMER, DATA, SENSE = (
    0x10000, 0x30000, 0x31000, 0x32000, 0x32040, 0x40000, 0x70000)
QUEUE_ENTRIES = 64

INQUIRY = bytes([0x12, 0, 0, 0, 36, 0])
TEST_UNIT_READY = bytes(6)
READ_10 = bytes([0x28, 0, 0, 0, 0, 8, 0, 0, 8, 0])
WRITE_10 = bytes([0x2A, 0, 0, 0, 0, 16, 0, 0, 2, 0])

CTRL_GET_INFO, CTRL_GET_PROPERTIES, CTRL_EVENT_GETINFO, CTRL_EVENT_WAIT = 0x01010000, 0x01020100, 0x01040100, 0x01040500
CTRL_GET_TIME, CTRL_BIOS_DATA_GET, CTRL_MFC_DEFAULTS_GET, CTRL_CACHE_FLUSH = 0x01080101, 0x010C0100, 0x010E0201, 0x01101000
PD_GET_LIST, PD_LIST_QUERY, PD_GET_INFO = 0x02010000, 0x02010100, 0x02020000
LD_GET_LIST, LD_LIST_QUERY, LD_GET_INFO, CFG_READ, CTRL_SHUTDOWN = 0x03010000, 0x03010100, 0x03020000, 0x04010000, 0x01050000


def put(p, offset, data):
    """Bytes into RAM, 32 at a time; RAM starts out zero in each input, so runs of zeros are left as they are."""
    for at in range(0, len(data), 32):
        chunk = data[at:at + 32]
        if any(chunk):
            p.fill(offset + at, chunk)


def frame_header(cmd, context, target=0, lun=0, cdb_len=0, sge_count=0, flags=0, data_len=0, sense_len=18):
    return (bytes([cmd, sense_len, 0, 0, target, lun, cdb_len, sge_count]) + struct.pack("<QHHI", context, flags, 0,
                                                                                         data_len))


def sgl(elements, flags=0):
    """(address, length) elements in the layout that the frame's flags name."""
    out = b""
    for address, length in elements:
        if flags & IEEE_SGL:
            out += struct.pack("<QII", address, length, 0)
        elif flags & SGL64:
            out += struct.pack("<QI", address, length)
        else:
            out += struct.pack("<II", address, length)
    return out


def post(p, slot, frame, settle=True, high=False):
    """The frame into its slot of RAM and its address, with a count of extra frames, into the inbound queue."""
    address = RAM + FRAMES + 0x100 * slot
    put(p, FRAMES + 0x100 * slot, frame)
    if high:
        p.write(IQPH, 0)
        p.write(IQPL, address | 1 << 1)
    else:
        p.write(IQP, address | 1 << 1)
    if settle:
        p.step(100_000)
        p.read(OSP0)
        p.write(ODCR0, 0xFFFFFFFF)


def init_firmware(p, flags=CONTEXT64, entries=QUEUE_ENTRIES, slot=0):
    put(p, QUEUE_INFO, struct.pack("<IIQQQ", flags, entries, RAM + REPLY_QUEUE, RAM + PRODUCER, RAM + CONSUMER))
    post(p, slot, frame_header(INIT, 0) + struct.pack("<Q", RAM + QUEUE_INFO))
    p.write(OMSK, 0)


def dcmd(opcode, length=512, mbox=b""):
    return (frame_header(DCMD, opcode & 0xFFFF, sge_count=1, data_len=length) + struct.pack("<I", opcode)
            + mbox.ljust(12, b"\0") + sgl([(RAM + DATA, length)]))


def scsi(cmd, context, cdb, length, target=0, lun=0, flags=0, elements=None):
    elements = elements if elements is not None else ([(RAM + DATA, length)] if length else [(RAM + DATA, 512)])
    return (frame_header(cmd, context, target, lun, len(cdb), len(elements), flags, length)
            + struct.pack("<Q", RAM + SENSE) + cdb.ljust(16, b"\0") + sgl(elements, flags))


def block_io(cmd, context, lba, blocks, target=0, flags=0):
    return (frame_header(cmd, context, target, 0, 0, 1, flags, blocks) + struct.pack("<QQ", RAM + SENSE, lba)
            + sgl([(RAM + DATA, blocks * 512)], flags))


def firmware_commands():
    p = Program(MMIO)
    p.read(OSP0)
    init_firmware(p)
    for slot, (opcode, length) in enumerate(((CTRL_GET_INFO, 2048), (CTRL_GET_PROPERTIES, 64), (CTRL_EVENT_GETINFO, 96),
                                             (CTRL_GET_TIME, 8), (CTRL_BIOS_DATA_GET, 64), (CTRL_MFC_DEFAULTS_GET, 64),
                                             (CTRL_CACHE_FLUSH, 0), (PD_GET_LIST, 4096), (PD_LIST_QUERY, 4096),
                                             (LD_GET_LIST, 4096), (LD_LIST_QUERY, 1024), (CFG_READ, 4096),
                                             (0x7F000000, 16)), start=1):
        post(p, slot, dcmd(opcode, length, mbox=b"\x01" if opcode == PD_LIST_QUERY else b""))
    # The drive and logical drive information, whose internal INQUIRY completes through the disk.
    post(p, 14, dcmd(PD_GET_INFO, 512, mbox=struct.pack("<H", 0x0000)))
    post(p, 15, dcmd(LD_GET_INFO, 512, mbox=struct.pack("<H", 0)))
    post(p, 16, dcmd(PD_GET_INFO, 512, mbox=struct.pack("<H", 0x0700)))
    post(p, 17, dcmd(CTRL_GET_INFO, 16))
    post(p, 18, dcmd(CTRL_SHUTDOWN, 0))
    return bytes(p.bytes)


def scsi_and_block_io():
    p = Program(MMIO)
    init_firmware(p)
    post(p, 1, scsi(LD_SCSI_IO, 0x11, TEST_UNIT_READY, 0))
    post(p, 2, scsi(LD_SCSI_IO, 0x12, INQUIRY, 36))
    post(p, 3, scsi(PD_SCSI_IO, 0x13, INQUIRY, 36, target=1))
    post(p, 4, scsi(LD_SCSI_IO, 0x14, READ_10, 4096, flags=SGL64,
                    elements=[(RAM + DATA, 1024), (RAM + DATA + 0x2000, 3072)]))
    post(p, 5, scsi(LD_SCSI_IO, 0x15, WRITE_10, 1024, flags=IEEE_SGL,
                    elements=[(RAM + DATA, 512), (RAM + DATA + 0x1000, 512)]), high=True)
    post(p, 6, block_io(LD_READ, 0x16, 0, 8))
    post(p, 7, block_io(LD_WRITE, 0x17, 16, 2, flags=SGL64))
    post(p, 8, block_io(LD_READ, 0x18, (64 << 20) // 512 - 1, 8))
    return bytes(p.bytes)


def refused_frames():
    p = Program(MMIO)
    # A frame before the firmware is initialised, an init whose queue is too long, then the real one.
    post(p, 0, scsi(LD_SCSI_IO, 0x20, INQUIRY, 36))
    put(p, QUEUE_INFO, struct.pack("<IIQQQ", 0, 0xFFFF, RAM + REPLY_QUEUE, RAM + PRODUCER, RAM + CONSUMER))
    post(p, 1, frame_header(INIT, 0) + struct.pack("<Q", RAM + QUEUE_INFO))
    init_firmware(p, flags=0, slot=2)
    post(p, 3, scsi(LD_SCSI_IO, 0x21, INQUIRY, 36, elements=[]))
    post(p, 4, scsi(LD_SCSI_IO, 0x22, INQUIRY, 36, elements=[(0, 36)]))
    post(p, 5, scsi(LD_SCSI_IO, 0x23, INQUIRY + bytes(12), 36))
    post(p, 6, scsi(LD_SCSI_IO, 0x24, INQUIRY, 36, target=70))
    post(p, 7, scsi(LD_SCSI_IO, 0x25, INQUIRY, 36, lun=1))
    post(p, 8, scsi(PD_SCSI_IO, 0x26, INQUIRY, 36, target=5))
    post(p, 9, scsi(LD_SCSI_IO, 0x27, READ_10, 512))
    post(p, 10, block_io(LD_READ, 0x28, 1 << 40, 8))
    post(p, 11, frame_header(0x20, 0x29))
    return bytes(p.bytes)


def aborts_and_resets():
    p = Program(MMIO)
    init_firmware(p)
    post(p, 1, scsi(LD_SCSI_IO, 0x31, READ_10, 4096), settle=False)
    post(p, 2, dcmd(CTRL_EVENT_WAIT, 16, mbox=struct.pack("<I", 0)), settle=False)
    post(p, 3, frame_header(ABORT, 0x33) + struct.pack("<QQ", 0x31, RAM + FRAMES + 0x100), settle=False)
    post(p, 4, frame_header(ABORT, 0x34) + struct.pack("<QQ", 0x99, RAM + FRAMES + 0x900))
    post(p, 5, block_io(LD_READ, 0x35, 0, 8), settle=False)
    p.write(IDB, FWINIT_ABORT)
    p.step(100_000)
    # A second init frame, which finds the queue mapped, then the firmware's reset and a new queue.
    init_firmware(p, slot=6)
    post(p, 7, block_io(LD_WRITE, 0x37, 0, 2), settle=False)
    p.write(IDB, FWINIT_READY)
    p.read(OSP0)
    init_firmware(p, slot=8)
    post(p, 9, scsi(LD_SCSI_IO, 0x39, READ_10, 4096), settle=False)
    p.reset()
    post(p, 10, scsi(LD_SCSI_IO, 0x3A, INQUIRY, 36))
    init_firmware(p, slot=11)
    post(p, 12, scsi(LD_SCSI_IO, 0x3C, INQUIRY, 36))
    return bytes(p.bytes)


folder = HERE / "seeds" / "megasas"
folder.mkdir(parents=True, exist_ok=True)
for name, data in {"frames-firmware-commands": firmware_commands(), "frames-scsi-and-block-io": scsi_and_block_io(),
                   "frames-refused": refused_frames(), "frames-aborts-and-resets": aborts_and_resets()}.items():
    (folder / name).write_bytes(data)
