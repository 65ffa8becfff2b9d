#!/usr/bin/env python3
"""Writes the virtio target's seeds, for each device programs that set it up and send it a valid request of
each kind it takes, and its regression cases, the findings of long runs. Run it from anywhere after changing the
program's instructions or a device's requests; what it writes is committed."""

import struct
from pathlib import Path

HERE = Path(__file__).resolve().parent

# The instructions, in the target's order.
(INIT, STATUS, FEATURES, SET_UP_QUEUE, RESET_QUEUE, CHAIN, NOTIFY, PUBLISH, EVENT, POKE_RING, CONFIG_READ,
 CONFIG_WRITE, REGISTER_READ, REGISTER_WRITE, INTERRUPT, CLOCK_STEP, INPUT, VECTORS) = range(18)
# An operation byte from here up is an access to the PCI function's configuration space.
PCI_CONFIG = 0xFC
# The byte below: a queue kicked and reset while the threads that serve it take the kick.
QUEUE_RACE = 0xFB

# Feature masks: everything the device offers but the packed ring, and everything.
SPLIT = (1 << 64) - 1 & ~(1 << 34)
SPLIT_NO_EVENT_IDX = SPLIT & ~(1 << 29)
PACKED = (1 << 64) - 1

RAM = 0x40000000
BUFFER_AREA = RAM + 0x400000

# Chain flags.
INDIRECT = 1
LINK = 2
HOLD = 4
TABLE_LENGTH = 8
# Descriptor flags.
D_NEXT, D_WRITE, D_INDIRECT = 1, 2, 4


def u8(v): return struct.pack("<B", v)
def u16(v): return struct.pack("<H", v)
def u32(v): return struct.pack("<I", v)
def u64(v): return struct.pack("<Q", v)


def length_class(length):
    for cls, width in enumerate((1, 2, 3, 4)):
        if length < 1 << (8 * width):
            return cls, width
    raise ValueError(length)


class Program:
    def __init__(self):
        self.code = b""

    def init(self, mask=SPLIT, size_log2=0):
        self.code += u8(INIT) + u64(mask) + u8(size_log2)
        return self

    def chain(self, queue, segments, how=0, link=None, table_length=None):
        """`segments`: ("out", bytes[, length]) or ("in", length), in the next free buffers of RAM. `link`: a next
        field for the last descriptor, which then goes on past the chain's end (to a slot of the ring, or to an
        entry of its indirect table); `table_length`: the indirect table's length where it is not its entries'."""
        how |= (LINK if link is not None else 0) | (TABLE_LENGTH if table_length is not None else 0)
        self.code += u8(CHAIN) + u8(queue) + u8(how) + u8(len(segments))
        for segment in segments:
            if segment[0] == "table":
                # ("table", entries): a buffer that is itself an indirect table, of `entries` (address, length,
                # flags, next), written into it.
                data = b"".join(u64(a) + u32(n) + u16(f) + u16(x) for a, n, f, x in segment[1])
                assert len(data) < 256
                cls, width = length_class(len(data))
                self.code += u8(0x80 | 0x40 | cls << 4) + len(data).to_bytes(width, "little") + u8(len(data)) + data
            elif segment[0] in ("end-out", "end-in"):
                # ("end-out" or "end-in", back, length): a buffer `back` bytes before the end of RAM.
                _, back, length = segment
                cls, width = length_class(length)
                write = 0x08 if segment[0] == "end-in" else 0
                self.code += u8(0x06 | write | cls << 4) + length.to_bytes(width, "little") + u16(back)
            elif segment[0] == "out":
                data = segment[1]
                length = segment[2] if len(segment) > 2 else len(data)
                assert len(data) < 256
                cls, width = length_class(length)
                self.code += u8(0x40 | cls << 4) + length.to_bytes(width, "little") + u8(len(data)) + data
            elif segment[0] == "in":
                length = segment[1]
                cls, width = length_class(length)
                self.code += u8(0x08 | cls << 4) + length.to_bytes(width, "little")
            elif segment[0] in ("ram-out", "ram-in"):
                # ("ram-out" or "ram-in", offset, length): a buffer at an offset of the buffer area, where others
                # may lie too.
                _, offset, length = segment
                cls, width = length_class(length)
                write = 0x08 if segment[0] == "ram-in" else 0
                self.code += u8(0x01 | write | cls << 4) + length.to_bytes(width, "little") + offset.to_bytes(3, "little")
            elif segment[0] in ("over-out", "over-in"):
                # ("over-out" or "over-in", delta, length): a buffer `delta` bytes past the one before, over it.
                _, delta, length = segment
                cls, width = length_class(length)
                write = 0x08 if segment[0] == "over-in" else 0
                self.code += u8(0x07 | write | cls << 4) + length.to_bytes(width, "little") + u8(delta)
            elif segment[0] in ("at-out", "at-in"):
                # ("at-out" or "at-in", address, length): a buffer at any address.
                _, address, length = segment
                cls, width = length_class(length)
                write = 0x08 if segment[0] == "at-in" else 0
                self.code += u8(0x05 | write | cls << 4) + length.to_bytes(width, "little") + u64(address)
            else:
                # ("own" or "own-out", window, offset, length): a buffer in one of the device's own windows,
                # device-writable or, with "own-out", device-readable.
                _, window, offset, length = segment
                cls, width = length_class(length)
                write = 0 if segment[0] == "own-out" else 0x08
                self.code += u8(0x02 | write | cls << 4) + length.to_bytes(width, "little") + u8(window) + u16(offset)
        if link is not None:
            self.code += u16(link)
        if table_length is not None:
            self.code += u32(table_length)
        return self

    def notify(self, queue):
        self.code += u8(NOTIFY) + u8(queue)
        return self

    def request(self, queue, segments, how=0, **chain):
        return self.chain(queue, segments, how, **chain).notify(queue).interrupt()

    def interrupt(self):
        self.code += u8(INTERRUPT)
        return self

    def publish(self, queue, index):
        """Publishes `index` as the available index, however far it is from the heads in the ring."""
        self.code += u8(PUBLISH) + u8(queue) + u8(1) + u16(index)
        return self

    def event(self, queue, flags, index):
        self.code += u8(EVENT) + u8(queue) + u16(flags) + u16(index)
        return self

    def config_read(self, offset, width):
        self.code += u8(CONFIG_READ) + u8({1: 0, 2: 1, 4: 2, 8: 3}[width]) + u16(offset)
        return self

    def config_write(self, offset, width, value):
        self.code += u8(CONFIG_WRITE) + u8({1: 0, 2: 1, 4: 2, 8: 3}[width]) + u16(offset) + value.to_bytes(width, "little")
        return self

    def clock(self, ns):
        shift = 0
        while ns >> shift > 0xFFFF:
            shift += 1
        self.code += u8(CLOCK_STEP) + u16(ns >> shift) + u8(shift)
        return self

    def char_input(self, data):
        self.code += u8(INPUT) + u8(0) + u16(len(data)) + data
        return self

    def disk_failures(self, reads, writes):
        """Whether the disk's reads and writes fail from now on (on a device with no network card or event device)."""
        self.code += u8(INPUT) + u8(1 | reads << 1 | writes << 2) + u16(0)
        return self

    def net_input(self, frame, nic=0):
        """A frame that the card's `nic`th queue pair receives from its back end."""
        self.code += u8(INPUT) + u8(1 | nic << 1) + u16(len(frame)) + frame
        return self

    def host_events(self, events):
        """Events of the host's event device, for the pass-through device: (type, code, value)."""
        data = b"".join(u16(t) + u16(c) + u32(v & 0xFFFFFFFF) for t, c, v in events)
        self.code += u8(INPUT) + u8(1) + u16(len(data)) + data
        return self

    def vectors(self, enable, config_vector, queue, queue_vector):
        self.code += u8(VECTORS) + u8(enable) + u16(config_vector) + u8(queue) + u16(queue_vector)
        return self

    def reset(self):
        self.code += u8(STATUS) + u8(0)
        return self

    def status(self, value):
        self.code += u8(STATUS) + u8(value)
        return self

    def features(self, mask):
        """The driver's features written as they stand, whatever the device's status."""
        self.code += u8(FEATURES) + u64(mask)
        return self

    def queue_reset(self, queue):
        self.code += u8(RESET_QUEUE) + u8(queue)
        return self

    def queue_race(self, queue, wait, again=False):
        """The queue kicked, then reset after 50 * `wait`^2 ns (`wait` below 64) with the big lock free, and set up
        again at once over fresh rings if `again`."""
        self.code += u8(QUEUE_RACE) + u8(queue) + u8(wait | (0x40 if again else 0))
        return self

    def pci_config_read(self, offset, width):
        """A word of the PCI function's configuration space."""
        self.code += u8(PCI_CONFIG) + u8({1: 0, 2: 1, 4: 2}[width] << 2) + u16(offset)
        return self

    def pci_config_write(self, offset, width, value):
        self.code += u8(PCI_CONFIG) + u8(0x10 | {1: 0, 2: 1, 4: 2}[width] << 2) + u16(offset) + value.to_bytes(width, "little")
        return self

    def pci_command(self, value):
        """The command register: 1 decodes I/O, 2 memory, 4 lets the function master the bus."""
        self.code += u8(PCI_CONFIG) + u8(1) + u16(value)
        return self

    def pci_window(self, offset, width, value=None, length=None, bar=4):
        """A register of the modern BAR through the virtio capability's window: read, or written with `value`;
        `length` is the window's length where it is not `width`."""
        how = 2 | {1: 0, 2: 1, 4: 2}[width] << 2 | (0x10 if value is not None else 0) | (0x20 if length is not None else 0)
        self.code += u8(PCI_CONFIG) + u8(how) + u8(bar) + u32(offset)
        if length is not None:
            self.code += u32(length)
        if value is not None:
            self.code += value.to_bytes(width, "little")
        return self

    def pci_place_bars(self):
        """The BARs placed again, decoding and bus mastering on, as firmware does at a boot."""
        self.code += u8(PCI_CONFIG) + u8(3)
        return self

    def set_up_queue(self, queue, size_log2):
        """The queue set up again, in its own area, of 2^`size_log2` entries whatever the device's own size."""
        self.code += u8(SET_UP_QUEUE) + u8(queue) + u8(size_log2) + u8(0)
        return self


# ---- The devices' requests ----

def blk(p, how=0):
    def hdr(kind, sector=0): return u32(kind) + u32(0) + u64(sector)
    p.request(0, [("out", hdr(0)), ("in", 512), ("in", 1)], how)                      # read
    p.request(0, [("out", hdr(1, 1)), ("out", b"written", 512), ("in", 1)], how)      # write
    p.request(0, [("out", hdr(4)), ("in", 1)], how)                                   # flush
    p.request(0, [("out", hdr(8)), ("in", 20), ("in", 1)], how)                       # get id
    p.request(0, [("out", hdr(11)), ("out", u64(0) + u32(8) + u32(0)), ("in", 1)], how)  # discard
    p.request(0, [("out", hdr(13)), ("out", u64(8) + u32(8) + u32(1)), ("in", 1)], how)  # write zeroes, unmap
    return p


def scsi_lun(lun=0): return bytes([1, 0, 0x40 | lun >> 8, lun & 0xFF, 0, 0, 0, 0])


def scsi_cmd(cdb, tag):
    return scsi_lun() + u64(tag) + bytes([0, 0, 0]) + cdb.ljust(32, b"\0")


def scsi(p):
    p.request(2, [("out", scsi_cmd(b"\x00", 1)), ("in", 108)])                        # test unit ready
    p.request(2, [("out", scsi_cmd(b"\x12\x00\x00\x00\x24\x00", 2)), ("in", 108), ("in", 36)])  # inquiry
    p.request(2, [("out", scsi_cmd(b"\x25" + bytes(9), 3)), ("in", 108), ("in", 8)])  # read capacity
    p.request(2, [("out", scsi_cmd(b"\x28\x00\x00\x00\x00\x00\x00\x00\x01\x00", 4)), ("in", 108), ("in", 512)])
    p.request(2, [("out", scsi_cmd(b"\x2a\x00\x00\x00\x00\x01\x00\x00\x01\x00", 5)), ("out", b"data", 512),
                  ("in", 108)])
    return p


def scsi_control(p):
    # An event buffer, task management (a logical unit reset), and an asynchronous notification query and
    # subscription.
    p.request(1, [("in", 16)])
    p.request(0, [("out", u32(0) + u32(5) + scsi_lun() + u64(0)), ("in", 1)])
    p.request(0, [("out", u32(1) + scsi_lun() + u32(0x10)), ("in", 5)])
    p.request(0, [("out", u32(2) + scsi_lun() + u32(0x10)), ("in", 5)])
    return p


