#!/usr/bin/env python3
"""Writes seeds of the DMA controller's channel programs, which random register writes never make: a driver places
each channel's microcode in RAM, with the buffers it copies, enables the event interrupts, and has the manager start
the channel through a debug command (DMAGO), then reads the channel's state and clears its interrupt. Each input does
that, and steps the clock so that the channels run. Among them: a copy on each of the eight channels, nested loops
of both loop counters, a loop for ever that never ends, the FIFO filled by loads with no stores and stores with no
loads, bursts of every size and length, a copy that crosses the end of RAM, events sent by one channel that another
waits for, peripheral requests, address increments, the channel killed while it runs, and the faults: an undefined
instruction, DMAGO from a channel, DMAGO of a channel that runs, an event or a peripheral out of range. Run it from
anywhere after changing the device target's operations; what it writes is committed."""

import struct
from pathlib import Path

from device_ops import MappedProgram, Windows

HERE = Path(__file__).resolve().parent

DSR, DPC, INTEN, INT_RIS, INTMIS, INTCLR, FSRD, FSRC, FTRD = 0x000, 0x004, 0x020, 0x024, 0x028, 0x02C, 0x030, 0x034, \
    0x038
DBGSTATUS, DBGCMD, DBGINST0, DBGINST1 = 0xD00, 0xD04, 0xD08, 0xD0C
CHANNELS = 8

# Offsets in RAM: the channels' programs and the buffers they copy from and to.
PROGRAMS, SOURCE, DESTINATION = 0x10000, 0x20000, 0x30000

SAR, CCR, DAR = 0, 1, 2
END, KILL, NOP, RMB, WMB = b"\x00", b"\x01", b"\x18", b"\x12", b"\x13"
LD, LDS, LDB, ST, STS, STB, STZ = b"\x04", b"\x05", b"\x07", b"\x08", b"\x09", b"\x0b", b"\x0c"


def mov(register, value):
    return struct.pack("<BBI", 0xBC, register, value & 0xFFFFFFFF)


def ccr(src_inc=True, dst_inc=True, size=2, length=4):
    """The channel control: each address's increment, and the burst's beat size (2**size bytes) and length."""
    return mov(CCR, (1 if src_inc else 0) | size << 1 | (length - 1) << 4 | (1 << 14 if dst_inc else 0)
               | size << 15 | (length - 1) << 18)


def lp(counter, iterations):
    return bytes([0x20 | counter << 1, iterations - 1])


def lpend(counter, back, forever=False):
    """The end of a loop whose body is `back` bytes long."""
    return bytes([0x28 | (0 if forever else 1 << 4) | counter << 2, back])


def sev(event):
    return bytes([0x34, event << 3])


def wfe(event):
    return bytes([0x36, event << 3])


def wfp(peripheral, burst=False):
    return bytes([0x32 if burst else 0x31, peripheral << 3])


def ldp(peripheral, burst=False):
    return bytes([0x27 if burst else 0x25, peripheral << 3])


def stp(peripheral, burst=False):
    return bytes([0x2B if burst else 0x29, peripheral << 3])


def flushp(peripheral):
    return bytes([0x35, peripheral << 3])


