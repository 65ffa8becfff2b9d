#!/usr/bin/env python3
"""Writes seeds of the xHCI controller's rings, through which random register writes never enumerate a device: a
driver places the device context array, the command ring and the event ring in RAM, starts the controller, resets
the device's port, and then asks for a slot, addresses the device through an input context, reads its descriptors
with control transfers on endpoint 0, configures its other endpoints and moves data through transfer rings. Each
input does that, and steps the clock so that the controller takes the commands and transfers. Among them: the
keyboard behind the controller (`zova-xhci`, `usb-kbd`) read through its interrupt endpoint, the mass storage
device (`usb-storage`) sent a command block and read back through its bulk endpoints, every command of the ring
(no-op, evaluate context, stop, reset and dequeue of an endpoint, reset and disable of the slot), commands for a slot
that is not enabled, a link that wraps the command ring, the command ring aborted, and the controller's reset and a
machine reset with transfers in flight; for the NEC variant also its own commands; and the speaker (`usb-audio`)
streamed to through isochronous transfer descriptors, as soon as possible and at frames ahead, behind, far ahead
and of the wrong size, its volume and mute set and read, its alternate settings changed while it streams. Run it from anywhere after
changing the device target's operations; what it writes is committed."""

import struct
from pathlib import Path

from device_ops import MappedProgram, Windows

HERE = Path(__file__).resolve().parent

# TRB types and flags.
NORMAL, SETUP, DATA, STATUS, ISOCH, LINK = 1, 2, 3, 4, 5, 6
ENABLE_SLOT, DISABLE_SLOT, ADDRESS_DEVICE, CONFIGURE_EP, EVALUATE_CONTEXT = 9, 10, 11, 12, 13
RESET_EP, STOP_EP, SET_TR_DEQUEUE, RESET_DEVICE, NOOP = 14, 15, 16, 17, 23
CYCLE, TOGGLE, IOC, IDT, DIR_IN, SIA = 1, 1 << 1, 1 << 5, 1 << 6, 1 << 16, 1 << 31

# Offsets in RAM: the device context array, the command ring, the event ring and its segment table, the input and
# output contexts, the transfer rings and the data buffers.
DCBAA, COMMAND_RING, EVENT_RING, ERST = 0x10000, 0x11000, 0x12000, 0x13000
INPUT, OUTPUT = 0x14000, 0x15000
EP0_RING, EP_IN_RING, EP_OUT_RING, BUFFERS = 0x16000, 0x17000, 0x18000, 0x20000
COMMAND_ENTRIES, EVENT_ENTRIES = 32, 64

EP_ISOCH_OUT, EP_CONTROL, EP_BULK_OUT, EP_BULK_IN, EP_INTERRUPT_IN = 1, 4, 2, 6, 7
FULL_SPEED = 1


def trb(parameter, status, control):
    return struct.pack("<QII", parameter, status, control | CYCLE)


