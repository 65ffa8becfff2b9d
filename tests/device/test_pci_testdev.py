"""pci-testdev on the virt board: selecting tests in either BAR, the headers they show and the writes they
count, with and without a doorbell match taking the write first."""

import struct

from harness.pci import find_function

MMIO = 0x1000_0000
PIO_WINDOW = 0x3EFF_0000
PIO = PIO_WINDOW + 0x100
MEMBAR = 0x80_0000_0000


def start(launch, options=""):
    vm = launch(f"-M virt -cpu cortex-a57 -m 128M -nodefaults -device pci-testdev{options}", ztest=True)
    z = vm.ztest
    vm.config = find_function(z, 0x0005_1b36, "pci-testdev")
    z.writel(vm.config + 0x10, MMIO)
    z.writel(vm.config + 0x14, 0x100)
    z.writew(vm.config + 0x04, 0x3)
    return vm


def header(z, base):
    raw = bytes(z.readb(base + offset) for offset in range(48))
    test, width, offset, data, count = struct.unpack("<BBxxIBxxxI", raw[:16])
    return test, width, offset, data, count, raw[16:].split(b"\0")[0].decode()


TESTS = [
    (MMIO, 0, (0, 1, 0x800, 0xfa, "mmio-no-eventfd")),
    (MMIO, 1, (1, 1, 0x801, 0xce, "mmio-wildcard-eventfd")),
    (MMIO, 2, (2, 1, 0x802, 0xfa, "mmio-datamatch-eventfd")),
    (PIO, 0, (3, 1, 0x83, 0xfa, "portio-no-eventfd")),
    (PIO, 1, (4, 1, 0x84, 0xce, "portio-wildcard-eventfd")),
    (PIO, 2, (5, 1, 0x85, 0xfa, "portio-datamatch-eventfd")),
]


def test_identity_and_headers(launch):
    vm = start(launch)
    z = vm.ztest
    assert z.readl(vm.config + 0x08) == 0x00ff_0000
    assert z.readb(vm.config + 0x3d) == 0
    # Nothing runs yet.
    assert z.readl(MMIO) == 0 and z.readb(PIO + 0x10) == 0
    for base, number, (test, width, offset, data, name) in TESTS:
        z.writeb(base, number)
        assert header(z, base) == (test, width, offset, data, 0, name)
        assert z.readl(base + 4) == offset  # wider reads are made of byte reads
        # The header shows in both BARs; the byte before the end of the name is the last one read.
        other = PIO if base == MMIO else MMIO
        assert header(z, other)[5] == name
        assert z.readb(base + 16 + len(name)) == 0
        assert z.readb(base + 16 + len(name) - 1) == ord(name[-1])


def test_counting_and_doorbells(launch):
    vm = start(launch)
    z = vm.ztest
    # No doorbell: the matching writes are counted, others are not.
    z.writeb(MMIO, 0)
    for value in (0xfa, 0xfa, 0xfb, 0xfa):
        z.writeb(MMIO + 0x800, value)
    z.writeb(MMIO + 0x801, 0xfa)
    assert z.readl(MMIO + 12) == 3
    z.writeb(PIO, 0)
    z.writeb(PIO + 0x83, 0xfa)
    z.writew(PIO + 0x83, 0xfa)  # two byte writes, the first of which counts
    assert z.readl(PIO + 12) == 2
    # A doorbell takes the writes it matches; the data-match one lets other values through.
    for base, number, offset in ((MMIO, 1, 0x801), (PIO, 1, 0x84)):
        z.writeb(base, number)
        for value in (0xce, 0x11):
            z.writeb(base + offset, value)
        assert z.readl(base + 12) == 0
    for base, number, offset in ((MMIO, 2, 0x802), (PIO, 2, 0x85)):
        z.writeb(base, number)
        z.writeb(base + offset, 0xfa)
        z.writeb(base + offset, 0xfb)
        assert z.readl(base + 12) == 0
    # A test number past the last only stops the running test; then writes go nowhere.
    z.writeb(MMIO, 0)
    z.writeb(MMIO + 0x800, 0xfa)
    z.writeb(MMIO, 3)
    assert z.readl(MMIO + 12) == 0
    z.writeb(MMIO + 0x800, 0xfa)
    z.writeb(MMIO, 0)
    assert z.readl(MMIO + 12) == 0
    # A reset stops it too.
    vm.zmp("system_reset")
    vm.zmp.wait_event("RESET")
    z.writel(vm.config + 0x10, MMIO)
    z.writew(vm.config + 0x04, 0x2)
    assert z.readl(MMIO + 4) == 0


def test_memory_bar(launch):
    vm = start(launch, ",membar=1M")
    z = vm.ztest
    assert z.readl(vm.config + 0x18) & 0xf == 0xc
    z.writel(vm.config + 0x18, 0xffff_ffff)
    z.writel(vm.config + 0x1c, 0xffff_ffff)
    assert (z.readl(vm.config + 0x18), z.readl(vm.config + 0x1c)) == (0xfff0_000c, 0xffff_ffff)
    vm = start(launch)
    assert vm.ztest.readl(vm.config + 0x18) == 0


def test_memory_bar_size_must_be_a_power_of_two():
    from harness import run_zova
    result = run_zova("-display none -nodefaults -M virt -device pci-testdev,membar=3M")
    assert result.returncode == 1 and "membar size 3145728 is not a power of two" in result.stderr, result.stderr
