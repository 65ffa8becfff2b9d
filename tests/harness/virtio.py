"""A polled virtio driver for device tests through the test protocol, on the "virt" board: a version 1 device
behind virtio-mmio (version 2 registers) or behind a modern PCI function, with split rings in guest RAM, or packed
ones when the device was given packed=on and the driver accepts RING_PACKED."""

import base64
import struct

from .waiting import step_until

RAM = 0x4000_0000
RINGS = RAM + 0x10_0000
BUFFERS = RAM + 0x40_0000
MMIO_BASE, MMIO_SIZE, MMIO_COUNT = 0x0a00_0000, 0x200, 32
ECAM, BAR = 0x40_1000_0000, 0x1000_0000
VERSION_1 = 1 << 32
ACKNOWLEDGE, DRIVER, DRIVER_OK, FEATURES_OK, NEEDS_RESET = 1, 2, 4, 8, 0x40
NEXT, WRITE, INDIRECT = 1, 2, 4
INDIRECT_DESC = 1 << 28
EVENT_IDX = 1 << 29
RING_RESET = 1 << 40
RING_PACKED = 1 << 34
PACKED_AVAIL, PACKED_USED = 1 << 7, 1 << 15

# How each transport is put on the command line: the device's name from its kind, and the options.
TRANSPORTS = {
    "mmio": ("virtio-{}-device", "-global virtio-mmio.force-legacy=false"),
    "pci": ("virtio-{}-pci", ",ioeventfd=on"),
    "pci-no-ioeventfd": ("virtio-{}-pci", ",ioeventfd=off"),
}


def device_options(transport, kind, options=""):
    """The -device option (and any other) for a device of `kind` ("scsi", "rng", ...) on `transport`."""
    name, extra = TRANSPORTS[transport]
    if extra.startswith(","):
        return f"-device {name.format(kind)}{options}{extra}"
    return f"{extra} -device {name.format(kind)}{options}"