FRAME = bytes.fromhex("ffffffffffff525400123456" "0806") + bytes(46)


def net(p, ctrl=2):
    """`ctrl`: the control queue, after the card's queue pairs."""
    p.request(0, [("in", 1526)]).request(0, [("in", 1526)])                           # receive buffers
    p.request(1, [("out", bytes(12)), ("out", FRAME)])                                # a frame to send
    p.request(ctrl, [("out", bytes([0, 0])), ("out", b"\x01"), ("in", 1)])            # promiscuous on
    p.request(ctrl, [("out", bytes([1, 1])), ("out", bytes.fromhex("525400abcdef")), ("in", 1)])  # MAC address
    p.request(ctrl, [("out", bytes([1, 0])), ("out", u32(1) + bytes.fromhex("525400000001")), ("out", u32(0)),
                     ("in", 1)])                                                      # MAC filter table
    p.request(ctrl, [("out", bytes([2, 0])), ("out", u16(5)), ("in", 1)])            # VLAN 5
    p.request(ctrl, [("out", bytes([3, 0])), ("in", 1)])                              # announcement acknowledged
    p.request(ctrl, [("out", bytes([4, 0])), ("out", u16(1)), ("in", 1)])            # one queue pair
    p.net_input(FRAME)
    return p


def tcp_frame(flags, seq, ack, payload=b""):
    """An IPv4 TCP segment from 10.0.2.15:1234 to 10.0.2.2:80 in an Ethernet frame."""
    ip = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 40 + len(payload), 1, 0x4000, 64, 6, 0, bytes([10, 0, 2, 15]),
                     bytes([10, 0, 2, 2]))
    tcp = struct.pack(">HHIIBBHHH", 1234, 80, seq, ack, 0x50, flags, 65535, 0, 0)
    return bytes.fromhex("525400123457" "525400123456" "0800") + ip + tcp + payload


def net_filters(p):
    """Frames that the card sends through the rewriter, the buffer and the mirror: a connection opened, data on
    it and its end, then the buffer's interval."""
    p.request(0, [("in", 1526)])
    for frame in (tcp_frame(0x02, 1000, 0), tcp_frame(0x10, 1001, 5001), tcp_frame(0x18, 1001, 5001, b"GET /"),
                  tcp_frame(0x11, 1006, 5001), tcp_frame(0x10, 1007, 5002)):
        p.request(1, [("out", bytes(12)), ("out", frame)])
    return p.clock(2_000_000)


def p9_string(s): return u16(len(s)) + s


def p9(kind, tag, body): return u32(7 + len(body)) + u8(kind) + u16(tag) + body


def ninep(p):
    for message in (
            p9(100, 0xFFFF, u32(8192) + p9_string(b"9P2000.L")),                         # version
            p9(104, 1, u32(0) + u32(0xFFFFFFFF) + p9_string(b"root") + p9_string(b"") + u32(0)),  # attach
            p9(24, 2, u32(0) + u64(0x7FF)),                                              # getattr
            p9(110, 3, u32(0) + u32(1) + u16(0)),                                        # walk to a clone
            p9(14, 4, u32(1) + p9_string(b"file") + u32(0o102) + u32(0o644) + u32(0)),  # lcreate
            p9(118, 5, u32(1) + u64(0) + u32(5) + b"hello"),                            # write
            p9(120, 6, u32(1)),                                                          # clunk
            p9(40, 7, u32(0) + u64(0) + u32(4096))):                                     # readdir
        p.request(0, [("out", message), ("in", 4096)])
    return p


def serial(p):
    def control(port, event, value): return u32(port) + u16(event) + u16(value)
    p.request(2, [("in", 64)]).request(2, [("in", 64)])                              # control buffers
    p.request(0, [("in", 256)])                                                      # the console's input
    p.request(3, [("out", control(0, 0, 1))])                                        # device ready
    p.request(3, [("out", control(0, 3, 1))])                                        # port ready
    p.request(3, [("out", control(0, 6, 1))])                                        # port open
    p.request(1, [("out", b"hello\n")])                                              # console output
    p.char_input(b"typed\n")
    return p


def gpu_hdr(kind): return u32(kind) + u32(0) + u64(0) + u32(0) + bytes(4)


def rect(x, y, w, h): return u32(x) + u32(y) + u32(w) + u32(h)


def gpu(p):
    backing = BUFFER_AREA + 0xC00000
    for command, reply in (
            (gpu_hdr(0x100), 408),                                                       # display info
            (gpu_hdr(0x10A) + u32(0) + u32(0), 1056),                                    # EDID
            (gpu_hdr(0x101) + u32(1) + u32(1) + u32(64) + u32(64), 24),                  # create a resource
            (gpu_hdr(0x106) + u32(1) + u32(1) + u64(backing) + u32(16384) + u32(0), 24),  # its backing
            (gpu_hdr(0x103) + rect(0, 0, 64, 64) + u32(0) + u32(1), 24),                 # scan it out
            (gpu_hdr(0x105) + rect(0, 0, 64, 64) + u64(0) + u32(1) + u32(0), 24),        # transfer to host
            (gpu_hdr(0x104) + rect(0, 0, 64, 64) + u32(1) + u32(0), 24)):                # flush
        p.request(0, [("out", command), ("in", reply)])
    p.request(1, [("out", gpu_hdr(0x300) + u32(0) + u32(10) + u32(10) + u32(0) + u32(1) + u32(0) + u32(0) + u32(0))])
    p.request(0, [("out", gpu_hdr(0x107) + u32(1) + u32(0)), ("in", 24)])           # detach the backing
    p.request(0, [("out", gpu_hdr(0x102) + u32(1) + u32(0)), ("in", 24)])           # free the resource
    return p


def gpu_resources(p):
    """Resources of every size up to past the budget, each with a backing of several pieces, on four scanouts, then
    some freed and made again, so that the image and bookkeeping budgets are reached and given back."""
    backing = BUFFER_AREA + 0xC00000
    for resource in range(1, 10):
        side = 16 << resource % 5
        p.request(0, [("out", gpu_hdr(0x101) + u32(resource) + u32(1) + u32(side) + u32(side)), ("in", 24)])
        pieces = b"".join(u64(backing + piece * 0x10000) + u32(side * side) + u32(0) for piece in range(2))
        p.request(0, [("out", gpu_hdr(0x106) + u32(resource) + u32(2) + pieces), ("in", 24)])
        if resource <= 4:
            p.request(0, [("out", gpu_hdr(0x103) + rect(0, 0, side, side) + u32(resource - 1) + u32(resource)),
                          ("in", 24)])
    for resource in (2, 7):
        p.request(0, [("out", gpu_hdr(0x102) + u32(resource) + u32(0)), ("in", 24)])
        p.request(0, [("out", gpu_hdr(0x101) + u32(resource) + u32(1) + u32(512) + u32(512)), ("in", 24)])
    return p


def balloon(p):
    pages = u32(0x44000) + u32(0x44001)
    p.request(0, [("out", pages)])                                                  # inflate
    p.request(1, [("out", pages)])                                                  # deflate
    p.request(2, [("out", u16(0) + u64(0) + u16(4) + u64(1 << 20))])               # statistics
    p.request(3, [("in", 4096)])                                                    # a free page report
    p.config_read(0, 4).config_write(4, 4, 2).clock(5_000_000_000)
    return p


def crypto(p):
    key = bytes(range(16))
    cipher = u32(3) + u32(16) + u32(1) + u32(0)                                     # AES-CBC, encrypt
    create = u32(2) + u32(3) + u32(0) + u32(0) + (cipher + bytes(32)) + u32(1) + u32(0)
    p.request(1, [("out", create), ("out", key), ("in", 16)])                      # create a session
    request = u32(0) + u32(3) + u64(0) + u32(0) + u32(0)
    para = u32(16) + u32(16) + u32(16) + u32(0)
    data = request + (para + bytes(24)) + u32(1) + u32(0)
    p.request(0, [("out", data), ("out", bytes(16)), ("out", b"sixteen bytes!!!"), ("in", 16), ("in", 1)])
    p.request(1, [("out", u32(3) + u32(3) + u32(0) + u32(0) + u64(0).ljust(56, b"\0")), ("in", 1)])  # destroy it
    return p


def iommu(p):
    head = lambda kind: bytes([kind, 0, 0, 0])
    p.request(0, [("out", head(1) + u32(1) + u32(8) + u32(0) + bytes(4)), ("in", 4)])   # attach
    p.request(0, [("out", head(3) + u32(1) + u64(0x1000) + u64(0x1FFF) + u64(RAM) + u32(3)), ("in", 4)])  # map
    p.request(0, [("out", head(5) + u32(8) + bytes(64)), ("in", 516)])                 # probe
    p.request(0, [("out", head(4) + u32(1) + u64(0x1000) + u64(0x1FFF) + bytes(4)), ("in", 4)])  # unmap
    p.request(0, [("out", head(2) + u32(1) + u32(8) + u32(0) + bytes(4)), ("in", 4)])   # detach
    return p


def mem(p):
    def req(kind, addr=0, blocks=0): return u16(kind) + bytes(6) + u64(addr) + u16(blocks) + bytes(6)
    base = 0x80000000
    p.config_read(0, 8).config_read(8, 8).config_read(16, 8).config_read(24, 8)
    for request in (req(0, base, 1), req(3, base, 1), req(1, base, 1), req(2)):      # plug, state, unplug, all
        p.request(0, [("out", request), ("in", 16)])
    return p


def rng(p):
    return p.request(0, [("in", 64)]).request(0, [("in", 4096)])


def virtio_input(p):
    for _ in range(4):
        p.chain(0, [("in", 8)])
    p.notify(0)
    p.request(1, [("out", u16(0x11) + u16(1) + u32(1))])                           # caps lock on
    p.config_write(0, 1, 1).config_write(1, 1, 0).config_read(2, 1).config_read(8, 4)  # the device's name
    return p


def input_host(p):
    virtio_input(p)
    # A key pressed and let go, a pointer's move and a touch of the absolute axes, each in its report.
    p.host_events([(1, 30, 1), (0, 0, 0), (1, 30, 0), (0, 0, 0), (2, 0, 5), (2, 1, -3), (0, 0, 0),
                   (3, 0, 1000), (3, 1, 2000), (0, 0, 0)])
    return p.interrupt()


def gpio(p):
    # The configuration, then a line's name, its direction and its value asked on the request queue, and a
    # buffer for the interrupt queue.
    p.config_read(0, 2).config_read(4, 4)
    for kind in (1, 2, 4):                                                             # names, direction, value
        p.request(0, [("out", u16(kind) + u16(0) + u32(0)), ("in", 16)])
    return p.request(1, [("out", u16(0) + u16(0)), ("in", 1)])


def fuse_in(opcode, unique, nodeid, body):
    return u32(40 + len(body)) + u32(opcode) + u64(unique) + u64(nodeid) + u32(0) + u32(0) + u32(1) + u32(0) + body


def fs(p):
    # The session's start, a lookup and a read of the root's attributes on the request queue, a forget on the
    # high-priority queue; the file system's tag and queue count in the configuration.
    p.config_read(0, 4).config_read(36, 4)
    p.request(1, [("out", fuse_in(26, 1, 0, u32(7) + u32(31) + u32(0x20000) + u32(0))), ("in", 16 + 64)])
    p.request(1, [("out", fuse_in(1, 2, 1, b"file\0")), ("in", 16 + 128)])
    p.request(1, [("out", fuse_in(3, 3, 1, u32(0) + u32(0) + u64(0))), ("in", 16 + 104)])
    return p.request(0, [("out", fuse_in(2, 4, 2, u64(1)))])


def vsock_hdr(op, length=0):
    # From the guest's context 3 to the host's (2), a stream socket.
    return u64(3) + u64(2) + u32(1024) + u32(1234) + u32(length) + u16(1) + u16(op) + u32(0) + u32(65536) + u32(0)


def vsock(p):
    # Receive buffers, a connection request and data, and a buffer for the event queue.
    p.config_read(0, 8)
    p.request(0, [("in", 44 + 4096)]).request(0, [("in", 44 + 4096)])
    p.request(1, [("out", vsock_hdr(1))])
    p.request(1, [("out", vsock_hdr(5, 5)), ("out", b"hello")])
    return p.request(2, [("in", 4)])


def gpu_cursor(kind, scanout, x, y, resource, hot_x=0, hot_y=0):
    return gpu_hdr(kind) + u32(scanout) + u32(x) + u32(y) + u32(0) + u32(resource) + u32(hot_x) + u32(hot_y) + u32(0)


