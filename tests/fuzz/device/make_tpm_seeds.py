#!/usr/bin/env python3
"""Writes seeds of the TPM interface, which random register writes seldom take through a command: each input takes
a locality as a driver does, writes a command into the FIFO, starts it and reads the answer, whose length the
target's TPM takes from the command's bytes 10 to 13. Among them: answers of the usual size, too short for their
header and too long for the buffer, commands of each locality with the one above seizing it, the establishment
flag reset, a command cancelled, and commands cut short by a reset of the machine. Run it from anywhere after
changing the device target's operations; what it writes is committed."""

import struct
from pathlib import Path

from device_ops import Program

HERE = Path(__file__).resolve().parent

ACCESS, INT_ENABLE, INT_STATUS, STS, FIFO = 0x00, 0x08, 0x10, 0x18, 0x24
REQUEST_USE, SEIZE, ACTIVE_LOCALITY = 0x02, 0x08, 0x20
STS_GO, STS_COMMAND_READY, STS_CANCEL, STS_RESET_ESTABLISHMENT = 0x20, 0x40, 1 << 24, 1 << 25


class Tis(Program):
    def __init__(self):
        super().__init__(0)

    def reg(self, locality, offset):
        return locality << 12 | offset

    def take(self, locality, how=REQUEST_USE):
        self.write(self.reg(locality, ACCESS), how, 1)
        self.read(self.reg(locality, ACCESS), 1)

    def command(self, locality, answer_length, go=True, reads=None, body=b""):
        """A TPM 2.0 command whose bytes 10 to 13 ask for an answer of `answer_length` bytes, then as much of the
        answer read as asked."""
        command = struct.pack(">HII", 0x8001, 14 + len(body), 0x17B) + struct.pack(">I", answer_length) + body
        self.write(self.reg(locality, STS), STS_COMMAND_READY)
        for byte in command:
            self.write(self.reg(locality, FIFO), byte, 1)
            self.read(self.reg(locality, STS))
        if not go:
            return
        self.write(self.reg(locality, STS), STS_GO)
        self.read(self.reg(locality, STS))
        for _ in range(min(answer_length, 64) if reads is None else reads):
            self.read(self.reg(locality, FIFO), 1)
        self.read(self.reg(locality, STS))

    def relinquish(self, locality):
        self.write(self.reg(locality, ACCESS), ACTIVE_LOCALITY, 1)


def answers():
    p = Tis()
    p.write(p.reg(0, INT_ENABLE), 0x80000087)
    p.take(0)
    for length in (32, 4, 10, 0x2000):
        p.command(0, length)
        p.read(p.reg(0, INT_STATUS))
        p.write(p.reg(0, INT_STATUS), 0xFF)
    p.relinquish(0)
    return bytes(p.bytes)


def localities():
    p = Tis()
    p.take(0)
    p.command(0, 16)
    p.take(2)  # waits for locality 0
    p.relinquish(0)  # and gets it
    p.command(2, 16)
    p.take(3, SEIZE)
    p.command(3, 16)  # sets the establishment flag
    p.read(p.reg(2, ACCESS), 1)
    p.take(4, SEIZE)
    p.write(p.reg(4, STS), STS_RESET_ESTABLISHMENT)
    p.read(p.reg(0, ACCESS), 1)
    p.command(4, 24, go=True, reads=3)
    p.relinquish(4)
    p.relinquish(3)
    return bytes(p.bytes)


def cancelled():
    p = Tis()
    p.take(1)
    p.command(1, 48, go=False)
    p.write(p.reg(1, STS), STS_GO | STS_CANCEL)
    p.write(p.reg(1, STS), STS_CANCEL)
    p.read(p.reg(1, STS))
    p.command(1, 12)
    return bytes(p.bytes)


def reset_in_command():
    p = Tis()
    p.take(0)
    p.write(p.reg(0, STS), STS_COMMAND_READY)
    for byte in struct.pack(">HIII", 0x8001, 14, 0x17B, 40)[:7]:
        p.write(p.reg(0, FIFO), byte, 1)
    p.reset()
    p.take(0)
    p.command(0, 40, reads=5)
    p.reset()
    p.take(0)
    p.command(0, 20)
    return bytes(p.bytes)


SEEDS = {"answers": answers(), "localities": localities(), "cancelled": cancelled(),
         "reset-in-command": reset_in_command()}

folder = HERE / "seeds" / "tpm-tis-device"
folder.mkdir(parents=True, exist_ok=True)
for name, data in SEEDS.items():
    (folder / name).write_bytes(data)
