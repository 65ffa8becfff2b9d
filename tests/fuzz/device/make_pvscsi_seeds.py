#!/usr/bin/env python3
"""Writes seeds of the paravirtual SCSI adapter's rings, which random register writes never set up: the ring set-up
command takes 132 words of data, one register write each. Each input sets the rings up in RAM as a driver does,
puts request descriptors in the request ring, moves its producer index and kicks the adapter, then steps the clock so
that the disk's completions reach the completion ring. Among them: commands with their data in one buffer and
through a list of elements (one of no length among them), a request to an absent target and one whose direction
disagrees with its command, a producer moved far ahead of the consumer, rings of a count of pages that is no power
of two, the message ring, an abort, a device reset, a bus reset and an adapter reset with requests in flight. Run it
from anywhere after changing the device target's operations; what it writes is committed."""

import struct
from pathlib import Path

from device_ops import Program, Windows

HERE = Path(__file__).resolve().parent

WINDOWS = Windows("pvscsi")
IO = WINDOWS.named("pvscsi-io")
RAM = WINDOWS.ram[0]

COMMAND, COMMAND_DATA, COMMAND_STATUS = 0x0000, 0x0004, 0x0008
INTR_STATUS, INTR_MASK, KICK_NON_RW_IO, KICK_RW_IO = 0x100C, 0x2010, 0x3014, 0x4018
ADAPTER_RESET, ISSUE_SCSI, SETUP_RINGS, RESET_BUS, RESET_DEVICE, ABORT_CMD, CONFIG, SETUP_MSG_RING = range(1, 9)
SETUP_RINGS_WORDS, SETUP_MSG_RING_WORDS = 132, 34

WITH_SG_LIST, DIR_TOHOST, DIR_TODEVICE = 0x01, 0x08, 0x10

# Offsets in RAM: the rings' state, the request, completion and message rings, the data, sense and element lists.
STATE, REQ_RING, CMP_RING, MSG_RING = 0x10000, 0x11000, 0x14000, 0x18000
DATA, SENSE, SG_LIST = 0x20000, 0x30000, 0x31000

INQUIRY = bytes([0x12, 0, 0, 0, 36, 0])
TEST_UNIT_READY = bytes(6)
READ_10 = bytes([0x28, 0, 0, 0, 0, 8, 0, 0, 8, 0])
WRITE_10 = bytes([0x2A, 0, 0, 0, 0, 16, 0, 0, 2, 0])
REQUEST_SENSE = bytes([0x03, 0, 0, 0, 18, 0])
BAD_OPCODE = bytes([0xFF, 0, 0, 0, 0, 0])


def ppn(offset):
    return (RAM + offset) >> 12


def put(p, offset, data):
    """Bytes into RAM, 32 at a time; RAM starts out zero in each input, so runs of zeros are left as they are."""
    for at in range(0, len(data), 32):
        chunk = data[at:at + 32]
        if any(chunk):
            p.fill(offset + at, chunk)


def command(p, cmd, words):
    p.write(COMMAND, cmd)
    for word in words:
        p.write(COMMAND_DATA, word)
    p.read(COMMAND_STATUS)


def setup_rings(p, req_pages=1, cmp_pages=1):
    data = struct.pack("<IIQ", req_pages, cmp_pages, ppn(STATE))
    data += b"".join(struct.pack("<Q", ppn(REQ_RING + 0x1000 * i)) for i in range(32))
    data += b"".join(struct.pack("<Q", ppn(CMP_RING + 0x1000 * (i % 4))) for i in range(32))
    command(p, SETUP_RINGS, struct.unpack(f"<{SETUP_RINGS_WORDS}I", data))
    p.write(INTR_MASK, 0x5)


def setup_msg_ring(p, pages=1):
    data = struct.pack("<II", pages, 0) + b"".join(struct.pack("<Q", ppn(MSG_RING + 0x1000 * i)) for i in range(16))
    command(p, SETUP_MSG_RING, struct.unpack(f"<{SETUP_MSG_RING_WORDS}I", data))


def descriptor(context, cdb, data_addr=0, data_len=0, flags=0, target=0, lun=0, sense_len=18):
    lun_bytes = bytes([0, lun, 0, 0, 0, 0, 0, 0])
    return (struct.pack("<QQQQII", context, data_addr, data_len, RAM + SENSE, sense_len, flags)
            + cdb.ljust(16, b"\0") + bytes([len(cdb)]) + lun_bytes + bytes([0, 0, target, 0]) + bytes(59))


def requests(p, first, descriptors, kick=KICK_RW_IO):
    """The descriptors into the ring from slot `first`, the producer moved past them, a kick, and time for the disk."""
    for i, d in enumerate(descriptors):
        put(p, REQ_RING + 128 * (first + i), d)
    p.fill(STATE, struct.pack("<I", first + len(descriptors)))
    p.write(kick, 0)
    p.step(100_000)
    p.read(INTR_STATUS)
    p.write(INTR_STATUS, 0x5)


def plain_requests():
    p = Program(IO)
    setup_rings(p)
    requests(p, 0, [descriptor(1, TEST_UNIT_READY), descriptor(2, INQUIRY, RAM + DATA, 36, DIR_TOHOST)],
             KICK_NON_RW_IO)
    p.fill(DATA, b"\xa5" * 32)
    requests(p, 2, [descriptor(3, READ_10, RAM + DATA, 8 * 512, DIR_TOHOST),
                    descriptor(4, WRITE_10, RAM + DATA, 2 * 512, DIR_TODEVICE),
                    descriptor(5, READ_10, RAM + DATA, 512, DIR_TOHOST),
                    descriptor(6, BAD_OPCODE), descriptor(7, REQUEST_SENSE, RAM + DATA, 18, DIR_TOHOST)])
    return bytes(p.bytes)