class Rig:
    """The controller's windows, and the driver's place in its rings."""

    def __init__(self, config):
        windows = Windows(config)
        self.p = MappedProgram(windows)
        self.ram = windows.ram[0]
        self.cap = windows.base(windows.named("capabilities"))
        self.op = windows.base(windows.named("operational"))
        self.rt = windows.base(windows.named("runtime"))
        self.db = windows.base(windows.named("doorbell"))
        # The first USB 2 port, where a full-speed device is attached; its number among all the ports.
        self.port_reg = windows.base(windows.named("usb2 port #1"))
        self.port = (self.port_reg - (self.op + 0x400)) // 0x10 + 1
        self.command = 0
        self.rings = {}

    def put(self, offset, data):
        for at in range(0, len(data), 32):
            chunk = data[at:at + 32]
            if any(chunk):
                self.p.fill(offset + at, chunk)

    def start(self):
        p = self.p
        p.read(self.cap + 0x04)
        p.write(self.op + 0x38, 8)
        p.write(self.op + 0x30, self.ram + DCBAA)
        p.write(self.op + 0x34, 0)
        p.write(self.op + 0x18, self.ram + COMMAND_RING | 1)
        p.write(self.op + 0x1C, 0)
        self.put(ERST, struct.pack("<QII", self.ram + EVENT_RING, EVENT_ENTRIES, 0))
        intr = self.rt + 0x20
        p.write(intr + 0x08, 1)
        p.write(intr + 0x18, self.ram + EVENT_RING)
        p.write(intr + 0x1C, 0)
        p.write(intr + 0x10, self.ram + ERST)
        p.write(intr + 0x14, 0)
        p.write(intr + 0x00, 0x2)
        p.write(self.op + 0x00, 0x5)
        p.read(self.op + 0x04)
        # The port reset, which the attached device needs before it is addressed.
        p.write(self.port_reg, 1 << 4 | 1 << 9)
        p.step(10_000_000)
        p.read(self.port_reg)
        p.write(self.port_reg, 0x00FE0000 | 1 << 9)

    def run_command(self, parameter, status, control):
        self.put(COMMAND_RING + 16 * self.command, trb(parameter, status, control))
        self.command += 1
        self.p.write(self.db, 0)
        self.p.step(1_000_000)
        self.p.write(self.rt + 0x20 + 0x18, self.ram + EVENT_RING + 16 * self.command | 1 << 3)

    def link_command_ring(self):
        """A link from the ring's last slot back to its start, which toggles the cycle the driver writes."""
        self.put(COMMAND_RING + 16 * self.command, trb(self.ram + COMMAND_RING, 0, LINK << 10))

    def address(self, slot=1, entries=1, max_packet=8, bsr=False):
        self.put(DCBAA + 8 * slot, struct.pack("<Q", self.ram + OUTPUT))
        context = struct.pack("<8I", 0, 0b11, 0, 0, 0, 0, 0, 0)
        context += struct.pack("<8I", FULL_SPEED << 20 | entries << 27, self.port << 16, 0, 0, 0, 0, 0, 0)
        context += self.endpoint(EP_CONTROL, max_packet, EP0_RING)
        self.put(INPUT, context)
        self.run_command(self.ram + INPUT, 0, ADDRESS_DEVICE << 10 | slot << 24 | (1 << 9 if bsr else 0))

    def endpoint(self, kind, max_packet, ring, interval=0):
        self.rings[ring] = 0
        return struct.pack("<IIQI", interval << 16, 3 << 1 | kind << 3 | max_packet << 16, self.ram + ring | 1, 8) \
            + bytes(12)

    def transfer(self, ring, trbs, slot, target):
        at = self.rings.get(ring, 0)
        for parameter, status, control in trbs:
            self.put(ring + 16 * at, trb(parameter, status, control))
            at += 1
        self.rings[ring] = at
        self.p.write(self.db + 4 * slot, target)
        self.p.step(1_000_000)

    def control_in(self, setup, length, slot=1):
        self.transfer(EP0_RING, [(int.from_bytes(setup, "little"), 8, SETUP << 10 | IDT | 3 << 16),
                                 (self.ram + BUFFERS, length, DATA << 10 | DIR_IN),
                                 (0, 0, STATUS << 10 | IOC)], slot, 1)

    def control_out(self, setup, data, slot=1):
        self.put(BUFFERS, data)
        self.transfer(EP0_RING, [(int.from_bytes(setup, "little"), 8, SETUP << 10 | IDT | 2 << 16),
                                 (self.ram + BUFFERS, len(data), DATA << 10),
                                 (0, 0, STATUS << 10 | IOC | DIR_IN)], slot, 1)

    def control_none(self, setup, slot=1):
        self.transfer(EP0_RING, [(int.from_bytes(setup, "little"), 8, SETUP << 10 | IDT),
                                 (0, 0, STATUS << 10 | IOC | DIR_IN)], slot, 1)

    def configure(self, endpoints, slot=1, entries=4):
        """`endpoints`: (DCI, kind, max packet, ring) of each endpoint to add."""
        add = 1
        for dci, _, _, _ in endpoints:
            add |= 1 << dci
        context = struct.pack("<8I", 0, add, 0, 0, 0, 0, 0, 0)
        context += struct.pack("<8I", FULL_SPEED << 20 | entries << 27, self.port << 16, 0, 0, 0, 0, 0, 0)
        by_dci = {dci: (kind, mp, ring) for dci, kind, mp, ring in endpoints}
        for dci in range(1, entries + 1):
            if dci in by_dci:
                kind, mp, ring = by_dci[dci]
                context += self.endpoint(kind, mp, ring, interval=3)
            else:
                context += bytes(32)
        self.put(INPUT, context)
        self.run_command(self.ram + INPUT, 0, CONFIGURE_EP << 10 | slot << 24)


