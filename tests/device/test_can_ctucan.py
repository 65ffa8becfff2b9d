"""The CTU CAN FD PCI card through the test protocol: its two cores on one bus, transmit buffers sent by
priority, the receive buffer's word records for classic and FD frames, overrun, frames that reach an SJA1000 on
the same bus, and saved state."""

import struct

import pytest

from harness.waiting import wait_until

ECAM = 0x40_1000_0000
MMIO = 0x1000_0000
PIO = 0x3EFF_0000
ID_BAR, CORES = MMIO, MMIO + 0x10000
MODE, STATUS, COMMAND, INT_STAT, INT_ENA_SET = 0x04, 0x08, 0x0C, 0x10, 0x14
RX_MEM_INFO, RX_POINTERS, RX_STATUS, RX_DATA, TX_STATUS, TX_COMMAND, TX_PRIORITY = (
    0x60, 0x64, 0x68, 0x6C, 0x70, 0x74, 0x78)
RX_FR_CTR, TX_FR_CTR, YOLO = 0x84, 0x88, 0x90
ENA = 1 << 22
BASE = "-M virt -cpu cortex-a57 -m 128M -nodefaults -object can-bus,id=bus0"


class Core:
    def __init__(self, z, base):
        self.z, self.base = z, base

    def __getitem__(self, reg):
        return self.z.readl(self.base + reg)

    def __setitem__(self, reg, value):
        self.z.writel(self.base + reg, value)

    def load(self, buffer, ident, data=b"", fd=False, extended=False):
        dlc = len(data) if len(data) <= 8 else {12: 9, 16: 10, 20: 11, 24: 12, 32: 13, 48: 14, 64: 15}[len(data)]
        fmt = dlc | (0x80 if fd else 0) | (0x40 if extended else 0)
        word = ident if extended else ident << 18
        self.z.write(self.base + 0x100 * (buffer + 1), struct.pack("<4I", fmt, word, 0, 0) + data.ljust(64, b"\0"))

    def pop(self, words):
        return [self[RX_DATA] for _ in range(words)]


def find(z, device_id):
    for devfn in range(0, 256, 8):
        if z.readl(ECAM + (devfn << 12)) == device_id:
            return ECAM + (devfn << 12)
    pytest.fail(f"no {device_id:#x}")


@pytest.fixture
def cores(launch):
    vm = launch(BASE, "-device ctucan_pci,canbus0=bus0,canbus1=bus0,addr=3", "-device kvaser_pci,canbus=bus0,addr=4",
                ztest=True)
    z = vm.ztest
    config = find(z, 0xFF00_1760)
    assert z.readl(config + 0x2C) == 0xFF00_1760 and z.readw(config + 0x0A) == 0x0C09
    z.writel(config + 0x10, ID_BAR)
    z.writel(config + 0x14, CORES)
    z.writew(config + 0x04, 0x2)
    kvaser = find(z, 0x8406_10E8)
    z.writel(kvaser + 0x14, 0x1100)
    z.writew(kvaser + 0x04, 0x1)
    a, b = Core(z, CORES), Core(z, CORES + 0x4000)
    for core in (a, b):
        assert core[0] == 0x0202_CAFD and core[YOLO] == 0xDEAD_BEEF and core[TX_STATUS] == 0x8888
        core[MODE] = ENA
    return vm, z, a, b


def test_identification(cores):
    _, z, _, _ = cores
    assert z.readl(ID_BAR) == 0xC000_0002 and z.readb(ID_BAR + 3) == 0xC0 and z.readl(ID_BAR + 4) == 0