def element_lists():
    p = Program(IO)
    setup_rings(p)
    elements = (struct.pack("<QII", RAM + DATA, 1024, 0) + struct.pack("<QII", RAM + DATA + 0x2000, 0, 0)
                + struct.pack("<QII", RAM + DATA + 0x4000, 3072, 0) + struct.pack("<QII", RAM + DATA + 0x6000, 512, 0x20))
    put(p, SG_LIST, elements)
    requests(p, 0, [descriptor(1, READ_10, RAM + SG_LIST, 8 * 512, WITH_SG_LIST | DIR_TOHOST),
                    descriptor(2, WRITE_10, RAM + SG_LIST, 2 * 512, WITH_SG_LIST | DIR_TODEVICE),
                    # A list longer than its elements, whose end runs on through zeros.
                    descriptor(3, READ_10, RAM + SG_LIST, 16 * 512, WITH_SG_LIST | DIR_TOHOST)])
    return bytes(p.bytes)


def refused_requests():
    p = Program(IO)
    setup_rings(p)
    requests(p, 0, [descriptor(1, INQUIRY, RAM + DATA, 36, DIR_TOHOST, target=9),
                    descriptor(2, INQUIRY, RAM + DATA, 36, DIR_TOHOST, lun=3),
                    descriptor(3, READ_10, RAM + DATA, 4096, DIR_TODEVICE),
                    descriptor(4, WRITE_10, RAM + DATA, 1024, DIR_TOHOST),
                    descriptor(5, READ_10, RAM + DATA, 100, DIR_TOHOST, sense_len=0)])
    # The producer far ahead of the consumer, then behind it.
    p.fill(STATE, struct.pack("<I", 0x10000))
    p.write(KICK_RW_IO, 0)
    p.fill(STATE, struct.pack("<I", 2))
    p.write(KICK_RW_IO, 0)
    p.step(100_000)
    # Commands the adapter does not implement, an unknown one and rings of no pages and of too many.
    command(p, ISSUE_SCSI, [])
    command(p, CONFIG, [0] * 6)
    command(p, 10, [1, 2])
    command(p, SETUP_RINGS, [0, 1] + [0] * (SETUP_RINGS_WORDS - 2))
    command(p, SETUP_RINGS, [33, 1] + [0] * (SETUP_RINGS_WORDS - 2))
    return bytes(p.bytes)


def odd_ring_sizes():
    p = Program(IO)
    setup_rings(p, req_pages=3, cmp_pages=3)
    descriptors = [descriptor(i, TEST_UNIT_READY) for i in range(40)]
    requests(p, 0, descriptors[:32], KICK_NON_RW_IO)
    # The ring wraps: the slots after 32 are the first page's again.
    for i, d in enumerate(descriptors[32:]):
        put(p, REQ_RING + 128 * i, d)
    p.fill(STATE, struct.pack("<I", 40))
    p.write(KICK_NON_RW_IO, 0)
    p.step(100_000)
    return bytes(p.bytes)


def resets_in_flight():
    p = Program(IO)
    setup_rings(p)
    setup_msg_ring(p, 1)
    setup_msg_ring(p, 17)
    put(p, REQ_RING, descriptor(1, READ_10, RAM + DATA, 8 * 512, DIR_TOHOST)
        + descriptor(2, WRITE_10, RAM + DATA, 2 * 512, DIR_TODEVICE)
        + descriptor(3, READ_10, RAM + DATA, 8 * 512, DIR_TOHOST))
    p.fill(STATE, struct.pack("<I", 3))
    p.write(KICK_RW_IO, 0)
    command(p, ABORT_CMD, struct.unpack("<4I", struct.pack("<QII", 2, 0, 0)))
    command(p, RESET_DEVICE, struct.unpack("<3I", struct.pack("<I", 0) + bytes(8)))
    command(p, RESET_DEVICE, struct.unpack("<3I", struct.pack("<I", 70) + bytes(8)))
    p.step(100_000)
    requests(p, 3, [descriptor(4, READ_10, RAM + DATA, 8 * 512, DIR_TOHOST)])
    put(p, REQ_RING + 128 * 4, descriptor(5, READ_10, RAM + DATA, 8 * 512, DIR_TOHOST))
    p.fill(STATE, struct.pack("<I", 5))
    p.write(KICK_RW_IO, 0)
    command(p, RESET_BUS, [])
    put(p, REQ_RING + 128 * 5, descriptor(6, WRITE_10, RAM + DATA, 2 * 512, DIR_TODEVICE))
    p.fill(STATE, struct.pack("<I", 6))
    p.write(KICK_RW_IO, 0)
    command(p, ADAPTER_RESET, [])
    p.step(100_000)
    # A kick after the reset, before the rings are set up again, and one after; then a machine reset mid-request.
    p.write(KICK_RW_IO, 0)
    setup_rings(p)
    requests(p, 0, [descriptor(7, INQUIRY, RAM + DATA, 36, DIR_TOHOST)])
    put(p, REQ_RING + 128, descriptor(8, READ_10, RAM + DATA, 8 * 512, DIR_TOHOST))
    p.fill(STATE, struct.pack("<I", 2))
    p.write(KICK_RW_IO, 0)
    p.reset()
    p.write(KICK_RW_IO, 0)
    p.step(100_000)
    return bytes(p.bytes)


folder = HERE / "seeds" / "pvscsi"
folder.mkdir(parents=True, exist_ok=True)
for name, data in {"rings-plain-requests": plain_requests(), "rings-element-lists": element_lists(),
                   "rings-refused-requests": refused_requests(), "rings-odd-sizes": odd_ring_sizes(),
                   "rings-resets-in-flight": resets_in_flight()}.items():
    (folder / name).write_bytes(data)