def vhost_user_gpu(p):
    # The commands of the GPU, whose back end shows what they set out on the display socket: the scanout, a
    # flush of it, the cursor shown, moved and hidden; the configuration with its events cleared.
    gpu(p)
    p.config_read(0, 4).config_read(8, 4).config_write(4, 4, 1)
    p.request(0, [("out", gpu_hdr(0x103) + rect(0, 0, 64, 64) + u32(0) + u32(1)), ("in", 24)])
    p.request(0, [("out", gpu_hdr(0x104) + rect(0, 0, 64, 64) + u32(1) + u32(0)), ("in", 24)])
    p.request(1, [("out", gpu_cursor(0x300, 0, 10, 10, 1, 2, 2))])
    p.request(1, [("out", gpu_cursor(0x301, 0, 20, 30, 1))])
    return p.request(1, [("out", gpu_cursor(0x300, 0, 20, 30, 0))])


def gpu_blob(p):
    # A blob scan-out (which the back end hands over as a DMA buffer), a flush of it, and the scan-out off.
    blob = gpu_hdr(0x10D) + rect(0, 0, 64, 64) + u32(0) + u32(2) + u32(64) + u32(64) + u32(2) + u32(0) + \
        u32(256) + bytes(12) + bytes(16)
    p.request(0, [("out", blob), ("in", 24)])
    p.request(0, [("out", gpu_hdr(0x104) + rect(0, 0, 64, 64) + u32(2) + u32(0)), ("in", 24)])
    off = gpu_hdr(0x10D) + rect(0, 0, 0, 0) + u32(0) + u32(0) + bytes(56)
    return p.request(0, [("out", off), ("in", 24)])


def raw_display_message(request, payload, length=None, with_fd=False):
    """A command that the target's GPU back end sends on as a display message: `payload` then zeros up to
    `length` bytes."""
    data = gpu_hdr(0xFF00) + u32(request) + u32(1 if with_fd else 0) + payload
    return ("out", data, 32 + (len(payload) if length is None else length))


def gpu_display_messages(p):
    # What a back end may send that no guest command asks for: a short cursor update, an update of more pixels
    # than it carries, a scan-out too large, DMA-buffer requests for a scanout that is not there (with and without
    # a descriptor) or too short, and a request that the protocol does not have.
    for message in (raw_display_message(6, u32(0) + u32(1) + u32(1)),
                    raw_display_message(6, u32(0) + u32(1) + u32(1) + u32(0) + u32(0), 20 + 64 * 64 * 4),
                    raw_display_message(7, u32(0) + u32(64) + u32(64)),
                    raw_display_message(8, u32(0) + u32(0) + u32(0) + u32(64) + u32(64) + bytes(16)),
                    raw_display_message(7, u32(0) + u32(20000) + u32(20000)),
                    raw_display_message(9, u32(7) + bytes(36), with_fd=True),
                    raw_display_message(9, u32(0) + bytes(8), with_fd=True),
                    raw_display_message(10, u32(3) + bytes(16)),
                    raw_display_message(10, u32(0)),
                    raw_display_message(99, b"")):
        p.request(0, [message, ("in", 24)])
    return p


def i2c(p):
    # A write of two bytes to address 0x50, a read of one, and a request without a buffer.
    def hdr(addr, flags=0): return u16(addr << 1) + u16(0) + u32(flags)
    p.request(0, [("out", hdr(0x50)), ("out", b"\x00\x10"), ("in", 1)])
    p.request(0, [("out", hdr(0x50, 2)), ("in", 1), ("in", 1)])
    return p.request(0, [("out", hdr(0x50)), ("in", 1)])


# ---- Requests that make a device hold memory or time ----

def requests_held(p, queue, segments, num):
    """One request held in the ring, then the available index moved `num` heads on: the ring's other entries are
    0, so every head is that one request, which the device takes `num` times in one notification. Then a storm
    of notifications and the same again."""
    p.chain(queue, segments, HOLD).publish(queue, num).notify(queue).interrupt()
    for _ in range(32):
        p.notify(queue)
    return p.publish(queue, 2 * num).notify(queue).interrupt()


def huge_buffers(p, queue, head, writable):
    """A request whose buffers are the whole buffer area of 16 MiB, forty times over each other: 640 MiB for what a
    device maps, copies or allocates by the chain's length rather than by the memory behind it."""
    kind = "in" if writable else "out"
    segments = list(head) + [("ram-" + kind, 0, 0x1000000)] + [("over-" + kind, 0, 0x1000000)] * 40
    p.request(queue, segments)
    return p.request(queue, segments, INDIRECT)


def blk_read(sector=0): return u32(0) + u32(0) + u64(sector)


def scsi_read(tag, blocks=0x800):
    return scsi_cmd(b"\x28\x00\x00\x00\x00\x00\x00" + blocks.to_bytes(2, "big") + b"\x00", tag)


def balloon_pages(count): return b"".join(u32(0x44000 + i) for i in range(count))


# (device, queue, one request, the queue's size for the held ones, the head of a request with huge buffers and
# whether those are device-writable)
EXHAUSTING = [
    ("blk", 0, [("out", blk_read()), ("in", 0x100000), ("in", 1)], 256, [("out", blk_read())], True),
    ("scsi", 2, [("out", scsi_read(1)), ("in", 108), ("in", 0x100000)], 256, [("out", scsi_read(2, 0xFFFF)), ("in", 108)], True),
    ("net", 1, [("out", bytes(12)), ("out", FRAME)], 256, [("out", bytes(12))], False),
    ("9p", 0, [("out", p9(100, 0xFFFF, u32(8192) + p9_string(b"9P2000.L"))), ("in", 0x100000)], 128,
     [("out", p9(100, 0xFFFF, u32(0xFFFFFFFF) + p9_string(b"9P2000.L")))], True),
    ("serial", 1, [("out", b"x" * 200, 0x10000)], 128, [], False),
    ("gpu", 0, [("out", gpu_hdr(0x100)), ("in", 408)], 64,
     [("out", gpu_hdr(0x106) + u32(1) + u32(16384))], False),
    ("balloon", 0, [("out", balloon_pages(60), 4096)], 128, [], False),
    ("crypto", 1, [("out", u32(2) + u32(3) + u32(0) + u32(0) + u32(3) + u32(16) + u32(1) + u32(0) + bytes(32) +
                    u32(1) + u32(0)), ("out", bytes(16)), ("in", 16)], 1024, [("out", u32(0) + u32(3) + u64(0) + u32(0) + u32(0))], False),
    ("iommu", 0, [("out", bytes([3, 0, 0, 0]) + u32(1) + u64(0x1000) + u64(0x1FFF) + u64(RAM) + u32(3)), ("in", 4)], 256,
     [("out", bytes([3, 0, 0, 0]))], False),
    ("rng", 0, [("in", 0x100000)], 8, [], True),
    ("keyboard", 1, [("out", u16(0x11) + u16(1) + u32(1))], 64, [], False),
    ("input-host", 1, [("out", u16(0x11) + u16(1) + u32(1))], 64, [], False),
]


