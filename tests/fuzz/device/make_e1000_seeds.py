#!/usr/bin/env python3
"""Writes seeds of the gigabit Ethernet controllers' descriptor rings, which random register writes seldom make
whole: a driver places a transmit and a receive ring in RAM, gives their base, length, head and tail, enables the
transmitter and the receiver, and then moves the transmit tail past descriptors and hands the card frames to
receive. Each input does that, and steps the clock so that the card's timers run. Among them: legacy transmit
descriptors of one frame and of a frame over several descriptors, a context descriptor with checksum offload and
segmentation followed by data descriptors, descriptors of no length and a tail past the ring's end; received frames
of each size class into buffers of each size, broadcast, multicast and to another address, a frame longer than
its buffer and one with no free descriptor; and the card's reset with frames in flight. For the 82574 also its
extended and packet-split receive descriptors, receive side scaling over its second queue, and segmentation whose
header length runs past the frame, of a frame over more descriptors than the ring holds. Run it from anywhere after
changing the device target's operations; what it writes is committed. Other scripts that drive a card behind
something take its `Card` from here."""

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
        self.ram, self.ram_size = windows.ram
        # The 82574 takes the network's frames with a virtio-net header before them, which the back end gives it.
        self.header = bytes(10) if window.startswith("e1000e") else b""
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
        data = self.header + data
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


# The 82574's own registers: the second queues, packet split, receive side scaling and the filter control.
RDBAL1, RDLEN1, RDH1, RDT1, TDBAL1, TDLEN1, TDH1, TDT1 = 0x2900, 0x2908, 0x2910, 0x2918, 0x3900, 0x3908, 0x3910, \
    0x3918
PSRCTL, RXCSUM, RFCTL, MRQC, RETA, RSSRK = 0x2170, 0x5000, 0x5008, 0x5818, 0x5C00, 0x5C80
RFCTL_EXTEN, RCTL_DTYP_PS, RCTL_LPE, RXCSUM_PCSD = 1 << 15, 1 << 10, 1 << 5, 1 << 13
PS_BUFFERS = 0x60000


def extended_receive(config, window):
    c = Card(config, window)
    c.start()
    # Extended descriptors: the same buffer address, written back with the status and length in other places.
    c.p.write(RFCTL, RFCTL_EXTEN)
    for destination, length in ((MAC, 60), (b"\xff" * 6, 1514), (MAC, 2000)):
        c.receive(frame(destination, length))
    # Receive side scaling over both queues, the second ring placed too, its hash over TCP over IPv4.
    c.p.write(RXCSUM, RXCSUM_PCSD)
    for i in range(10):
        c.p.write(RSSRK + 4 * i, 0x6D5A56DA + i)
    for i in range(32):
        c.p.write(RETA + 4 * i, 0x80008000)
    c.p.write(MRQC, 1 | 1 << 16 | 1 << 17)
    ring = b"".join(struct.pack("<QQ", c.ram + RX_BUFFERS + 0x10000 + 0x800 * i, 0) for i in range(RX_ENTRIES))
    c.put(RX_RING + 0x800, ring)
    c.p.write(RDBAL1, c.ram + RX_RING + 0x800)
    c.p.write(RDLEN1, 16 * RX_ENTRIES)
    c.p.write(RDH1, 0)
    c.p.write(RDT1, RX_ENTRIES - 1)
    for length in (60, 600, 1514):
        c.receive(frame(MAC, length))
    # Packet split: 32-byte descriptors of four buffers, a header buffer of 128 bytes and three of 1, 2 and 4 KiB.
    c.p.write(MRQC, 0)
    c.p.write(PSRCTL, 1 | 1 << 8 | 2 << 16 | 4 << 24)
    ring = b"".join(struct.pack("<4Q", *[c.ram + PS_BUFFERS + 0x2000 * i + 0x800 * b for b in range(4)])
                    for i in range(RX_ENTRIES))
    c.put(RX_RING, ring)
    c.p.write(RDLEN, 32 * RX_ENTRIES)
    c.p.write(RDH, 0)
    c.p.write(RDT, RX_ENTRIES - 1)
    c.p.write(RCTL, RCTL_EN | RCTL_BAM | RCTL_DTYP_PS | RCTL_LPE)
    for destination, length, ethertype in ((MAC, 60, 0x0800), (MAC, 1514, 0x0800), (MAC, 7000, 0x0800),
                                           (MAC, 200, 0x86DD), (MAC, 100, 0x0806)):
        c.receive(frame(destination, length, ethertype))
    # Buffers of no size, and a header buffer past the end of RAM.
    c.p.write(PSRCTL, 0)
    c.receive(frame(MAC, 300))
    c.put(RX_RING, struct.pack("<4Q", c.ram + c.ram_size - 0x40, c.ram + c.ram_size - 8, 0, 0) * RX_ENTRIES)
    c.p.write(PSRCTL, 2 | 1 << 8)
    c.p.write(RDH, 0)
    c.p.write(RDT, RX_ENTRIES - 1)
    c.receive(frame(MAC, 1514))
    return bytes(c.p.bytes)