GET_DEVICE = bytes([0x80, 6, 0, 1, 0, 0, 18, 0])
GET_CONFIG = bytes([0x80, 6, 0, 2, 0, 0, 0xFF, 0])
GET_STRING = bytes([0x80, 6, 1, 3, 9, 4, 0xFF, 0])
GET_REPORT = bytes([0x81, 6, 0, 0x22, 0, 0, 0x40, 0])
SET_CONFIG = bytes([0, 9, 1, 0, 0, 0, 0, 0])
SET_IDLE = bytes([0x21, 0x0A, 0, 0, 0, 0, 0, 0])
CLEAR_HALT = bytes([2, 1, 0, 0, 0x81, 0, 0, 0])


def enumerate_keyboard(config):
    r = Rig(config)
    r.start()
    r.run_command(0, 0, ENABLE_SLOT << 10)
    r.address()
    r.control_in(GET_DEVICE, 18)
    r.control_in(GET_CONFIG, 255)
    r.control_in(GET_STRING, 255)
    r.control_none(SET_CONFIG)
    r.control_none(SET_IDLE)
    r.control_in(GET_REPORT, 64)
    # The keyboard's interrupt endpoint, 1 IN: its reports, with a key pressed on the way.
    r.configure([(3, EP_INTERRUPT_IN, 8, EP_IN_RING)])
    for i in range(3):
        r.transfer(EP_IN_RING, [(r.ram + BUFFERS + 0x100 * i, 8, NORMAL << 10 | IOC)], 1, 3)
    r.p.step(50_000_000)
    return bytes(r.p.bytes)


def every_command(config):
    r = Rig(config)
    r.start()
    # Commands for a slot that is not enabled, then the real ones, each in turn.
    r.run_command(r.ram + INPUT, 0, ADDRESS_DEVICE << 10 | 5 << 24)
    r.run_command(0, 0, RESET_DEVICE << 10 | 5 << 24)
    r.run_command(0, 0, NOOP << 10)
    r.run_command(0, 0, ENABLE_SLOT << 10)
    r.address(bsr=True)
    r.address()
    r.control_in(GET_DEVICE, 18)
    r.configure([(3, EP_INTERRUPT_IN, 8, EP_IN_RING)])
    r.put(INPUT, struct.pack("<8I", 0, 0b11, 0, 0, 0, 0, 0, 0) + bytes(32) + r.endpoint(EP_CONTROL, 64, EP0_RING))
    r.run_command(r.ram + INPUT, 0, EVALUATE_CONTEXT << 10 | 1 << 24)
    r.transfer(EP_IN_RING, [(r.ram + BUFFERS, 8, NORMAL << 10 | IOC)], 1, 3)
    r.run_command(0, 0, STOP_EP << 10 | 3 << 16 | 1 << 24)
    r.run_command(r.ram + EP_IN_RING | 1, 0, SET_TR_DEQUEUE << 10 | 3 << 16 | 1 << 24)
    r.run_command(0, 0, RESET_EP << 10 | 3 << 16 | 1 << 24)
    r.run_command(0, 0, STOP_EP << 10 | 31 << 16 | 1 << 24)
    r.control_none(CLEAR_HALT)
    r.run_command(0, 0, RESET_DEVICE << 10 | 1 << 24)
    r.run_command(0, 0, DISABLE_SLOT << 10 | 1 << 24)
    r.run_command(0, 0, DISABLE_SLOT << 10 | 1 << 24)
    r.run_command(0, 0, 0x3F << 10)
    # The rest of the ring, a link back to its start, and a command after it with the cycle toggled.
    while r.command < COMMAND_ENTRIES - 1:
        r.run_command(0, 0, NOOP << 10)
    r.link_command_ring()
    r.put(COMMAND_RING, struct.pack("<QII", 0, 0, NOOP << 10))
    r.p.write(r.db, 0)
    r.p.step(1_000_000)
    return bytes(r.p.bytes)