def exhausting_seeds():
    seeds = []
    for device, queue, request, num, head, writable in EXHAUSTING:
        log2 = num.bit_length()
        seeds.append((device, "every-head-one-request-under-a-storm-of-notifications",
                      requests_held(Program().init(SPLIT, log2), queue, request, num)))
        # As many as a program of 2 KiB holds, past the ring's 32 entries where they are small.
        count = min(40, 1900 // len(Program().chain(queue, request).code))
        p = Program().init(PACKED, 6)
        for _ in range(count):
            p.chain(queue, request)
        for _ in range(16):
            p.notify(queue)
        seeds.append((device, "a-packed-ring-filled-past-its-wrap", p.interrupt()))
        seeds.append((device, "buffers-of-16-mib-forty-times-over-each-other", huge_buffers(Program().init(), queue, head, writable)))
    # Receive buffers held until frames come, and more frames than they take.
    p = Program().init()
    for _ in range(16):
        p.chain(0, [("in", 1526)], HOLD)
    p.publish(0, 64).notify(0)
    for _ in range(20):
        p.net_input(FRAME)
    seeds.append(("net", "frames-past-the-receive-buffers", p))
    # Events of the host's device with no buffer to take them, then buffers.
    p = Program().init()
    p.host_events([(1, 30, 1), (0, 0, 0), (1, 30, 0), (0, 0, 0)] * 30)
    for _ in range(8):
        p.chain(0, [("in", 8)])
    seeds.append(("input-host", "events-before-their-buffers", p.notify(0).interrupt()))
    # The console's input with no buffer, and output that the character device takes a little at a time.
    p = Program().init()
    for _ in range(8):
        p.char_input(b"y" * 100)
    for _ in range(8):
        p.chain(1, [("out", b"z" * 100, 0x100000)])
    seeds.append(("serial", "input-and-output-without-buffers", p.notify(1).interrupt()))
    # Requests to a slow disk in flight when the device or their queue is reset, and task management of commands in
    # flight.
    p = Program().init()
    for sector in range(24):
        p.chain(0, [("out", blk_read(sector)), ("in", 0x10000), ("in", 1)])
    p.notify(0).queue_reset(0).init()
    for sector in range(24):
        p.chain(0, [("out", u32(1) + u32(0) + u64(sector)), ("out", b"w", 0x10000), ("in", 1)])
    seeds.append(("blk-slow", "requests-in-flight-across-resets", p.notify(0).reset().init().request(0, [("out", blk_read()), ("in", 512), ("in", 1)])))
    p = Program().init()
    for tag in range(12):
        p.chain(2, [("out", scsi_read(tag, 0x80)), ("in", 108), ("in", 0x10000)])
    p.notify(2)
    p.request(0, [("out", u32(0) + u32(0) + scsi_lun() + u64(3)), ("in", 1)])         # abort task 3
    p.request(0, [("out", u32(0) + u32(1) + scsi_lun() + u64(0)), ("in", 1)])         # abort the task set
    for tag in range(12, 24):
        p.chain(2, [("out", scsi_read(tag, 0x80)), ("in", 108), ("in", 0x10000)])
    p.notify(2)
    p.request(0, [("out", u32(0) + u32(5) + scsi_lun() + u64(0)), ("in", 1)])         # logical unit reset
    seeds.append(("scsi-slow", "commands-in-flight-under-task-management-and-resets", p.queue_reset(2).reset().init()))
    seeds += largest_ring_seeds()
    return seeds


# Small requests that a device answers at once, for the available index to go round: (device, queue, request).
QUICK = [
    ("blk", 0, [("out", u32(4) + u32(0) + u64(0)), ("in", 1)]),
    ("net", 1, [("out", bytes(12)), ("out", FRAME)]),
    ("crypto", 1, [("out", u32(3) + u32(3) + u32(0) + u32(0) + u64(7).ljust(56, b"\0")), ("in", 1)]),
    ("rng", 0, [("in", 16)]),
]


def largest_ring_seeds():
    """Rings of the most entries that a transport takes (1024, whatever the device's own size), the event index
    and the packed ring's event suppression at their edges, and the available index taken past 65535."""
    seeds = []
    # The disks' reads of 1 MiB at each of 2048 heads would take seconds: a page each does.
    smaller = {"blk": [("out", blk_read()), ("in", 4096), ("in", 1)],
               "scsi": [("out", scsi_read(1, 8)), ("in", 108), ("in", 4096)]}
    for device, queue, request, num, head, writable in EXHAUSTING:
        request = smaller.get(device, request)
        p = Program().init(SPLIT).set_up_queue(queue, 10)
        seeds.append((device, "every-head-one-request-in-a-ring-of-1024", requests_held(p, queue, request, 1024)))
    for device, queue, request in QUICK:
        # The used event behind, at and far ahead of the index, and at its wrap; then interrupts off.
        p = Program().init(SPLIT)
        for event in (0xFFFF, 0, 1, 0x8000, 2):
            p.event(queue, 0, event).request(queue, request)
        p.event(queue, 1, 0).request(queue, request).request(queue, request)
        seeds.append((device, "the-used-event-at-its-edges", p))
        # The packed ring's driver area: an event at a descriptor of either wrap, past the ring, and off.
        p = Program().init(PACKED, 4)
        for flags, event in ((2, 0x8000 | 3), (2, 3), (2, 0x7FFF), (1, 0), (0, 0)):
            p.event(queue, flags, event)
            for _ in range(3):
                p.request(queue, request)
        seeds.append((device, "the-packed-event-suppression-at-its-edges", p))
        # Sixty-four rings' worth of one request, so that the available and used indexes wrap past 65535.
        p = Program().init(SPLIT).set_up_queue(queue, 10).chain(queue, request, HOLD)
        for turn in range(1, 70):
            p.publish(queue, turn * 1024 & 0xFFFF).notify(queue)
        seeds.append((device, "the-available-index-past-65535", p.interrupt()))
    # Free page reports of the whole buffer area (all of RAM but the rings and tables) in each of a chain's buffers,
    # at every head of the largest ring.
    report = [("at-in", BUFFER_AREA, 0x1000000)] * 63
    p = Program().init(SPLIT).set_up_queue(3, 10)
    seeds.append(("balloon", "reports-of-the-buffer-area-at-every-head", requests_held(p, 3, report, 1024)))
    # A ring of 1024 requests in flight to the slow disks, across a queue's reset and the device's.
    p = Program().init(SPLIT).set_up_queue(0, 10)
    p.chain(0, [("out", blk_read()), ("in", 0x10000), ("in", 1)], HOLD).publish(0, 1024).notify(0)
    p.queue_reset(0).set_up_queue(0, 10).chain(0, [("out", blk_read()), ("in", 0x10000), ("in", 1)], HOLD)
    p.publish(0, 1024).notify(0).reset().init().request(0, [("out", blk_read()), ("in", 512), ("in", 1)])
    seeds.append(("blk-slow", "a-ring-of-1024-requests-in-flight-across-resets", p))
    p = Program().init(SPLIT).set_up_queue(2, 10)
    p.chain(2, [("out", scsi_read(1, 0x80)), ("in", 108), ("in", 0x10000)], HOLD).publish(2, 1024).notify(2)
    p.request(0, [("out", u32(0) + u32(1) + scsi_lun() + u64(0)), ("in", 1)])         # abort the task set
    p.chain(2, [("out", scsi_read(2, 0x80)), ("in", 108), ("in", 0x10000)], HOLD).publish(2, 2048).notify(2)
    seeds.append(("scsi-slow", "a-ring-of-1024-commands-in-flight-across-resets", p.reset().init()))
    # 9P: fids cloned, each opened and read, then their files made and written, for what the server keeps of them.
    p = Program().init()
    p.request(0, [("out", p9(100, 0xFFFF, u32(8192) + p9_string(b"9P2000.L"))), ("in", 4096)])
    p.request(0, [("out", p9(104, 1, u32(0) + u32(0xFFFFFFFF) + p9_string(b"root") + p9_string(b"") + u32(0))),
                  ("in", 4096)])
    for fid in range(1, 21):
        p.request(0, [("out", p9(110, 2, u32(0) + u32(fid) + u16(0))), ("in", 64)])    # walk to a clone
        if fid % 2:
            p.request(0, [("out", p9(12, 3, u32(fid) + u32(0))), ("in", 64)])          # lopen the folder
        else:
            name = b"f%d" % fid
            p.request(0, [("out", p9(14, 4, u32(fid) + p9_string(name) + u32(0o102) + u32(0o644) + u32(0))),
                          ("in", 64)])                                                   # lcreate
            p.request(0, [("out", p9(118, 5, u32(fid) + u64(0) + u32(5) + b"hello")), ("in", 64)])
    seeds.append(("9p", "fids-cloned-and-opened", p))
    return seeds


# ---- The devices that no round had reached but by their replays ----

def iommu_req(kind, body): return bytes([kind, 0, 0, 0]) + body


def iommu_attach(domain, endpoint, flags=0): return iommu_req(1, u32(domain) + u32(endpoint) + u32(flags) + bytes(4))
def iommu_detach(domain, endpoint): return iommu_req(2, u32(domain) + u32(endpoint) + bytes(8))


def iommu_map(domain, start, end, phys, flags=3):
    return iommu_req(3, u32(domain) + u64(start) + u64(end) + u64(phys) + u32(flags))


def iommu_unmap(domain, start, end): return iommu_req(4, u32(domain) + u64(start) + u64(end) + bytes(4))


def iommu_seeds():
    """The requests and mappings of the IOMMU: endpoints attached, moved between domains and detached, mappings
    that overlap, invert, cover the whole space or take a flag it does not have, unmaps across a mapping's end, a
    bypass domain, probes and the bypass of the configuration; then one request at every head under a storm."""
    seeds = []
    p = Program().init()
    for endpoint in (0, 8, 16, 0x100, 0x10008):                                      # known and unknown functions
        p.request(0, [("out", iommu_attach(1, endpoint)), ("in", 4)])
    p.request(0, [("out", iommu_attach(2, 8)), ("in", 4)])                            # moved: domain 1 left
    p.request(0, [("out", iommu_attach(3, 16, 1)), ("in", 4)])                        # a bypass domain
    p.request(0, [("out", iommu_attach(3, 0)), ("in", 4)])                            # of the other kind
    p.request(0, [("out", iommu_attach(4, 0, 2)), ("in", 4)])                         # a flag it lacks
    for domain, start, end, flags in ((2, 0x1000, 0x1FFF, 3), (2, 0x1800, 0x27FF, 3), (2, 0x3000, 0x2FFF, 1),
                                      (2, 0x10000, 0x1FFFF, 8), (2, 0x20000, 0x2FFFF, 4), (3, 0, 0xFFF, 3),
                                      (9, 0, 0xFFF, 3), (2, 0xFFFFFFFFFFFFF000, 0xFFFFFFFFFFFFFFFF, 2)):
        p.request(0, [("out", iommu_map(domain, start, end, RAM, flags)), ("in", 4)])
    for start, end in ((0, 0xFFF), (0, 0x17FF), (0x1000, 0x1FFF), (0x2FFF, 0x1000), (0, 0xFFFFFFFFFFFFFFFF)):
        p.request(0, [("out", iommu_unmap(2, start, end)), ("in", 4)])
    p.request(0, [("out", iommu_map(2, 0, 0xFFFFFFFFFFFFFFFF, 0)), ("in", 4)])     # the whole space
    p.request(0, [("out", iommu_req(5, u32(8) + bytes(64))), ("in", 516)])           # probe
    p.request(0, [("out", iommu_req(5, u32(0x4242) + bytes(64))), ("in", 516)])      # of no function
    p.request(0, [("out", iommu_detach(3, 8)), ("in", 4)])                            # in another domain
    p.request(0, [("out", iommu_detach(2, 8)), ("in", 4)]).request(0, [("out", iommu_detach(2, 8)), ("in", 4)])
    p.request(0, [("out", iommu_req(9, bytes(16))), ("in", 4)])                       # no such request
    p.request(0, [("out", iommu_req(3, bytes(8))), ("in", 4)])                        # too short for its kind
    # What the device takes for a broken driver, each followed by a reset: an answer that does not fit, a request
    # too short for its head, and one with no room for its tail.
    p.request(0, [("out", iommu_req(5, u32(8) + bytes(64))), ("in", 100)]).reset().init()
    p.request(0, [("out", b"\x01\x00"), ("in", 4)]).reset().init().request(0, [("out", iommu_attach(1, 8))])
    seeds.append(("iommu", "domains-endpoints-and-mappings-at-their-edges", p))
    # The configuration's bypass with and without the feature that lets it change, and a fault's buffers.
    p = Program().init()
    p.request(1, [("in", 24)]).request(1, [("in", 8)])
    for offset, width in ((0, 8), (8, 8), (16, 8), (24, 4), (28, 4), (32, 4), (36, 1)):
        p.config_read(offset, width)
    p.request(0, [("out", iommu_attach(1, 8)), ("in", 4)])
    p.config_write(36, 1, 0).config_write(36, 1, 2).config_write(36, 1, 1).config_write(36, 1, 0)
    p.init(SPLIT & ~(1 << 6)).request(0, [("out", iommu_attach(1, 8)), ("in", 4)]).config_write(36, 1, 0)
    p.request(0, [("out", iommu_map(1, 0, 0xFFFF, RAM)), ("in", 4)]).reset().init()
    p.request(0, [("out", iommu_map(1, 0, 0xFFFF, RAM)), ("in", 4)])                 # the reset took the domain
    seeds.append(("iommu", "the-bypass-of-the-configuration-and-resets", p))
    # Distinct mappings, a page each, as many as a program holds, then one unmap of them all.
    p = Program().init().request(0, [("out", iommu_attach(1, 8)), ("in", 4)])
    for page in range(36):
        p.chain(0, [("out", iommu_map(1, page << 12, (page << 12) | 0xFFF, RAM + (page << 12))), ("in", 4)])
    p.notify(0).interrupt().request(0, [("out", iommu_unmap(1, 0, 0xFFFFFFFFFFFFFFFF)), ("in", 4)])
    seeds.append(("iommu", "pages-mapped-one-by-one-and-unmapped-at-once", p))
    # Attach and detach, each at every head of the ring.
    p = Program().init(SPLIT, 9)
    requests_held(p, 0, [("out", iommu_attach(1, 8)), ("in", 4)], 256)
    requests_held(p, 0, [("out", iommu_detach(1, 8)), ("in", 4)], 256)
    seeds.append(("iommu", "attach-and-detach-at-every-head", p))
    return seeds


MEM_BASE = 0x80000000
MEM_BLOCK = 0x200000


def mem_req(kind, addr=0, blocks=0): return u16(kind) + bytes(6) + u64(addr) + u16(blocks) + bytes(6)


def mem_seeds():
    """The memory device's requests over its region of 64 blocks, eight of which it asks for: plugs to the
    requested size and past it, states of plugged, unplugged and mixed ranges, unplugs of ranges partly plugged,
    requests at the edges of the usable region and past them, and the violations of the protocol; responses written
    into blocks plugged and unplugged; unplugs of everything at every head."""
    seeds = []
    p = Program().init()
    for offset in (0, 8, 16, 24, 32, 40, 48):
        p.config_read(offset, 8)
    for block in range(9):                                                           # the ninth is past the request
        p.request(0, [("out", mem_req(0, MEM_BASE + block * MEM_BLOCK, 1)), ("in", 10)])
    for addr, blocks in ((MEM_BASE, 8), (MEM_BASE, 9), (MEM_BASE + 7 * MEM_BLOCK, 2)):
        p.request(0, [("out", mem_req(3, addr, blocks)), ("in", 10)])                # plugged, mixed, mixed
    p.request(0, [("out", mem_req(1, MEM_BASE + 2 * MEM_BLOCK, 2)), ("in", 10)])     # a hole
    p.request(0, [("out", mem_req(1, MEM_BASE, 4)), ("in", 10)])                     # partly plugged
    p.request(0, [("out", mem_req(0, MEM_BASE, 4)), ("in", 10)])                     # partly plugged
    p.request(0, [("out", mem_req(0, MEM_BASE + 2 * MEM_BLOCK, 2)), ("in", 10)])     # the hole again
    p.config_read(40, 8)
    p.request(0, [("out", mem_req(2)), ("in", 10)]).config_read(40, 8)
    p.request(0, [("out", mem_req(3, MEM_BASE, 64)), ("in", 10)])
    seeds.append(("mem", "plugs-to-the-requested-size-and-past-it", p))
    p = Program().init()
    for addr, blocks in ((MEM_BASE + 0x1000, 1), (MEM_BASE - MEM_BLOCK, 1), (MEM_BASE + 63 * MEM_BLOCK, 1),
                         (MEM_BASE + 63 * MEM_BLOCK, 2), (MEM_BASE + 64 * MEM_BLOCK, 1), (MEM_BASE, 0),
                         (MEM_BASE, 0xFFFF), (0xFFFFFFFFFFE00000, 1), (0xFFFFFFFFFFE00000, 0xFFFF), (0, 1)):
        for kind in (0, 1, 3):
            p.request(0, [("out", mem_req(kind, addr, blocks)), ("in", 10)])
    seeds.append(("mem", "requests-at-the-edges-of-the-region", p))
    p = Program().init()
    p.request(0, [("out", mem_req(0, MEM_BASE, 1)), ("in", 10)])
    p.request(0, [("out", mem_req(3, MEM_BASE, 1)), ("at-in", MEM_BASE + 0x100, 10)])            # into a plugged
    p.request(0, [("out", mem_req(3, MEM_BASE, 1)), ("at-in", MEM_BASE + MEM_BLOCK + 0x100, 10)])  # and unplugged
    p.request(0, [("out", mem_req(1, MEM_BASE, 1)), ("at-in", MEM_BASE + 0x100, 10)])            # into what goes
    p.request(0, [("at-out", MEM_BASE, 24), ("in", 10)])                                          # a request from it
    p.request(0, [("out", mem_req(0, MEM_BASE, 1)[:16]), ("in", 10)])                             # too short
    p.request(0, [("out", mem_req(0, MEM_BASE, 1)), ("in", 4)])                                   # no room
    p.request(0, [("out", mem_req(7, MEM_BASE, 1)), ("in", 10)])                                  # no such kind
    p.request(0, [("out", mem_req(0, MEM_BASE, 1)), ("in", 10)])                                  # after the error
    seeds.append(("mem", "responses-into-its-own-blocks-and-violations", p.reset().init()))
    p = Program().init(SPLIT, 8)
    requests_held(p, 0, [("out", mem_req(0, MEM_BASE, 8)), ("in", 10)], 128)
    requests_held(p, 0, [("out", mem_req(2)), ("in", 10)], 128)
    seeds.append(("mem", "plugs-and-unplugs-of-everything-at-every-head", p))
    return seeds


def rng_seeds():
    """For the entropy device with a quota (rng-limited, 1024 bytes a second) and behind an entropy daemon that the
    input's console bytes answer (rng-egd): buffers past the quota across periods of the clock, requests while
    the machine answers nothing, answers longer, shorter and later than asked, and resets with a request pending."""
    seeds = []
    p = Program().init()
    for size in (1000, 100, 4096):
        p.request(0, [("in", size)])
    p.clock(500_000_000).interrupt().clock(600_000_000).interrupt()
    p.request(0, [("in", 2048), ("in", 2048)]).clock(1_000_000_000).clock(1_000_000_000).interrupt()
    seeds.append(("rng", "buffers-past-the-quota-across-periods", p))
    p = Program().init()
    p.request(0, [("in", 64)]).char_input(bytes(range(32)))                          # half of what it asked
    p.char_input(bytes(range(32, 96)))                                                # and more than the rest
    p.request(0, [("in", 300)]).char_input(b"\xAA" * 255).reset().char_input(b"\x55" * 45)  # reset while waiting
    p.init().request(0, [("in", 16)]).char_input(b"\x11" * 16)
    p.request(0, [("in", 0x10000)]).queue_reset(0).set_up_queue(0, 3).char_input(b"\x22" * 600)
    seeds.append(("rng", "answers-of-the-daemon-short-long-and-after-resets", p))
    return seeds


def vsock_packet(op, src_port=1024, dst_port=1234, length=0, kind=1, flags=0, buf_alloc=65536, fwd_cnt=0,
                 src_cid=3, dst_cid=2):
    return (u64(src_cid) + u64(dst_cid) + u32(src_port) + u32(dst_port) + u32(length) + u16(kind) + u16(op) +
            u32(flags) + u32(buf_alloc) + u32(fwd_cnt))


def vsock_seeds():
    """Sockets' connections and credits, as a guest's driver sends them: requests on many ports, stream and
    sequential-packet data past the peer's credit, credit updates and requests, shutdowns and resets, headers that
    lie about their length or their contexts; the event queue's buffers, short and long."""
    seeds = []
    for device in ("vhost-vsock", "vhost-user-vsock"):
        p = Program().init()
        for _ in range(4):
            p.chain(0, [("in", 44 + 4096)])
        p.notify(0).request(2, [("in", 4)]).request(2, [("in", 2)]).config_read(0, 4).config_read(4, 4)
        for port in range(1024, 1032):
            p.request(1, [("out", vsock_packet(1, src_port=port))])                  # connection requests
        p.request(1, [("out", vsock_packet(5, length=8, buf_alloc=4)), ("out", b"past-credit")])
        p.request(1, [("out", vsock_packet(6, buf_alloc=0, fwd_cnt=0xFFFFFFFF))])    # no room, a wrapped count
        p.request(1, [("out", vsock_packet(7, fwd_cnt=100))])                        # credit request
        p.request(1, [("out", vsock_packet(5, length=0xFFFFFFFF)), ("out", b"short")])  # a length that lies
        p.request(1, [("out", vsock_packet(5, kind=2, length=5, flags=3)), ("out", b"frame")])  # end of record
        p.request(1, [("out", vsock_packet(1, kind=9))])                             # no such kind
        p.request(1, [("out", vsock_packet(1, src_cid=2, dst_cid=0xFFFFFFFF))])      # contexts it may not use
        p.request(1, [("out", vsock_packet(4, flags=3))]).request(1, [("out", vsock_packet(3))])  # shut down, reset
        p.request(1, [("out", vsock_packet(5)[:20])])                                 # a header cut short
        seeds.append((device, "connections-and-credits", p.interrupt()))
        seeds.append((device, "the-lifecycle-of-the-back-end", vhost_lifecycle(Program(), 1, [("out", vsock_packet(1))])))
    return seeds


def vhost_lifecycle(p, queue, request):
    """What a driver does to a device whose queues a back end serves: MSI-X vectors that mask and unmask its
    notifiers, a queue reset and the queue set up again while it runs, rings moved out of RAM into the device's
    windows (which the memory table lacks), features changed after DRIVER_OK, and resets with requests in flight."""
    p.init().request(queue, request)
    p.vectors(1, 0, queue, 1).request(queue, request).vectors(1, 0, queue, 0xFFFF).request(queue, request)
    p.vectors(0, 0, queue, 0).request(queue, request)
    p.queue_reset(queue).set_up_queue(queue, 4).request(queue, request)
    p.code += u8(SET_UP_QUEUE) + u8(queue) + u8(4) + u8(0x01) + u8(0) + u16(0)       # descriptors in a window
    p.request(queue, request)
    p.code += u8(FEATURES) + u64(0)
    p.request(queue, request)
    p.code += u8(STATUS) + u8(0x0F)                                                    # DRIVER_OK anew
    p.chain(queue, request, HOLD).publish(queue, 16).notify(queue).reset()
    return p.init(SPLIT, 3).request(queue, request).init(PACKED).request(queue, request)


def more_vhost_seeds():
    seeds = []
    def blk_hdr(kind, sector=0): return u32(kind) + u32(0) + u64(sector)
    for device, queue, request in (
            ("vhost-net", 1, [("out", bytes(12)), ("out", FRAME)]),
            ("vhost-scsi", 2, [("out", scsi_cmd(b"\x00", 1)), ("in", 108)]),
            ("vhost-vdpa", 1, [("out", bytes(12)), ("out", FRAME)]),
            ("vhost-user-blk", 0, [("out", blk_hdr(0)), ("in", 512), ("in", 1)]),
            ("vhost-user-scsi", 2, [("out", scsi_cmd(b"\x00", 1)), ("in", 108)]),
            ("vhost-user-rng", 0, [("in", 64)]),
            ("vhost-user-fs", 1, [("out", fuse_in(26, 1, 0, u32(7) + u32(31) + u32(0x20000) + u32(0))), ("in", 80)]),
            ("vhost-user-gpu", 0, [("out", gpu_hdr(0x100)), ("in", 408)])):
        seeds.append((device, "the-lifecycle-of-the-back-end", vhost_lifecycle(Program(), queue, request)))
        p = Program().init(SPLIT).set_up_queue(queue, 10)
        seeds.append((device, "every-head-one-request-in-a-ring-of-1024", requests_held(p, queue, request, 1024)))
    return seeds


# ---- Several queues of one device, and a device changed under its requests ----

NET_PAIRS = 4
NET_CTRL = 2 * NET_PAIRS
NET_HDR = bytes(20)  # With the hash report the header is 20 bytes each way.


def ip4_frame(protocol, payload, fragment=0):
    ip = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + len(payload), 1, fragment, 64, protocol, 0, bytes([10, 0, 2, 2]),
                     bytes([10, 0, 2, 15]))
    return bytes.fromhex("525400123456" "525400123457" "0800") + ip + payload


