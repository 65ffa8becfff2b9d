#!/usr/bin/env python3
"""Writes seeds of the NVMe controller's queues, which random register writes never bring to the first command: a
driver places the admin queues in RAM, enables the controller, and only then writes commands into a submission
queue and rings its doorbell. Each input does that, and steps the clock so that the controller takes the commands
and the disk completes them. Among them: the identify structures, features set and read, the log pages, I/O queues
created and deleted (and refused: an identifier taken, too large, a size too large, a completion queue that does not
exist), reads, writes, compares, write zeroes, verify, dataset management and copy through PRP entries, a PRP list
and SGL descriptors, asynchronous events, an abort, a format, the doorbell buffer, commands that the controller
refuses, doorbells written past the queue's end, and the controller's shutdown, its reset and a machine reset with
commands in flight. Run it from anywhere after changing the device target's operations; what it writes is
committed."""

import struct
from pathlib import Path

from device_ops import Program, Windows

HERE = Path(__file__).resolve().parent

WINDOWS = Windows("nvme")
REGS = WINDOWS.named("nvme")
RAM = WINDOWS.ram[0]

CC, CSTS, AQA, ASQ, ACQ, INTMS, INTMC = 0x14, 0x1C, 0x24, 0x28, 0x30, 0x0C, 0x10
DOORBELLS = 0x1000
CC_ENABLE = 1 | 6 << 16 | 4 << 20  # enabled, 64-byte submissions, 16-byte completions, 4 KiB pages
SHUTDOWN = 1 << 14

# Offsets in RAM: the admin queues, the I/O queues, data pages, a PRP list and an SGL segment.
ADMIN_SQ, ADMIN_CQ, IO_SQ, IO_CQ = 0x10000, 0x11000, 0x12000, 0x13000
DATA, PRP_LIST, SGL_SEGMENT, BUFFERS = 0x20000, 0x30000, 0x31000, 0x32000
ADMIN_ENTRIES, IO_ENTRIES = 16, 32

# Admin commands.
DELETE_SQ, CREATE_SQ, GET_LOG_PAGE, DELETE_CQ, CREATE_CQ, IDENTIFY, ABORT = 0x00, 0x01, 0x02, 0x04, 0x05, 0x06, 0x08
SET_FEATURES, GET_FEATURES, ASYNC_EVENT, NS_ATTACHMENT, DOORBELL_BUFFER, FORMAT = 0x09, 0x0A, 0x0C, 0x15, 0x7C, 0x80
# I/O commands.
FLUSH, WRITE, READ, COMPARE, WRITE_ZEROES, DSM, VERIFY, COPY = 0x00, 0x01, 0x02, 0x05, 0x08, 0x09, 0x0C, 0x19
PSDT_SGL = 1 << 6


def put(p, offset, data):
    """Bytes into RAM, 32 at a time; RAM starts out zero in each input, so runs of zeros are left as they are."""
    for at in range(0, len(data), 32):
        chunk = data[at:at + 32]
        if any(chunk):
            p.fill(offset + at, chunk)


def entry(opcode, cid, nsid=0, prp1=0, prp2=0, cdw10=0, cdw11=0, cdw12=0, cdw13=0, cdw14=0, cdw15=0, flags=0):
    return (struct.pack("<BBHI", opcode, flags, cid, nsid) + bytes(16) + struct.pack("<QQ", prp1, prp2)
            + struct.pack("<6I", cdw10, cdw11, cdw12, cdw13, cdw14, cdw15))


def sgl_entry(opcode, cid, nsid, descriptor, cdw10=0, cdw11=0, cdw12=0):
    return (struct.pack("<BBHI", opcode, PSDT_SGL, cid, nsid) + bytes(16) + descriptor
            + struct.pack("<6I", cdw10, cdw11, cdw12, 0, 0, 0))


def data_block(address, length):
    return struct.pack("<QI", address, length) + bytes(3) + b"\x00"


def segment(address, length, last=True):
    return struct.pack("<QI", address, length) + bytes(3) + (b"\x30" if last else b"\x20")


