#!/usr/bin/env python3
"""Writes seeds of the paravirtual IOMMU in front of a block device: a driver brings both up, hands the IOMMU's
request queue its requests, and then has the block device read and write through what they mapped, its own rings
being behind the IOMMU as well. Among the requests: an attach to a domain and to one in bypass, maps of ranges that
overlap, wrap past the top of the address space, end before they start or cover a single byte, unmaps of part of a
mapping, of a range over several and of one never mapped, a probe whose buffer is shorter than its properties, and a
detach and a reset with the block device's requests still to be done. Run it from anywhere after changing the device
target's operations; what it writes is committed."""

import struct
from pathlib import Path

from device_ops import MappedProgram, Windows

HERE = Path(__file__).resolve().parent
CONFIG = "virtio-iommu"

# The common configuration's registers.
DEVICE_FEATURE_SELECT, DEVICE_FEATURE, DRIVER_FEATURE_SELECT, DRIVER_FEATURE = 0x00, 0x04, 0x08, 0x0C
DEVICE_STATUS, QUEUE_SELECT, QUEUE_SIZE, QUEUE_ENABLE, QUEUE_NOTIFY_OFF = 0x14, 0x16, 0x18, 0x1C, 0x1E
QUEUE_DESC, QUEUE_DRIVER, QUEUE_DEVICE = 0x20, 0x28, 0x30
ACKNOWLEDGE, DRIVER, DRIVER_OK, FEATURES_OK = 1, 2, 4, 8
# Features above the first 32: version 1, and accesses through the platform's IOMMU.
VERSION_1, ACCESS_PLATFORM = 1 << 0, 1 << 1
# The IOMMU's: input range, domain range, map and unmap, probe, bypass in its configuration.
IOMMU_FEATURES = 1 << 0 | 1 << 1 | 1 << 2 | 1 << 4 | 1 << 6
NEXT, WRITE = 1, 2

ATTACH, DETACH, MAP, UNMAP, PROBE = 1, 2, 3, 4, 5
ATTACH_BYPASS = 1
MAP_READ, MAP_WRITE, MAP_MMIO = 1, 2, 4
# The block device's function on the bus, which is the endpoint the IOMMU knows it by: bus 0, slot 2.
BLOCK_ENDPOINT = 2 << 3
PROBE_SIZE = 512
BLK_IN, BLK_OUT, BLK_FLUSH = 0, 1, 4
ENTRIES = 16

# Offsets in RAM. The block device's rings and buffers lie in its first megabyte, which the seeds map at the same
# addresses; BUFFERS_IOVA is mapped elsewhere onto the RAM from BUFFERS.
IOMMU_RINGS, IOMMU_EVENTS, REQUESTS, BLOCK_RINGS, BLOCK_REQUESTS, BUFFERS = (
    0x10000, 0x14000, 0x20000, 0x40000, 0x50000, 0x100000)
BUFFERS_IOVA = 0x8000000


class Queue:
    """A split ring in RAM at `offset`, `ENTRIES` long; `base` is the address the device is given for it."""

    def __init__(self, p, ram, offset, base):
        self.p, self.ram, self.offset, self.base = p, ram, offset, base
        # The next free descriptor, and the count of chains made available.
        self.next = 0
        self.chains = 0

    def addresses(self):
        return self.base, self.base + 16 * ENTRIES, self.base + 0x1000

    def add(self, segments):
        """A chain of (address, length, written by the device) segments, made available."""
        head = self.next % ENTRIES
        for i, (address, length, written) in enumerate(segments):
            index = (head + i) % ENTRIES
            last = i == len(segments) - 1
            flags = (0 if last else NEXT) | (WRITE if written else 0)
            self.p.put(self.offset + 16 * index, struct.pack("<QIHH", address, length, flags, (index + 1) % ENTRIES),
                       zeros=True)
        self.p.put(self.offset + 16 * ENTRIES + 4 + 2 * (self.chains % ENTRIES), struct.pack("<H", head), zeros=True)
        self.next += len(segments)
        self.chains += 1
        self.p.put(self.offset + 16 * ENTRIES + 2, struct.pack("<H", self.chains & 0xFFFF), zeros=True)