def ip6_frame(protocol, payload, extensions=b""):
    # `extensions`: (next header, bytes) pairs before the payload, each 8 bytes long.
    chain = b""
    headers = list(extensions)
    first = headers[0][0] if headers else protocol
    for i, (_, body) in enumerate(headers):
        following = headers[i + 1][0] if i + 1 < len(headers) else protocol
        chain += bytes([following, 0]) + body.ljust(6, b"\0")
    ip = struct.pack(">IHBB16s16s", 0x60000000, len(chain) + len(payload), first, 64, bytes(15) + b"\1",
                     bytes(15) + b"\2")
    return bytes.fromhex("525400123456" "525400123457" "86dd") + ip + chain + payload


def tcp(src, dst): return struct.pack(">HHIIBBHHH", src, dst, 1, 0, 0x50, 0x02, 65535, 0, 0)
def udp(src, dst): return struct.pack(">HHHH", src, dst, 8 + 4, 0) + b"ping"


# Frames of each kind that a hash takes: IPv4 and IPv6, TCP, UDP and neither, IPv6 extension headers (a
# destination option naming a home address, a routing header), a fragment, and ARP, which none takes.
RSS_FRAMES = [
    ip4_frame(6, tcp(1234, 80)), ip4_frame(17, udp(5353, 53)), ip4_frame(1, bytes(8)), ip4_frame(6, tcp(1, 2), 0x2000),
    ip6_frame(6, tcp(1234, 80)), ip6_frame(17, udp(5353, 53)), ip6_frame(58, bytes(8)),
    ip6_frame(6, tcp(4321, 443), [(60, bytes([201, 16]) + bytes(4))]),
    ip6_frame(17, udp(1, 2), [(43, bytes([0, 1]) + bytes(4))]), FRAME,
]


def net_ctrl(p, command, data):
    # A segment takes at most 255 bytes of the program's: a longer command goes in pieces.
    pieces = [("out", data[at:at + 255]) for at in range(0, len(data), 255)]
    return p.request(NET_CTRL, [("out", command)] + pieces + [("in", 1)])


def rss_config(hash_types, table, default=0, pairs=NET_PAIRS, key=bytes(range(40))):
    return (u32(hash_types) + u16(len(table) - 1) + u16(default) + b"".join(u16(e) for e in table) + u16(pairs) +
            u8(len(key)) + key)


def hash_config(hash_types, key=bytes(range(40))):
    return u32(hash_types) + bytes(4) + u16(0) + u16(0) + u8(len(key)) + key


def receive_buffers(p, count=4):
    for pair in range(NET_PAIRS):
        for _ in range(count):
            p.chain(2 * pair, [("in", 1536)])
        p.notify(2 * pair)
    return p


def rss_frames(p, frames=RSS_FRAMES):
    # The tap's frames come with the header that the card and the tap agreed on.
    for i, frame in enumerate(frames):
        p.net_input(NET_HDR + frame, i % NET_PAIRS)
    return p.interrupt()


def net_queues(p):
    """Four queue pairs taken into use, receive steered by RSS over them and hashes reported."""
    receive_buffers(p)
    net_ctrl(p, bytes([4, 0]), u16(NET_PAIRS))                                        # four queue pairs
    net_ctrl(p, bytes([4, 1]), rss_config(0x1FF, [i % NET_PAIRS for i in range(128)]))
    rss_frames(p)
    net_ctrl(p, bytes([4, 2]), hash_config(0x1FF))                                   # hash reports alone
    rss_frames(receive_buffers(p, 1), RSS_FRAMES[4:])
    net_ctrl(p, bytes([4, 1]), rss_config(0x3, [3, 1], default=2, pairs=2))           # two pairs, IPv4 only
    return rss_frames(p, RSS_FRAMES[:4])


def net_queues_refused(p):
    """The settings that the control queue refuses, between good ones, and frames sent on each transmit queue."""
    receive_buffers(p, 2)
    net_ctrl(p, bytes([4, 1]), rss_config(0x1FF, [2, 3]))
    for bad in (rss_config(0x1FF, [0, 1, 2]),                                        # no power of two
                rss_config(0x1FF, [0] * 256),                                        # past the largest table
                rss_config(0x1FF, [0, NET_PAIRS]),                                   # a queue it lacks
                rss_config(0x1FF, [0], default=NET_PAIRS),
                rss_config(0x1FF, [0], pairs=0), rss_config(0x1FF, [0], pairs=NET_PAIRS + 1),
                rss_config(0x1FF, [0], key=bytes(41)), rss_config(0x1FF, [0], key=b""),
                rss_config(0, [0], key=b""), rss_config(0x1FF, [0] * 64)[:40]):
        net_ctrl(p, bytes([4, 1]), bad)
    net_ctrl(p, bytes([4, 2]), hash_config(0x1FF, b""))
    net_ctrl(p, bytes([4, 0]), u16(0))
    net_ctrl(p, bytes([4, 0]), u16(NET_PAIRS + 1))
    net_ctrl(p, bytes([4, 9]), b"")
    net_ctrl(p, bytes([5, 0]), u64(1 << 7 | 1 << 8 | 1 << 0 | 1 << 61))              # offloads, with RSC
    net_ctrl(p, bytes([5, 0]), u64(1 << 63))
    for pair in range(NET_PAIRS):
        p.request(2 * pair + 1, [("out", NET_HDR), ("out", RSS_FRAMES[pair])])
    return rss_frames(p, RSS_FRAMES[::3])


