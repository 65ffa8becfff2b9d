#!/usr/bin/env python3
"""Writes seeds of the gigabit Ethernet controllers' descriptor rings, which random register writes seldom make
whole: a driver places a transmit and a receive ring in RAM, gives their base, length, head and tail, enables the
transmitter and the receiver, and then moves the transmit tail past descriptors and hands the card frames to
receive. Each input does that, and steps the clock so that the card's timers run. Among them: legacy transmit
descriptors of one frame and of a frame over several descriptors, a context descriptor with checksum offload and
segmentation followed by data descriptors, descriptors of no length and a tail past the ring's end; received frames
of each size class into buffers of each size, broadcast, multicast and to another address, a frame longer than
its buffer and one with no free descriptor; and the card's reset with frames in flight. Run it from anywhere after
changing the device target's operations; what it writes is committed."""

import struct
from pathlib import Path

from device_ops import NET_INPUT, Program, Windows

HERE = Path(__file__).resolve().parent

CTRL, STATUS, ICR, ICS, IMS, IMC, RCTL, TCTL = 0x0000, 0x0008, 0x00C0, 0x00C8, 0x00D0, 0x00D8, 0x0100, 0x0400
RDBAL, RDBAH, RDLEN, RDH, RDT, RDTR = 0x2800, 0x2804, 0x2808, 0x2810, 0x2818, 0x2820
TDBAL, TDBAH, TDLEN, TDH, TDT, TIDV = 0x3800, 0x3804, 0x3808, 0x3810, 0x3818, 0x3820
RAL0, RAH0, MTA = 0x5400, 0x5404, 0x5200
CTRL_SLU, CTRL_RST = 1 << 6, 1 << 26
RCTL_EN, RCTL_UPE, RCTL_MPE, RCTL_BAM, RCTL_BSEX = 1 << 1, 1 << 3, 1 << 4, 1 << 15, 1 << 25
TCTL_EN, TCTL_PSP = 1 << 1, 1 << 3
# Transmit command bits.
EOP, IFCS, IC, RS, DEXT, TSE = 0x01, 0x02, 0x04, 0x08, 0x20, 0x04

# Offsets in RAM: the rings and the buffers.
TX_RING, RX_RING, TX_BUFFERS, RX_BUFFERS = 0x10000, 0x11000, 0x20000, 0x40000
TX_ENTRIES, RX_ENTRIES = 16, 16

MAC = bytes([0x52, 0x54, 0x00, 0x12, 0x34, 0x56])


def frame(destination, length, ethertype=0x0800):
    header = destination + bytes([0x52, 0x54, 0, 0xAB, 0xCD, 0xEF]) + struct.pack(">H", ethertype)
    ip = struct.pack(">BBHHHBBH4s4s", 0x45, 0, length - 14, 1, 0, 64, 6, 0, bytes([10, 0, 2, 2]), bytes([10, 0, 2, 15]))
    tcp = struct.pack(">HHIIBBHHH", 1234, 80, 1, 0, 0x50, 0x18, 8192, 0, 0)
    body = (ip + tcp).ljust(length - 14, b"\x5a")
    return header + body[:length - 14]


class Card:
    def __init__(self, config, window):
        windows = Windows(config)
        self.p = Program(windows.named(window))
        self.ram = windows.ram[0]
        self.tx_tail = 0
        self.rx_tail = 0

    def put(self, offset, data):
        for at in range(0, len(data), 32):
            chunk = data[at:at + 32]
            if any(chunk):
                self.p.fill(offset + at, chunk)

    def start(self, rctl=RCTL_EN | RCTL_BAM, buffers=RX_ENTRIES - 1):
        p = self.p
        p.read(STATUS)
        p.write(IMS, 0x1FFFF)
        p.write(RAL0, int.from_bytes(MAC[:4], "little"))
        p.write(RAH0, int.from_bytes(MAC[4:], "little") | 1 << 31)
        p.write(MTA + 4 * 0x10, 0xFFFFFFFF)
        p.write(TDBAL, self.ram + TX_RING)
        p.write(TDBAH, 0)
        p.write(TDLEN, 16 * TX_ENTRIES)
        p.write(TDH, 0)
        p.write(TDT, 0)
        p.write(TCTL, TCTL_EN | TCTL_PSP)
        ring = b"".join(struct.pack("<QQ", self.ram + RX_BUFFERS + 0x800 * i, 0) for i in range(RX_ENTRIES))
        self.put(RX_RING, ring)
        p.write(RDBAL, self.ram + RX_RING)
        p.write(RDBAH, 0)
        p.write(RDLEN, 16 * RX_ENTRIES)
        p.write(RDH, 0)
        p.write(RDT, buffers)
        self.rx_tail = buffers
        p.write(RCTL, rctl)
        # The link set up, and time for its negotiation to end.
        p.write(CTRL, CTRL_SLU)
        p.step(1_000_000_000)
        p.step(1_000_000_000)
        p.read(STATUS)

    def send(self, descriptors):
        """Descriptors into the transmit ring from its tail, and the tail moved past them."""
        for d in descriptors:
            self.put(TX_RING + 16 * self.tx_tail, d)
            self.tx_tail = (self.tx_tail + 1) % TX_ENTRIES
        self.p.write(TDT, self.tx_tail)
        self.p.step(1_000_000)
        self.p.read(ICR)

    def legacy(self, offset, data, cmd=EOP | IFCS | RS):
        self.put(TX_BUFFERS + offset, data)
        return struct.pack("<QHBBBBH", self.ram + TX_BUFFERS + offset, len(data), 0, cmd, 0, 0, 0)

    def receive(self, data):
        self.p.bytes += bytes([NET_INPUT]) + struct.pack("<H", len(data)) + data
        self.p.step(1_000_000)
        self.p.read(ICR)


