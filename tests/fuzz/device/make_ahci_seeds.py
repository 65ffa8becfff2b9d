#!/usr/bin/env python3
"""Writes seeds of the AHCI controller's command lists, which random register writes seldom bring to a command: a
driver places a port's command list and received-FIS area in RAM, starts the port, and then fills a command header,
its table's FIS and its list of regions, and issues the slot. Each input does that on the Allwinner board's
controller (`allwinner-ahci`, also serving the DMA into its registers), with the disk on its first port, and steps
the clock so that the disk completes the commands. Among them: IDENTIFY, reads and writes through DMA, through PIO
and queued (NCQ), several slots issued at once, a region list of many entries and of none, a flush, features set,
a dataset management, an unknown command and one past the disk's end, a port reset through the status control
register, the port stopped with commands in flight, the controller's reset and a machine reset. Run it from
anywhere after changing the device target's operations; what it writes is committed."""

import struct
from pathlib import Path

from device_ops import MappedProgram, Windows

HERE = Path(__file__).resolve().parent

WINDOWS = Windows("allwinner-ahci")
RAM = WINDOWS.ram[0]
HBA = WINDOWS.base(WINDOWS.named("ahci"))
PORT0 = HBA + 0x100

GHC, IS = 0x04, 0x08
CLB, CLBU, FB, FBU, P_IS, P_IE, P_CMD, TFD, SSTS, SCTL, SERR, SACT, CI = (
    0x00, 0x04, 0x08, 0x0C, 0x10, 0x14, 0x18, 0x20, 0x28, 0x2C, 0x30, 0x34, 0x38)
CMD_ST, CMD_SUD, CMD_POD, CMD_FRE = 1 << 0, 1 << 1, 1 << 2, 1 << 4
GHC_HR, GHC_IE, GHC_AE = 1 << 0, 1 << 1, 1 << 31

# Offsets in RAM: the command list, the received FISes, the command tables (0x100 apart) and the data.
CMD_LIST, FIS_AREA, TABLES, DATA = 0x10000, 0x11000, 0x12000, 0x20000

IDENTIFY, READ_DMA_EXT, WRITE_DMA_EXT, READ_SECTORS, WRITE_SECTORS = 0xEC, 0x25, 0x35, 0x20, 0x30
READ_FPDMA, WRITE_FPDMA, FLUSH, SET_FEATURES, DSM, READ_VERIFY = 0x60, 0x61, 0xE7, 0xEF, 0x06, 0x40
SECTORS = (64 << 20) // 512


def put(p, offset, data):
    for at in range(0, len(data), 32):
        chunk = data[at:at + 32]
        if any(chunk):
            p.fill(offset + at, chunk)


def h2d(command, lba=0, count=0, features=0, device=0x40):
    return (bytes([0x27, 0x80, command, features & 0xFF]) + (lba & 0xFFFFFF).to_bytes(3, "little") + bytes([device])
            + (lba >> 24 & 0xFFFFFF).to_bytes(3, "little") + bytes([features >> 8 & 0xFF])
            + struct.pack("<H", count) + bytes(2) + bytes(4))


def start(p):
    p.write(HBA + GHC, GHC_AE)
    p.write(HBA + GHC, GHC_AE | GHC_IE)
    p.write(PORT0 + CLB, RAM + CMD_LIST)
    p.write(PORT0 + CLBU, 0)
    p.write(PORT0 + FB, RAM + FIS_AREA)
    p.write(PORT0 + FBU, 0)
    p.write(PORT0 + SERR, 0xFFFFFFFF)
    p.write(PORT0 + P_IE, 0xFFFFFFFF)
    p.write(PORT0 + P_CMD, CMD_FRE | CMD_POD | CMD_SUD)
    p.write(PORT0 + P_CMD, CMD_FRE | CMD_POD | CMD_SUD | CMD_ST)
    p.read(PORT0 + TFD)
    p.read(PORT0 + SSTS)


def command(p, slot, fis, regions, write=False, atapi=False):
    """The slot's header and table: the FIS and the regions, each (offset in RAM, bytes)."""
    table = TABLES + 0x100 * slot if len(regions) <= 8 else TABLES + 0x4000
    flags = 5 | (1 << 5 if atapi else 0) | (1 << 6 if write else 0) | len(regions) << 16
    put(p, CMD_LIST + 32 * slot, struct.pack("<IIQ", flags, 0, RAM + table) + bytes(16))
    prdt = b"".join(struct.pack("<QII", RAM + offset, 0, (length - 1) | 1 << 31) for offset, length in regions)
    put(p, table, fis.ljust(0x80, b"\0") + prdt)


def issue(p, slots, ncq=False, settle=True):
    mask = 0
    for slot in slots:
        mask |= 1 << slot
    if ncq:
        p.write(PORT0 + SACT, mask)
    p.write(PORT0 + CI, mask)
    if settle:
        p.step(1_000_000)
        p.read(PORT0 + P_IS)
        p.write(PORT0 + P_IS, 0xFFFFFFFF)
        p.write(HBA + IS, 0xFFFFFFFF)
        p.read(PORT0 + CI)


