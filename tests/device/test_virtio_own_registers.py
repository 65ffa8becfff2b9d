"""Virtio devices whose guest points a buffer of a request at the device's own register window, on the MMIO and PCI
transports, with ioeventfd on and off: writing the answer back must not reach the registers, since a reset there
would free or drain the very request that is being answered. The write is refused, the request completes, and the
device goes on working."""

import struct

import pytest

from harness.vm import QUARANTINE_PEAK
from harness.waiting import step_until

RAM = 0x4000_0000
RINGS = RAM + 0x10_0000
BUFFERS = RAM + 0x20_0000
QUEUE_SIZE = 16
MMIO_BASE, MMIO_SIZE, MMIO_COUNT = 0x0a00_0000, 0x200, 32
ECAM, BAR = 0x40_1000_0000, 0x1000_0000
VERSION_1 = 1 << 32
ACKNOWLEDGE, DRIVER, DRIVER_OK, FEATURES_OK, NEEDS_RESET = 1, 2, 4, 8, 0x40
# The most memory one of these machines may hold: 128 MiB of RAM and what the program itself needs.
PEAK_LIMIT = (384 << 20) + QUARANTINE_PEAK


class Transport:
    """The registers a driver needs, behind either transport."""

    def __init__(self, z, kind, device_id):
        self.z = z
        if kind == "mmio":
            self._find_mmio(device_id)
        else:
            self._find_pci(device_id)

    def _find_mmio(self, device_id):
        z = self.z
        for i in range(MMIO_COUNT):
            base = MMIO_BASE + i * MMIO_SIZE
            if z.readl(base + 0x8) == device_id:
                assert z.readl(base + 0x4) == 2
                self.base = base
                break
        else:
            pytest.fail(f"no virtio-mmio transport has device {device_id}")
        self.status = base + 0x70
        self.notify_address = lambda q: base + 0x50

    def _find_pci(self, device_id):
        z = self.z
        for devfn in range(0, 256, 8):
            config = ECAM + (devfn << 12)
            if z.readl(config) == ((0x1040 + device_id) << 16 | 0x1af4):
                break
        else:
            pytest.fail(f"no modern virtio PCI function for device {device_id}")
        caps = {}
        pointer = z.readb(config + 0x34)
        while pointer:
            if z.readb(config + pointer) == 0x09:
                kind, bar = z.readb(config + pointer + 3), z.readb(config + pointer + 4)
                caps.setdefault(kind, (bar, z.readl(config + pointer + 8), pointer))
            pointer = z.readb(config + pointer + 1)
        bar = caps[1][0]
        z.writel(config + 0x10 + 4 * bar, BAR | 0x4)
        z.writel(config + 0x14 + 4 * bar, 0)
        z.writew(config + 0x04, 0x6)
        self.common = BAR + caps[1][1]
        self.status = self.common + 20
        notify, multiplier = BAR + caps[2][1], z.readl(config + caps[2][2] + 16)

        def notify_address(q):
            z.writew(self.common + 22, q)
            return notify + z.readw(self.common + 30) * multiplier
        self.notify_address = notify_address

    def device_status(self):
        return self.z.readl(self.status) & 0xff if hasattr(self, "base") else self.z.readb(self.status)

    def set_status(self, value):
        (self.z.writel if hasattr(self, "base") else self.z.writeb)(self.status, value)

    def start(self, queues):
        z = self.z
        self.set_status(0)
        self.set_status(ACKNOWLEDGE | DRIVER)
        if hasattr(self, "base"):
            b = self.base
            z.writel(b + 0x24, 1)
            z.writel(b + 0x20, 1)  # VIRTIO_F_VERSION_1
            self.set_status(ACKNOWLEDGE | DRIVER | FEATURES_OK)
            for q in range(queues):
                ring = RINGS + q * 0x4000
                z.writel(b + 0x30, q)
                z.writel(b + 0x38, QUEUE_SIZE)
                for offset, address in ((0x80, ring), (0x90, ring + 0x1000), (0xa0, ring + 0x2000)):
                    z.writel(b + offset, address & 0xffff_ffff)
                    z.writel(b + offset + 4, address >> 32)
                z.writel(b + 0x44, 1)
        else:
            c = self.common
            z.writel(c + 8, 1)
            z.writel(c + 12, 1)  # VIRTIO_F_VERSION_1
            self.set_status(ACKNOWLEDGE | DRIVER | FEATURES_OK)
            for q in range(queues):
                ring = RINGS + q * 0x4000
                z.writew(c + 22, q)
                z.writew(c + 24, QUEUE_SIZE)
                z.writeq(c + 32, ring)
                z.writeq(c + 40, ring + 0x1000)
                z.writeq(c + 48, ring + 0x2000)
                z.writew(c + 28, 1)
        assert self.device_status() & FEATURES_OK
        self.set_status(ACKNOWLEDGE | DRIVER | FEATURES_OK | DRIVER_OK)