def net_queue_seeds():
    seeds = [("net-queues", "rss-over-four-queue-pairs", net_queues(Program().init())),
             ("net-queues", "rss-over-four-queue-pairs-in-packed-rings", net_queues(Program().init(PACKED, 5))),
             ("net-queues", "rss-settings-refused", net_queues_refused(Program().init()))]
    # The same in few bytes, which mutations take further: a table of four entries, a frame of each hash's kind.
    for name, command in (("rss-in-few-bytes", bytes([4, 1]) + rss_config(0x1FF, [3, 2, 1, 0])),
                          ("hash-reports-in-few-bytes", bytes([4, 2]) + hash_config(0x1FF))):
        p = receive_buffers(Program().init(), 1)
        net_ctrl(p, bytes([4, 0]), u16(NET_PAIRS))
        net_ctrl(p, command[:2], command[2:])
        seeds.append(("net-queues", name, rss_frames(p, [RSS_FRAMES[0], RSS_FRAMES[5], RSS_FRAMES[7], RSS_FRAMES[3]])))
    # The queue pairs cut to one while the others hold frames to send and receive buffers, a queue of them reset
    # and set up again, and the pairs back.
    p = receive_buffers(Program().init())
    net_ctrl(p, bytes([4, 0]), u16(NET_PAIRS))
    for pair in range(1, NET_PAIRS):
        for _ in range(4):
            p.chain(2 * pair + 1, [("out", NET_HDR), ("out", FRAME)], HOLD)
    net_ctrl(p, bytes([4, 0]), u16(1))
    for pair in range(1, NET_PAIRS):
        p.publish(2 * pair + 1, 4).notify(2 * pair + 1)
    p.queue_reset(6).queue_reset(7).set_up_queue(6, 4).set_up_queue(7, 4)
    net_ctrl(p, bytes([4, 1]), rss_config(0x1FF, [3] * 8, default=3))
    net_ctrl(p, bytes([4, 0]), u16(NET_PAIRS))
    seeds.append(("net-queues", "queue-pairs-cut-with-frames-waiting", rss_frames(receive_buffers(p, 1))))
    # The features written again without a reset while frames flow (FEATURES_OK cleared first, which a reset alone
    # should do), the configuration's address written while the queues run, and the features taken back to one
    # pair without RSS, hash or control queue.
    p = receive_buffers(Program().init())
    net_ctrl(p, bytes([4, 1]), rss_config(0x1FF, [i % NET_PAIRS for i in range(16)]))
    for mask in (SPLIT & ~(1 << 22 | 1 << 60 | 1 << 61), SPLIT & ~(1 << 17), PACKED):
        p.status(0x07).features(mask).status(0x0F).config_write(0, 4, 0x12005452).config_write(4, 2, 0x3456)
        p.request(1, [("out", NET_HDR), ("out", FRAME)])
        rss_frames(p, RSS_FRAMES[::2])
    seeds.append(("net-queues", "features-and-address-rewritten-under-traffic", p.reset().init(SPLIT & ~(1 << 17 | 1 << 22 | 1 << 60 | 1 << 61))))
    # Through indirect tables in packed rings, which the packed ring reads its own way.
    for device, queue, request in (("blk", 0, [("out", blk_read()), ("in", 512), ("in", 1)]),
                                   ("scsi", 2, [("out", scsi_read(1, 1)), ("in", 108), ("in", 512)]),
                                   ("net", 1, [("out", bytes(12)), ("out", FRAME)])):
        p = Program().init(PACKED, 3)
        for _ in range(12):
            p.chain(queue, request, INDIRECT)
        p.notify(queue).interrupt()
        p.event(queue, 2, 0x8000 | 2)
        for _ in range(6):
            p.request(queue, request, INDIRECT)
        seeds.append((device, "indirect-tables-in-a-packed-ring-past-its-wrap", p))
    # A slow disk's requests in flight while the driver writes the cache mode, clears FEATURES_OK and writes new
    # features (without the event index and the cache mode's) without a reset, and sets FEATURES_OK again.
    p = Program().init()
    for sector in range(16):
        p.chain(0, [("out", (u32(1) if sector % 2 else u32(0)) + u32(0) + u64(sector)), ("in" if sector % 2 == 0 else "out", 4096) if sector % 2 == 0 else ("out", b"w", 4096), ("in", 1)])
    p.notify(0).config_write(32, 1, 0).status(0x07).features(SPLIT & ~(1 << 29 | 1 << 11)).config_write(32, 1, 1)
    p.request(0, [("out", u32(4) + u32(0) + u64(0)), ("in", 1)]).status(0x0F).clock(100_000_000)
    seeds.append(("blk-slow", "cache-mode-and-features-rewritten-with-requests-in-flight", p))
    p = Program().init()
    for tag in range(12):
        p.chain(2, [("out", scsi_read(tag, 8)), ("in", 108), ("in", 4096)])
    p.notify(2).config_write(20, 4, 252).config_write(24, 4, 255).status(0x07).features(SPLIT & ~(1 << 2)).status(0x0F)
    p.chain(2, [("out", scsi_read(99, 8)), ("in", 252), ("in", 4096)]).notify(2).config_write(20, 4, 0)
    p.config_write(24, 4, 0).chain(2, [("out", scsi_read(100, 8)), ("in", 8), ("in", 4096)]).notify(2)
    seeds.append(("scsi-slow", "sense-and-cdb-sizes-rewritten-with-commands-in-flight", p.clock(100_000_000)))
    return seeds


# ---- The PCI function's configuration space under a running device ----

# The modern BAR's regions, where the window reaches them.
COMMON_REGION, ISR_REGION, DEVICE_REGION, NOTIFY_REGION = 0x0000, 0x1000, 0x2000, 0x3000
PCI_COMMAND_IO, PCI_COMMAND_MEMORY, PCI_COMMAND_MASTER = 1, 2, 4
DECODING = PCI_COMMAND_IO | PCI_COMMAND_MEMORY


def bus_mastering_taken_away(p, queue, request, held=8):
    """Requests in flight when the driver takes bus mastering away, which stops the device, completions while it
    has none, and the driver giving it back and setting DRIVER_OK again without a reset, as a driver that unbinds
    and binds again does; then the same with memory decoding off too, and a reset."""
    for _ in range(held):
        p.chain(queue, request)
    p.notify(queue).pci_command(DECODING)
    p.clock(20_000_000).request(queue, request)
    p.pci_command(DECODING | PCI_COMMAND_MASTER).status(0x0F).request(queue, request)
    for _ in range(held):
        p.chain(queue, request)
    p.notify(queue).pci_command(0).clock(20_000_000).notify(queue)
    p.pci_command(DECODING | PCI_COMMAND_MASTER).request(queue, request).reset().init()
    return p.request(queue, request)


def through_the_window(p, queue, request):
    """The device driven through the configuration space's window onto its BAR: the features read, a queue
    selected, the device's configuration read and written, a queue notified; then windows that the device refuses
    (a length of 3 or 8, offsets across a region's end and past the BAR), the BARs moved away and placed again."""
    p.pci_window(COMMON_REGION + 0x00, 4, 1).pci_window(COMMON_REGION + 0x04, 4)     # the features' upper half
    p.pci_window(COMMON_REGION + 0x16, 2, queue).pci_window(COMMON_REGION + 0x18, 2)  # the queue's size
    p.pci_window(DEVICE_REGION, 4).pci_window(DEVICE_REGION + 2, 2).pci_window(DEVICE_REGION, 1, 0)
    p.chain(queue, request).pci_window(NOTIFY_REGION + 4 * queue, 2, queue).interrupt()
    p.pci_window(ISR_REGION, 1)
    p.pci_window(COMMON_REGION, 4, length=3).pci_window(COMMON_REGION, 4, 0xFFFFFFFF, length=8)
    p.pci_window(ISR_REGION - 2, 4).pci_window(0xFFFFFFFE, 4, 0x12345678).pci_window(NOTIFY_REGION + 0xFFE, 4, 0)
    p.pci_window(COMMON_REGION + 0x14, 1, 0)                                          # a reset, through the window
    p.init().request(queue, request)
    # The modern BAR moved up by 1 MiB, out of where the driver looks for it, then placed again.
    p.pci_config_read(0x20, 4).pci_config_write(0x20, 4, 0x10100000).request(queue, request)
    return p.pci_place_bars().request(queue, request)


def pci_config_seeds():
    seeds = []
    def blk_hdr(kind, sector=0): return u32(kind) + u32(0) + u64(sector)
    for device, queue, request in (
            ("blk", 0, [("out", blk_hdr(0)), ("in", 512), ("in", 1)]),
            ("blk-slow", 0, [("out", blk_hdr(0)), ("in", 0x10000), ("in", 1)]),
            ("scsi-slow", 2, [("out", scsi_read(1, 0x80)), ("in", 108), ("in", 0x10000)]),
            ("net", 1, [("out", bytes(12)), ("out", FRAME)]),
            ("9p", 0, [("out", p9(100, 0xFFFF, u32(8192) + p9_string(b"9P2000.L"))), ("in", 0x1000)]),
            ("serial", 1, [("out", b"x" * 64)]),
            ("gpu", 0, [("out", gpu_hdr(0x100)), ("in", 408)]),
            ("crypto", 1, [("out", u32(3) + u32(3) + u32(0) + u32(0) + u64(7).ljust(56, b"\0")), ("in", 1)]),
            ("rng", 0, [("in", 64)]),
            ("vhost-net", 1, [("out", bytes(12)), ("out", FRAME)]),
            ("vhost-user-blk", 0, [("out", blk_hdr(0)), ("in", 512), ("in", 1)]),
            ("vhost-vdpa", 1, [("out", bytes(12)), ("out", FRAME)])):
        # The entropy device's ring has 8 entries: what is held and the request beside them fit in it.
        held = 3 if device == "rng" else 8
        seeds.append((device, "bus-mastering-taken-away-with-requests-in-flight",
                      bus_mastering_taken_away(Program().init(), queue, request, held)))
        seeds.append((device, "a-device-driven-through-the-configuration-window",
                      through_the_window(Program().init(), queue, request)))
    # A packed ring's requests across the loss of bus mastering.
    seeds.append(("blk-slow", "bus-mastering-taken-away-in-a-packed-ring",
                  bus_mastering_taken_away(Program().init(PACKED, 4), 0,
                                           [("out", blk_hdr(1)), ("out", b"w", 0x1000), ("in", 1)], 12)))
    return seeds


# (device, seed name, program)
def io_thread_seeds():
    """For the devices behind an I/O thread: requests in flight there while the main loop resets the device, resets
    and sets up their queue again, takes bus mastering away and clears FEATURES_OK; and the balloon's free page
    hints, which its I/O thread takes, across the same."""
    seeds = []
    def blk_hdr(kind, sector=0): return u32(kind) + u32(0) + u64(sector)
    for device, queue, request in (
            ("blk-slow-iothread", 0, [("out", blk_hdr(0)), ("in", 0x1000), ("in", 1)]),
            ("scsi-slow-iothread", 2, [("out", scsi_read(1, 8)), ("in", 108), ("in", 0x1000)])):
        p = Program().init()
        for _ in range(8):
            p.chain(queue, request)
        p.notify(queue).clock(1_000_000).queue_reset(queue).set_up_queue(queue, 4).request(queue, request)
        for _ in range(8):
            p.chain(queue, request)
        p.notify(queue).status(0x07).status(0x0F).request(queue, request).pci_command(0x02)
        p.pci_command(0x06).status(0x0F).request(queue, request)
        for _ in range(8):
            p.chain(queue, request)
        p.notify(queue).reset().init().request(queue, request).clock(100_000_000)
        seeds.append((device, "requests-in-flight-in-the-io-thread-across-resets", p))
    hint = [("out", u32(0)), ("in", 4096)]
    p = Program().init()
    for _ in range(8):
        p.chain(3, hint)
    p.notify(3).config_read(16, 4).config_write(20, 4, 1).request(3, hint).queue_reset(3).set_up_queue(3, 5)
    p.request(3, [("out", u32(1))]).request(3, [("in", 4096), ("in", 4096)]).status(0x07).request(3, hint)
    p.status(0x0F).request(3, [("out", b"\0\0")]).reset().init().request(3, hint).clock(100_000_000)
    seeds.append(("balloon-hints", "hints-taken-in-the-io-thread-across-resets", p))
    return seeds


