"""SJA1000 controllers on PCI cards through the test protocol: two Kvaser cards on one bus exchange frames in
PeliCAN and BasicCAN mode, and the FIFO, the acceptance filter, the interrupt register, the bridge's interrupt
gate and the MIOe card's register spacing behave as the chip does."""


import pytest

from harness.waiting import wait_until

ECAM = 0x40_1000_0000
PIO = 0x3EFF_0000
BASE = "-M virt -cpu cortex-a57 -m 128M -nodefaults -object can-bus,id=bus0"
MOD, CMR, SR, IR, IER, ACR0, AMR0, TXB, RXB, CDR = 0, 1, 2, 3, 4, 16, 20, 16, 16, 31


def cards(z, device_id):
    found = []
    for devfn in range(0, 256, 8):
        if z.readl(ECAM + (devfn << 12)) == device_id:
            found.append(ECAM + (devfn << 12))
    return found


class Sja:
    def __init__(self, z, base, spacing=1):
        self.z, self.base, self.spacing = z, base, spacing

    def __getitem__(self, reg):
        return self.z.readb(self.base + reg * self.spacing)

    def __setitem__(self, reg, value):
        self.z.writeb(self.base + reg * self.spacing, value)

    def pelican(self, acr=(0, 0, 0, 0), amr=(0xFF,) * 4, single=True):
        self[CDR] = 0x80
        self[MOD] = 0x01
        for i in range(4):
            self[ACR0 + i] = acr[i]
            self[AMR0 + i] = amr[i]
        self[IER] = 0xFF
        self[MOD] = 0x08 if single else 0x00

    def send_standard(self, ident, data=b"", remote=False):
        self[TXB] = (0x40 if remote else 0) | len(data)
        self[TXB + 1] = ident >> 3
        self[TXB + 2] = (ident & 7) << 5
        for i, byte in enumerate(data):
            self[TXB + 3 + i] = byte
        self[CMR] = 0x01

    def read_entry(self, size):
        data = bytes(self[RXB + i] for i in range(size))
        self[CMR] = 0x04
        return data


@pytest.fixture
def pair(launch):
    vm = launch(BASE, "-device kvaser_pci,canbus=bus0,addr=3", "-device kvaser_pci,canbus=bus0,addr=4", ztest=True)
    z = vm.ztest
    configs = cards(z, 0x8406_10E8)
    assert len(configs) == 2
    sjas = []
    for i, config in enumerate(configs):
        z.writel(config + 0x10, 0x1000 + 0x200 * i)  # the bridge
        z.writel(config + 0x14, 0x1100 + 0x200 * i)  # the controller
        z.writel(config + 0x18, 0x1180 + 0x200 * i)  # the board's logic
        z.writew(config + 0x04, 0x1)
        sjas.append(Sja(z, PIO + 0x1100 + 0x200 * i))
    return z, configs, sjas


def test_pelican_frames_fifo_and_interrupts(pair):
    z, configs, (a, b) = pair
    assert z.readb(PIO + 0x1180 + 7) == 0xD0
    a.pelican()
    b.pelican()
    a.send_standard(0x123, b"\x01\x02\x03")
    assert a[SR] & 0x0C == 0x0C and a[IR] == 0x02
    assert b[SR] & 0x01 and b.read_entry(6) == bytes([0x03, 0x24, 0x60, 1, 2, 3])
    assert b[SR] & 0x01 == 0

    # A remote frame with a length code takes three bytes.
    a.send_standard(0x7FF, b"", remote=True)
    b_entry = bytes(b[RXB + i] for i in range(3))
    assert b_entry == bytes([0x40, 0xFF, 0xE0])
    # Reading IR with two messages waiting leaves only the receive bit.
    a.send_standard(0x001, b"\xAA")
    assert b[IR] == 0x01 and b[IR] == 0x01
    b[CMR] = 0x04
    assert b.read_entry(4) == bytes([0x01, 0x00, 0x20, 0xAA])
    assert b[IR] == 0x00

    # Fill the FIFO to 60 bytes with 11-byte entries and one 5-byte one; an 11-byte entry then overruns.
    for _ in range(5):
        a.send_standard(0x100, bytes(8))
    a.send_standard(0x100, bytes(2))
    assert b[SR] & 0x02 == 0
    a.send_standard(0x100, bytes(8))
    assert b[SR] & 0x02 and b[IR] & 0x08
    # Releasing with an empty FIFO skips the clearing of the overrun asked in the same write.
    for _ in range(6):
        b[CMR] = 0x04
    b[CMR] = 0x04 | 0x08
    assert b[SR] & 0x02
    b[CMR] = 0x08
    assert b[SR] & 0x02 == 0

    # Leaving reset mode empties the FIFO; a mode write that stays out of reset keeps it.
    a.send_standard(0x200, b"\x01")
    b[MOD] = 0x08
    assert b[SR] & 0x01
    b[MOD] = 0x09
    b[MOD] = 0x08
    a.send_standard(0x201, b"\x02")
    assert b.read_entry(4) == bytes([0x01, 0x40, 0x20, 0x02])
    assert b[SR] & 0x01 == 0