def aborts_and_resets(config):
    r = Rig(config)
    r.start()
    r.run_command(0, 0, ENABLE_SLOT << 10)
    r.address()
    r.configure([(3, EP_INTERRUPT_IN, 8, EP_IN_RING)])
    r.transfer(EP_IN_RING, [(r.ram + BUFFERS, 8, NORMAL << 10 | IOC)], 1, 3)
    # The command ring stopped and aborted, the controller halted and reset with a transfer in flight.
    r.p.write(r.op + 0x18, 1 << 1)
    r.p.write(r.op + 0x18, 1 << 2)
    r.p.write(r.op + 0x1C, 0)
    r.p.write(r.op + 0x00, 0)
    r.p.read(r.op + 0x04)
    r.p.write(r.op + 0x00, 1 << 1)
    r.p.step(1_000_000)
    r.command = 0
    r.rings = {}
    r.start()
    r.run_command(0, 0, ENABLE_SLOT << 10)
    r.address()
    r.control_in(GET_DEVICE, 18)
    r.transfer(EP0_RING, [(int.from_bytes(GET_CONFIG, "little"), 8, SETUP << 10 | IDT | 3 << 16)], 1, 1)
    r.p.reset()
    r.p.write(r.db + 4, 1)
    r.p.step(1_000_000)
    return bytes(r.p.bytes)


def configured(config):
    """A device of 64-byte control packets enumerated and its configuration set."""
    r = Rig(config)
    r.start()
    r.run_command(0, 0, ENABLE_SLOT << 10)
    r.address(max_packet=64)
    r.control_in(GET_DEVICE, 18)
    r.control_in(GET_CONFIG, 255)
    r.control_none(SET_CONFIG)
    return r


def storage(config):
    r = configured(config)
    # Bulk 1 IN and 2 OUT: a command block, the data it asks for and the status, for an INQUIRY and a READ(10).
    r.configure([(3, EP_BULK_IN, 64, EP_IN_RING), (4, EP_BULK_OUT, 64, EP_OUT_RING)])
    for tag, cdb, length in ((1, bytes([0x12, 0, 0, 0, 36, 0]), 36), (2, bytes([0x28, 0, 0, 0, 0, 0, 0, 0, 8, 0]), 4096),
                             (3, bytes([0x00] * 6), 0)):
        cbw = b"USBC" + struct.pack("<IIBBB", tag, length, 0x80, 0, len(cdb)) + cdb.ljust(16, b"\0")
        r.put(BUFFERS + 0x1000 * tag, cbw)
        r.transfer(EP_OUT_RING, [(r.ram + BUFFERS + 0x1000 * tag, 31, NORMAL << 10 | IOC)], 1, 4)
        if length:
            r.transfer(EP_IN_RING, [(r.ram + BUFFERS + 0x8000, length, NORMAL << 10 | IOC)], 1, 3)
        r.transfer(EP_IN_RING, [(r.ram + BUFFERS + 0x100, 13, NORMAL << 10 | IOC)], 1, 3)
    # A command block of the wrong length, and the mass storage reset.
    r.transfer(EP_OUT_RING, [(r.ram + BUFFERS + 0x1000, 20, NORMAL << 10 | IOC)], 1, 4)
    r.control_none(bytes([0x21, 0xFF, 0, 0, 0, 0, 0, 0]))
    r.control_in(bytes([0xA1, 0xFE, 0, 0, 0, 0, 1, 0]), 1)
    return bytes(r.p.bytes)


# The speaker's streaming interface and its packets: a millisecond of 48 kHz stereo PCM.
SET_STREAMING = bytes([1, 0x0B, 1, 0, 1, 0, 0, 0])
SET_STREAMING_OFF = bytes([1, 0x0B, 0, 0, 1, 0, 0, 0])
SPEAKER_PACKET = 192


def feature_unit(request, selector, channel, length, direction=0x80):
    """A class request to the feature unit (unit 2 of interface 0): mute (selector 1) or volume (2) of a channel."""
    return bytes([0x21 | direction, request, channel, selector, 0, 2, length, 0])