def queue_race_seeds():
    """For the devices whose queues a thread serves, an I/O thread's or a back end's: requests kicked and their
    queue reset at once, at moments from the kick itself to 200 us after it, each time set up again over fresh rings
    (or by the driver's own set-up) and sent a request that must be served from the new ring."""
    seeds = []
    def blk_hdr(kind, sector=0): return u32(kind) + u32(0) + u64(sector)
    for device, queue, request in (
            ("blk-slow-iothread", 0, [("out", blk_hdr(0)), ("in", 0x1000), ("in", 1)]),
            ("blk-slow-iothread-queues", 1, [("out", blk_hdr(1)), ("out", b"w", 0x1000), ("in", 1)]),
            ("scsi-slow-iothread", 2, [("out", scsi_read(1, 8)), ("in", 108), ("in", 0x1000)]),
            ("vhost-user-blk", 0, [("out", blk_hdr(0)), ("in", 512), ("in", 1)]),
            ("vhost-user-gpio", 0, [("out", u16(4) + u16(0) + u32(0)), ("in", 16)]),
            ("vhost-user-input", 1, [("out", bytes(8))]),
            ("vhost-user-rng", 0, [("in", 64)])):
        p = Program().init(SPLIT, 5)
        for wait in (0, 1, 2, 3, 5, 8, 13, 21, 34, 63):
            for _ in range(4):
                p.chain(queue, request)
            p.queue_race(queue, wait, again=True).request(queue, request)
        for _ in range(4):
            p.chain(queue, request)
        p.queue_race(queue, 4).set_up_queue(queue, 4).request(queue, request).clock(100_000_000)
        seeds.append((device, "a-queue-reset-while-its-thread-takes-the-kick", p))
        if "iothread" in device:
            # As many such resets as 2 KiB holds, two requests each, the moment going round the first 7 us: one
            # run in eight or so met the thread as it read the ring that the reset was laying out.
            p = Program().init(SPLIT, 5)
            for i in range(34):
                p.chain(queue, request).chain(queue, request).queue_race(queue, i % 12, again=True)
            seeds.append((device, "queue-resets-under-the-thread-at-many-moments", p))
    return seeds


# ---- The rings' hard paths, with each device's own request ----

# Buffers for tables that the input writes itself: a request's header (zeros), a reply, a status byte.
HARD_BUFFERS = BUFFER_AREA + 0xF00000