def context(ipcss, ipcso, ipcse, tucss, tucso, tucse, paylen, hdrlen, mss, tse=True):
    """A context descriptor: where the checksums go, and with `tse` the segmentation's header length and size."""
    tucmd = DEXT | (TSE if tse else 0) | RS | 0x02 | 0x01
    return (struct.pack("<BBHBBH", ipcss, ipcso, ipcse, tucss, tucso, tucse)
            + struct.pack("<IBBH", paylen & 0xFFFFF | tucmd << 24, 0, hdrlen, mss))


def data_descriptor(card, offset, data, last, tse=True, popts=0x3):
    card.put(TX_BUFFERS + offset, data)
    cmd = DEXT | RS | IFCS | (EOP if last else 0) | (TSE if tse else 0)
    return struct.pack("<QIBBH", card.ram + TX_BUFFERS + offset, len(data) | 1 << 20 | cmd << 24, 0, popts, 0)


def transmit(config, window):
    c = Card(config, window)
    c.start()
    c.send([c.legacy(0, frame(b"\xff" * 6, 60))])
    c.send([c.legacy(0x800, frame(MAC, 1514))])
    # A frame over three descriptors, the last of which ends it.
    whole = frame(b"\x01\x00\x5e\x00\x00\x01", 1000)
    c.send([c.legacy(0x1000, whole[:100], IFCS), c.legacy(0x1100, whole[100:600], IFCS),
            c.legacy(0x1400, whole[600:], EOP | IFCS | RS)])
    # Checksum offload, then segmentation of a large frame into segments of 536 bytes.
    big = frame(MAC, 4000)
    c.send([context(14, 24, 33, 34, 50, 0, len(big) - 54, 54, 536, tse=False),
            data_descriptor(c, 0x2000, big[:1514], True, tse=False)])
    c.send([context(14, 24, 33, 34, 50, 0, len(big) - 54, 54, 536),
            data_descriptor(c, 0x3000, big[:2000], False), data_descriptor(c, 0x4000, big[2000:], True)])
    # A descriptor of no length, and a tail past the ring's end.
    c.send([struct.pack("<QHBBBBH", c.ram + TX_BUFFERS, 0, 0, EOP | RS, 0, 0, 0)])
    c.p.write(TDT, TX_ENTRIES + 4)
    c.p.step(1_000_000)
    c.p.read(TDH)
    return bytes(c.p.bytes)


def receive(config, window):
    c = Card(config, window)
    c.start()
    for destination, length in ((MAC, 60), (b"\xff" * 6, 64), (MAC, 1514), (b"\x01\x00\x5e\x00\x00\x01", 200),
                                (bytes([0x52, 0x54, 0, 9, 9, 9]), 100), (MAC, 14), (MAC, 2000)):
        c.receive(frame(destination, length))
    # Each buffer size, the promiscuous modes, and no free descriptor left.
    for size_bits, extension in ((1 << 16, 0), (2 << 16, 0), (3 << 16, 0), (1 << 16, RCTL_BSEX)):
        c.p.write(RCTL, RCTL_EN | RCTL_BAM | RCTL_UPE | RCTL_MPE | size_bits | extension)
        c.receive(frame(bytes([0x52, 0x54, 0, 9, 9, 9]), 1514))
    c.p.write(RDT, c.rx_tail)
    for _ in range(RX_ENTRIES + 2):
        c.receive(frame(MAC, 60))
    c.p.write(RDTR, 100)
    c.receive(frame(MAC, 60))
    c.p.step(10_000_000)
    return bytes(c.p.bytes)


def resets(config, window):
    c = Card(config, window)
    c.start()
    c.send([c.legacy(0, frame(MAC, 60), IFCS)])
    c.p.write(CTRL, CTRL_RST)
    c.p.step(1_000_000)
    c.tx_tail = 0
    c.start()
    c.receive(frame(MAC, 60))
    c.send([c.legacy(0, frame(MAC, 60))])
    c.p.reset()
    c.p.write(TDT, 1)
    c.receive(frame(MAC, 60))
    return bytes(c.p.bytes)


for config, window in (("e1000", "e1000-mmio"), ("e1000e", "e1000e-mmio")):
    folder = HERE / "seeds" / config
    folder.mkdir(parents=True, exist_ok=True)
    for name, make in {"rings-transmit": transmit, "rings-receive": receive, "rings-resets": resets}.items():
        (folder / name).write_bytes(make(config, window))