def addh(register, value, negative=False):
    return struct.pack("<BH", (0x5C if negative else 0x54) | (register // 2) << 1, value)


def go(channel, address, ns=False):
    return struct.pack("<BBI", 0xA2 if ns else 0xA0, channel, address)


def loop(counter, iterations, body, forever=False):
    return lp(counter, iterations) + body + lpend(counter, len(body), forever)


class DMAC:
    def __init__(self, config):
        windows = Windows(config)
        self.p = MappedProgram(windows)
        self.ram, self.ram_size = windows.ram
        self.base = windows.base(windows.named("dma"))

    def put(self, offset, data):
        """Zeros too: what it places replaces what an earlier step placed there."""
        self.p.put(offset, data, zeros=True)

    def reg(self, offset, value):
        self.p.write(self.base + offset, value)

    def debug(self, opcode_and_argument, operands=0, channel=None):
        """A debug command: an instruction run by the manager, or by `channel`."""
        thread = 0 if channel is None else 1 | channel << 8
        self.reg(DBGINST0, thread | opcode_and_argument << 16)
        self.reg(DBGINST1, operands)
        self.reg(DBGCMD, 0)
        self.p.read(self.base + DBGSTATUS)

    def start(self, channel, program, ns=False):
        """The program placed at its channel's place and started there."""
        at = PROGRAMS + 0x400 * channel
        self.put(at, program)
        self.debug((0xA2 if ns else 0xA0) | channel << 8, self.ram + at)

    def settle(self, ns=1_000_000):
        self.p.step(ns)
        for offset in (DSR, INT_RIS, INTMIS, FSRD, FSRC, FTRD):
            self.p.read(self.base + offset)
        for channel in range(CHANNELS):
            self.p.read(self.base + 0x100 + 8 * channel)
            self.p.read(self.base + 0x104 + 8 * channel)
            self.p.read(self.base + 0x040 + 4 * channel)
        self.reg(INTCLR, 0xFFFFFFFF)

    def copy(self, source, destination, count, size=2, length=4, event=0):
        """A program that copies `count` bursts and then signals `event`."""
        return mov(SAR, source) + mov(DAR, destination) + ccr(size=size, length=length) \
            + loop(0, count, LD + ST) + WMB + sev(event) + END


def copies(config):
    d = DMAC(config)
    d.reg(INTEN, 0xFFFFFFFF)
    d.put(SOURCE, bytes(range(256)) * 16)
    # A copy on each channel, each signalling its own event.
    for channel in range(CHANNELS):
        d.start(channel, d.copy(d.ram + SOURCE, d.ram + DESTINATION + 0x200 * channel, 16, event=channel))
    d.settle()
    # Bursts of each beat size and length; single and burst loads and stores; a store of zeros.
    for size, length in ((0, 1), (1, 16), (3, 8), (4, 16), (2, 16)):
        d.start(0, mov(SAR, d.ram + SOURCE) + mov(DAR, d.ram + DESTINATION) + ccr(size=size, length=length)
                + loop(0, 4, LD + ST) + LDS + STS + LDB + STB + STZ + RMB + END)
        d.settle()
    # Nested loops of both counters, and a loop's address steps, forward and back.
    inner = loop(1, 64, LD + ST + addh(SAR, 0x10) + addh(DAR, 0x10))
    d.start(1, mov(SAR, d.ram + SOURCE) + mov(DAR, d.ram + DESTINATION) + ccr(size=0, length=1)
            + loop(0, 16, inner + addh(SAR, 0x400, negative=True)) + sev(1) + END)
    d.settle(10_000_000)
    # The largest nested loops: 65536 bursts of 16 beats of 16 bytes, which outlast a step of the clock.
    inner = loop(1, 256, LD + ST)
    d.start(2, mov(SAR, d.ram + SOURCE) + mov(DAR, d.ram + DESTINATION) + ccr(False, False, 4, 16)
            + loop(0, 256, inner) + sev(2) + END)
    d.settle()
    d.settle(100_000_000)
    return bytes(d.p.bytes)


def runaways(config):
    d = DMAC(config)
    d.reg(INTEN, 0xFFFFFFFF)
    # A loop for ever that never ends, and a program that jumps back to itself with no transfer.
    d.start(0, mov(SAR, d.ram + SOURCE) + mov(DAR, d.ram + DESTINATION) + ccr(False, False)
            + loop(0, 1, LD + ST, forever=True) + END)
    d.start(1, loop(0, 1, NOP, forever=True) + END)
    d.settle()
    d.settle(100_000_000)
    # Killed by a debug command while they run.
    d.debug(0x01, channel=0)
    d.debug(0x01, channel=1)
    d.settle()
    # Loads with no stores until the FIFO is full, and stores with no loads from an empty FIFO.
    d.start(2, mov(SAR, d.ram + SOURCE) + ccr(size=4, length=16) + loop(0, 64, LD) + END)
    d.start(3, mov(DAR, d.ram + DESTINATION) + ccr(size=4, length=16) + loop(0, 4, ST) + END)
    d.settle()
    # Copies that cross the end of RAM, from it and into it.
    end = d.ram + d.ram_size
    d.start(4, d.copy(end - 0x80, d.ram + DESTINATION, 16, size=4, length=16))
    d.start(5, d.copy(d.ram + SOURCE, end - 0x40, 16, size=4, length=16))
    d.settle()
    # A copy into the controller's own registers.
    d.start(6, d.copy(d.ram + SOURCE, d.base + 0x400, 1, size=2, length=8))
    d.settle()
    return bytes(d.p.bytes)


def events_and_faults(config):
    d = DMAC(config)
    d.reg(INTEN, 0x0000FFFF)
    # Channel 0 waits for event 5, which channel 1 sends after its copy; channel 2 waits for a peripheral request.
    d.start(0, wfe(5) + d.copy(d.ram + SOURCE, d.ram + DESTINATION, 4, event=6))
    d.start(1, d.copy(d.ram + SOURCE, d.ram + DESTINATION + 0x100, 4, event=5))
    d.start(2, mov(SAR, d.ram + SOURCE) + mov(DAR, d.ram + DESTINATION + 0x200) + ccr()
            + wfp(3, burst=True) + ldp(3, burst=True) + stp(3, burst=True) + flushp(3) + END)
    d.settle()
    d.debug(0x34 | (7 << 3) << 8)
    d.settle()
    # The faults: an undefined instruction, DMAGO from a channel, DMAGO of a channel that runs, a second start of a
    # channel that waits, events and peripherals out of range, a non-secure start, and the debug command of no kind.
    d.start(3, b"\xff" + END)
    d.start(4, go(5, d.ram + PROGRAMS) + END)
    d.start(5, wfe(9) + END)
    d.start(5, END)
    d.start(6, sev(31) + wfp(31) + END, ns=True)
    d.debug(0x18)
    d.debug(0xA0 | 9 << 8, d.ram + PROGRAMS)
    d.settle()
    # The manager's and each channel's state read after the faults, and the machine reset with a channel waiting.
    d.start(7, wfe(0) + END)
    d.p.reset()
    d.settle()
    d.start(0, d.copy(d.ram + SOURCE, d.ram + DESTINATION, 4))
    d.settle()
    return bytes(d.p.bytes)


folder = HERE / "seeds" / "pl330"
folder.mkdir(parents=True, exist_ok=True)
for name, make in {"programs-copies": copies, "programs-runaways": runaways,
                   "programs-events-and-faults": events_and_faults}.items():
    (folder / name).write_bytes(make("pl330"))