def hard_paths(p, queue, request, packed=False, then=lambda p: p):
    """One valid request of the device through each of the ways a ring can go wrong, the device reset and set up
    again after each (a broken ring makes it need a reset): a table given as a buffer of the chain's head, whose
    own entries name a further table; a table within a table; a table in the middle of a chain; tables of no
    length, of a length not a whole number of entries, longer than the queue and reaching past RAM; chains that
    loop in the ring and in a table; the request with every buffer device-writable, with its header cut short,
    with its reply in the device's registers and read from them, across the end of RAM and far past it. `then`
    follows each request: what the host sends into a buffer that waits for it. In a packed ring of eight entries
    the requests take it past its wrap."""
    def again():
        return p.reset().init(PACKED if packed else SPLIT, 3 if packed else 0)
    inner = [(HARD_BUFFERS, 16, 0, 0), (HARD_BUFFERS + 0x1000, 4096, D_WRITE, 0), (HARD_BUFFERS + 0x2000, 1, D_WRITE, 0)]
    nested = [(HARD_BUFFERS + 0x3000, 48, D_INDIRECT, 0)] + inner
    readable = [s for s in request if s[0] == "out"]
    writable = [s for s in request if s[0] != "out"]
    for segments, how, extra in (
            ([("table", inner)], 0, {}),                                  # the head a table the input wrote
            ([("table", nested)], 0, {}),                                 # whose first entry is one too
            (readable + [("table", inner)] + writable, INDIRECT, {}),     # a table within a table
            (readable + [("table", inner)] + writable, 0, {}),            # in the middle of a chain
            (request, INDIRECT, {"table_length": 0}),
            (request, INDIRECT, {"table_length": 24}),
            (request, INDIRECT, {"table_length": 16 * 1040}),           # past the queue's largest size
            (request, INDIRECT, {"table_length": 0xFFFFFFF0}),          # past RAM
            (request, 0, {"link": 0}),                                    # the last descriptor back to the head
            (request, INDIRECT, {"link": 0}),                             # and in a table
            ([("in", s[2] if len(s) > 2 else len(s[1])) if s[0] == "out" else s for s in request], 0, {}),
            ([("out", s[1][:len(s[1]) // 2]) if s[0] == "out" else s for s in request], 0, {}),  # a short header
            (readable + [("own", 0, 0, 64)], 0, {}),                      # the reply into its registers
            ([("own-out", 0, 0, 64)] + writable, 0, {}),                  # the request read from them
            ([("own-out", 2, 0, 64)] + writable, 0, {}),                  # or from the next window's
            (readable + [("end-in", 8, 4096)], 0, {}),                    # across the end of RAM
            (readable + [("end-in", 1, 4096)] + writable, 0, {}),         # and before the reply
            ([("end-out", 4, 4096)] + writable, 0, {}),                   # the request read from there
            (readable + [("at-in", 1 << 40, 4096)], 0, {})):             # far past it
        if not segments:
            continue
        then(p.request(queue, segments, how, **extra))
        then(again().request(queue, request))
    return p


HARD = [
    ("blk", 0, [("out", blk_read()), ("in", 512), ("in", 1)]),
    ("scsi", 2, [("out", scsi_read(1, 1)), ("in", 108), ("in", 512)]),
    ("net", 1, [("out", bytes(12)), ("out", FRAME)]),
    ("9p", 0, [("out", p9(100, 0xFFFF, u32(8192) + p9_string(b"9P2000.L"))), ("in", 4096)]),
    ("serial", 3, [("out", u32(0) + u16(0) + u16(1))]),
    ("gpu", 0, [("out", gpu_hdr(0x100)), ("in", 408)]),
    ("balloon", 2, [("out", u16(0) + u64(0))]),
    ("crypto", 1, [("out", u32(3) + u32(3) + u32(0) + u32(0) + u64(7).ljust(56, b"\0")), ("in", 1)]),
    ("iommu", 0, [("out", iommu_attach(1, 8)), ("in", 4)]),
    ("mem", 0, [("out", mem_req(3, MEM_BASE, 1)), ("in", 10)]),
    ("rng", 0, [("in", 64)]),
    ("keyboard", 1, [("out", u16(0x11) + u16(1) + u32(1))]),
    ("input-host", 1, [("out", u16(0x11) + u16(1) + u32(1))]),
    ("vhost-user-blk", 0, [("out", blk_read()), ("in", 512), ("in", 1)]),
    ("vhost-user-fs", 1, [("out", fuse_in(26, 1, 0, u32(7) + u32(31) + u32(0x20000) + u32(0))), ("in", 80)]),
    ("vhost-user-vsock", 1, [("out", vsock_packet(1))]),
    ("vhost-vsock", 1, [("out", vsock_packet(1))]),
    ("vhost-vdpa", 1, [("out", bytes(12)), ("out", FRAME)]),
]


def each_after_a_reset(p, queue, requests, preamble=lambda p: p):
    """Each request to a device set up afresh (after `preamble`), then a reset: a request that breaks the device
    leaves the next one a device that takes it."""
    for request in requests:
        preamble(p.init()).request(queue, request).reset()
    return p


def crypto_data(iv_len, src_len, dst_len, session=0):
    return u32(0) + u32(3) + u64(session) + u32(0) + u32(0) + u32(iv_len) + u32(src_len) + u32(dst_len) + u32(0) + \
        bytes(24) + u32(1) + u32(0)


def claiming_seeds():
    """Requests whose headers claim more than their chains hold: counts of entries, lengths and sizes past the
    buffers that follow, up to the largest that the device takes and past it, each between requests that it must
    still answer."""
    seeds = []
    backing = BUFFER_AREA + 0xC00000
    p = Program().init()
    p.request(0, [("out", gpu_hdr(0x101) + u32(1) + u32(1) + u32(64) + u32(64)), ("in", 24)])
    for entries in (2, 16384, 16385, 0xFFFFFFFF):                                    # one entry in the chain
        p.request(0, [("out", gpu_hdr(0x106) + u32(1) + u32(entries) + u64(backing) + u32(16384) + u32(0)), ("in", 24)])
    p.request(0, [("out", gpu_hdr(0x106) + u32(1) + u32(1) + u64(backing) + u32(0xFFFFFFFF) + u32(0)), ("in", 24)])
    p.request(0, [("out", gpu_hdr(0x105) + rect(0, 0, 0xFFFF, 0xFFFF) + u64(0xFFFFFFFFFFFF) + u32(1) + u32(0)),
                  ("in", 24)])                                                       # a transfer past the resource
    p.request(0, [("out", gpu_hdr(0x10A) + u32(0xFFFF) + u32(0)), ("in", 8)])       # an EDID into 8 bytes
    p.request(0, [("out", gpu_hdr(0x100)), ("in", 24)])                             # display info into 24
    seeds.append(("gpu", "headers-that-claim-more-than-their-chains-hold", p))
    def session(p):
        p.request(0, [("out", p9(100, 0xFFFF, u32(8192) + p9_string(b"9P2000.L"))), ("in", 4096)])
        return p.request(0, [("out", p9(104, 1, u32(0) + u32(0xFFFFFFFF) + p9_string(b"root") + p9_string(b"") +
                                        u32(0))), ("in", 4096)])
    seeds.append(("9p", "headers-that-claim-more-than-their-chains-hold", each_after_a_reset(Program(), 0, [
        [("out", u32(0xFFFFFFFF) + u8(24) + u16(2) + u32(0)), ("in", 4096)],          # a size past the chain
        [("out", u32(7) + u8(24) + u16(2)), ("in", 4096)],                            # a size that leaves no body
        [("out", p9(118, 3, u32(0) + u64(0) + u32(0xFFFFFFFF) + b"hello")), ("in", 64)],  # write
        [("out", p9(116, 4, u32(0) + u64(0) + u32(0xFFFFFFFF))), ("in", 64)],          # read into 64 bytes
        [("out", p9(110, 5, u32(0) + u32(1) + u16(0xFFFF) + p9_string(b"a"))), ("in", 64)],  # walk
        [("out", p9(14, 6, u32(0) + u16(0xFFFF) + b"x")), ("in", 64)],                # a name past the message
        [("out", p9(24, 7, u32(0) + u64(0x7FF))), ("in", 8)]], session)))             # getattr into 8 bytes
    p = Program().init()
    key = bytes(range(16))
    cipher = u32(3) + u32(16) + u32(1) + u32(0)
    p.request(1, [("out", u32(2) + u32(3) + u32(0) + u32(0) + (cipher + bytes(32)) + u32(1) + u32(0)), ("out", key),
                  ("in", 16)])
    cipher = u32(3) + u32(0xFFFFFFFF) + u32(1) + u32(0)                              # a key past the chain
    p.request(1, [("out", u32(2) + u32(3) + u32(0) + u32(0) + (cipher + bytes(32)) + u32(1) + u32(0)), ("out", key),
                  ("in", 16)])
    p.reset()
    data = [[("out", crypto_data(iv, src, dst)), ("out", bytes(16)), ("out", bytes(16)), ("in", 16), ("in", 1)]
            for iv, src, dst in ((16, 0x100000, 0x100000), (0xFFFFFFFF, 16, 16), (16, 0x7FFFFF, 0x800000),
                                 (16, 0xFFFFFFFF, 0xFFFFFFFF), (0, 0, 0))]
    data.append([("out", crypto_data(16, 16, 16)), ("out", bytes(32)), ("in", 1)])   # no room for the result
    each_after_a_reset(p, 0, data)
    seeds.append(("crypto", "headers-that-claim-more-than-their-chains-hold", p))
    p = Program().init()
    for count in (2, 0xFFFFFFFF):                                                    # one address in the chain
        p.request(2, [("out", bytes([1, 0])), ("out", u32(count) + bytes.fromhex("525400000001")), ("in", 1)])
    p.request(2, [("out", bytes([1, 0])), ("out", u32(0) + u32(0xFFFFFFFF)), ("in", 1)])  # the multicast table
    p.request(2, [("out", bytes([1, 1])), ("out", b"\x52\x54"), ("in", 1)])           # an address cut short
    p.request(2, [("out", bytes([4, 0])), ("out", b"\x01"), ("in", 1)])                # queue pairs cut short
    p.request(2, [("out", bytes([0, 0])), ("in", 1)])                                 # no argument at all
    p.request(1, [("out", bytes(6))])                                                 # a header cut short
    p.request(0, [("in", 4)])                                                         # a receive buffer too small
    seeds.append(("net", "headers-that-claim-more-than-their-chains-hold", p.net_input(FRAME)))
    requests = [[("out", u32(0) + u32(0) + u64(sector)), ("in", 4096), ("in", 1)]
                for sector in (0x1FFFF, 0x20000, 0xFFFFFFFFFFFFFFFF)]                # the last, past the end
    requests += [[("out", u32(kind) + u32(0) + u64(0)), ("out", u64(sector) + u32(count) + u32(0)), ("in", 1)]
                 for sector, count in ((0xFFFFFFFFFFFFFFF8, 16), (0, 0xFFFFFFFF), (0x1FFFF, 2))
                 for kind in (11, 13)]                                                  # discard, write zeroes
    requests += [[("out", u32(11) + u32(0) + u64(0)), ("out", bytes(8)), ("in", 1)],   # a segment cut short
                 [("out", u32(8) + u32(0) + u64(0)), ("in", 4), ("in", 1)],           # an id into 4 bytes
                 [("out", u32(1) + u32(0) + u64(0)), ("out", b"x", 100), ("in", 1)]]  # not a whole sector
    seeds.append(("blk", "headers-that-claim-more-than-their-chains-hold", each_after_a_reset(Program(), 0, requests)))
    p = Program().init()
    p.request(2, [("in", 64)])
    for port, event in ((0xFFFFFFFF, 3), (31, 3), (1, 6), (0, 99)):                  # ports and events it lacks
        p.request(3, [("out", u32(port) + u16(event) + u16(1))])
    p.request(3, [("out", u32(0) + u16(0))])                                          # a control cut short
    seeds.append(("serial", "headers-that-claim-more-than-their-chains-hold", p))
    return seeds


# Buffers that wait for what the host sends: (device, queue, buffer, what the host sends into it).
HARD_RECEIVE = [
    ("net", 0, [("in", 1526)], lambda p: p.net_input(FRAME[:16])),
    ("serial", 0, [("in", 256)], lambda p: p.char_input(b"typed\n")),
    ("input-host", 0, [("in", 8)], lambda p: p.host_events([(1, 30, 1), (0, 0, 0)]).interrupt()),
    ("rng-egd", 0, [("in", 16)], lambda p: p.char_input(bytes(range(16)))),
]


def hard_path_seeds():
    seeds = []
    for device, queue, request in HARD:
        seeds.append((device, "a-request-through-every-hard-path-of-a-ring", hard_paths(Program().init(), queue, request)))
        seeds.append((device, "a-request-through-every-hard-path-of-a-packed-ring",
                      hard_paths(Program().init(PACKED, 3), queue, request, packed=True)))
    for device, queue, request, then in HARD_RECEIVE:
        seeds.append((device, "a-receive-buffer-through-every-hard-path-of-a-ring",
                      hard_paths(Program().init(), queue, request, then=then)))
        seeds.append((device, "a-receive-buffer-through-every-hard-path-of-a-packed-ring",
                      hard_paths(Program().init(PACKED, 3), queue, request, packed=True, then=then)))
    return seeds


SEEDS = hard_path_seeds() + claiming_seeds() + queue_race_seeds() + io_thread_seeds() + exhausting_seeds() + net_queue_seeds() + pci_config_seeds() + iommu_seeds() + mem_seeds() + rng_seeds() + vsock_seeds() + more_vhost_seeds() + [
    ("blk", "requests", blk(Program().init())),
    ("blk", "requests-through-indirect-tables", blk(Program().init(SPLIT_NO_EVENT_IDX), INDIRECT)),
    ("blk", "requests-in-a-packed-ring", blk(Program().init(PACKED, 5))),
    # Requests that fail on a disk that stops on errors, held back while the machine stands, then tried again when a
    # step of the clock lets it go on; and held across a reset of the device, which drops them.
    ("blk-stop", "failed-requests-held-and-retried",
     blk(blk(Program().init().disk_failures(True, True)).disk_failures(False, False).clock(1000000).interrupt())),
    ("blk-stop", "failed-requests-held-across-a-reset",
     blk(blk(Program().init().disk_failures(True, True)).reset().init().disk_failures(False, False).clock(1000000))),
    # The same for the SCSI disk, whose held commands task management aborts, or that wait across a reset.
    ("scsi-stop", "failed-commands-held-and-aborted",
     scsi_control(scsi(Program().init().disk_failures(True, True)))
     .request(0, [("out", u32(0) + u32(1) + scsi_lun() + u64(0)), ("in", 1)]).disk_failures(False, False)
     .clock(1000000)),
    ("scsi-stop", "failed-commands-held-across-a-reset",
     scsi(scsi(Program().init().disk_failures(True, True)).reset().init().disk_failures(False, False).clock(1000000))),
    ("scsi", "commands", scsi(Program().init())),
    ("net", "frames-and-control", net(Program().init())),
    ("net", "frames-and-control-with-msi-x", net(Program().init().vectors(1, 0, 0, 1).vectors(1, 0, 1, 2))),
    ("net", "frames-and-control-in-a-packed-ring", net(Program().init(PACKED))),
    ("net-filters", "a-connection-through-the-filters", net_filters(Program().init())),
    ("net-filters", "a-connection-through-the-filters-in-a-packed-ring", net_filters(Program().init(PACKED))),
    ("9p", "messages", ninep(Program().init())),
    ("serial", "console", serial(Program().init())),
    ("gpu", "commands", gpu(Program().init())),
    ("gpu-resources", "many-resources-past-the-budget", gpu_resources(Program().init())),
    ("balloon", "pages-and-statistics", balloon(Program().init())),
    ("crypto", "a-cipher-session", crypto(Program().init())),
    ("iommu", "mappings", iommu(Program().init())),
    ("mem", "plugs", mem(Program().init())),
    ("rng", "entropy", rng(Program().init())),
    ("rng", "entropy-in-a-packed-ring", rng(Program().init(PACKED))),
    ("keyboard", "events-and-status", virtio_input(Program().init())),
    ("mouse", "events-and-status", virtio_input(Program().init())),
    ("tablet", "events-and-status", virtio_input(Program().init())),
    ("input-host", "events-and-status", input_host(Program().init())),
    ("vhost-user-rng", "entropy", rng(Program().init())),
    ("vhost-user-blk", "requests", blk(Program().init())),
    ("vhost-user-gpio", "lines", gpio(Program().init())),
    ("vhost-user-input", "events-and-status", virtio_input(Program().init())),
    ("vhost-user-blk", "requests-through-indirect-tables", blk(Program().init(SPLIT_NO_EVENT_IDX), INDIRECT)),
    ("vhost-user-rng", "entropy-through-indirect-tables",
     Program().init(SPLIT_NO_EVENT_IDX).request(0, [("in", 64), ("in", 4096)], INDIRECT)),
    ("vhost-user-fs", "a-session", fs(Program().init())),
    ("vhost-user-scsi", "commands", scsi(Program().init())),
    ("vhost-user-scsi", "control-and-events", scsi_control(Program().init())),
    ("vhost-user-scsi", "commands-after-a-reset", scsi(Program().init().reset().init())),
    ("vhost-user-vsock", "a-connection", vsock(Program().init())),
    ("vhost-user-gpu", "commands-and-the-display", vhost_user_gpu(Program().init())),
    ("vhost-user-gpu", "a-blob-scan-out", gpu_blob(Program().init())),
    ("vhost-user-gpu", "display-messages-of-a-strange-back-end", gpu_display_messages(Program().init())),
    ("vhost-user-i2c", "transfers", i2c(Program().init())),
    ("vhost-net", "frames-and-control", net(Program().init())),
    ("vhost-net", "frames-and-control-without-event-index", net(Program().init(SPLIT_NO_EVENT_IDX))),
    ("vhost-net", "frames-through-indirect-tables",
     Program().init(SPLIT_NO_EVENT_IDX).request(0, [("in", 1526)], INDIRECT)
     .request(1, [("out", bytes(12)), ("out", FRAME)], INDIRECT)),
    ("vhost-net", "frames-after-a-reset", net(Program().init().reset().init())),
    ("vhost-scsi", "commands", scsi(Program().init())),
    ("vhost-scsi", "control-and-events", scsi_control(Program().init())),
    ("vhost-scsi", "commands-after-a-reset", scsi(Program().init().reset().init())),
    ("vhost-vsock", "a-connection", vsock(Program().init())),
    ("vhost-vsock", "a-connection-after-a-reset", vsock(Program().init().reset().init())),
    # Two queue pairs: the control queue is the fifth.
    ("vhost-vdpa", "frames-and-control", net(Program().init(), ctrl=4)),
    ("vhost-vdpa", "frames-and-control-without-event-index", net(Program().init(SPLIT_NO_EVENT_IDX), ctrl=4)),
    ("vhost-vdpa", "frames-through-indirect-tables",
     Program().init(SPLIT_NO_EVENT_IDX).request(0, [("in", 1526)], INDIRECT)
     .request(1, [("out", bytes(12)), ("out", FRAME)], INDIRECT)),
    ("vhost-vdpa", "frames-and-control-after-a-reset", net(Program().init().reset().init(), ctrl=4)),
]

# The findings of long runs, as programs: regression cases.
REGRESSIONS = [
    # The front end read each of the back end's replies from a character device's watch that was called through a
    # pointer of another type, at start-up already.
    ("vhost-user-rng", "a-reply-read-from-a-watch", Program().init()),
    # A driver that takes no feature, whose start the back end refuses by hanging up: the close came in the
    # start's wait for an answer and stopped the device under the start, which then gave its notifiers back a
    # second time.
    ("vhost-user-rng", "a-back-end-that-hangs-up-in-the-start", Program().init(0)),
    # Every queue of virtio-scsi without ioeventfd (on virtio-mmio always) took a context that it did not have.
    ("scsi", "control-and-event-requests-without-ioeventfd", scsi_control(Program().init())),
    # Entropy for one buffer of 4 GiB - 1 was allocated whole.
    ("rng", "a-buffer-of-4-gib", Program().init().request(0, [("in", 0xFFFFFFFF)])),
    # Replies written over the device's own registers, whose status becomes 0: on virtio-mmio its one window, on
    # PCI the common configuration (window 2, after the MSI-X table and pending bits). The GPU's reset freed the
    # command it answered; the disk's waited for the write that was completing.
    ("gpu", "display-info-into-the-registers",
     Program().init().request(0, [("out", gpu_hdr(0x100)), ("own", 0, 0, 408)])
     .request(0, [("out", gpu_hdr(0x100)), ("own", 2, 0, 408)])),
    ("blk", "write-status-into-the-registers",
     Program().init().request(0, [("out", u32(1) + u32(0) + u64(0)), ("out", b"data", 512), ("own", 0, 0, 0x100)])
     .request(0, [("out", u32(1) + u32(0) + u64(0)), ("out", b"data", 512), ("own", 2, 0, 0x100)])),
    # A scan-out of 16384 by 16384 pixels, which the back end passes on: a surface of 1 GiB for one command.
    ("vhost-user-gpu", "a-scan-out-of-a-gib",
     Program().init().request(0, [("out", gpu_hdr(0x103) + rect(0, 0, 16384, 16384) + u32(0) + u32(1)), ("in", 24)])),
    # An available index 65535 heads on: the balloon took each head, 4096 page numbers at a time, in one
    # notification, for minutes.
    ("balloon", "an-available-index-65535-heads-on",
     Program().init().chain(0, [("out", b"\0", 16384)]).publish(0, 0xFFFF).notify(0)),
    # A shadow virtqueue took a descriptor for the readable part of a chain that had none: a receive buffer's head
    # in the device's ring was a descriptor never written, and a frame to send lost one descriptor of the ring.
    ("vhost-vdpa", "a-receive-buffer-through-the-shadow-ring", Program().init().request(0, [("in", 1526)])),
    # A command's device-writable buffer 8 bytes before the end of RAM, the rest of it mapped through the bounce
    # buffer: without any layout the data started after those 8 bytes, so the adapter ended the bounce buffer's
    # mapping for the disk's transfer while the response, 108 bytes, still reached into it, and the answer was
    # written into freed memory.
    ("scsi", "a-response-into-a-buffer-across-the-end-of-ram",
     Program().init().request(2, [("out", scsi_read(1, 1)), ("end-in", 8, 4096)])),
]

def main():
    for kind, cases in (("seeds", SEEDS), ("regressions", REGRESSIONS)):
        for device, name, program in cases:
            folder = HERE / kind / device
            folder.mkdir(parents=True, exist_ok=True)
            (folder / name).write_bytes(program.code)


if __name__ == "__main__":
    main()
