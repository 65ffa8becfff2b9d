#!/usr/bin/env python3
"""Writes seeds of the SCSI controller's SCRIPTS processor, which random register writes never give a whole program:
a driver places a script in RAM, with the command blocks, the tables and the buffers it names, points DSA at its
table, enables the interrupts and writes DSP, which starts the processor. The script selects the disk, sends the
identify message and the command, and then follows the phases the target asks for, moving data, status and messages
until the command completes; a command whose identify allows disconnection waits for the disk's reselection. Each
input does that, and steps the clock so that the disk's requests end. Among them: data in and out through table
indirect moves, a selection of a target that is not there, register loads and stores, memory moves, calls and
returns, a script in the chip's own RAM, a script that jumps to itself, a move of the largest count into the end of
RAM, a table past RAM's end, the interrupt and the interrupt on the fly, and the processor aborted, the SCSI bus and
the chip reset while a script runs. Run it from anywhere after changing the device target's operations; what it
writes is committed."""

import struct
from pathlib import Path

from device_ops import MappedProgram, Windows

HERE = Path(__file__).resolve().parent

# Registers.
SCNTL1, ISTAT, DSA, DSTAT, DSP, DMODE, DIEN, DCNTL = 0x01, 0x14, 0x10, 0x0C, 0x2C, 0x38, 0x39, 0x3B
SIEN0, SIEN1, SIST0, SIST1, SCRATCHA = 0x40, 0x41, 0x42, 0x43, 0x34
# Bus phases.
DATA_OUT, DATA_IN, COMMAND, STATUS, MSG_OUT, MSG_IN = 0, 1, 2, 3, 6, 7

# Offsets in RAM: the script, the table DSA points at, the command blocks, the messages and the data buffers.
SCRIPT, TABLE, COMMANDS, MESSAGES, BUFFERS = 0x10000, 0x18000, 0x19000, 0x1A000, 0x20000


def move(phase, count, address, table=False, indirect=False):
    return struct.pack("<II", 1 << 27 | (1 << 28 if table else 0) | (1 << 29 if indirect else 0) | phase << 24
                       | count, address)


def select(target, alternative, atn=True, table=None):
    """A selection of `target`, or of the one in the entry at offset `table` of DSA's table."""
    if table is not None:
        return struct.pack("<II", 1 << 30 | 1 << 25 | (1 << 24 if atn else 0) | table, alternative)
    return struct.pack("<II", 1 << 30 | (1 << 24 if atn else 0) | target << 16, alternative)


WAIT_DISCONNECT = struct.pack("<II", 1 << 30 | 1 << 27, 0)
CLEAR_ACK = struct.pack("<II", 1 << 30 | 4 << 27 | 1 << 6, 0)
SET_ATN = struct.pack("<II", 1 << 30 | 3 << 27 | 1 << 3, 0)


def wait_reselect(alternative):
    return struct.pack("<II", 1 << 30 | 2 << 27, alternative)


def jump(address, phase=None, data=None, call=False, relative=False):
    """A jump or call, always or when the phase or SFBR's data is as given."""
    word = 1 << 31 | (1 << 27 if call else 0) | 1 << 19 | (1 << 23 if relative else 0)
    if phase is not None:
        word |= phase << 24 | 1 << 17 | 1 << 16
    if data is not None:
        word |= 1 << 18 | data
    return struct.pack("<II", word, address)


RETURN = struct.pack("<II", 1 << 31 | 2 << 27 | 1 << 19, 0)


def interrupt(vector, on_the_fly=False):
    return struct.pack("<II", 1 << 31 | (4 if on_the_fly else 3) << 27 | 1 << 19, vector)


def memory_move(count, source, destination):
    return struct.pack("<III", 3 << 30 | count, source, destination)


def load(register, count, address, dsa_relative=False, store=False):
    return struct.pack("<II", 7 << 29 | (1 << 28 if dsa_relative else 0) | (0 if store else 1 << 24)
                       | register << 16 | count, address)


class Script:
    """A script being written at an offset in RAM, which knows the addresses of its own instructions."""

    def __init__(self, base):
        self.base = base
        self.code = bytearray()
        self.fixups = []

    def here(self):
        return self.base + len(self.code)

    def add(self, *words):
        for word in words:
            self.code += word

    def label_jump(self, label, **kwargs):
        """A jump to a label defined later; patched by `resolve`."""
        self.fixups.append((len(self.code) + 4, label))
        self.code += jump(0, **kwargs)

    def resolve(self, labels):
        for at, label in self.fixups:
            self.code[at:at + 4] = struct.pack("<I", labels[label])