def commands():
    p = MappedProgram(WINDOWS)
    start(p)
    command(p, 0, h2d(IDENTIFY), [(DATA, 512)])
    issue(p, [0])
    command(p, 1, h2d(WRITE_DMA_EXT, lba=8, count=8), [(DATA, 2048), (DATA + 0x1000, 2048)], write=True)
    issue(p, [1])
    command(p, 2, h2d(READ_DMA_EXT, lba=8, count=8), [(DATA + 0x2000, 4096)])
    issue(p, [2])
    command(p, 3, h2d(READ_SECTORS, lba=0, count=2, device=0xE0), [(DATA, 1024)])
    issue(p, [3])
    command(p, 4, h2d(WRITE_SECTORS, lba=100, count=1, device=0xE0), [(DATA, 512)], write=True)
    issue(p, [4])
    command(p, 5, h2d(FLUSH), [])
    command(p, 6, h2d(SET_FEATURES, features=0x03, count=0x45), [])
    command(p, 7, h2d(READ_VERIFY, lba=0, count=16, device=0xE0), [])
    issue(p, [5, 6, 7])
    put(p, DATA + 0x8000, struct.pack("<Q", 16 | 8 << 48) + struct.pack("<Q", SECTORS - 4 | 16 << 48))
    command(p, 8, h2d(DSM, count=1, features=1), [(DATA + 0x8000, 512)], write=True)
    issue(p, [8])
    return bytes(p.bytes)


def queued():
    p = MappedProgram(WINDOWS)
    start(p)
    for tag in range(4):
        fis = h2d(READ_FPDMA if tag % 2 else WRITE_FPDMA, lba=64 * tag, count=tag << 3, features=8)
        command(p, tag, fis, [(DATA + 0x1000 * tag, 4096)], write=not tag % 2)
    issue(p, range(4), ncq=True)
    # A queued command whose tag is not its slot, one past the disk's end, and one of no sectors.
    command(p, 5, h2d(READ_FPDMA, lba=0, count=9 << 3, features=8), [(DATA, 4096)])
    command(p, 6, h2d(READ_FPDMA, lba=SECTORS - 4, count=6 << 3, features=8), [(DATA, 4096)])
    command(p, 7, h2d(READ_FPDMA, lba=0, count=7 << 3, features=0), [(DATA, 4096)])
    issue(p, [5, 6, 7], ncq=True)
    return bytes(p.bytes)


def odd_commands():
    p = MappedProgram(WINDOWS)
    start(p)
    # Many small regions, regions shorter than the transfer, none at all, an unknown command and one past the end.
    command(p, 0, h2d(READ_DMA_EXT, lba=0, count=8), [(DATA + 0x200 * i, 256) for i in range(16)])
    command(p, 1, h2d(READ_DMA_EXT, lba=0, count=8), [(DATA, 512)])
    command(p, 2, h2d(READ_DMA_EXT, lba=0, count=8), [])
    command(p, 3, h2d(0xFD), [])
    command(p, 4, h2d(READ_DMA_EXT, lba=SECTORS - 2, count=8), [(DATA, 4096)])
    command(p, 5, h2d(IDENTIFY), [(DATA, 512)], atapi=True)
    issue(p, range(6))
    # A FIS of another type, and a header with no table.
    command(p, 6, bytes([0x34]) + bytes(19), [])
    put(p, CMD_LIST + 32 * 7, struct.pack("<IIQ", 5, 0, 0))
    issue(p, [6, 7])
    return bytes(p.bytes)


def resets():
    p = MappedProgram(WINDOWS)
    start(p)
    command(p, 0, h2d(READ_DMA_EXT, lba=0, count=64), [(DATA, 32768)])
    issue(p, [0], settle=False)
    # The port stopped with a command in flight, then reset through its status control register.
    p.write(PORT0 + P_CMD, CMD_FRE | CMD_POD | CMD_SUD)
    p.read(PORT0 + P_CMD)
    p.write(PORT0 + SCTL, 1)
    p.step(1_000_000)
    p.write(PORT0 + SCTL, 0)
    p.step(1_000_000)
    start(p)
    command(p, 1, h2d(IDENTIFY), [(DATA, 512)])
    issue(p, [1])
    command(p, 2, h2d(WRITE_DMA_EXT, lba=0, count=8), [(DATA, 4096)], write=True)
    issue(p, [2], settle=False)
    p.write(HBA + GHC, GHC_AE | GHC_HR)
    p.read(HBA + GHC)
    start(p)
    command(p, 3, h2d(READ_DMA_EXT, lba=0, count=8), [(DATA, 4096)])
    issue(p, [3], settle=False)
    p.reset()
    p.write(PORT0 + CI, 1 << 3)
    start(p)
    issue(p, [3])
    return bytes(p.bytes)


folder = HERE / "seeds" / "allwinner-ahci"
folder.mkdir(parents=True, exist_ok=True)
for name, data in {"lists-commands": commands(), "lists-queued": queued(), "lists-odd-commands": odd_commands(),
                   "lists-resets": resets()}.items():
    (folder / name).write_bytes(data)
