#!/usr/bin/env python3
"""Writes seeds of the NVDIMM's ACPI interface, whose requests random register writes seldom make: each input puts
a request in RAM and writes its address to the register, as the firmware's method does. Among them: the root's
functions, the interface table read at offsets inside, at and past its end, and the label area's size, reads and
writes, inside it, across its end and past what one call moves. Run it from anywhere after changing the device
target's operations; what it writes is committed."""

import struct
from pathlib import Path

from device_ops import Program

HERE = Path(__file__).resolve().parent

REVISION, ROOT, RESERVED_ROOT, FIRST_DIMM = 1, 0, 0x10000, 1
LABEL_SIZE = 128 * 1024
PAGE = 0x100000  # the request's page, in RAM


def request(p, handle, function, args=b"", revision=REVISION):
    p.fill(PAGE, struct.pack("<III", handle, revision, function) + args)
    p.write_ram_address(0, PAGE)
    p.step(1000)


def root_and_table():
    p = Program(0)
    request(p, ROOT, 0)
    request(p, ROOT, 1)
    request(p, RESERVED_ROOT, 0)
    for offset in (0, 16, 0x1000, 0xFFFFFFFF):
        request(p, RESERVED_ROOT, 1, struct.pack("<I", offset))
    request(p, RESERVED_ROOT, 7)
    request(p, FIRST_DIMM, 0, revision=2)
    return bytes(p.bytes)


def labels():
    p = Program(0)
    request(p, FIRST_DIMM, 0)
    request(p, FIRST_DIMM, 4)
    for function, offset, length in ((6, 0, 16), (5, 0, 16), (5, LABEL_SIZE - 8, 16), (6, 0xFFFFFFF0, 0x20),
                                     (5, 0, 4096), (6, 64, 4076), (5, 64, 4076), (9, 0, 0)):
        request(p, FIRST_DIMM, function, struct.pack("<II", offset, length) + b"\x5a" * 8)
    request(p, 7, 4)
    return bytes(p.bytes)


folder = HERE / "seeds" / "nvdimm"
folder.mkdir(parents=True, exist_ok=True)
for name, data in {"root-and-table": root_and_table(), "labels": labels()}.items():
    (folder / name).write_bytes(data)