def test_acceptance_filter_and_basiccan(pair):
    _, _, (a, b) = pair
    a.pelican()
    b.pelican(acr=(0x12, 0x20, 0, 0), amr=(0x00, 0xFF, 0xFF, 0xFF))
    taken = []
    for ident in (0x090, 0x097, 0x098):
        a.send_standard(ident, b"\x55")
        taken.append(bool(b[SR] & 0x01))
        if taken[-1]:
            b[CMR] = 0x04
    assert taken == [True, True, False]

    # BasicCAN takes standard frames in its own entry layout, and refuses extended ones.
    b[CDR] = 0x00
    b[0] = 0x01  # control: reset request
    b[0] = 0x02  # leave reset, receive interrupt enabled
    a.send_standard(0x123, b"\x09")
    assert b[2] & 0x01 and b[3] == 0x01
    assert bytes(b[20 + i] for i in range(3)) == bytes([0x24, 0x61, 0x09])
    b[1] = 0x04
    assert b[2] & 0x01 == 0
    a[TXB] = 0x80
    for i in range(1, 5):
        a[TXB + i] = 0x11
    a[CMR] = 0x01
    assert b[2] & 0x01 == 0


def test_the_bridge_gates_the_interrupt(pair):
    z, configs, (a, b) = pair
    a.pelican()
    b.pelican()
    intcsr = PIO + 0x1200 + 0x38
    a.send_standard(0x10)
    assert z.readl(intcsr) & 0x80_0000
    assert not z.readw(configs[1] + 0x06) & 0x08
    z.writel(intcsr, 0x2000)
    assert z.readw(configs[1] + 0x06) & 0x08
    b[IR]
    assert z.readl(intcsr) & 0x80_0000
    b[CMR] = 0x04
    b[IR]
    assert not z.readw(configs[1] + 0x06) & 0x08 and not z.readl(intcsr) & 0x80_0000


def test_mioe_register_spacing_and_state(launch, tmp_path):
    vm = launch(BASE, "-device mioe3680_pci,canbus0=bus0,canbus1=bus0,addr=3", ztest=True)
    z = vm.ztest
    (config,) = cards(z, 0xC302_13FE)
    assert z.readl(config + 0x2C) == 0xC302_13FE and z.readw(config + 0x0A) == 0x0C09
    z.writel(config + 0x10, 0x1000)
    z.writel(config + 0x14, 0x1400)
    z.writew(config + 0x04, 0x1)
    first, second = Sja(z, PIO + 0x1000, 4), Sja(z, PIO + 0x1400, 4)
    z.writeb(PIO + 0x1000 + 0x7C, 0x80)
    assert first[CDR] == 0x80
    z.writeb(PIO + 0x1000 + 0x80, 0x55)
    assert z.readb(PIO + 0x1000 + 0x80) == 0
    first.pelican()
    second.pelican()
    first.send_standard(0x321, b"\x07")
    assert second[SR] & 0x01

    stream = tmp_path / "stream"
    vm.zmp("stop")
    vm.zmp("migrate", uri=f"exec:cat > {stream}")
    wait_until(lambda: vm.zmp("query-migrate").get("status") == "completed", lambda: vm.zmp("query-migrate"),
               timeout=60, interval=0.05)
    destination = launch(BASE, "-device mioe3680_pci,canbus0=bus0,canbus1=bus0,addr=3",
                         f"-incoming 'exec:cat {stream}'", ztest=True)
    wait_until(lambda: destination.zmp("query-status")["status"] != "inmigrate", timeout=60, interval=0.05)
    second = Sja(destination.ztest, PIO + 0x1400, 4)
    assert second[SR] & 0x01 and second.read_entry(4) == bytes([0x01, 0x64, 0x20, 0x07])


@pytest.mark.parametrize("card, device_id, spacing", [("pcm3680_pci", 0xC002_13FE, 1), ("mioe3680_pci", 0xC302_13FE, 4)])
def test_both_controllers_hold_the_shared_pin(launch, card, device_id, spacing):
    vm = launch(BASE, f"-device {card},canbus0=bus0,canbus1=bus0,addr=3", ztest=True)
    z = vm.ztest
    (config,) = cards(z, device_id)
    z.writel(config + 0x10, 0x1000)
    z.writel(config + 0x14, 0x1400)
    z.writew(config + 0x04, 0x1)
    first, second = Sja(z, PIO + 0x1000, spacing), Sja(z, PIO + 0x1400, spacing)
    pin = lambda: bool(z.readw(config + 0x06) & 0x08)
    first.pelican()
    second.pelican()
    # The first controller's transmit interrupt and the second's receive interrupt are both pending.
    first.send_standard(0x321, b"\x07")
    assert pin()
    # Reading IR clears the first one's; the second still asks.
    assert first[IR] == 0x02
    assert pin()
    second[CMR] = 0x04
    assert second[IR] == 0x00
    assert not pin()
