#!/usr/bin/env python3
"""Writes seeds of the USB 1 and 2 host controllers' schedules, which random register writes never make whole: a
driver resets the controller, places its frame list or communication area and its queue heads, endpoint and transfer
descriptors in RAM, powers and resets the device's port, and runs the schedule; through it the keyboard, the mass
storage device or the speaker behind the controller is read its descriptors, given an address and a configuration,
and read or written through its other endpoints. Each input does that, and steps the clock so that the frames run.
Among them, for each of the three controllers: a queue or descriptor list that links back to itself, a transfer
whose buffer crosses the end of RAM, isochronous descriptors (for UHCI and OHCI also a stream to the speaker), a
descriptor of each kind the schedule knows, and the controller's reset with transfers in flight. Run it from anywhere
after changing the device target's operations; what it writes is committed."""

import struct
from pathlib import Path

from device_ops import FILL, MappedProgram, Windows, op_byte

HERE = Path(__file__).resolve().parent

GET_DEVICE = bytes([0x80, 6, 0, 1, 0, 0, 18, 0])
GET_CONFIG = bytes([0x80, 6, 0, 2, 0, 0, 0x40, 0])
SET_ADDRESS = bytes([0, 5, 1, 0, 0, 0, 0, 0])
SET_CONFIG = bytes([0, 9, 1, 0, 0, 0, 0, 0])
SET_IDLE = bytes([0x21, 0x0A, 0, 0, 0, 0, 0, 0])

# Offsets in RAM: the frame list or communication area, the queues, the descriptors and the data buffers.
FRAMES, QUEUES, DESCRIPTORS, SETUPS, BUFFERS = 0x10000, 0x12000, 0x13000, 0x18000, 0x20000


def cbw(tag, cdb, length, direction_in=True):
    return b"USBC" + struct.pack("<IIBBB", tag, length, 0x80 if direction_in else 0, 0, len(cdb)) + \
        cdb.ljust(16, b"\0")


INQUIRY = bytes([0x12, 0, 0, 0, 36, 0])
TEST_UNIT_READY = bytes(6)
READ_10 = bytes([0x28, 0, 0, 0, 0, 0, 0, 0, 8, 0])
WRITE_10 = bytes([0x2A, 0, 0, 0, 0, 0x10, 0, 0, 1, 0])


class Host:
    """What the three controllers' seeds share: their windows, RAM, and the fills that place structures in it."""

    def __init__(self, config):
        self.windows = Windows(config)
        self.p = MappedProgram(self.windows)
        self.ram, self.ram_size = self.windows.ram
        self.next_setup = 0

    def put(self, offset, data):
        self.p.put(offset, data)

    def repeat(self, offset, pattern, length):
        """RAM from `offset` filled with copies of `pattern` for `length` bytes."""
        self.p.bytes += bytes([op_byte(FILL, 0)]) + struct.pack("<IHB", offset, length, len(pattern) - 1) + pattern

    @classmethod
    def enumerated(cls, config):
        """The controller of the configuration started, with its device enumerated."""
        host = cls(config)
        host.start()
        host.enumerate()
        return host

    def enumerate(self):
        """The device read its descriptor, given address 1, read its configuration and configured, through the
        controller's own `control_in` and `control_none`."""
        self.control_in(GET_DEVICE, 18)
        self.control_none(SET_ADDRESS, 0)
        self.control_in(GET_CONFIG, 0x22, address=1)
        self.control_none(SET_CONFIG, 1)

    def setup(self, request):
        """A setup packet in RAM, at its own place; its address."""
        at = SETUPS + 0x10 * self.next_setup
        self.next_setup += 1
        self.put(at, request)
        return self.ram + at


SET_STREAMING = bytes([0x01, 11, 1, 0, 1, 0, 0, 0])
STREAM_OFF = bytes([0x01, 11, 0, 0, 1, 0, 0, 0])
# The speaker's packet of a millisecond of 48 kHz stereo PCM, and its isochronous endpoint 1 OUT.
AUDIO_PACKET = 192


def pcm(frames):
    return bytes((i * 7) & 0xFF for i in range(frames * 4))