def test_priorities_records_and_the_other_controllers(cores):
    _, z, a, b = cores
    # Priority 0 never goes; setting the priority alone sends nothing.
    a.load(0, 0x123, b"\x01\x02\x03")
    a[TX_COMMAND] = 1 << 8 | 0x2
    assert a[TX_STATUS] & 0xF == 1 and b[RX_STATUS] & 1
    a[TX_PRIORITY] = 0x0001
    assert a[TX_STATUS] & 0xF == 1
    # Abort then set-ready in one command leaves it ready, and now it goes.
    a[TX_COMMAND] = 1 << 8 | 0x6
    assert a[TX_STATUS] & 0xF == 4 and a[TX_FR_CTR] == 1
    assert b[RX_STATUS] == 1 << 4 and b[STATUS] & 1
    # A classic frame of three bytes: 20 bytes, four words following.
    assert b.pop(5) == [3 | 4 << 11, 0x123 << 18, 0, 0, 0x030201]
    assert b[RX_STATUS] & 1 and b[RX_DATA] == 0 and b[STATUS] & 0x80

    # Two ready buffers of equal priority go lowest first, in one command.
    a.load(1, 0x10, b"\xAA")
    a.load(3, 0x11, b"\xBB")
    a[TX_PRIORITY] = 0x5050
    a[TX_COMMAND] = 0xA << 8 | 0x2
    assert [b.pop(5)[1] >> 18 for _ in range(2)] == [0x10, 0x11]
    # A 64-byte FD frame with an extended identifier: 80 bytes, 19 words following.
    payload = bytes(range(64))
    a.load(1, 0x1ABCDE, payload, fd=True, extended=True)
    a[TX_COMMAND] = 0x2 << 8 | 0x2
    words = b.pop(20)
    assert words[0] == 15 | 0x80 | 0x40 | 19 << 11 and words[1] == 0x1ABCDE
    assert b"".join(struct.pack("<I", w) for w in words[4:]) == payload
    assert b[RX_FR_CTR] == 4 and b[RX_STATUS] & 1

    # An SJA1000 in PeliCAN mode on the same bus takes classic frames and lets FD frames pass.
    sja = PIO + 0x1100
    z.writeb(sja + 31, 0x80)
    for i in range(4):
        z.writeb(sja + 20 + i, 0xFF)
    z.writeb(sja + 0, 0x08)
    a.load(1, 0x1ABCDE, payload, fd=True, extended=True)
    a[TX_COMMAND] = 0x2 << 8 | 0x2
    assert z.readb(sja + 2) & 1 == 0
    a.load(1, 0x55, b"\x99")
    a[TX_COMMAND] = 0x2 << 8 | 0x2
    assert z.readb(sja + 2) & 1
    assert bytes(z.readb(sja + 16 + i) for i in range(4)) == bytes([0x01, 0x0A, 0xA0, 0x99])


def test_overrun_and_interrupts(cores):
    _, z, a, b = cores
    b[INT_ENA_SET] = 1 << 3
    a[TX_PRIORITY] = 0x1
    # 8180 bytes stored in records of 80, 20 bytes each: 102 * 80 = 8160, plus one of 20.
    a.load(0, 1, bytes(64), fd=True)
    for _ in range(102):
        a[TX_COMMAND] = 1 << 8 | 0x2
    a.load(0, 1, b"\x01\x02\x03")
    a[TX_COMMAND] = 1 << 8 | 0x2
    assert (b[RX_MEM_INFO] >> 16) * 4 == 8192 - 8180
    assert b[STATUS] & 2 == 0
    a.load(0, 2, b"")
    a[TX_COMMAND] = 1 << 8 | 0x2
    assert b[STATUS] & 2 and b[INT_STAT] & (1 << 3)
    assert b[RX_POINTERS] == (8180 & 0xFFF)
    # Clearing the overrun, then emptying the buffer.
    b[COMMAND] = 1 << 3 | 1 << 2
    assert b[STATUS] & 2 == 0 and b[RX_STATUS] & 1 and b[RX_MEM_INFO] >> 16 == 2048


def test_both_cores_hold_the_shared_pin(cores):
    _, z, a, b = cores
    config = find(z, 0xFF00_1760)
    pin = lambda: bool(z.readw(config + 0x06) & 0x08)
    a[INT_ENA_SET] = 1 << 1  # transmitted
    b[INT_ENA_SET] = 1 << 0  # received
    a[TX_PRIORITY] = 0x1
    a.load(0, 0x9, b"\x01")
    a[TX_COMMAND] = 1 << 8 | 0x2
    assert a[INT_STAT] & 2 and b[INT_STAT] & 1 and pin()
    # The first core's acknowledge leaves the pin to the second.
    a[INT_STAT] = 0xFFFF_FFFF
    assert pin()
    b[INT_STAT] = 0xFFFF_FFFF
    assert not pin()


def test_saved_state(cores, launch, tmp_path):
    vm, z, a, b = cores
    a[TX_PRIORITY] = 0x1
    a.load(0, 0x7, b"\x42")
    a[TX_COMMAND] = 1 << 8 | 0x2
    stream = tmp_path / "stream"
    vm.zmp("stop")
    vm.zmp("migrate", uri=f"exec:cat > {stream}")
    wait_until(lambda: vm.zmp("query-migrate").get("status") == "completed", lambda: vm.zmp("query-migrate"),
               timeout=60, interval=0.05)
    destination = launch(BASE, "-device ctucan_pci,canbus0=bus0,canbus1=bus0,addr=3",
                         "-device kvaser_pci,canbus=bus0,addr=4", f"-incoming 'exec:cat {stream}'", ztest=True)
    wait_until(lambda: destination.zmp("query-status")["status"] != "inmigrate", timeout=60, interval=0.05)
    b = Core(destination.ztest, CORES + 0x4000)
    assert b[MODE] == ENA and b.pop(5) == [1 | 4 << 11, 0x7 << 18, 0, 0, 0x42]