class HBA:
    def __init__(self, config):
        windows = Windows(config)
        self.p = MappedProgram(windows)
        self.ram, self.ram_size = windows.ram
        self.mmio = windows.base(windows.named("lsi-mmio"))
        self.script_ram = windows.base(windows.named("lsi-ram"))

    def put(self, offset, data):
        """Zeros too: what it places replaces what an earlier step placed there."""
        self.p.put(offset, data, zeros=True)

    def reg(self, offset, value, width=1):
        self.p.write(self.mmio + offset, value, width)

    def start(self):
        self.reg(ISTAT, 1 << 6)
        self.reg(ISTAT, 0)
        self.reg(DIEN, 0x7F)
        self.reg(SIEN0, 0xFF)
        self.reg(SIEN1, 0x07)
        self.reg(DSA, self.ram + TABLE, 4)

    def run(self, script, ns=10_000_000):
        self.put(script.base - self.ram, bytes(script.code))
        self.reg(DSP, script.base, 4)
        self.p.step(ns)
        self.acknowledge()

    def acknowledge(self):
        for register in (ISTAT, DSTAT, SIST0, SIST1):
            self.p.read(self.mmio + register, 1)

    def command(self, tag, cdb):
        self.put(COMMANDS + 0x20 * tag, cdb)
        return self.ram + COMMANDS + 0x20 * tag


def phases(s, labels, data_in, data_out, table=False):
    """The phase dispatcher, each phase's move and the messages' handling; on completion an interrupt."""
    labels["dispatch"] = s.here()
    for phase, label in ((DATA_IN, "data_in"), (DATA_OUT, "data_out"), (STATUS, "status"), (MSG_IN, "msg_in")):
        s.label_jump(label, phase=phase)
    s.add(interrupt(0xBAD))
    labels["data_in"] = s.here()
    s.add(move(DATA_IN, *data_in, table=table))
    s.label_jump("dispatch")
    labels["data_out"] = s.here()
    s.add(move(DATA_OUT, *data_out, table=table))
    s.label_jump("dispatch")
    labels["status"] = s.here()
    s.add(move(STATUS, 1, 0))
    s.label_jump("dispatch")
    labels["msg_in"] = s.here()
    s.add(move(MSG_IN, 1, 0))
    s.label_jump("complete", data=0x00)
    s.label_jump("disconnected", data=0x04)
    s.add(CLEAR_ACK)
    s.label_jump("dispatch")
    # A disconnection: wait for the target to come back, take its identify message and go on.
    labels["disconnected"] = s.here()
    s.add(CLEAR_ACK, WAIT_DISCONNECT)
    s.fixups.append((len(s.code) + 4, "reselect_failed"))
    s.add(wait_reselect(0))
    s.add(move(MSG_IN, 1, 0), CLEAR_ACK)
    s.label_jump("dispatch")
    labels["reselect_failed"] = s.here()
    s.add(interrupt(0xDEAD))
    labels["complete"] = s.here()
    s.add(CLEAR_ACK, WAIT_DISCONNECT, interrupt(0x1))


def command_script(h, offset, target, identify, cdb, data_in=(0, 0), data_out=(0, 0), table=False):
    s = Script(h.ram + offset)
    labels = {}
    h.put(MESSAGES + 0x10 * target, bytes([identify]))
    s.add(select(target, 0))
    s.add(move(MSG_OUT, 1, h.ram + MESSAGES + 0x10 * target))
    s.add(move(COMMAND, len(cdb), h.command(target, cdb)))
    phases(s, labels, data_in, data_out, table)
    s.resolve(labels)
    return s


INQUIRY = bytes([0x12, 0, 0, 0, 36, 0])
TEST_UNIT_READY = bytes(6)
READ_10 = bytes([0x28, 0, 0, 0, 0, 0x10, 0, 0, 8, 0])
WRITE_10 = bytes([0x2A, 0, 0, 0, 0, 0x20, 0, 0, 2, 0])
READ_CAPACITY = bytes([0x25] + [0] * 9)
REQUEST_SENSE = bytes([0x03, 0, 0, 0, 18, 0])


def commands(config):
    h = HBA(config)
    h.start()
    # The disk at target 0: an inquiry, the unit attention taken, the capacity, and data in and out.
    for cdb, data_in, data_out in ((INQUIRY, (36, h.ram + BUFFERS), (0, 0)),
                                   (TEST_UNIT_READY, (0, 0), (0, 0)),
                                   (REQUEST_SENSE, (18, h.ram + BUFFERS), (0, 0)),
                                   (READ_CAPACITY, (8, h.ram + BUFFERS), (0, 0)),
                                   (READ_10, (4096, h.ram + BUFFERS), (0, 0)),
                                   (WRITE_10, (0, 0), (1024, h.ram + BUFFERS))):
        h.run(command_script(h, SCRIPT, 0, 0x80, cdb, data_in, data_out))
    # The CD at target 1, its inquiry; and a target that is not there, whose selection times out.
    h.run(command_script(h, SCRIPT, 1, 0x80, INQUIRY, (36, h.ram + BUFFERS)))
    h.run(command_script(h, SCRIPT, 5, 0x80, INQUIRY, (36, h.ram + BUFFERS)), ns=100_000_000)
    return bytes(h.p.bytes)