# Each storage seed's commands: (tag, command block, data length, whether the data comes in).
COMMANDS = ((1, INQUIRY, 36, True), (5, TEST_UNIT_READY, 0, True), (2, READ_10, 4096, True),
            (3, WRITE_10, 512, False))


def storage(host):
    """The mass storage device's commands through the controller's bulk endpoints 1 IN and 2 OUT: a command block, its
    data and its status each, and last a data stage whose buffer crosses the end of RAM."""
    toggles = {True: 0, False: 0}

    def bulk(direction_in, buffer, length):
        toggles[direction_in] = host.bulk(direction_in, toggles[direction_in], buffer, length)

    for tag, cdb, length, direction_in in COMMANDS:
        host.put(BUFFERS + 0x1000 * tag, cbw(tag, cdb, length, direction_in))
        bulk(False, host.ram + BUFFERS + 0x1000 * tag, 31)
        if length:
            bulk(direction_in, host.ram + BUFFERS + 0x8000, length)
        bulk(True, host.ram + BUFFERS + 0x100, 13)
    host.put(BUFFERS + 0x1000, cbw(4, READ_10, 4096))
    bulk(False, host.ram + BUFFERS + 0x1000, 31)
    bulk(True, host.ram + host.ram_size - 0x200, 4096)
    return bytes(host.p.bytes)


def storage_seed(controller):
    return lambda config: storage(controller.enumerated(config))


# ---- UHCI: the frame list of pointers to queue heads and transfer descriptors ----

U_CMD, U_STS, U_INTR, U_FRNUM, U_FLBASE, U_SOF, U_PORT = 0x00, 0x02, 0x04, 0x06, 0x08, 0x0C, 0x10
U_TERMINATE, U_QH, U_DEPTH = 1, 2, 4
U_ACTIVE, U_IOC, U_IOS, U_SPD = 1 << 23, 1 << 24, 1 << 25, 1 << 29
U_SETUP, U_IN, U_OUT = 0x2D, 0x69, 0xE1


class UHCI(Host):
    def __init__(self, config):
        super().__init__(config)
        self.io = self.windows.base(self.windows.named("uhci"))
        self.next_td = 0

    def start(self):
        p = self.p
        p.write(self.io + U_CMD, 1 << 1, 2)
        p.step(1_000_000)
        # Every frame's entry the control queue head, whose element the driver sets for each transfer.
        self.repeat(FRAMES, struct.pack("<I", self.ram + QUEUES | U_QH), 4096)
        self.put(QUEUES, struct.pack("<II", U_TERMINATE, U_TERMINATE))
        p.write(self.io + U_FLBASE, self.ram + FRAMES)
        p.write(self.io + U_FRNUM, 0, 2)
        p.write(self.io + U_SOF, 0x40, 1)
        p.write(self.io + U_INTR, 0xF, 2)
        p.write(self.io + U_PORT, 1 << 9, 2)
        p.step(10_000_000)
        p.write(self.io + U_PORT, 0, 2)
        p.write(self.io + U_PORT, 1 << 2 | 1 << 1 | 1 << 3, 2)
        p.read(self.io + U_PORT, 2)
        p.write(self.io + U_CMD, 1 << 7 | 1 << 6 | 1, 2)

    def td(self, pid, address, endpoint, toggle, length, buffer, link=None, status=U_ACTIVE | 3 << 27):
        """A transfer descriptor in RAM, linked to the next one (or to `link`); its address."""
        at = DESCRIPTORS + 0x20 * self.next_td
        self.next_td += 1
        link = self.ram + at + 0x20 | U_DEPTH if link is None else link
        token = pid | address << 8 | endpoint << 15 | toggle << 19 | ((length - 1) & 0x7FF) << 21
        self.put(at, struct.pack("<IIII", link, status, token, buffer))
        return self.ram + at

    def run(self, first, queue=QUEUES, ns=20_000_000):
        self.put(queue, struct.pack("<II", U_TERMINATE, first))
        self.p.step(ns)
        self.p.read(self.io + U_STS, 2)
        self.p.write(self.io + U_STS, 0x3F, 2)

    def bulk(self, direction_in, toggle, buffer, length):
        """A bulk transfer to device 1, in TDs of a packet of 64 bytes each; the toggle that follows it."""
        pid, endpoint = (U_IN, 1) if direction_in else (U_OUT, 2)
        first = None
        for at in range(0, length, 64):
            address = self.td(pid, 1, endpoint, toggle, min(64, length - at), buffer + at,
                              link=U_TERMINATE if at + 64 >= length else None)
            first = first or address
            toggle ^= 1
        self.run(first, ns=100_000_000 if length > 64 else 20_000_000)
        return toggle

    def control_in(self, request, length, address=0, max_packet=8):
        first = self.td(U_SETUP, address, 0, 0, 8, self.setup(request))
        toggle, done = 1, 0
        while done < length:
            self.td(U_IN, address, 0, toggle, max_packet, self.ram + BUFFERS + done, status=U_ACTIVE | 3 << 27 | U_SPD)
            toggle ^= 1
            done += max_packet
        self.td(U_OUT, address, 0, 1, 0, 0, link=U_TERMINATE, status=U_ACTIVE | 3 << 27 | U_IOC)
        self.run(first)

    def control_none(self, request, address):
        first = self.td(U_SETUP, address, 0, 0, 8, self.setup(request))
        self.td(U_IN, address, 0, 1, 0, 0, link=U_TERMINATE, status=U_ACTIVE | 3 << 27 | U_IOC)
        self.run(first)