def speaker(config):
    r = configured(config)
    # The volume's range and value, then a volume set on each channel, and the mute.
    for request in (0x82, 0x83, 0x84, 0x81):
        r.control_in(feature_unit(request, 2, 1, 2), 2)
    r.control_out(feature_unit(0x01, 2, 1, 2, 0), struct.pack("<h", -0x1000))
    r.control_out(feature_unit(0x01, 2, 2, 2, 0), struct.pack("<h", 0x0800))
    # A channel the unit lacks stalls endpoint 0, which the driver resets and moves past the stalled request.
    r.control_out(feature_unit(0x01, 2, 9, 2, 0), struct.pack("<h", 0))
    r.run_command(0, 0, RESET_EP << 10 | 1 << 16 | 1 << 24)
    r.run_command(r.ram + EP0_RING + 16 * r.rings[EP0_RING] | 1, 0, SET_TR_DEQUEUE << 10 | 1 << 16 | 1 << 24)
    r.control_out(feature_unit(0x01, 1, 0, 1, 0), b"\x01")
    r.control_in(feature_unit(0x81, 1, 0, 1), 1)
    r.control_out(feature_unit(0x01, 1, 0, 1, 0), b"\x00")
    # The stream on, its endpoint 1 OUT configured, and packets sent as soon as possible.
    r.control_none(SET_STREAMING)
    r.configure([(2, EP_ISOCH_OUT, SPEAKER_PACKET, EP_OUT_RING)])
    pcm = bytes(range(256)) * 2
    r.put(BUFFERS + 0x1000, pcm[:SPEAKER_PACKET * 2])
    for i in range(8):
        r.transfer(EP_OUT_RING, [(r.ram + BUFFERS + 0x1000, SPEAKER_PACKET, ISOCH << 10 | IOC | SIA)], 1, 2)
    r.p.step(20_000_000)
    # Packets at frames of their own: ahead, already passed, and far ahead; one of the wrong size.
    for frame in (0x40, 0x3, 0x7FF):
        r.transfer(EP_OUT_RING, [(r.ram + BUFFERS + 0x1000, SPEAKER_PACKET, ISOCH << 10 | IOC | frame << 20)], 1, 2)
    r.transfer(EP_OUT_RING, [(r.ram + BUFFERS + 0x1000, 100, ISOCH << 10 | IOC | SIA)], 1, 2)
    # Long enough for a frame number to come round.
    r.p.step(2_100_000_000)
    # The stream off and on again while packets wait, the endpoint stopped, and a machine reset in the middle.
    for _ in range(4):
        r.transfer(EP_OUT_RING, [(r.ram + BUFFERS + 0x1000, SPEAKER_PACKET, ISOCH << 10 | IOC | SIA)], 1, 2)
    r.control_none(SET_STREAMING_OFF)
    r.control_none(SET_STREAMING)
    r.transfer(EP_OUT_RING, [(r.ram + BUFFERS + 0x1000, SPEAKER_PACKET, ISOCH << 10 | IOC | SIA)], 1, 2)
    r.run_command(0, 0, STOP_EP << 10 | 2 << 16 | 1 << 24)
    r.transfer(EP_OUT_RING, [(r.ram + BUFFERS + 0x1000, SPEAKER_PACKET, ISOCH << 10 | IOC | SIA)], 1, 2)
    r.p.reset()
    r.p.write(r.db + 4, 2)
    r.p.step(10_000_000)
    return bytes(r.p.bytes)


def vendor_commands(config):
    """The NEC controller's own commands, its firmware revision and its challenge, and an event ring segment table
    aligned to 16 bytes, which it takes; on the generic controller they are refused."""
    r = Rig(config)
    r.start()
    r.put(ERST + 0x10, struct.pack("<QII", r.ram + EVENT_RING, EVENT_ENTRIES, 0))
    r.p.write(r.rt + 0x20 + 0x10, r.ram + ERST + 0x10)
    r.run_command(0, 0, 49 << 10)
    r.run_command(0x1234567890ABCDEF, 0, 50 << 10)
    r.run_command(0xFFFFFFFFFFFFFFFF, 0, 50 << 10)
    r.run_command(0, 0, ENABLE_SLOT << 10)
    r.address()
    r.control_in(GET_DEVICE, 18)
    return bytes(r.p.bytes)


for config, seeds in (("zova-xhci", {"rings-enumerate-keyboard": enumerate_keyboard,
                                     "rings-every-command": every_command,
                                     "rings-aborts-and-resets": aborts_and_resets}),
                      ("nec-usb-xhci", {"rings-enumerate-keyboard": enumerate_keyboard,
                                        "rings-every-command": every_command,
                                        "rings-aborts-and-resets": aborts_and_resets,
                                        "rings-vendor-commands": vendor_commands}),
                      ("usb-kbd", {"rings-enumerate-keyboard": enumerate_keyboard}),
                      ("usb-storage", {"rings-storage": storage}),
                      ("usb-audio", {"rings-speaker": speaker})):
    folder = HERE / "seeds" / config
    folder.mkdir(parents=True, exist_ok=True)
    for name, make in seeds.items():
        (folder / name).write_bytes(make(config))