class Machine:
    def __init__(self):
        self.windows = Windows(CONFIG)
        self.p = MappedProgram(self.windows)
        self.ram, self.ram_size = self.windows.ram
        self.at = {name: self.windows.base(self.windows.named(name)) for name in (
            "virtio-pci-common-virtio-iommu", "virtio-pci-notify-virtio-iommu", "virtio-pci-common-virtio-blk",
            "virtio-pci-notify-virtio-blk")}
        self.iommu = Queue(self.p, self.ram, IOMMU_RINGS, self.ram + IOMMU_RINGS)
        self.events = Queue(self.p, self.ram, IOMMU_EVENTS, self.ram + IOMMU_EVENTS)
        # The block device's rings, at the addresses the identity map gives them.
        self.block = Queue(self.p, self.ram, BLOCK_RINGS, self.ram + BLOCK_RINGS)
        self.request = 0

    def bring_up(self, device, features, queues):
        p, common = self.p, self.at["virtio-pci-common-" + device]
        p.write(common + DEVICE_STATUS, 0, 1)
        p.write(common + DEVICE_STATUS, ACKNOWLEDGE | DRIVER, 1)
        for select, value in enumerate(features):
            p.write(common + DEVICE_FEATURE_SELECT, select)
            p.read(common + DEVICE_FEATURE)
            p.write(common + DRIVER_FEATURE_SELECT, select)
            p.write(common + DRIVER_FEATURE, value)
        p.write(common + DEVICE_STATUS, ACKNOWLEDGE | DRIVER | FEATURES_OK, 1)
        p.read(common + DEVICE_STATUS, 1)
        for index, queue in enumerate(queues):
            # Rings emptied, as a driver does after a reset leaves the last run's indexes in RAM.
            queue.next = queue.chains = 0
            p.put(queue.offset + 16 * ENTRIES, bytes(4), zeros=True)
            p.put(queue.offset + 0x1000, bytes(4), zeros=True)
            p.write(common + QUEUE_SELECT, index, 2)
            p.write(common + QUEUE_SIZE, ENTRIES, 2)
            for register, address in zip((QUEUE_DESC, QUEUE_DRIVER, QUEUE_DEVICE), queue.addresses()):
                p.write(common + register, address & 0xFFFFFFFF)
                p.write(common + register + 4, address >> 32)
            p.read(common + QUEUE_NOTIFY_OFF, 2)
            p.write(common + QUEUE_ENABLE, 1, 2)
        p.write(common + DEVICE_STATUS, ACKNOWLEDGE | DRIVER | FEATURES_OK | DRIVER_OK, 1)

    def start(self):
        self.bring_up("virtio-iommu", [IOMMU_FEATURES, VERSION_1], [self.iommu, self.events])
        # Buffers for the IOMMU's fault reports.
        for i in range(4):
            self.events.add([(self.ram + IOMMU_EVENTS + 0x2000 + 0x40 * i, 0x40, True)])
        self.p.write(self.at["virtio-pci-notify-virtio-iommu"] + 4, 1, 2)
        self.bring_up("virtio-blk", [0, VERSION_1 | ACCESS_PLATFORM], [self.block])

    def send(self, body, answer=4):
        """One request to the IOMMU: its head and body out, then a buffer of `answer` bytes for the device's."""
        at = REQUESTS + 0x200 * (self.request % 64)
        self.request += 1
        self.p.put(at, body, zeros=True)
        self.iommu.add([(self.ram + at, len(body), False), (self.ram + at + 0x100, answer, True)])
        self.p.write(self.at["virtio-pci-notify-virtio-iommu"], 0, 2)

    def attach(self, domain, endpoint=BLOCK_ENDPOINT, flags=0):
        self.send(struct.pack("<B3xIII4x", ATTACH, domain, endpoint, flags))

    def detach(self, domain, endpoint=BLOCK_ENDPOINT):
        self.send(struct.pack("<B3xII8x", DETACH, domain, endpoint))

    def map(self, domain, start, end, phys, flags=MAP_READ | MAP_WRITE):
        self.send(struct.pack("<B3xIQQQI", MAP, domain, start, end & (1 << 64) - 1, phys, flags))

    def unmap(self, domain, start, end):
        self.send(struct.pack("<B3xIQQ4x", UNMAP, domain, start, end & (1 << 64) - 1))

    def probe(self, endpoint=BLOCK_ENDPOINT, answer=PROBE_SIZE + 4):
        self.send(struct.pack("<B3xI64x", PROBE, endpoint), answer)

    def map_block_rings(self, domain):
        """The block device's first megabyte at the same addresses, and its buffers at `BUFFERS_IOVA`."""
        self.map(domain, self.ram, self.ram + 0xFFFFF, self.ram)
        self.map(domain, BUFFERS_IOVA, BUFFERS_IOVA + 0xFFFFF, self.ram + BUFFERS)

    def disk(self, kind, sector, buffers, notify=True):
        """A block request whose data is the (address, length) buffers, as the device sees them."""
        at = BLOCK_REQUESTS + 0x40 * (self.block.chains % ENTRIES)
        self.p.put(at, struct.pack("<IIQ", kind, 0, sector), zeros=True)
        segments = [(self.ram + at, 16, False)]
        segments += [(address, length, kind == BLK_IN) for address, length in buffers]
        segments.append((self.ram + at + 0x20, 1, True))
        self.block.add(segments)
        if notify:
            self.p.write(self.at["virtio-pci-notify-virtio-blk"], 0, 2)

    def step(self):
        self.p.step(1_000_000)


