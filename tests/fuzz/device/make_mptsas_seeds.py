#!/usr/bin/env python3
"""Writes seeds of the SAS adapter's message unit, which random register writes never bring to the operational
state: a driver first sends the IOC facts and the IOC init through the doorbell handshake, a word a write, and reads
each reply back 16 bits a read. Each input does that, hands the adapter free reply frames, and then posts requests
from RAM through the request FIFO, stepping the clock so that the adapter fetches them and the disk completes them.
Among them: SCSI I/O with one element, with 64-bit elements and through a chain, with a list shorter than the data
and of the wrong kind, to an absent target and with a direction that disagrees with the command; the port facts,
port enable, event notification and configuration pages; task management of each type with requests in flight; a
request FIFO and a reply FIFO run full; and the message unit reset, the diagnostic reset and a machine reset with
requests in flight. Run it from anywhere after changing the device target's operations; what it writes is
committed."""

import struct
from pathlib import Path

from device_ops import Program, Windows

HERE = Path(__file__).resolve().parent

WINDOWS = Windows("mptsas1068")
MMIO = WINDOWS.named("mptsas-mmio")
RAM = WINDOWS.ram[0]

DOORBELL, WRITE_SEQUENCE, DIAGNOSTIC, INTR_STATUS, INTR_MASK, REQUEST_POST, REPLY_POST = (
    0x00, 0x04, 0x08, 0x30, 0x34, 0x40, 0x44)
MESSAGE_UNIT_RESET, HANDSHAKE = 0x40, 0x42
SCSI_IO, TASK_MGMT, IOC_INIT, IOC_FACTS, CONFIG, PORT_FACTS, PORT_ENABLE, EVENT_NOTIFICATION = range(8)

# Element flags, in an element's top byte.
SIMPLE, CHAIN, LAST, END_OF_BUFFER, END_OF_LIST, ADDR64 = 0x10, 0x30, 0x80, 0x40, 0x01, 0x02
ONLY = SIMPLE | LAST | END_OF_BUFFER | END_OF_LIST
WRITE_DIR, READ_DIR = 1 << 24, 2 << 24

# Offsets in RAM: the reply frames, the requests, the chains, the data and the sense buffers.
REPLIES, REQUESTS, CHAINS, DATA, SENSE = 0x10000, 0x20000, 0x30000, 0x40000, 0x60000
REPLY_FRAME = 128

INQUIRY = bytes([0x12, 0, 0, 0, 36, 0])
TEST_UNIT_READY = bytes(6)
READ_10 = bytes([0x28, 0, 0, 0, 0, 8, 0, 0, 8, 0])
WRITE_10 = bytes([0x2A, 0, 0, 0, 0, 16, 0, 0, 2, 0])


def put(p, offset, data):
    """Bytes into RAM, 32 at a time; RAM starts out zero in each input, so runs of zeros are left as they are."""
    for at in range(0, len(data), 32):
        chunk = data[at:at + 32]
        if any(chunk):
            p.fill(offset + at, chunk)


def handshake(p, message):
    """A message through the doorbell, a word a write, and its reply read back 16 bits a read and acknowledged."""
    message = message + bytes(-len(message) % 4)
    words = struct.unpack(f"<{len(message) // 4}I", message)
    p.write(DOORBELL, HANDSHAKE << 24 | len(words) << 16)
    p.write(INTR_STATUS, 0)
    for word in words:
        p.write(DOORBELL, word)
    for _ in range(2 * message_reply_words(message[3])):
        p.read(DOORBELL)
    p.write(INTR_STATUS, 0)
    p.write(INTR_STATUS, 0)


def message_reply_words(function):
    return {IOC_INIT: 5, IOC_FACTS: 20, PORT_FACTS: 10, PORT_ENABLE: 5, EVENT_NOTIFICATION: 8}.get(function, 4)


def header(function, context, b0=0, b1=0, chain=0, b4=0, b5=0, b6=0, b7=0):
    return bytes([b0, b1, chain, function, b4, b5, b6, b7]) + struct.pack("<I", context)


def ioc_facts(context=1):
    return header(IOC_FACTS, context)