class Queues:
    """The driver's tails and heads, so that each command lands in the next slot and its doorbell moves by one."""

    def __init__(self, p):
        self.p = p
        self.tail = {0: 0, 1: 0}
        self.head = {0: 0, 1: 0}
        self.cid = 0

    def submit(self, qid, command_bytes, settle=True, completions=1):
        base, entries = (ADMIN_SQ, ADMIN_ENTRIES) if qid == 0 else (IO_SQ, IO_ENTRIES)
        put(self.p, base + 64 * self.tail[qid], command_bytes)
        self.tail[qid] = (self.tail[qid] + 1) % entries
        self.p.write(DOORBELLS + 8 * qid, self.tail[qid])
        if settle:
            self.settle(qid, completions)

    def settle(self, qid, completions=1):
        entries = ADMIN_ENTRIES if qid == 0 else IO_ENTRIES
        self.p.step(1_000_000)
        self.head[qid] = (self.head[qid] + completions) % entries
        self.p.write(DOORBELLS + 8 * qid + 4, self.head[qid])

    def next_cid(self):
        self.cid += 1
        return self.cid


def enable(p):
    p.write(AQA, (ADMIN_ENTRIES - 1) << 16 | (ADMIN_ENTRIES - 1))
    p.write(ASQ, RAM + ADMIN_SQ)
    p.write(ASQ + 4, 0)
    p.write(ACQ, RAM + ADMIN_CQ)
    p.write(ACQ + 4, 0)
    p.write(CC, CC_ENABLE)
    p.read(CSTS)
    p.write(INTMC, 1)
    return Queues(p)


def io_queues(q):
    q.submit(0, entry(CREATE_CQ, q.next_cid(), prp1=RAM + IO_CQ, cdw10=1 | (IO_ENTRIES - 1) << 16, cdw11=0b11))
    q.submit(0, entry(CREATE_SQ, q.next_cid(), prp1=RAM + IO_SQ, cdw10=1 | (IO_ENTRIES - 1) << 16, cdw11=1 | 1 << 16))


def admin_commands():
    p = Program(REGS)
    q = enable(p)
    for cns, nsid in ((1, 0), (0, 1), (2, 0), (3, 1), (0x10, 0), (0x12, 0), (0x13, 0), (5, 1), (6, 0), (0x7F, 0),
                      (0, 0xFFFFFFFF), (0, 7)):
        q.submit(0, entry(IDENTIFY, q.next_cid(), nsid=nsid, prp1=RAM + DATA, cdw10=cns))
    for fid, value in ((0x01, 0), (0x02, 0), (0x04, 0x1234), (0x05, 0), (0x06, 1), (0x07, 0x00030003), (0x08, 0x0105),
                       (0x09, 0), (0x0A, 0), (0x0B, 0xFFFF), (0x7F, 0)):
        q.submit(0, entry(SET_FEATURES, q.next_cid(), nsid=1, prp1=RAM + DATA, cdw10=fid, cdw11=value))
        q.submit(0, entry(GET_FEATURES, q.next_cid(), nsid=1, prp1=RAM + DATA, cdw10=fid))
    q.submit(0, entry(GET_FEATURES, q.next_cid(), prp1=RAM + DATA, cdw10=0x04 | 3 << 8))
    for lid, dwords, offset in ((0x01, 16, 0), (0x02, 128, 0), (0x03, 128, 0), (0x05, 1024, 0), (0x0C, 1024, 0),
                                (0x02, 128, 4096), (0x02, 0xFFFF, 0), (0x7F, 16, 0)):
        q.submit(0, entry(GET_LOG_PAGE, q.next_cid(), nsid=0xFFFFFFFF, prp1=RAM + DATA, prp2=RAM + DATA + 0x1000,
                          cdw10=lid | (dwords - 1) << 16, cdw12=offset))
    q.submit(0, entry(0x7E, q.next_cid()))
    q.submit(0, entry(DOORBELL_BUFFER, q.next_cid(), prp1=RAM + BUFFERS, prp2=RAM + BUFFERS + 0x1000))
    return bytes(p.bytes)