def uhci_keyboard(config):
    u = UHCI.enumerated(config)
    u.control_none(SET_IDLE, 1)
    # The interrupt endpoint 1 IN, read in turn, its last read short of its packet.
    toggle = 0
    for i in range(4):
        u.run(u.td(U_IN, 1, 1, toggle, 8, u.ram + BUFFERS + 0x100 * i, link=U_TERMINATE,
                   status=U_ACTIVE | 3 << 27 | U_IOC | U_SPD))
        toggle ^= 1
    # A transfer descriptor that links to itself, one whose buffer crosses the end of RAM, an isochronous one, and a
    # queue head whose element is another queue head that links back to the first.
    loop = u.ram + DESCRIPTORS + 0x20 * u.next_td
    u.run(u.td(U_IN, 1, 1, toggle, 8, u.ram + BUFFERS, link=loop | U_DEPTH))
    u.run(u.td(U_IN, 1, 1, toggle ^ 1, 64, u.ram + u.ram_size - 16, link=U_TERMINATE))
    u.run(u.td(U_IN, 1, 1, 0, 8, u.ram + BUFFERS, link=U_TERMINATE, status=U_ACTIVE | U_IOS | U_IOC))
    u.put(QUEUES + 0x10, struct.pack("<II", u.ram + QUEUES | U_QH, u.ram + QUEUES | U_QH))
    u.run(u.ram + QUEUES + 0x10 | U_QH)
    # The controller reset with a transfer in flight, then a global reset.
    u.put(QUEUES, struct.pack("<II", U_TERMINATE, u.td(U_IN, 1, 1, 0, 8, u.ram + BUFFERS, link=U_TERMINATE)))
    u.p.write(u.io + U_CMD, 1 << 1, 2)
    u.p.step(1_000_000)
    u.start()
    u.p.write(u.io + U_CMD, 1 << 2, 2)
    u.p.step(20_000_000)
    u.p.write(u.io + U_CMD, 0, 2)
    return bytes(u.p.bytes)


def uhci_audio(config):
    u = UHCI.enumerated(config)
    u.control_none(SET_STREAMING, 1)
    # Every frame an isochronous descriptor of a packet to the speaker, before the control queue head; then packets
    # longer than the endpoint's, and one whose buffer crosses the end of RAM.
    u.put(BUFFERS, pcm(48 * 8))
    tds = [u.td(U_OUT, 1, 1, 0, AUDIO_PACKET, u.ram + BUFFERS + AUDIO_PACKET * i, link=u.ram + QUEUES | U_QH,
                status=U_ACTIVE | U_IOS | (U_IOC if i == 7 else 0)) for i in range(8)]
    u.repeat(FRAMES, b"".join(struct.pack("<I", td) for td in tds), 4096)
    u.p.step(20_000_000)
    for i, length in enumerate((1023, 0x500, 64)):
        u.td(U_OUT, 1, 1, 0, length, u.ram + BUFFERS if i < 2 else u.ram + u.ram_size - 32, link=u.ram + QUEUES | U_QH,
             status=U_ACTIVE | U_IOS)
    u.p.step(20_000_000)
    u.repeat(FRAMES, struct.pack("<I", u.ram + QUEUES | U_QH), 4096)
    u.control_none(STREAM_OFF, 1)
    u.p.step(5_000_000)
    return bytes(u.p.bytes)