def attached():
    """Both devices brought up, and the block device attached to domain 1 with its rings and buffers mapped."""
    m = Machine()
    m.start()
    m.attach(1)
    m.map_block_rings(1)
    return m


def through_mappings():
    m = attached()
    m.probe()
    m.p.put(BUFFERS, bytes(range(256)) * 4)
    m.disk(BLK_OUT, 8, [(BUFFERS_IOVA, 0x400)])
    m.step()
    m.disk(BLK_IN, 8, [(BUFFERS_IOVA + 0x1000, 0x200), (BUFFERS_IOVA + 0x3000, 0x200)])
    m.step()
    # A buffer that runs past the end of its mapping, and one at an address never mapped.
    m.disk(BLK_IN, 0, [(BUFFERS_IOVA + 0xFFF00, 0x400)])
    m.disk(BLK_IN, 0, [(0x20000000, 0x200)])
    m.disk(BLK_FLUSH, 0, [])
    m.step()
    return bytes(m.p.bytes)


def range_edges():
    m = attached()
    top = (1 << 64) - 1
    for start, end, phys, flags in (
            (BUFFERS_IOVA + 0x80000, BUFFERS_IOVA + 0x17FFFF, m.ram + 0x200000, MAP_READ | MAP_WRITE),  # overlaps
            (BUFFERS_IOVA, BUFFERS_IOVA + 0xFFFFF, m.ram, MAP_READ),  # the same range again
            (0x10000000, 0x10000000, m.ram + BUFFERS, MAP_READ | MAP_WRITE),  # a single byte
            (0x10001000, 0x10000FFF, m.ram + BUFFERS, MAP_READ | MAP_WRITE),  # ends before it starts
            (top - 0xFFF, top, m.ram + BUFFERS, MAP_READ | MAP_WRITE),  # up to the top
            (top - 0xFFF, 0x1000, m.ram + BUFFERS, MAP_READ | MAP_WRITE),  # wraps past it
            (0x20000000, 0x20000FFF, top - 0x7FF, MAP_READ | MAP_WRITE),  # whose physical end wraps
            (0x30000000, 0x30000FFF, m.ram, 0),  # neither read nor write
            (0x31000000, 0x31000FFF, 0x09000000, MAP_MMIO | MAP_READ | MAP_WRITE),  # onto device registers
            (0x32000000, 0x32000FFF, m.ram, 0xF0)):  # with flags it does not know
        m.map(1, start, end, phys, flags)
    m.map(7, 0x40000000, 0x40000FFF, m.ram)  # into a domain nothing attached
    m.disk(BLK_OUT, 0, [(0x10000000, 1), (0x20000000, 0x1000)])
    m.disk(BLK_IN, 0, [(top - 0xFFF, 0x1000), (0x30000000, 0x200), (0x31000000, 0x200)])
    m.step()
    # Part of a mapping, a range over several, one never mapped, and everything.
    m.unmap(1, BUFFERS_IOVA + 0x1000, BUFFERS_IOVA + 0x1FFF)
    m.unmap(1, BUFFERS_IOVA, BUFFERS_IOVA + 0x17FFFF)
    m.unmap(1, 0x50000000, 0x50000FFF)
    m.unmap(1, 0x1000, 0)
    m.disk(BLK_IN, 0, [(BUFFERS_IOVA, 0x200)])
    m.unmap(1, 0, top)
    m.step()
    return bytes(m.p.bytes)


