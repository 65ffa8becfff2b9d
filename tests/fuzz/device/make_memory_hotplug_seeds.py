#!/usr/bin/env python3
"""Writes seeds of the memory hot-plug interface of the virtual board's event device (`memory-hotplug`), which
random register writes seldom take to an eject: each input selects a DIMM's slot as the firmware's methods do,
reads its address, size, node and flags, reports _OST events and statuses, clears the insert and remove events and
ejects the DIMM. Among them: a slot past the last, a slot ejected twice, both DIMMs ejected, and an eject followed
by a reset of the machine. Run it from anywhere after changing the device target's operations; what it writes is
committed."""

from pathlib import Path

from device_ops import Program, Windows

HERE = Path(__file__).resolve().parent

SELECTOR, OST_EVENT, OST_STATUS, SIZE_HI, PXM, FLAGS = 0x00, 0x04, 0x08, 0x0C, 0x10, 0x14
CLEAR_INSERTING, CLEAR_REMOVING, EJECT = 1 << 1, 1 << 2, 1 << 3
EJECT_REQUEST, EJECT_IN_PROGRESS = 0x103, 0x80


class Hotplug(Program):
    def __init__(self, windows):
        super().__init__(windows.named("acpi-mem-hotplug"))

    def select(self, slot):
        self.write(SELECTOR, slot)

    def read_slot(self):
        for offset in range(0, 0x18, 4):
            self.read(offset)

    def eject(self, slot):
        self.select(slot)
        self.write(OST_EVENT, EJECT_REQUEST)
        self.write(OST_STATUS, EJECT_IN_PROGRESS)
        self.write(FLAGS, EJECT)
        self.read_slot()


def slots(windows):
    p = Hotplug(windows)
    for slot in (0, 1, 2, 0xFFFFFFFF):
        p.select(slot)
        p.read_slot()
        p.write(FLAGS, CLEAR_INSERTING)
        p.write(FLAGS, CLEAR_REMOVING)
        p.write(OST_EVENT, 1)
        p.write(OST_STATUS, 0)
        p.read(PXM, 1)
        p.read(SIZE_HI, 2)
    return bytes(p.bytes)


def eject_twice(windows):
    p = Hotplug(windows)
    p.eject(0)
    p.eject(0)
    p.eject(1)
    p.select(0)
    p.read_slot()
    return bytes(p.bytes)


def eject_then_reset(windows):
    p = Hotplug(windows)
    p.eject(1)
    p.step(1000)
    p.reset()
    p.select(1)
    p.read_slot()
    p.eject(0)
    p.step(1000)
    return bytes(p.bytes)


windows = Windows("memory-hotplug")
folder = HERE / "seeds" / "memory-hotplug"
folder.mkdir(parents=True, exist_ok=True)
for name, data in {"slots": slots(windows), "eject-twice": eject_twice(windows),
                   "eject-then-reset": eject_then_reset(windows)}.items():
    (folder / name).write_bytes(data)