def queues_made_and_refused():
    p = Program(REGS)
    q = enable(p)
    io_queues(q)
    for cdw10, cdw11, prp1 in ((1 | 7 << 16, 1 | 1 << 16, RAM + IO_SQ),    # an identifier already taken
                               (2 | 7 << 16, 1 | 9 << 16, RAM + IO_SQ),    # a completion queue that does not exist
                               (0xFFFF | 7 << 16, 1 | 1 << 16, RAM + IO_SQ),  # an identifier too large
                               (2 | 0xFFFF << 16, 1 | 1 << 16, RAM + IO_SQ),  # a size too large
                               (2 | 7 << 16, 0 | 1 << 16, 0),              # not contiguous, at address zero
                               (2 | 7 << 16, 1 | 1 << 16, RAM + IO_SQ + 4)):  # misaligned
        q.submit(0, entry(CREATE_SQ, q.next_cid(), prp1=prp1, cdw10=cdw10, cdw11=cdw11))
    q.submit(0, entry(CREATE_CQ, q.next_cid(), prp1=RAM + IO_CQ, cdw10=2 | 7 << 16, cdw11=0b11 | 0x7FF << 16))
    q.submit(0, entry(CREATE_CQ, q.next_cid(), prp1=RAM + IO_CQ + 0x4000, cdw10=2 | 7 << 16, cdw11=0b11 | 1 << 16))
    q.submit(0, entry(DELETE_CQ, q.next_cid(), cdw10=1))  # its submission queue still exists
    q.submit(0, entry(DELETE_SQ, q.next_cid(), cdw10=1))
    q.submit(0, entry(DELETE_CQ, q.next_cid(), cdw10=1))
    q.submit(0, entry(DELETE_SQ, q.next_cid(), cdw10=0))
    q.submit(0, entry(DELETE_CQ, q.next_cid(), cdw10=9))
    # Doorbells past the queues' ends, and of a queue that does not exist.
    p.write(DOORBELLS, ADMIN_ENTRIES + 3)
    p.write(DOORBELLS + 4, ADMIN_ENTRIES + 3)
    p.write(DOORBELLS + 8 * 5, 1)
    p.step(1_000_000)
    p.read(CSTS)
    return bytes(p.bytes)


def io_commands():
    p = Program(REGS)
    q = enable(p)
    io_queues(q)
    put(p, DATA, bytes(range(32)))
    put(p, PRP_LIST, struct.pack("<3Q", RAM + DATA + 0x2000, RAM + DATA + 0x3000, RAM + DATA + 0x4000))
    q.submit(1, entry(WRITE, q.next_cid(), nsid=1, prp1=RAM + DATA, cdw10=0, cdw12=7))
    q.submit(1, entry(READ, q.next_cid(), nsid=1, prp1=RAM + DATA + 0x8000, cdw10=0, cdw12=7))
    # Sixteen blocks: the first page, then a list of three more.
    q.submit(1, entry(READ, q.next_cid(), nsid=1, prp1=RAM + DATA + 0x1000, prp2=RAM + PRP_LIST, cdw10=8, cdw12=31))
    # Two pages: the second entry is the page itself, and the first starts inside a page.
    q.submit(1, entry(WRITE, q.next_cid(), nsid=1, prp1=RAM + DATA + 0x200, prp2=RAM + DATA + 0x1000, cdw12=7))
    q.submit(1, sgl_entry(READ, q.next_cid(), 1, data_block(RAM + DATA, 4096), cdw12=7))
    put(p, SGL_SEGMENT, data_block(RAM + DATA, 2048) + data_block(RAM + DATA + 0x4000, 2048))
    q.submit(1, sgl_entry(WRITE, q.next_cid(), 1, segment(RAM + SGL_SEGMENT, 32), cdw12=7))
    q.submit(1, entry(COMPARE, q.next_cid(), nsid=1, prp1=RAM + DATA, cdw12=0))
    q.submit(1, entry(WRITE_ZEROES, q.next_cid(), nsid=1, cdw10=64, cdw12=15))
    q.submit(1, entry(VERIFY, q.next_cid(), nsid=1, cdw10=0, cdw12=7))
    put(p, DATA + 0x6000, struct.pack("<IIQ", 0, 8, 16) + struct.pack("<IIQ", 0, 0xFFFFFFFF, 1 << 40))
    q.submit(1, entry(DSM, q.next_cid(), nsid=1, prp1=RAM + DATA + 0x6000, cdw10=1, cdw11=1 << 2))
    put(p, DATA + 0x7000, bytes(8) + struct.pack("<QH", 0, 7) + bytes(14))
    q.submit(1, entry(COPY, q.next_cid(), nsid=1, prp1=RAM + DATA + 0x7000, cdw10=256, cdw12=0))
    q.submit(1, entry(FLUSH, q.next_cid(), nsid=1))
    q.submit(1, entry(FLUSH, q.next_cid(), nsid=0xFFFFFFFF))
    return bytes(p.bytes)