class Virtio:
    """The driver. `z` is the test protocol; `queues` are brought up with `queue_size` entries each and the
    features of `features` that the device offers are accepted. A PCI function is looked for on `bus`, whose bridges
    the test has set up."""

    def __init__(self, z, transport, device_id, queues, features=VERSION_1, queue_size=16, bus=0):
        self.z = z
        self.size = queue_size
        self.queues = queues
        self.mmio = transport == "mmio"
        if self.mmio:
            self._find_mmio(device_id)
        else:
            self._find_pci(device_id, bus)
        self.buffer = BUFFERS
        self.start(features)

    def _find_mmio(self, device_id):
        z = self.z
        for i in range(MMIO_COUNT):
            base = MMIO_BASE + i * MMIO_SIZE
            if z.readl(base + 0x8) == device_id:
                assert z.readl(base + 0x4) == 2, "a legacy transport"
                self.base = base
                return
        raise AssertionError(f"no virtio-mmio transport has device {device_id}")

    def _find_pci(self, device_id, bus):
        z = self.z
        for devfn in range(0, 256, 8):
            config = ECAM + (bus << 20) + (devfn << 12)
            ident = z.readl(config)
            if ident & 0xffff != 0x1af4:
                continue
            # A modern-only function, or a transitional one whose subsystem names the device.
            if ident >> 16 == 0x1040 + device_id or (ident >> 16 < 0x1040 and z.readw(config + 0x2e) == device_id):
                break
        else:
            raise AssertionError(f"no modern virtio PCI function for device {device_id}")
        caps = {}
        pointer = z.readb(config + 0x34)
        while pointer:
            if z.readb(config + pointer) == 0x09:
                kind, bar = z.readb(config + pointer + 3), z.readb(config + pointer + 4)
                caps.setdefault(kind, (bar, z.readl(config + pointer + 8), pointer))
            pointer = z.readb(config + pointer + 1)
        bar = caps[1][0]
        z.writel(config + 0x10 + 4 * bar, BAR)
        z.writel(config + 0x14 + 4 * bar, 0)
        z.writew(config + 0x04, 0x6)
        self.common = BAR + caps[1][1]
        self.notify_base = BAR + caps[2][1]
        self.multiplier = z.readl(config + caps[2][2] + 16)
        self.device_config = BAR + caps[4][1] if 4 in caps else None
        self.isr = BAR + caps[3][1]

    def ring(self, q):
        return RINGS + q * 0x4000

    def status(self):
        return self.z.readl(self.base + 0x70) if self.mmio else self.z.readb(self.common + 20)

    def set_status(self, value):
        if self.mmio:
            self.z.writel(self.base + 0x70, value)
        else:
            self.z.writeb(self.common + 20, value)

    def start(self, features):
        """Resets the device and brings it up again with empty rings."""
        z = self.z
        self.avail = [0] * self.queues
        self.used = [0] * self.queues
        self.next_desc = [0] * self.queues
        self.set_status(0)
        self.set_status(ACKNOWLEDGE | DRIVER)
        for q in range(self.queues):
            z.write(self.ring(q), bytes(0x4000))
        if self.mmio:
            b = self.base
            offered = 0
            for word in (0, 1):
                z.writel(b + 0x14, word)
                offered |= z.readl(b + 0x10) << (32 * word)
            accepted = offered & features
            for word in (0, 1):
                z.writel(b + 0x24, word)
                z.writel(b + 0x20, (accepted >> (32 * word)) & 0xffff_ffff)
            self.set_status(ACKNOWLEDGE | DRIVER | FEATURES_OK)
            for q in range(self.queues):
                z.writel(b + 0x30, q)
                assert z.readl(b + 0x34) >= self.size, f"queue {q} is missing or too small"
                z.writel(b + 0x38, self.size)
                for offset, address in ((0x80, self.ring(q)), (0x90, self.ring(q) + 0x1000),
                                        (0xa0, self.ring(q) + 0x2000)):
                    z.writel(b + offset, address & 0xffff_ffff)
                    z.writel(b + offset + 4, address >> 32)
                z.writel(b + 0x44, 1)
        else:
            c = self.common
            offered = 0
            for word in (0, 1):
                z.writel(c + 0, word)
                offered |= z.readl(c + 4) << (32 * word)
            accepted = offered & features
            for word in (0, 1):
                z.writel(c + 8, word)
                z.writel(c + 12, (accepted >> (32 * word)) & 0xffff_ffff)
            self.set_status(ACKNOWLEDGE | DRIVER | FEATURES_OK)
            self.notify_at = []
            for q in range(self.queues):
                z.writew(c + 22, q)
                assert z.readw(c + 24) >= self.size, f"queue {q} is missing or too small"
                z.writew(c + 24, self.size)
                z.writeq(c + 32, self.ring(q))
                z.writeq(c + 40, self.ring(q) + 0x1000)
                z.writeq(c + 48, self.ring(q) + 0x2000)
                z.writew(c + 28, 1)
                self.notify_at.append(self.notify_base + z.readw(c + 30) * self.multiplier)
        assert self.status() & FEATURES_OK
        self.features = accepted
        self.packed = bool(accepted & RING_PACKED)
        # Packed rings: the driver's wrap counter for its next descriptor, the device's for the next used one, and
        # how many descriptors each buffer id took.
        self.avail_wrap = [True] * self.queues
        self.used_wrap = [True] * self.queues
        self.chain_lengths = [{} for _ in range(self.queues)]
        self.set_status(ACKNOWLEDGE | DRIVER | FEATURES_OK | DRIVER_OK)

    def queue_reset_commands(self, q, clear=True):
        """The test protocol's commands that reset queue `q` alone, as a driver that accepted RING_RESET does (PCI
        only), and set it up again over emptied rings (over the same ones without `clear`); for a test that sends
        them without waiting for each."""
        assert not self.mmio, "virtio-mmio has no queue reset"
        c, ring = self.common, self.ring(q)
        self.avail[q] = self.used[q] = self.next_desc[q] = 0
        clearing = [("b64write", hex(ring), 0x4000, base64.b64encode(bytes(0x4000)).decode())] if clear else []
        return [("writew", hex(c + 22), hex(q)), ("writew", hex(c + 0x3a), "0x1"), *clearing,
                ("writew", hex(c + 24), hex(self.size)), ("writeq", hex(c + 32), hex(ring)),
                ("writeq", hex(c + 40), hex(ring + 0x1000)), ("writeq", hex(c + 48), hex(ring + 0x2000)),
                ("writew", hex(c + 28), "0x1")]

    def reset_queue(self, q):
        """Resets queue `q` alone and sets it up again (see queue_reset_commands)."""
        commands = self.queue_reset_commands(q)
        for command in commands[:2]:
            self.z(*command)
        assert self.z.readw(self.common + 0x3a) == 0, "the queue reset has not ended"
        assert self.z.readw(self.common + 28) == 0, "the queue is still enabled"
        for command in commands[2:]:
            self.z(*command)

    def alloc(self, data_or_length):
        """Guest memory for a buffer, filled with the bytes given or with 0xEE."""
        data = data_or_length if isinstance(data_or_length, (bytes, bytearray)) else b"\xee" * data_or_length
        address = self.buffer
        self.buffer += (len(data) + 0xfff) & ~0xfff or 0x1000
        self.z.write(address, data)
        return address

    def _offer_packed(self, q, descriptors):
        """Puts the (address, length, flags) `descriptors` in the packed ring as one chain, the head's flags last;
        returns the chain's buffer id, which is its head's position."""
        z, ring = self.z, self.ring(q)
        head = self.next_desc[q]
        writes = []
        position = head
        for address, length, flags in descriptors:
            marks = PACKED_AVAIL if self.avail_wrap[q] else PACKED_USED
            writes.append((position, struct.pack("<QIHH", address, length, head, flags | marks)))
            position += 1
            if position == self.size:
                position = 0
                self.avail_wrap[q] = not self.avail_wrap[q]
        self.next_desc[q] = position
        for position, entry in writes[1:]:
            z.write(ring + 16 * position, entry)
        z.write(ring + 16 * head, writes[0][1][:14])
        z.writew(ring + 16 * head + 14, struct.unpack_from("<H", writes[0][1], 14)[0])
        self.chain_lengths[q][head] = len(descriptors)
        return head

    def offer(self, q, chain):
        """Puts `chain` in the ring, (address, length, writable) for each descriptor, without notifying; returns
        its head."""
        if self.packed:
            return self._offer_packed(q, [(address, length, (NEXT if i + 1 < len(chain) else 0) |
                                           (WRITE if writable else 0))
                                          for i, (address, length, writable) in enumerate(chain)])
        z, ring = self.z, self.ring(q)
        indices = [(self.next_desc[q] + i) % self.size for i in range(len(chain))]
        self.next_desc[q] = (self.next_desc[q] + len(chain)) % self.size
        for i, (address, length, writable) in enumerate(chain):
            more = i + 1 < len(chain)
            flags = (NEXT if more else 0) | (WRITE if writable else 0)
            z.write(ring + 16 * indices[i],
                    struct.pack("<QIHH", address, length, flags, indices[i + 1] if more else 0))
        z.writew(ring + 0x1000 + 4 + 2 * (self.avail[q] % self.size), indices[0])
        self.avail[q] += 1
        z.writew(ring + 0x1000 + 2, self.avail[q] & 0xffff)
        return indices[0]

    def offer_indirect(self, q, table):
        """Puts one ring descriptor in the ring that points at a table of `table`'s descriptors, chained in order;
        returns its head. A packed ring's table holds packed descriptors, whose flags come after the buffer id and
        whose order alone makes the chain."""
        if self.packed:
            entries = b"".join(struct.pack("<QIHH", address, length, 0, WRITE if writable else 0)
                               for address, length, writable in table)
            return self._offer_packed(q, [(self.alloc(entries), len(entries), INDIRECT)])
        entries = b"".join(
            struct.pack("<QIHH", address, length, (NEXT if i + 1 < len(table) else 0) | (WRITE if writable else 0),
                        i + 1 if i + 1 < len(table) else 0)
            for i, (address, length, writable) in enumerate(table))
        z, ring, head = self.z, self.ring(q), self.next_desc[q]
        self.next_desc[q] = (head + 1) % self.size
        z.write(ring + 16 * head, struct.pack("<QIHH", self.alloc(entries), len(entries), INDIRECT, 0))
        z.writew(ring + 0x1000 + 4 + 2 * (self.avail[q] % self.size), head)
        self.avail[q] += 1
        z.writew(ring + 0x1000 + 2, self.avail[q] & 0xffff)
        return head

    def notify(self, q):
        if self.mmio:
            self.z.writel(self.base + 0x50, q)
        else:
            self.z.writew(self.notify_at[q], q)

    def submit(self, q, chain):
        head = self.offer(q, chain)
        self.notify(q)
        return head

    def poll_used(self, q):
        """The (head, written length) of the next used element, or None."""
        z, ring = self.z, self.ring(q)
        if self.packed:
            position = self.used[q]
            _, length, buffer_id, flags = struct.unpack("<QIHH", z.read(ring + 16 * position, 16))
            marks = PACKED_AVAIL | PACKED_USED if self.used_wrap[q] else 0
            if flags & (PACKED_AVAIL | PACKED_USED) != marks:
                return None
            position += self.chain_lengths[q].pop(buffer_id, 1)
            if position >= self.size:
                position -= self.size
                self.used_wrap[q] = not self.used_wrap[q]
            self.used[q] = position
            return buffer_id, length
        if z.readw(ring + 0x2000 + 2) == self.used[q] & 0xffff:
            return None
        slot = self.used[q] % self.size
        self.used[q] += 1
        return struct.unpack("<II", z.read(ring + 0x2000 + 4 + 8 * slot, 8))

    def wait_used(self, q, steps=2000):
        """Waits for the next used element, letting the guest's clock go on by at most `steps` milliseconds, and the
        host's work as long as it needs (see step_until)."""
        return step_until(self.z, lambda: self.poll_used(q), f"queue {q} gave nothing back", steps)

    def request(self, q, out, in_len):
        """Sends the device-readable bytes `out` with a device-writable buffer of `in_len` bytes; returns the
        written length and the buffer's bytes."""
        out_address = self.alloc(out)
        in_address = self.alloc(in_len)
        self.submit(q, [(out_address, len(out), False), (in_address, in_len, True)])
        _, written = self.wait_used(q)
        return written, self.z.read(in_address, in_len)
