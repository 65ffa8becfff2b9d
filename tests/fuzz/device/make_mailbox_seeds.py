#!/usr/bin/env python3
"""Writes seeds of the BCM2835's mailbox (`bcm2835-mbox`, on the Raspberry Pi 2), whose channels random register
writes seldom reach: a message is the address of a buffer in RAM that has to hold a well-formed request first. Each
input puts its buffers in RAM as a driver does and sends their addresses: the property channel's tags, every one of
them answered, the framebuffer's geometry set, validated and read back, its palette in range and past it; buffers
that end inside a tag, with a value buffer whose size wraps the walk past the end of the address space, and one at
the end of RAM; the framebuffer channel's request; more messages than the answer queue holds, so that a channel is
busy and its message waits, an invalid channel, and a reset with answers waiting. Run it from anywhere after
changing the device target's operations or the board's map, with the fuzz program built (it finds the windows by
address); what it writes is committed."""

import struct
from pathlib import Path

from device_ops import MappedProgram, Windows

HERE = Path(__file__).resolve().parent

MBOX = 0x3F00B880
MAIL0_READ, MAIL0_PEEK, MAIL0_SENDER, MAIL0_STATUS, MAIL0_CONFIG = 0x00, 0x10, 0x14, 0x18, 0x1C
MAIL1_WRITE, MAIL1_STATUS = 0x20, 0x38
CHANNEL_FB, CHANNEL_PROPERTY = 1, 8

BUFFER = 0x00100000  # in RAM, which the GPU's bus sees at 0 as well
END_TAG = 0


def put(p, ram_offset, data):
    """Bytes into RAM, 32 at a time."""
    for n in range(0, len(data), 32):
        p.fill(ram_offset + n, data[n:n + 32])


def tag(ident, words, size=None):
    """A tag with its value buffer: `size` bytes (the words' own length by default), zeros past the words."""
    size = 4 * len(words) if size is None else size
    values = struct.pack(f"<{len(words)}I", *words).ljust(size, b"\0")
    return struct.pack("<III", ident, size, 0) + values


def buffer(tags, length=None):
    body = b"".join(tags) + struct.pack("<I", END_TAG)
    length = 8 + len(body) if length is None else length
    return struct.pack("<II", length, 0) + body


def send(p, ram_offset, channel):
    p.write(MBOX + MAIL1_WRITE, ram_offset | channel)


def take_answers(p, count):
    for _ in range(count):
        p.read(MBOX + MAIL0_STATUS)
        p.read(MBOX + MAIL0_PEEK)
        p.read(MBOX + MAIL0_READ)


def property_tags(windows):
    """Every tag the property channel answers, and one it does not know, in one buffer."""
    p = MappedProgram(windows)
    p.write(MBOX + MAIL0_CONFIG, 1)
    tags = [
        tag(0x00000001, [0]), tag(0x00010001, [0]), tag(0x00010002, [0]), tag(0x00010003, [0, 0]),
        tag(0x00010004, [0, 0]), tag(0x00010005, [0, 0]), tag(0x00010006, [0, 0]), tag(0x00028001, [3, 3]),
        tag(0x00030001, [1, 0]),
    ]
    tags += [tag(t, [clock, 0]) for t in (0x00030002, 0x00030004, 0x00030007) for clock in (1, 2, 4)]
    tags += [tag(t, [2, 250000000]) for t in (0x00038001, 0x00038002, 0x00038004, 0x00038007)]
    tags += [
        tag(0x00030006, [0, 0]), tag(0x0003000A, [0, 0]), tag(0x00040013, [0]), tag(0x00050001, [], 16),
        tag(0x00060001, [0]), tag(0x0004000A, [0] * 4), tag(0x0004400A, [0] * 4), tag(0x0004800A, [0] * 4),
        tag(0x00040002, [1]), tag(0x00048001, []), tag(0x00099999, [1, 2]),
    ]
    put(p, BUFFER, buffer(tags))
    send(p, BUFFER, CHANNEL_PROPERTY)
    take_answers(p, 2)
    p.read(MBOX + MAIL1_STATUS)
    p.read(MBOX + MAIL0_SENDER)
    return bytes(p.bytes)