def tables_and_reselection(config):
    h = HBA(config)
    h.start()
    h.run(command_script(h, SCRIPT, 0, 0x80, TEST_UNIT_READY))
    # Data through the table DSA points at: its entries a count and an address each.
    h.put(TABLE, struct.pack("<IIII", 4096, h.ram + BUFFERS, 1024, h.ram + BUFFERS + 0x2000))
    h.run(command_script(h, SCRIPT, 0, 0x80, READ_10, (0, 0), (0, 8), table=True))
    h.run(command_script(h, SCRIPT, 0, 0x80, WRITE_10, (0, 0), (0, 8), table=True))
    # A read whose identify allows disconnection: the script waits for the disk's reselection, then moves the data.
    h.run(command_script(h, SCRIPT, 0, 0xC0, READ_10, (4096, h.ram + BUFFERS)), ns=50_000_000)
    h.p.step(50_000_000)
    h.acknowledge()
    # Selection through the table, then a table past the end of RAM.
    h.put(TABLE + 0x10, struct.pack("<I", 0 << 16 | 0x0300))
    s = Script(h.ram + SCRIPT)
    s.add(select(0, h.ram + SCRIPT + 0x100, table=0x10), move(MSG_OUT, 1, h.ram + MESSAGES),
          move(COMMAND, 6, h.command(0, INQUIRY)), move(DATA_IN, 0, 0x20, table=True), interrupt(2))
    h.run(s)
    h.reg(DSA, h.ram + h.ram_size - 4, 4)
    h.run(command_script(h, SCRIPT, 0, 0x80, INQUIRY, (0, 0), (0, 0), table=True))
    return bytes(h.p.bytes)


def runaways(config):
    h = HBA(config)
    h.start()
    h.run(command_script(h, SCRIPT, 0, 0x80, TEST_UNIT_READY))
    # A script that jumps to itself, a relative jump to itself, and calls that return.
    s = Script(h.ram + SCRIPT)
    s.add(jump(h.ram + SCRIPT))
    h.run(s)
    s = Script(h.ram + SCRIPT)
    s.add(jump(0xFFFFF8 & 0xFFFFFF, relative=True))
    h.run(s)
    s = Script(h.ram + SCRIPT)
    s.add(jump(h.ram + SCRIPT + 0x40, call=True), interrupt(3))
    s.code += bytes(0x40 - len(s.code))
    s.add(load(SCRATCHA, 4, h.ram + TABLE), load(SCRATCHA, 4, 0x10, dsa_relative=True, store=True),
          memory_move(64, h.ram + BUFFERS, h.ram + BUFFERS + 0x1000), interrupt(4, on_the_fly=True), RETURN)
    h.run(s)
    # The largest moves: data into the end of RAM, a memory move of the largest count, and one into the registers.
    h.run(command_script(h, SCRIPT, 0, 0x80, READ_10, (0xFFFFFF, h.ram + h.ram_size - 0x800)))
    s = Script(h.ram + SCRIPT)
    s.add(memory_move(0xFFFFFF, h.ram + BUFFERS, h.ram + h.ram_size - 0x100),
          memory_move(16, h.ram + BUFFERS, h.mmio + SCRATCHA), interrupt(5))
    h.run(s)
    # A script that jumps to itself while the processor is aborted, the SCSI bus reset and the chip reset.
    s = Script(h.ram + SCRIPT)
    s.add(select(0, 0), jump(h.ram + SCRIPT + 8, phase=MSG_OUT, data=0xFF))
    for reset in ((ISTAT, 1 << 7), (SCNTL1, 1 << 3), (ISTAT, 1 << 6)):
        h.run(s)
        h.reg(*reset)
        h.p.step(1_000_000)
        h.acknowledge()
        h.reg(reset[0], 0)
    # A script in the chip's own RAM, written through its window and run from there: a call into RAM and back.
    s = Script(h.script_ram)
    s.add(load(SCRATCHA, 4, h.script_ram + 0x100), jump(h.ram + SCRIPT + 0x40, call=True), interrupt(6))
    for at in range(0, len(s.code), 4):
        h.p.write(h.script_ram + at, int.from_bytes(s.code[at:at + 4], "little"))
    h.reg(DSP, h.script_ram, 4)
    h.p.step(1_000_000)
    h.acknowledge()
    # Stepped by hand: manual start, then single steps.
    h.reg(DMODE, 1)
    h.reg(DSP, h.ram + SCRIPT, 4)
    h.reg(DCNTL, 1 << 2)
    h.reg(DCNTL, 1 << 4 | 1 << 2)
    h.p.reset()
    h.reg(DSP, h.ram + SCRIPT, 4)
    return bytes(h.p.bytes)


for config in ("lsi53c895a", "lsi53c810"):
    folder = HERE / "seeds" / config
    folder.mkdir(parents=True, exist_ok=True)
    for name, make in {"scripts-commands": commands, "scripts-tables-and-reselection": tables_and_reselection,
                       "scripts-runaways": runaways}.items():
        (folder / name).write_bytes(make(config))