# ---- OHCI: the communication area, endpoint descriptors and their transfer descriptors ----

O_CONTROL, O_COMMAND, O_STATUS, O_ENABLE, O_HCCA = 0x04, 0x08, 0x0C, 0x10, 0x18
O_CONTROL_HEAD, O_BULK_HEAD, O_DONE, O_INTERVAL, O_PERIODIC = 0x20, 0x28, 0x30, 0x34, 0x40
O_RH_STATUS, O_PORT = 0x50, 0x54
O_SETUP, O_OUT, O_IN = 0, 1, 2
O_PLE, O_IE, O_CLE, O_BLE, O_OPERATIONAL = 1 << 2, 1 << 3, 1 << 4, 1 << 5, 0x80
O_CLF, O_BLF = 1 << 1, 1 << 2
# The endpoint descriptors: control, bulk in, bulk out, interrupt and isochronous.
ED_CONTROL, ED_BULK_IN, ED_BULK_OUT, ED_INTERRUPT, ED_ISO = (QUEUES + 0x20 * i for i in range(5))
# The bulk list, and the periodic one after the interrupt endpoint.
O_NEXT = {ED_BULK_IN: ED_BULK_OUT, ED_INTERRUPT: ED_ISO}


class OHCI(Host):
    def __init__(self, config):
        super().__init__(config)
        self.mmio = self.windows.base(self.windows.named("ohci"))
        self.next_td = 0
        self.elapsed_ns = 0

    def reg(self, offset):
        return self.mmio + offset

    def start(self):
        p = self.p
        p.write(self.reg(O_COMMAND), 1)
        p.step(1_000_000)
        self.put(FRAMES, bytes(256))
        for ed in (ED_CONTROL, ED_BULK_IN, ED_BULK_OUT, ED_INTERRUPT, ED_ISO):
            self.put(ed, struct.pack("<IIII", 1 << 14, 0, 0, 0))
        # Every interrupt slot of the communication area the interrupt endpoint, then the isochronous one.
        self.repeat(FRAMES, struct.pack("<I", self.ram + ED_INTERRUPT), 128)
        for ed, next_ed in O_NEXT.items():
            self.put(ed + 12, struct.pack("<I", self.ram + next_ed))
        p.write(self.reg(O_HCCA), self.ram + FRAMES)
        p.write(self.reg(O_CONTROL_HEAD), self.ram + ED_CONTROL)
        p.write(self.reg(O_BULK_HEAD), self.ram + ED_BULK_IN)
        p.write(self.reg(O_INTERVAL), 1 << 31 | 0x2778 << 16 | 0x2EDF)
        p.write(self.reg(O_PERIODIC), 0x2A2F)
        p.write(self.reg(O_ENABLE), 1 << 31 | 0x7F)
        p.write(self.reg(O_RH_STATUS), 1 << 16)
        p.write(self.reg(O_PORT), 1 << 8)
        p.write(self.reg(O_PORT), 1 << 4)
        p.step(10_000_000)
        p.read(self.reg(O_PORT))
        p.write(self.reg(O_PORT), 0x1F << 16)
        p.write(self.reg(O_CONTROL), O_OPERATIONAL | O_PLE | O_IE | O_CLE | O_BLE)
        self.elapsed_ns = 0

    def step(self, ns):
        """The clock stepped, and the time since the controller became operational counted."""
        self.p.step(ns)
        self.elapsed_ns += ns

    def td(self, direction, toggle, buffer, length, next_td=None):
        at = DESCRIPTORS + 0x20 * self.next_td
        self.next_td += 1
        next_td = self.ram + at + 0x20 if next_td is None else next_td
        end = buffer + length - 1 if length else 0
        self.put(at, struct.pack("<IIII", 0xF << 28 | (2 | toggle) << 24 | direction << 19 | 1 << 18,
                                 buffer if length else 0, next_td, end))
        return self.ram + at

    def queue(self, ed, address, endpoint, max_packet, tds, list_flag, iso=False, direction=0):
        """The descriptor `ed` given the transfer descriptors from `tds` to an empty one at its tail."""
        tail = self.td(0, 0, 0, 0, next_td=0)
        self.put(ed, struct.pack("<IIII", address | endpoint << 7 | direction << 11 | (1 << 15 if iso else 0)
                                 | max_packet << 16, tail, tds, self.ram + O_NEXT[ed] if ed in O_NEXT else 0))
        if list_flag:
            self.p.write(self.reg(O_COMMAND), list_flag)
        self.step(20_000_000)
        self.p.read(self.reg(O_STATUS))
        self.p.write(self.reg(O_STATUS), 0x7F)
        # The tail's place in RAM is where the next transfer begins.
        return tail

    def chain(self, stages):
        """Transfer descriptors for `stages` of (direction, toggle, buffer, length), the last linked to the tail to
        come."""
        first = None
        for direction, toggle, buffer, length in stages:
            address = self.td(direction, toggle, buffer, length)
            first = first or address
        return first

    def bulk(self, direction_in, toggle, buffer, length):
        """A bulk transfer to device 1 in one descriptor of up to two pages; the toggle that follows it."""
        ed, endpoint, direction = (ED_BULK_IN, 1, O_IN) if direction_in else (ED_BULK_OUT, 2, O_OUT)
        self.queue(ed, 1, endpoint, 64, self.chain([(direction, toggle, buffer, length)]), O_BLF, direction=direction)
        return toggle ^ ((length + 63) // 64 & 1)

    def control_in(self, request, length, address=0):
        self.queue(ED_CONTROL, address, 0, 8, self.chain([(O_SETUP, 0, self.setup(request), 8),
                                                          (O_IN, 1, self.ram + BUFFERS, length),
                                                          (O_OUT, 1, 0, 0)]), O_CLF)

    def control_none(self, request, address):
        self.queue(ED_CONTROL, address, 0, 8, self.chain([(O_SETUP, 0, self.setup(request), 8), (O_IN, 1, 0, 0)]),
                   O_CLF)


def ohci_keyboard(config):
    o = OHCI.enumerated(config)
    o.control_none(SET_IDLE, 1)
    # The interrupt endpoint 1 IN through the periodic list, each report in a descriptor of its own.
    o.queue(ED_INTERRUPT, 1, 1, 8, o.chain([(O_IN, i & 1, o.ram + BUFFERS + 0x100 * i, 8) for i in range(4)]), 0,
            direction=2)
    # A buffer that crosses the end of RAM, and isochronous descriptors of several frames, one past RAM's end.
    o.queue(ED_INTERRUPT, 1, 1, 8, o.chain([(O_IN, 0, o.ram + o.ram_size - 4, 64)]), 0, direction=2)
    iso = o.ram + DESCRIPTORS + 0x20 * o.next_td
    o.next_td += 2
    o.put(iso - o.ram, struct.pack("<IIII", 0xF << 28 | 3 << 24 | 1, (o.ram + BUFFERS) & ~0xFFF,
                                   iso + 0x20, o.ram + BUFFERS + 0x1FF)
          + struct.pack("<8H", *[0xE000 | (0x40 * i) for i in range(8)]))
    o.put(iso + 0x20 - o.ram, struct.pack("<IIII", 0xF << 28 | 7 << 24 | 2, (o.ram + o.ram_size - 0x1000),
                                          0, o.ram + o.ram_size + 0x200)
          + struct.pack("<8H", *[0xE000 | (0x100 * i) for i in range(8)]))
    o.put(ED_ISO, struct.pack("<IIII", 1 | 2 << 7 | 1 << 15 | 64 << 16, 0, iso, 0))
    o.p.step(20_000_000)
    # An endpoint descriptor that links to itself on the control list, and a transfer descriptor that does.
    o.put(ED_ISO, struct.pack("<IIII", 1 << 14, 0, 0, 0))
    loop = o.ram + DESCRIPTORS + 0x20 * o.next_td
    o.put(ED_CONTROL, struct.pack("<IIII", 1 | 8 << 16, 0, 0, o.ram + ED_CONTROL))
    o.p.write(o.reg(O_COMMAND), O_CLF)
    o.p.step(5_000_000)
    o.queue(ED_CONTROL, 1, 0, 8, o.chain([(O_SETUP, 0, o.setup(GET_DEVICE), 8)]), O_CLF)
    o.put(loop - o.ram + 8, struct.pack("<I", loop))
    o.p.write(o.reg(O_COMMAND), O_CLF)
    o.p.step(5_000_000)
    # The controller reset with a transfer in flight, then suspended and resumed.
    o.p.write(o.reg(O_COMMAND), 1)
    o.p.step(1_000_000)
    o.start()
    o.p.write(o.reg(O_CONTROL), 0xC0)
    o.p.step(5_000_000)
    o.p.write(o.reg(O_CONTROL), 0x40)
    o.p.step(5_000_000)
    return bytes(o.p.bytes)


def ohci_audio(config):
    o = OHCI.enumerated(config)
    o.control_none(SET_STREAMING, 1)
    # Isochronous descriptors of eight frames each, from a frame a little after the one the controller is at: the
    # time since it became operational, in milliseconds, is the frame number.
    o.put(BUFFERS, pcm(48 * 8))
    frame_now = o.elapsed_ns // 1_000_000
    first = o.ram + DESCRIPTORS + 0x20 * o.next_td
    for i in range(4):
        at = first + 0x40 * i
        offsets = [0xE000 | (AUDIO_PACKET * k) & 0xFFF | (AUDIO_PACKET * k) & 0x1000 for k in range(8)]
        o.put(at - o.ram, struct.pack("<IIII", 0xF << 28 | 7 << 24 | (frame_now + 2 + 8 * i) & 0xFFFF,
                                      (o.ram + BUFFERS) & ~0xFFF, at + 0x40 if i < 3 else 0,
                                      o.ram + BUFFERS + 0x1000 + AUDIO_PACKET * 8 - 0x1000 - 1)
              + struct.pack("<8H", *offsets))
    o.next_td += 8
    o.put(ED_ISO, struct.pack("<IIII", 1 | 1 << 7 | 1 << 11 | 1 << 15 | AUDIO_PACKET << 16, 0, first, 0))
    o.step(40_000_000)
    # A descriptor whose frames have all passed, one whose offsets run backwards and past its buffer's end.
    at = o.ram + DESCRIPTORS + 0x20 * o.next_td
    o.next_td += 2
    o.put(at - o.ram, struct.pack("<IIII", 0xF << 28 | 7 << 24, (o.ram + BUFFERS) & ~0xFFF, 0, o.ram + BUFFERS + 0x7FF)
          + struct.pack("<8H", *[0xE000 | (0x700 - 0x100 * k) for k in range(8)]))
    o.put(ED_ISO, struct.pack("<IIII", 1 | 1 << 7 | 1 << 11 | 1 << 15 | AUDIO_PACKET << 16, 0, at, 0))
    o.step(10_000_000)
    o.control_none(STREAM_OFF, 1)
    return bytes(o.p.bytes)


# ---- EHCI: the asynchronous list of queue heads and the periodic frame list ----

E_CMD, E_STS, E_INTR, E_FRINDEX, E_SEGMENT, E_PERIODIC, E_ASYNC, E_CONFIGURED = 0, 4, 8, 0xC, 0x10, 0x14, 0x18, 0x40
E_RUN, E_RESET, E_PERIODIC_ON, E_ASYNC_ON, E_DOORBELL = 1, 1 << 1, 1 << 4, 1 << 5, 1 << 6
E_TERMINATE, E_TYPE_QH, E_TYPE_ITD, E_TYPE_SITD = 1, 1 << 1, 0, 2 << 1
E_OUT, E_IN, E_SETUP = 0, 1, 2
E_ACTIVE = 1 << 7
HIGH_SPEED = 2


class EHCI(Host):
    def __init__(self, config):
        super().__init__(config)
        self.op = self.windows.base(self.windows.named("operational"))
        self.port = self.windows.base(self.windows.named("ports"))
        self.next_td = 0

    def start(self):
        p = self.p
        p.read(self.windows.base(self.windows.named("capabilities")))
        p.write(self.op + E_CMD, E_RESET)
        p.step(1_000_000)
        p.write(self.op + E_CONFIGURED, 1)
        p.write(self.port, 1 << 12)
        p.write(self.port, 1 << 12 | 1 << 8)
        p.step(50_000_000)
        p.write(self.port, 1 << 12)
        p.read(self.port)
        # The frame list empty, and the asynchronous list a queue head that is the head of reclamation.
        self.repeat(FRAMES, struct.pack("<I", E_TERMINATE), 4096)
        self.queue_head(QUEUES, 0, 0, 64, E_TERMINATE, link=self.ram + QUEUES | E_TYPE_QH, head=True)
        p.write(self.op + E_SEGMENT, 0)
        p.write(self.op + E_PERIODIC, self.ram + FRAMES)
        p.write(self.op + E_ASYNC, self.ram + QUEUES)
        p.write(self.op + E_INTR, 0x3F)
        p.write(self.op + E_CMD, 8 << 16 | E_RUN | E_ASYNC_ON | E_PERIODIC_ON)
        p.step(1_000_000)

    def queue_head(self, offset, address, endpoint, max_packet, first, link, head=False, s_mask=0):
        characteristics = address | endpoint << 8 | HIGH_SPEED << 12 | 1 << 14 | (1 << 15 if head else 0) \
            | max_packet << 16
        overlay = struct.pack("<II", first, E_TERMINATE) + bytes(24)
        self.put(offset, struct.pack("<IIII", link, characteristics, 1 << 30 | s_mask, 0) + overlay)

    def qtd(self, pid, toggle, length, buffer, next_td=None, ioc=False):
        at = DESCRIPTORS + 0x40 * self.next_td
        self.next_td += 1
        next_td = self.ram + at + 0x40 if next_td is None else next_td
        token = E_ACTIVE | pid << 8 | 3 << 10 | (1 << 15 if ioc else 0) | length << 16 | toggle << 31
        pages = [buffer] + [(buffer & ~0xFFF) + 0x1000 * i for i in range(1, 5)]
        self.put(at, struct.pack("<III5I", next_td, E_TERMINATE, token, *[page & 0xFFFFFFFF for page in pages]))
        return self.ram + at

    def run(self, address, endpoint, max_packet, first, ns=5_000_000):
        self.queue_head(QUEUES, address, endpoint, max_packet, first, link=self.ram + QUEUES | E_TYPE_QH, head=True)
        self.p.step(ns)
        self.p.read(self.op + E_STS)
        self.p.write(self.op + E_STS, 0x3F)

    def bulk(self, direction_in, toggle, buffer, length):
        """A bulk transfer to device 1 in one qTD of up to five pages; the toggle that follows it."""
        pid, endpoint = (E_IN, 1) if direction_in else (E_OUT, 2)
        self.run(1, endpoint, 512, self.qtd(pid, toggle, length, buffer, next_td=E_TERMINATE),
                 ns=50_000_000 if length > 512 else 5_000_000)
        return toggle ^ ((length + 511) // 512 & 1)

    def control_in(self, request, length, address=0):
        first = self.qtd(E_SETUP, 0, 8, self.setup(request))
        self.qtd(E_IN, 1, length, self.ram + BUFFERS)
        self.qtd(E_OUT, 1, 0, 0, next_td=E_TERMINATE, ioc=True)
        self.run(address, 0, 64, first)

    def control_none(self, request, address):
        first = self.qtd(E_SETUP, 0, 8, self.setup(request))
        self.qtd(E_IN, 1, 0, 0, next_td=E_TERMINATE, ioc=True)
        self.run(address, 0, 64, first)


def ehci_keyboard(config):
    e = EHCI.enumerated(config)
    e.control_none(SET_IDLE, 1)
    # The interrupt endpoint 1 IN through the periodic list: a queue head in every frame.
    interrupt = QUEUES + 0x100
    e.queue_head(interrupt, 1, 1, 8, e.qtd(E_IN, 0, 8, e.ram + BUFFERS, ioc=True, next_td=E_TERMINATE),
                 link=E_TERMINATE, s_mask=1)
    e.repeat(FRAMES, struct.pack("<I", e.ram + interrupt | E_TYPE_QH), 4096)
    e.p.step(20_000_000)
    # A transfer whose buffer crosses the end of RAM, and one whose pages lie past it.
    e.run(1, 1, 8, e.qtd(E_IN, 1, 0x5000, e.ram + e.ram_size - 8, next_td=E_TERMINATE))
    e.run(1, 0, 64, e.qtd(E_SETUP, 0, 8, e.ram + e.ram_size - 4, next_td=E_TERMINATE))
    # Isochronous transfer descriptors in the frame list, then split ones, each linking to the next frame's.
    itd = QUEUES + 0x400
    status = [1 << 31 | 64 << 16 | 1 << 15 | 0x40 * i for i in range(8)]
    e.put(itd, struct.pack("<I8I7I", E_TERMINATE, *status, (e.ram + BUFFERS) | 1 | 2 << 8, 1 << 11 | 64, 1,
                           e.ram + BUFFERS + 0x1000, e.ram + e.ram_size - 0x1000, e.ram + e.ram_size, 0))
    sitd = QUEUES + 0x500
    e.put(sitd, struct.pack("<IIIIIIII", E_TERMINATE, 1 << 31 | 1 | 1 << 8, 1 | 0x1C << 8, 1 << 31 | 64 << 16 | 1 << 7,
                            e.ram + BUFFERS, e.ram + BUFFERS + 0x1000, E_TERMINATE, 0))
    e.repeat(FRAMES, struct.pack("<II", e.ram + itd | E_TYPE_ITD, e.ram + sitd | E_TYPE_SITD), 4096)
    e.p.step(20_000_000)
    # A queue head that links to itself without being the head, and a qTD that links to itself.
    e.repeat(FRAMES, struct.pack("<I", E_TERMINATE), 4096)
    e.queue_head(QUEUES + 0x200, 1, 1, 8, E_TERMINATE, link=e.ram + QUEUES + 0x200 | E_TYPE_QH)
    e.queue_head(QUEUES, 1, 1, 8, E_TERMINATE, link=e.ram + QUEUES + 0x200 | E_TYPE_QH, head=True)
    e.p.step(5_000_000)
    loop = e.ram + DESCRIPTORS + 0x40 * e.next_td
    e.run(1, 1, 8, e.qtd(E_IN, 0, 8, e.ram + BUFFERS, next_td=loop))
    # The doorbell, then the controller reset with transfers in flight.
    e.p.write(e.op + E_CMD, 8 << 16 | E_RUN | E_ASYNC_ON | E_DOORBELL)
    e.p.step(1_000_000)
    e.run(1, 1, 8, e.qtd(E_IN, 0, 8, e.ram + BUFFERS, next_td=E_TERMINATE), ns=0)
    e.p.write(e.op + E_CMD, E_RESET)
    e.p.step(1_000_000)
    e.start()
    e.p.reset()
    e.p.step(1_000_000)
    return bytes(e.p.bytes)


for config, seeds in (("piix3-usb-uhci", {"schedule-keyboard": uhci_keyboard}),
                      ("ich9-usb-uhci1", {"schedule-keyboard": uhci_keyboard}),
                      ("piix3-usb-uhci-storage", {"schedule-storage": storage_seed(UHCI)}),
                      ("pci-ohci", {"schedule-keyboard": ohci_keyboard}),
                      ("pci-ohci-storage", {"schedule-storage": storage_seed(OHCI)}),
                      ("piix3-usb-uhci-audio", {"schedule-speaker": uhci_audio}),
                      ("pci-ohci-audio", {"schedule-speaker": ohci_audio}),
                      ("usb-ehci", {"schedule-keyboard": ehci_keyboard}),
                      ("ich9-usb-ehci1", {"schedule-keyboard": ehci_keyboard}),
                      ("usb-ehci-storage", {"schedule-storage": storage_seed(EHCI)})):
    folder = HERE / "seeds" / config
    folder.mkdir(parents=True, exist_ok=True)
    for name, make in seeds.items():
        (folder / name).write_bytes(make(config))
