#!/usr/bin/env python3
"""Writes seeds of the SMMUv3 in front of the 82574 (`smmuv3`), whose translations random register writes never
set up: a driver places a stream table, a context descriptor and page tables in RAM, gives the SMMU its command and
event queues, enables it, and then has the card move frames through the addresses it mapped, its rings among them.
Among the inputs: a linear and a two-level stream table, streams that bypass and abort, blocks and pages, a
read-only page the card writes into, addresses no table maps, a table walk that leaves RAM, invalid stream table
entries and context descriptors, an event queue that fills, an illegal command and its acknowledgement, the
invalidations of each kind while the card's frames are in flight, the SMMU disabled and enabled again, and a reset
of the machine in the middle. Run it from anywhere after changing the device target's operations; what it writes is
committed."""

import struct
from pathlib import Path

from device_ops import Windows
from make_e1000_seeds import IMS, MAC, RX_RING, TDT, Card, frame

HERE = Path(__file__).resolve().parent
CONFIG = "smmuv3"

# Registers; the event queue's pointers are in the second page.
CR0, CR0ACK, IRQ_CTRL, GERROR, GERRORN = 0x20, 0x24, 0x50, 0x60, 0x64
STRTAB_BASE, STRTAB_BASE_CFG, CMDQ_BASE, CMDQ_PROD, CMDQ_CONS = 0x80, 0x88, 0x90, 0x98, 0x9C
EVENTQ_BASE, EVENTQ_PROD, EVENTQ_CONS = 0xA0, 0x100A8, 0x100AC
SMMUEN, EVENTQEN, CMDQEN = 1 << 0, 1 << 2, 1 << 3
GERROR_IRQEN, EVENTQ_IRQEN = 1 << 0, 1 << 2

# Commands.
CFGI_STE, CFGI_STE_RANGE, CFGI_CD, CFGI_CD_ALL = 0x03, 0x04, 0x05, 0x06
TLBI_NH_ALL, TLBI_NH_ASID, TLBI_NH_VA, TLBI_NH_VAA, TLBI_NSNH_ALL, SYNC = 0x10, 0x11, 0x12, 0x13, 0x30, 0x46

# The card's function on the host bridge's bus, which is its stream: bus 0, slot 1.
CARD_STREAM = 1 << 3
ASID = 1

# Offsets in RAM of the SMMU's tables and queues, above what the card's rings and buffers take.
STREAM_TABLE, L2_STREAMS, CONTEXT, L1_TABLE, L2_TABLE, L3_TABLE, CMDQ, EVENTQ = (
    0x200000, 0x204000, 0x206000, 0x207000, 0x208000, 0x209000, 0x20A000, 0x20B000)
CMDQ_LOG2, EVENTQ_LOG2 = 4, 3
# The card sees RAM at IOVA_BASE, through blocks of 2 MiB; PAGES_IOVA holds pages of 4 KiB, one of them read-only
# and one missing.
IOVA_BASE, PAGES_IOVA = 0x10000000, 0x20000000
BLOCK = 1 << 21
VALID, TABLE, PAGE, ACCESSED, READ_ONLY = 1, 3, 3, 1 << 10, 1 << 7


def ste(config, context=0):
    """A stream table entry: valid, with its configuration (4 bypass, 5 stage 1, 0 abort) and context pointer."""
    return struct.pack("<QQ", context | config << 1 | 1, 0) + bytes(48)


def context_descriptor(ram, valid=True, t0sz=25, ttb=None, asid=ASID):
    """A stage 1 context of 4 KiB pages over `t0sz`, the upper table disabled, faults recorded."""
    w0 = t0sz | 1 << 8 | 1 << 10 | 3 << 12 | 1 << 30 | (1 << 31 if valid else 0)
    w1 = 5 | 1 << 9 | 1 << 13 | 1 << 14 | asid << 16
    return struct.pack("<IIQ", w0, w1, ram + L1_TABLE if ttb is None else ttb) + bytes(48)