def ioc_init(context=2, max_devices=8):
    return (header(IOC_INIT, context, b0=4, b5=max_devices, b6=1)
            + struct.pack("<HHII", REPLY_FRAME, 0, 0, 0) + struct.pack("<IIII", 0, 0, 0, 0) + bytes(4))


def bring_up(p, frames=16):
    """The adapter made operational, with `frames` free reply frames and its interrupts unmasked."""
    p.read(DOORBELL)
    handshake(p, ioc_facts())
    handshake(p, ioc_init())
    p.read(DOORBELL)
    for i in range(frames):
        p.write(REPLY_POST, RAM + REPLIES + REPLY_FRAME * i)
    p.write(INTR_MASK, 0)


def scsi_io(context, cdb, data_len, control, target=0, lun=0, sge=b"", chain=0):
    body = (header(SCSI_IO, context, b0=target, chain=chain, b4=len(cdb), b5=18) + bytes([0, lun]) + bytes(6)
            + struct.pack("<I", control) + cdb.ljust(16, b"\0") + struct.pack("<II", data_len, RAM + SENSE))
    return body + sge


def simple(address, length, flags=ONLY):
    if flags & ADDR64:
        return struct.pack("<IQ", flags << 24 | length, address)
    return struct.pack("<II", flags << 24 | length, address)


def post(p, slot, request, settle=True):
    """A request into its slot of RAM and its address into the request FIFO."""
    put(p, REQUESTS + 0x100 * slot, request)
    p.write(REQUEST_POST, RAM + REQUESTS + 0x100 * slot)
    if settle:
        settle_and_reap(p)


def settle_and_reap(p, replies=4):
    p.step(100_000)
    p.read(INTR_STATUS)
    for _ in range(replies):
        p.read(REPLY_POST)
    p.write(INTR_STATUS, 0)