def probe_and_domains():
    m = Machine()
    m.start()
    # Probes of an endpoint that is not there, and whole; requests of an unknown type and of a body shorter than
    # their own.
    m.probe(endpoint=0xFFFF)
    m.probe()
    m.send(struct.pack("<B3x", 9))
    m.send(struct.pack("<B3xI", MAP, 1))
    # Attached in bypass, moved to another domain, to a domain past the range, and the IOMMU itself.
    m.attach(2, flags=ATTACH_BYPASS)
    m.map(2, 0, 0xFFF, m.ram)
    m.disk(BLK_IN, 0, [(m.ram + BUFFERS, 0x200)])
    m.step()
    m.attach(3)
    m.map_block_rings(3)
    m.attach(0xFFFFFFFF)
    m.attach(3, endpoint=1 << 3)
    m.attach(3, flags=0x80)
    m.disk(BLK_IN, 0, [(BUFFERS_IOVA, 0x200)])
    m.step()
    m.detach(2)
    m.detach(3, endpoint=0x1234)
    # A probe whose buffer is shorter than the properties, which breaks the device until its reset, and one with no
    # buffer at all after the reset.
    m.probe(answer=16)
    m.attach(3)
    m.start()
    m.probe(answer=0)
    m.attach(3)
    return bytes(m.p.bytes)


def detach_while_running():
    m = attached()
    # The block device given requests and, before they are done, its domain taken away, a mapping under its
    # buffers removed, and the IOMMU reset; then more requests, and the domain back.
    for i in range(4):
        m.disk(BLK_OUT if i % 2 else BLK_IN, i * 8, [(BUFFERS_IOVA + 0x2000 * i, 0x2000)], notify=i == 3)
    m.detach(1)
    m.disk(BLK_IN, 0, [(BUFFERS_IOVA, 0x200)])
    m.step()
    # The detach left the domain empty, which took it and its mappings away.
    m.attach(1)
    m.map_block_rings(1)
    m.disk(BLK_IN, 0, [(BUFFERS_IOVA, 0x2000)])
    m.unmap(1, BUFFERS_IOVA, BUFFERS_IOVA + 0xFFFFF)
    m.step()
    m.p.write(m.at["virtio-pci-common-virtio-iommu"] + DEVICE_STATUS, 0, 1)
    m.disk(BLK_IN, 0, [(BUFFERS_IOVA, 0x200)])
    m.step()
    m.p.reset()
    m.start()
    m.attach(1)
    m.map_block_rings(1)
    m.disk(BLK_IN, 0, [(BUFFERS_IOVA, 0x200)])
    m.step()
    return bytes(m.p.bytes)


folder = HERE / "seeds" / CONFIG
folder.mkdir(parents=True, exist_ok=True)
for name, make in {"through-mappings": through_mappings, "range-edges": range_edges,
                   "probe-and-domains": probe_and_domains, "detach-while-running": detach_while_running}.items():
    (folder / name).write_bytes(make())