class Smmu:
    """The SMMU and the card behind it, in one program."""

    def __init__(self):
        windows = Windows(CONFIG)
        self.window = windows.named("arm-smmuv3")
        self.card = Card(CONFIG, "e1000e-mmio")
        self.p = self.card.p
        self.card_window = self.p.window
        self.ram, self.ram_size = windows.ram
        # The card's addresses are IOVAs from here on.
        self.card.ram = IOVA_BASE
        self.prod = 0

    def write(self, offset, value, width=4):
        self.p.window = self.window
        self.p.write(offset, value, width)
        self.p.window = self.card_window

    def read(self, offset, width=4):
        self.p.window = self.window
        self.p.read(offset, width)
        self.p.window = self.card_window

    def tables(self):
        """The stream table, the context and the page tables, all in RAM."""
        c = self.card
        c.put(STREAM_TABLE + 64 * CARD_STREAM, ste(5, self.ram + CONTEXT))
        c.put(CONTEXT, context_descriptor(self.ram))
        c.put(L1_TABLE, struct.pack("<Q", self.ram + L2_TABLE | TABLE))
        blocks = b"".join(struct.pack("<Q", self.ram + BLOCK * i | ACCESSED | VALID)
                          for i in range(self.ram_size // BLOCK))
        c.put(L2_TABLE + 8 * (IOVA_BASE >> 21), blocks)
        c.put(L2_TABLE + 8 * (PAGES_IOVA >> 21), struct.pack("<Q", self.ram + L3_TABLE | TABLE))
        # Pages onto the card's receive buffers: the third read-only, the fourth missing.
        pages = [struct.pack("<Q", self.ram + 0x40000 + 0x1000 * i | ACCESSED | PAGE | (READ_ONLY if i == 2 else 0))
                 if i != 3 else bytes(8) for i in range(16)]
        c.put(L3_TABLE, b"".join(pages))

    def command(self, op, w0=0, w1=0, w2=0, w3=0):
        self.card.put(CMDQ + 16 * (self.prod % (1 << CMDQ_LOG2)), struct.pack("<IIII", op | w0, w1, w2, w3))
        self.prod = (self.prod + 1) % (2 << CMDQ_LOG2)
        self.write(CMDQ_PROD, self.prod)

    def sync(self):
        self.command(SYNC, 1 << 12)
        self.read(CMDQ_CONS)

    def enable(self, linear=True):
        self.write(STRTAB_BASE, self.ram + STREAM_TABLE, 8)
        self.write(STRTAB_BASE_CFG, 8 if linear else 8 | 6 << 6 | 1 << 16)
        self.write(CMDQ_BASE, self.ram + CMDQ | CMDQ_LOG2, 8)
        self.write(CMDQ_PROD, 0)
        self.write(CMDQ_CONS, 0)
        self.prod = 0
        self.write(EVENTQ_BASE, self.ram + EVENTQ | EVENTQ_LOG2, 8)
        self.write(EVENTQ_PROD, 0)
        self.write(EVENTQ_CONS, 0)
        self.write(IRQ_CTRL, GERROR_IRQEN | EVENTQ_IRQEN)
        self.write(CR0, CMDQEN | EVENTQEN)
        self.command(CFGI_STE_RANGE, 0, 0, 31)
        self.command(TLBI_NSNH_ALL)
        self.sync()
        self.write(CR0, CMDQEN | EVENTQEN | SMMUEN)
        self.read(CR0ACK)

    def events(self):
        """The event queue read and emptied, as a driver's handler does."""
        self.read(EVENTQ_PROD)
        self.read(GERROR)
        self.write(EVENTQ_CONS, 0)

    def traffic(self, length=60):
        c = self.card
        c.send([c.legacy(0, frame(b"\xff" * 6, length))])
        c.receive(frame(MAC, length))


def running():
    """The SMMU enabled over its tables, and the card's rings and link set up behind it."""
    m = Smmu()
    m.tables()
    m.enable()
    m.card.start()
    return m


def translated():
    m = running()
    m.traffic(60)
    m.traffic(1514)
    m.events()
    # The receive buffers through pages: the first two mapped, the third read-only, the fourth missing.
    c = m.card
    ring = b"".join(struct.pack("<QQ", PAGES_IOVA + 0x1000 * i, 0) for i in range(16))
    c.put(RX_RING, ring)
    for _ in range(5):
        c.receive(frame(MAC, 100))
    m.events()
    m.read(GERROR)
    return bytes(m.p.bytes)


def two_level():
    m = Smmu()
    m.tables()
    # Streams 0 to 63 in one table of the second level, the card's in it; the next descriptor has no span.
    c = m.card
    c.put(STREAM_TABLE, struct.pack("<QQ", m.ram + L2_STREAMS | 7, 0))
    c.put(L2_STREAMS + 64 * CARD_STREAM, ste(5, m.ram + CONTEXT))
    m.enable(linear=False)
    c.start()
    m.traffic()
    # The card's entry made one that bypasses, then one that aborts, each taken after its invalidation.
    c.put(L2_STREAMS + 64 * CARD_STREAM, ste(4))
    m.command(CFGI_STE, 0, CARD_STREAM)
    m.sync()
    c.ram = m.ram
    m.traffic()
    c.put(L2_STREAMS + 64 * CARD_STREAM, ste(0))
    m.command(CFGI_STE, 0, CARD_STREAM)
    m.sync()
    m.traffic()
    # The entry invalid, then no second level at all: a descriptor of no span.
    m.p.put(L2_STREAMS + 64 * CARD_STREAM, bytes(32), zeros=True)
    m.command(CFGI_STE_RANGE, 0, 0, 5)
    m.sync()
    m.traffic()
    m.p.put(STREAM_TABLE, struct.pack("<QQ", m.ram + L2_STREAMS, 0) + bytes(16), zeros=True)
    m.command(CFGI_STE, 0, CARD_STREAM)
    m.sync()
    m.traffic()
    m.events()
    return bytes(m.p.bytes)


def faults():
    m = running()
    c = m.card
    # A context descriptor that is not valid, one whose input size is out of range, one whose tables lie past RAM.
    for cd in (context_descriptor(m.ram, valid=False), context_descriptor(m.ram, t0sz=50),
               context_descriptor(m.ram, ttb=0x0FF00000)):
        c.put(CONTEXT, cd)
        m.command(CFGI_CD, 0, CARD_STREAM)
        m.sync()
        m.traffic()
    # Addresses that no table maps, until the event queue is full.
    c.put(CONTEXT, context_descriptor(m.ram))
    m.command(CFGI_CD_ALL, 0, CARD_STREAM)
    m.sync()
    c.ram = 0x30000000
    for _ in range(12):
        c.send([c.legacy(0, frame(MAC, 60))])
    m.events()
    # An illegal command stops the queue with an error, until the driver acknowledges it.
    m.command(0x7F)
    m.command(TLBI_NH_ALL)
    m.read(CMDQ_CONS)
    m.read(GERROR)
    m.write(GERRORN, 1)
    m.write(CMDQ_CONS, m.prod)
    m.sync()
    # A command queue outside RAM.
    m.write(CMDQ_BASE, 0x0FFF0000 | CMDQ_LOG2, 8)
    m.command(TLBI_NH_ALL)
    m.read(GERROR)
    return bytes(m.p.bytes)


def invalidations():
    m = running()
    c = m.card
    m.traffic()
    # The buffers' block moved elsewhere in RAM, then each invalidation: by address, by a range of pages in each
    # granule and scale, of every ASID, by ASID, and of everything.
    c.put(L2_TABLE + 8 * (IOVA_BASE >> 21), struct.pack("<Q", m.ram + 4 * BLOCK | ACCESSED | VALID))
    for op, w0, w1, w2, w3 in ((TLBI_NH_VA, 0, ASID << 16, 1, 0), (TLBI_NH_VA, 3 << 12 | 2 << 20, ASID << 16,
                                                                  1 << 10 | 2 << 8, 0),
                               (TLBI_NH_VA, 31 << 12 | 31 << 20, ASID << 16, 3 << 10, 0xFFFFFFFF),
                               (TLBI_NH_VAA, 1 << 12, 0, 2 << 10, 0), (TLBI_NH_ASID, 0, ASID << 16, 0, 0),
                               (TLBI_NH_ALL, 0, 0, 0, 0)):
        m.command(op, w0, w1, w2, w3)
        m.traffic()
    m.sync()
    # Frames in flight while the SMMU is disabled and enabled again, and while the machine resets.
    c.send([c.legacy(0, frame(MAC, 60))])
    m.write(CR0, CMDQEN)
    m.traffic()
    m.write(CR0, CMDQEN | EVENTQEN | SMMUEN)
    c.p.write(IMS, 0x1FFFF)
    c.p.write(TDT, 5)
    m.p.reset()
    m.traffic()
    m.enable()
    m.traffic()
    return bytes(m.p.bytes)


folder = HERE / "seeds" / CONFIG
folder.mkdir(parents=True, exist_ok=True)
for name, make in {"translated": translated, "two-level": two_level, "faults": faults,
                   "invalidations": invalidations}.items():
    (folder / name).write_bytes(make())