def refused_io():
    p = Program(REGS)
    q = enable(p)
    io_queues(q)
    q.submit(1, entry(READ, q.next_cid(), nsid=1, prp1=RAM + DATA, cdw10=0xFFFFFF00, cdw11=0xFFFF, cdw12=7))
    q.submit(1, entry(READ, q.next_cid(), nsid=9, prp1=RAM + DATA, cdw12=7))
    q.submit(1, entry(READ, q.next_cid(), nsid=1, prp1=0, cdw12=7))
    q.submit(1, entry(READ, q.next_cid(), nsid=1, prp1=RAM + DATA, cdw12=0xFFFF))
    q.submit(1, entry(READ, q.next_cid(), nsid=1, prp1=RAM + DATA + 1, prp2=RAM + DATA + 0x1001, cdw12=15))
    q.submit(1, sgl_entry(READ, q.next_cid(), 1, segment(RAM + SGL_SEGMENT, 0), cdw12=7))
    q.submit(1, sgl_entry(READ, q.next_cid(), 1, data_block(RAM + DATA, 100), cdw12=7))
    q.submit(1, entry(0x7F, q.next_cid(), nsid=1))
    q.submit(1, entry(READ, q.next_cid(), nsid=1, prp1=RAM + DATA, cdw12=7, flags=3 << 6))
    return bytes(p.bytes)


def events_aborts_and_resets():
    p = Program(REGS)
    q = enable(p)
    for _ in range(5):
        q.submit(0, entry(ASYNC_EVENT, q.next_cid()), settle=False)
    q.submit(0, entry(ABORT, q.next_cid(), cdw10=0 | 2 << 16))
    q.submit(0, entry(SET_FEATURES, q.next_cid(), cdw10=0x04, cdw11=0x0100))  # a temperature threshold crossed
    q.submit(0, entry(GET_LOG_PAGE, q.next_cid(), nsid=0xFFFFFFFF, prp1=RAM + DATA, cdw10=0x02 | 127 << 16))
    io_queues(q)
    for _ in range(4):
        q.submit(1, entry(READ, q.next_cid(), nsid=1, prp1=RAM + DATA, cdw12=7), settle=False)
    q.submit(0, entry(FORMAT, q.next_cid(), nsid=1, cdw10=0), settle=False)
    q.submit(0, entry(NS_ATTACHMENT, q.next_cid(), nsid=1, prp1=RAM + DATA, cdw10=1), settle=False)
    # The controller shut down, disabled and enabled again, with commands in flight; then a machine reset.
    p.write(CC, CC_ENABLE | SHUTDOWN)
    p.read(CSTS)
    p.write(CC, 0)
    p.read(CSTS)
    q = enable(p)
    io_queues(q)
    q.submit(1, entry(WRITE, q.next_cid(), nsid=1, prp1=RAM + DATA, cdw12=7), settle=False)
    p.reset()
    p.write(DOORBELLS + 8, 1)
    q = enable(p)
    q.submit(0, entry(IDENTIFY, q.next_cid(), prp1=RAM + DATA, cdw10=1))
    return bytes(p.bytes)


# The controller's seeds serve the configurations whose names begin with its own: "nvme-ns" and the DMA into its
# registers.
folder = HERE / "seeds" / "nvme"
folder.mkdir(parents=True, exist_ok=True)
for name, data in {"queues-admin-commands": admin_commands(), "queues-made-and-refused": queues_made_and_refused(),
                   "queues-io-commands": io_commands(), "queues-refused-io": refused_io(),
                   "queues-events-aborts-and-resets": events_aborts_and_resets()}.items():
    (folder / name).write_bytes(data)