def segmentation_edges(config, window):
    c = Card(config, window)
    c.start()
    big = frame(MAC, 3000)
    # A header length beyond the frame, and one beyond the first descriptor's data; a segment size of zero.
    c.send([context(14, 24, 33, 34, 50, 0, 100, 200, 536), data_descriptor(c, 0, big[:100], True)])
    c.send([context(14, 24, 33, 34, 50, 0, len(big) - 54, 54, 536),
            data_descriptor(c, 0x1000, big[:20], False), data_descriptor(c, 0x2000, big[20:], True)])
    c.send([context(14, 24, 33, 34, 50, 0, len(big) - 54, 54, 0), data_descriptor(c, 0x3000, big, True)])
    # Offsets past the header, and a payload length longer than the data.
    c.send([context(200, 250, 0, 240, 255, 0, 0xFFFFF, 255, 1460), data_descriptor(c, 0x4000, big[:600], True)])
    # A frame over many descriptors of a few bytes each, longer than the ring, then a segmented one the same way.
    whole = frame(MAC, 1200)
    pieces = [data_descriptor(c, 0x6000 + 0x40 * i, whole[40 * i:40 * i + 40], i == 29, tse=False)
              for i in range(30)]
    for at in range(0, len(pieces), TX_ENTRIES - 1):
        c.send(pieces[at:at + TX_ENTRIES - 1])
    pieces = [context(14, 24, 33, 34, 50, 0, len(whole) - 54, 54, 300)]
    pieces += [data_descriptor(c, 0x6000 + 0x40 * i, whole[40 * i:40 * i + 40], i == 29) for i in range(30)]
    for at in range(0, len(pieces), TX_ENTRIES - 1):
        c.send(pieces[at:at + TX_ENTRIES - 1])
    # Data past the end of RAM, and the second transmit queue.
    c.send([struct.pack("<QIBBH", c.ram + c.ram_size - 0x20, 0x100 | 1 << 20 | (DEXT | RS | IFCS | EOP) << 24, 0, 0,
                        0)])
    c.p.write(TDBAL1, c.ram + TX_RING + 0x800)
    c.p.write(TDLEN1, 16 * TX_ENTRIES)
    c.p.write(TDH1, 0)
    c.put(TX_RING + 0x800, c.legacy(0x5000, frame(MAC, 60)))
    c.p.write(TDT1, 1)
    c.p.step(1_000_000)
    c.p.read(ICR)
    return bytes(c.p.bytes)


def main():
    for config, window in (("e1000", "e1000-mmio"), ("e1000e", "e1000e-mmio")):
        folder = HERE / "seeds" / config
        folder.mkdir(parents=True, exist_ok=True)
        for name, make in {"rings-transmit": transmit, "rings-receive": receive, "rings-resets": resets}.items():
            (folder / name).write_bytes(make(config, window))

    folder = HERE / "seeds" / "e1000e"
    for name, make in {"rings-extended-receive": extended_receive, "rings-segmentation-edges": segmentation_edges}.items():
        (folder / name).write_bytes(make("e1000e", "e1000e-mmio"))


if __name__ == "__main__":
    main()