class Driver:
    """Polled split queues over a transport; rings at RINGS, one request at a time on each queue."""

    def __init__(self, z, transport, queues):
        self.z, self.t = z, transport
        for q in range(queues):
            z.write(RINGS + q * 0x4000, bytes(0x4000))
        transport.start(queues)
        self.avail = [0] * queues
        self.used = [0] * queues

    def submit(self, q, chain):
        """Offers `chain`, (address, length, writable) for each descriptor, and notifies."""
        z, ring = self.z, RINGS + q * 0x4000
        for i, (address, length, writable) in enumerate(chain):
            flags = (1 if i + 1 < len(chain) else 0) | (2 if writable else 0)
            z.write(ring + 16 * i, struct.pack("<QIHH", address, length, flags, i + 1))
        z.writew(ring + 0x1000 + 4 + 2 * (self.avail[q] % QUEUE_SIZE), 0)
        self.avail[q] += 1
        z.writew(ring + 0x1000 + 2, self.avail[q] & 0xffff)
        (z.writel if hasattr(self.t, "base") else z.writew)(self.t.notify_address(q), q)

    def wait_used(self, q):
        """The length of the next used element; the device works on the guest's clock or in the main loop."""
        z, ring = self.z, RINGS + q * 0x4000
        step_until(z, lambda: z.readw(ring + 0x2000 + 2) != self.used[q], f"queue {q} gave nothing back")
        slot = self.used[q] % QUEUE_SIZE
        self.used[q] += 1
        return struct.unpack("<II", z.read(ring + 0x2000 + 4 + 8 * slot, 8))[1]


TRANSPORTS = {
    "mmio": ("virtio-{}-device{}", "-global virtio-mmio.force-legacy=false"),
    "pci": ("virtio-{}-pci{},disable-legacy=on,ioeventfd=off", ""),
    "pci-ioeventfd": ("virtio-{}-pci{},disable-legacy=on,ioeventfd=on", ""),
}


def machine(launch, transport, device, properties="", extra="", after=""):
    model, options = TRANSPORTS[transport]
    return launch(f"-M virt -cpu cortex-a57 -m 128M -nodefaults {options} {extra} "
                  f"-device {model.format(device, properties)} {after} -d guest_errors", ztest=True)


def blocked(vm):
    return "Blocked re-entrant access" in vm.output


@pytest.mark.parametrize("transport, iothread", [(name, False) for name in TRANSPORTS] + [("pci-ioeventfd", True)])
def test_block_status_written_into_own_registers(launch, tmp_path, transport, iothread):
    """A write whose status byte lies on the transport's Status register: a reset from there would drain the block
    backend, which waits for the request that is completing. With an I/O thread, which reaches no register without
    the big lock that the main loop may hold while it waits for the thread, such a buffer breaks the device."""
    disk = tmp_path / "disk.img"
    disk.write_bytes(bytes(1 << 20))
    drive = f"-drive if=none,id=d0,format=raw,file={disk}" + (" -object iothread,id=io0" if iothread else "")
    vm = machine(launch, transport, "blk", ",drive=d0" + (",iothread=io0" if iothread else ""), drive)
    z = vm.ztest
    t = Transport(z, transport, 2)
    d = Driver(z, t, 1)
    header, data, status = BUFFERS, BUFFERS + 0x1000, BUFFERS + 0x2000
    payload = bytes(range(256)) * 2
    z.write(header, struct.pack("<IIQ", 1, 0, 3))  # VIRTIO_BLK_T_OUT at sector 3
    z.write(data, payload)
    # Four zero bytes, the status last: the transport's register is a word wide.
    d.submit(0, [(header, 16, False), (data, 512, False), (t.status, 4, True)])
    if iothread:
        step_until(z, lambda: t.device_status() & NEEDS_RESET, "the device never asked for a reset")
        assert "a queue served outside the main loop has a ring or a buffer outside RAM" in vm.output
        return
    assert d.wait_used(0) == 1  # what was written: the status byte
    assert t.device_status() == ACKNOWLEDGE | DRIVER | FEATURES_OK | DRIVER_OK
    assert blocked(vm)

    # The device goes on: the data reached the disk, and a read brings it back with a status in RAM.
    z.write(header, struct.pack("<IIQ", 0, 0, 3))  # VIRTIO_BLK_T_IN
    z.write(status, b"\xff")
    d.submit(0, [(header, 16, False), (data + 0x800, 512, True), (status, 1, True)])
    assert d.wait_used(0) == 513
    assert z.read(status, 1) == b"\0"
    assert z.read(data + 0x800, 512) == payload
    assert disk.read_bytes()[3 * 512:4 * 512] == payload
    peak = vm.peak_memory()
    print(f"peak resident memory: {peak >> 20} MiB")
    assert peak < PEAK_LIMIT


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_gpu_display_information_written_into_own_registers(launch, transport):
    """GET_DISPLAY_INFO answered into the register window, with a zero byte of the answer on Status: a reset from
    there would free the command being answered."""
    vm = machine(launch, transport, "gpu")
    z = vm.ztest
    t = Transport(z, transport, 16)
    d = Driver(z, t, 2)
    command, answer = BUFFERS, BUFFERS + 0x1000
    z.write(command, struct.pack("<IIQIB3x", 0x100, 0, 0, 0, 0))
    # Bytes 20 to 23 of the answer (the ring index and padding) are zero.
    d.submit(0, [(command, 24, False), (t.status - 20, 408, True)])
    assert d.wait_used(0) == 408
    assert t.device_status() == ACKNOWLEDGE | DRIVER | FEATURES_OK | DRIVER_OK
    assert blocked(vm)

    d.submit(0, [(command, 24, False), (answer, 408, True)])
    assert d.wait_used(0) == 408
    kind, = struct.unpack("<I", z.read(answer, 4))
    assert kind == 0x1101  # VIRTIO_GPU_RESP_OK_DISPLAY_INFO
    peak = vm.peak_memory()
    print(f"peak resident memory: {peak >> 20} MiB")
    assert peak < PEAK_LIMIT