def property_framebuffer(windows):
    """The framebuffer's geometry set as a driver sets it, then set to nothing (the defaults), to more than the
    framebuffer takes and to offsets past its virtual size; its palette written in range, past its 256 entries and
    with more entries than the value buffer holds."""
    p = MappedProgram(windows)
    p.write(MBOX + MAIL0_CONFIG, 1)
    geometries = [
        (800, 600, 800, 1200, 32, 0, 600, 0),
        (0, 0, 0, 0, 0, 0, 0, 1),
        (100000, 100000, 100000, 100000, 24, 99999, 99999, 2),
        (640, 480, 320, 240, 16, 700, 500, 0),
    ]
    for n, (x, y, xv, yv, bpp, xo, yo, pixo) in enumerate(geometries):
        tags = [
            tag(0x00044003, [x, y]), tag(0x00048003, [x, y]), tag(0x00044004, [xv, yv]),
            tag(0x00048004, [xv, yv]), tag(0x00044005, [bpp]), tag(0x00048005, [bpp]), tag(0x00044006, [pixo]),
            tag(0x00048006, [pixo]), tag(0x00044007, [n]), tag(0x00048007, [n]), tag(0x00044009, [xo, yo]),
            tag(0x00048009, [xo, yo]), tag(0x00040001, [16, 0]), tag(0x00040003, [0, 0]),
            tag(0x00040004, [0, 0]), tag(0x00040005, [0]), tag(0x00040006, [0]), tag(0x00040007, [0]),
            tag(0x00040008, [0]), tag(0x00040009, [0, 0]),
        ]
        at = BUFFER + 0x1000 * n
        put(p, at, buffer(tags))
        send(p, at, CHANNEL_PROPERTY)
        p.step(20_000_000)
        take_answers(p, 1)
    palettes = [
        tag(0x0004800B, [0, 4, 0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF]),
        tag(0x0004800B, [250, 8] + [0x123456] * 8),
        tag(0x0004800B, [0, 256], 16),
        tag(0x0004800B, [0xFFFFFFFF, 2, 1, 2]),
    ]
    put(p, BUFFER + 0x8000, buffer(palettes))
    send(p, BUFFER + 0x8000, CHANNEL_PROPERTY)
    take_answers(p, 2)
    return bytes(p.bytes)


def property_bounds(windows):
    """Buffers whose walk ends early: one of no tag, one whose length ends inside its first tag, one whose tag's
    value buffer wraps past the top of the address space, one whose length reaches past the end of RAM from its
    last bytes, and one named by a message with other low bits than its channel's."""
    p = MappedProgram(windows)
    put(p, BUFFER, struct.pack("<II", 12, 0) + struct.pack("<I", END_TAG))
    send(p, BUFFER, CHANNEL_PROPERTY)
    put(p, BUFFER + 0x100, buffer([tag(0x00000001, [0]), tag(0x00010002, [0])], length=20))
    send(p, BUFFER + 0x100, CHANNEL_PROPERTY)
    put(p, BUFFER + 0x200, struct.pack("<IIIII", 0xFFFFFFF0, 0, 0x00000001, 0xFFFFFFF0, 0) + bytes(8))
    send(p, BUFFER + 0x200, CHANNEL_PROPERTY)
    put(p, BUFFER + 0x300, struct.pack("<IIIII", 0xFFFFFFFF, 0, 0x00040008, 0xFFFFFFE4, 0))
    send(p, BUFFER + 0x300, CHANNEL_PROPERTY)
    ram_end = windows.ram[1]
    put(p, ram_end - 16, struct.pack("<IIII", 0x1000, 0, 0x00000001, 4))
    send(p, ram_end - 16, CHANNEL_PROPERTY)
    take_answers(p, 6)
    return bytes(p.bytes)


def framebuffer_channel(windows):
    """The framebuffer's own channel: a request of the geometry, answered with its pitch, base and size."""
    p = MappedProgram(windows)
    for n, (x, y, bpp) in enumerate([(640, 480, 16), (0, 0, 0), (4096, 4096, 32), (1024, 768, 8)]):
        at = BUFFER + 0x100 * n
        put(p, at, struct.pack("<10I", x, y, x, y, 0, bpp, 0, 0, 0, 0))
        send(p, at, CHANNEL_FB)
        p.step(20_000_000)
        take_answers(p, 1)
    return bytes(p.bytes)


def queue_full(windows):
    """More messages than the answer queue holds: the channel's answer waits, the next message for it waits in the
    second box, and the queue is read empty; then messages for channels that no device serves, and for channels
    past the last, and a reset with answers waiting."""
    p = MappedProgram(windows)
    put(p, BUFFER, struct.pack("<II", 12, 0) + struct.pack("<I", END_TAG))
    p.write(MBOX + MAIL0_CONFIG, 1)
    for _ in range(34):
        send(p, BUFFER, CHANNEL_PROPERTY)
    p.read(MBOX + MAIL0_STATUS)
    p.read(MBOX + MAIL1_STATUS)
    take_answers(p, 34)
    for channel in (0, 2, 3, 4, 5, 6, 7, 9, 15):
        send(p, BUFFER, channel)
    take_answers(p, 2)
    for _ in range(3):
        send(p, BUFFER, CHANNEL_PROPERTY)
    p.reset()
    p.read(MBOX + MAIL0_STATUS)
    p.read(MBOX + MAIL0_CONFIG)
    take_answers(p, 2)
    return bytes(p.bytes)


def main():
    windows = Windows("bcm2835-mbox")
    folder = HERE / "seeds" / "bcm2835-mbox"
    folder.mkdir(parents=True, exist_ok=True)
    seeds = {
        "property-tags": property_tags(windows),
        "property-framebuffer": property_framebuffer(windows),
        "property-bounds": property_bounds(windows),
        "framebuffer-channel": framebuffer_channel(windows),
        "queue-full": queue_full(windows),
    }
    for name, data in seeds.items():
        (folder / name).write_bytes(data)


main()
