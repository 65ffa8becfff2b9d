#!/usr/bin/env python3
"""Writes seeds of the CXL memory device's mailbox, whose commands random register writes seldom make: each input
puts a command's payload in the mailbox, writes its opcode and length, rings the doorbell and reads the status and
the payload back, as a driver does. Among them: every command of the device's set with the length it takes and
with lengths it refuses, the command effects log read inside and past the payload, the label area read and written
inside it, at its end and past it, the timestamp set and read across steps of the clock, and commands cut short by a
reset of the machine. Run it from anywhere after changing the device target's operations or the board's map, with
the fuzz program built (it finds the mailbox's window); what it writes is committed."""

import struct
import uuid
from pathlib import Path

from device_ops import Program, Windows

HERE = Path(__file__).resolve().parent

# The device's mailbox, among the host bridge's and the root port's component registers and the device's own.
MAILBOX = Windows("cxl-type3").named("mailbox")
CTRL, CMD, STS, PAYLOAD = 0x04, 0x08, 0x10, 0x20
DOORBELL = 1
PAYLOAD_SIZE = 2048
LABEL_SIZE = 1 << 20
CEL = uuid.UUID("0da9c0b5-bf41-4b78-8f79-96b1623b3f17").bytes

EVENTS_GET_RECORDS, EVENTS_CLEAR_RECORDS, EVENTS_GET_POLICY, EVENTS_SET_POLICY = 0x0100, 0x0101, 0x0102, 0x0103
FIRMWARE_GET_INFO, TIMESTAMP_GET, TIMESTAMP_SET = 0x0200, 0x0300, 0x0301
LOGS_GET_SUPPORTED, LOGS_GET_LOG = 0x0400, 0x0401
IDENTIFY, PARTITION_INFO, GET_LSA, SET_LSA = 0x4000, 0x4100, 0x4102, 0x4103


def command(p, opcode, payload=b"", length=None):
    """The payload written 8 bytes at a time, the command and its length, the doorbell; then the status, the
    command register with the output's length, and the output's first words read back."""
    padded = payload + b"\0" * (-len(payload) % 8)
    for at in range(0, len(padded), 8):
        p.write(PAYLOAD + at, int.from_bytes(padded[at:at + 8], "little"), 8)
    p.write(CMD, opcode | (len(payload) if length is None else length) << 16, 8)
    p.write(CTRL, DOORBELL)
    p.read(CTRL)
    p.read(STS, 8)
    p.read(CMD, 8)
    for at in range(0, 32, 8):
        p.read(PAYLOAD + at, 8)


def every_command():
    p = Program(MAILBOX)
    p.read(0)
    command(p, EVENTS_GET_RECORDS, b"\x00")
    command(p, EVENTS_CLEAR_RECORDS, b"\x00" * 6)
    command(p, EVENTS_GET_POLICY)
    command(p, EVENTS_SET_POLICY, b"\x01\x01\x01\x01")
    command(p, FIRMWARE_GET_INFO)
    command(p, LOGS_GET_SUPPORTED)
    command(p, IDENTIFY)
    command(p, PARTITION_INFO)
    command(p, 0x0500)  # not in the set
    return bytes(p.bytes)


def refused_lengths():
    p = Program(MAILBOX)
    command(p, EVENTS_GET_RECORDS, length=0)
    command(p, IDENTIFY, length=8)
    command(p, TIMESTAMP_SET, b"\x01" * 8, length=7)
    command(p, GET_LSA, length=PAYLOAD_SIZE + 1)
    command(p, SET_LSA, length=(1 << 20) - 1)
    # A doorbell rung with 2-byte writes, which the registers do not take.
    p.write(CMD, IDENTIFY, 8)
    p.write(CTRL, DOORBELL, 2)
    p.read(STS, 8)
    return bytes(p.bytes)


def logs():
    p = Program(MAILBOX)
    command(p, LOGS_GET_SUPPORTED)
    for offset, length in ((0, 0x40), (0, PAYLOAD_SIZE), (PAYLOAD_SIZE - 4, 8), (0xFFFFFFFF, 1)):
        command(p, LOGS_GET_LOG, CEL + struct.pack("<II", offset, length))
    command(p, LOGS_GET_LOG, bytes(16) + struct.pack("<II", 0, 16))
    return bytes(p.bytes)


def labels():
    p = Program(MAILBOX)
    command(p, SET_LSA, struct.pack("<II", 0, 0) + b"\x5a" * 24)
    command(p, GET_LSA, struct.pack("<II", 0, 32))
    command(p, SET_LSA, struct.pack("<II", LABEL_SIZE - 16, 0) + b"\xa5" * 16)
    command(p, SET_LSA, struct.pack("<II", LABEL_SIZE - 8, 0) + b"\xa5" * 16)
    command(p, GET_LSA, struct.pack("<II", LABEL_SIZE - 16, 16))
    command(p, GET_LSA, struct.pack("<II", LABEL_SIZE - 8, 16))
    command(p, GET_LSA, struct.pack("<II", 0, PAYLOAD_SIZE))
    command(p, GET_LSA, struct.pack("<II", 0xFFFFFFF0, 0x20))
    command(p, SET_LSA, b"\0" * 4)
    command(p, SET_LSA)
    return bytes(p.bytes)


def timestamp_and_reset():
    p = Program(MAILBOX)
    command(p, TIMESTAMP_GET)
    command(p, TIMESTAMP_SET, struct.pack("<Q", 1 << 40))
    p.step(1_000_000)
    command(p, TIMESTAMP_GET)
    # A command whose payload is written and whose doorbell is never rung, and one rung, cut short by resets.
    p.write(PAYLOAD, 0x1234, 8)
    p.write(CMD, TIMESTAMP_SET | 8 << 16, 8)
    p.reset()
    p.write(CTRL, DOORBELL)
    p.read(STS, 8)
    command(p, SET_LSA, struct.pack("<II", 64, 0) + b"\x11" * 8)
    p.reset()
    command(p, GET_LSA, struct.pack("<II", 64, 8))
    command(p, TIMESTAMP_GET)
    return bytes(p.bytes)


folder = HERE / "seeds" / "cxl-type3"
folder.mkdir(parents=True, exist_ok=True)
for name, data in {"mailbox-commands": every_command(), "mailbox-lengths": refused_lengths(),
                   "mailbox-logs": logs(), "mailbox-labels": labels(),
                   "mailbox-timestamp-and-reset": timestamp_and_reset()}.items():
    (folder / name).write_bytes(data)