def scsi_requests():
    p = Program(MMIO)
    bring_up(p)
    post(p, 0, scsi_io(0x10, TEST_UNIT_READY, 0, 0, sge=simple(0, 0)))
    post(p, 1, scsi_io(0x11, INQUIRY, 36, READ_DIR, sge=simple(RAM + DATA, 36)))
    post(p, 2, scsi_io(0x12, READ_10, 4096, READ_DIR, sge=simple(RAM + DATA, 4096, ONLY | ADDR64)))
    post(p, 3, scsi_io(0x13, WRITE_10, 1024, WRITE_DIR, sge=simple(RAM + DATA, 1024)))
    # Two elements in the frame, then a chain to two more.
    sge = simple(RAM + DATA, 1024, SIMPLE) + simple(RAM + DATA + 0x1000, 1024, SIMPLE | LAST)
    sge += struct.pack("<II", (CHAIN << 24) | 16, RAM + CHAINS)
    put(p, CHAINS, simple(RAM + DATA + 0x2000, 1024, SIMPLE) + simple(RAM + DATA + 0x3000, 1024, ONLY))
    post(p, 4, scsi_io(0x14, READ_10, 4096, READ_DIR, sge=sge, chain=(48 + 16) // 4))
    post(p, 5, scsi_io(0x15, INQUIRY, 36, READ_DIR, target=1, sge=simple(RAM + DATA, 36)))
    return bytes(p.bytes)


def refused_requests():
    p = Program(MMIO)
    # Requests before the adapter is operational fault it; the message unit reset makes it ready again.
    p.write(REQUEST_POST, RAM + REQUESTS)
    p.step(100_000)
    p.read(DOORBELL)
    p.write(DOORBELL, MESSAGE_UNIT_RESET << 24)
    bring_up(p)
    post(p, 0, scsi_io(0x20, READ_10, 4096, READ_DIR, sge=simple(RAM + DATA, 512)))
    post(p, 1, scsi_io(0x21, READ_10, 4096, READ_DIR, sge=struct.pack("<II", (CHAIN | LAST) << 24 | 4096, 0)))
    post(p, 2, scsi_io(0x22, READ_10, 4096, WRITE_DIR, sge=simple(RAM + DATA, 4096)))
    post(p, 3, scsi_io(0x23, WRITE_10, 100, WRITE_DIR, sge=simple(RAM + DATA, 100)))
    post(p, 4, scsi_io(0x24, INQUIRY, 36, READ_DIR, target=7, sge=simple(RAM + DATA, 36)))
    post(p, 5, scsi_io(0x25, INQUIRY, 36, READ_DIR, target=9, sge=simple(RAM + DATA, 36)))
    post(p, 6, scsi_io(0x26, INQUIRY, 36, READ_DIR, lun=2, sge=simple(RAM + DATA, 36)))
    post(p, 7, header(0x30, 0x27))
    return bytes(p.bytes)


def messages():
    p = Program(MMIO)
    bring_up(p)
    handshake(p, header(PORT_FACTS, 0x30))
    handshake(p, header(PORT_FACTS, 0x31, b6=5))
    post(p, 0, header(PORT_ENABLE, 0x32))
    post(p, 1, header(EVENT_NOTIFICATION, 0x33, b0=1))
    # Configuration pages: the header, then the current page, of a few types.
    for slot, (page_type, number) in enumerate(((0x00, 0), (0x01, 0), (0x02, 1), (0x09, 0), (0x09, 2), (0x0A, 0),
                                               (0x0F, 0))):
        for action in (0, 1):
            body = header(CONFIG, 0x40 + slot, b0=action) + bytes(8) + bytes([0, 0, number, page_type])
            body += simple(RAM + DATA, 256)
            post(p, 2 + 2 * slot + action, body)
    return bytes(p.bytes)


def task_management():
    p = Program(MMIO)
    bring_up(p)
    # Requests in flight, then each type of task management, one with its task's context.
    for slot in range(3):
        post(p, slot, scsi_io(0x50 + slot, READ_10, 4096, READ_DIR, sge=simple(RAM + DATA, 4096)), settle=False)
    for slot, (task_type, lun) in enumerate(((7, 0), (1, 0), (2, 0), (6, 0), (5, 0), (5, 3), (3, 0), (4, 0), (9, 0))):
        body = header(TASK_MGMT, 0x60 + slot, b5=task_type) + bytes([0, lun]) + bytes(34) + struct.pack("<I", 0x51)
        post(p, 3 + slot, body, settle=False)
    settle_and_reap(p, replies=16)
    return bytes(p.bytes)


def full_fifos_and_resets():
    p = Program(MMIO)
    bring_up(p, frames=2)
    # More requests than the free reply frames answer, and more than the request FIFO holds.
    put(p, REQUESTS, scsi_io(0x70, INQUIRY, 36, READ_DIR, target=9, sge=simple(RAM + DATA, 36)))
    for _ in range(130):
        p.write(REQUEST_POST, RAM + REQUESTS)
    settle_and_reap(p)
    p.write(DOORBELL, MESSAGE_UNIT_RESET << 24)
    bring_up(p)
    post(p, 0, scsi_io(0x71, READ_10, 4096, READ_DIR, sge=simple(RAM + DATA, 4096)), settle=False)
    # The diagnostic reset, through the write sequence that unlocks it, with a request in flight.
    for key in (0x0, 0x4, 0xB, 0x2, 0x7, 0xD):
        p.write(WRITE_SEQUENCE, key)
    p.read(DIAGNOSTIC)
    p.write(DIAGNOSTIC, 0x04)
    p.step(100_000)
    # A handshake cut short by a machine reset, then one left half done.
    bring_up(p)
    post(p, 1, scsi_io(0x72, WRITE_10, 1024, WRITE_DIR, sge=simple(RAM + DATA, 1024)), settle=False)
    p.write(DOORBELL, HANDSHAKE << 24 | 11 << 16)
    p.write(DOORBELL, 0x02000004)
    p.reset()
    p.write(DOORBELL, HANDSHAKE << 24 | 200 << 16)
    for word in range(8):
        p.write(DOORBELL, word)
    p.read(DOORBELL)
    p.step(100_000)
    return bytes(p.bytes)


folder = HERE / "seeds" / "mptsas1068"
folder.mkdir(parents=True, exist_ok=True)
for name, data in {"message-unit-scsi-requests": scsi_requests(), "message-unit-refused-requests": refused_requests(),
                   "message-unit-messages": messages(), "message-unit-task-management": task_management(),
                   "message-unit-full-fifos-and-resets": full_fifos_and_resets()}.items():
    (folder / name).write_bytes(data)
