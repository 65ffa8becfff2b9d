"""edu on the virt board: its registers, the factorial thread, interrupts and the DMA engine, also when the
guest gives it ranges outside its buffer."""

import pytest

from harness.pci import find_function
from harness.waiting import wait_until

BAR = 0x1000_0000
RAM = 0x4000_0000
BUFFER = 0x40000


def start(launch, options=""):
    vm = launch(f"-M virt -cpu cortex-a57 -m 128M -nodefaults -device edu{options}", ztest=True)
    z = vm.ztest
    vm.config = find_function(z, 0x11e8_1234, "edu")
    z.writel(vm.config + 0x10, BAR)
    z.writew(vm.config + 0x04, 0x6)  # memory and bus mastering
    return vm


@pytest.fixture
def vm(launch):
    return start(launch, ",dma_mask=0xffffffffff")


def factorial(z, n):
    z.writel(BAR + 8, n)
    wait_until(lambda: not z.readl(BAR + 0x20) & 1, "the factorial was not computed", timeout=10, interval=0.001)
    return z.readl(BAR + 8)


def intx(vm):
    return bool(vm.ztest.readw(vm.config + 0x06) & 0x08)


def test_registers(vm):
    z = vm.ztest
    assert z.readl(vm.config + 0x08) == 0x00ff_0010
    assert z.readb(vm.config + 0x3d) == 1
    assert z.readl(BAR) == 0x010000ed
    z.writel(BAR + 4, 0x12345678)
    assert z.readl(BAR + 4) == 0xedcba987
    # Below 0x80 only 4-byte accesses; from 0x80 on 8-byte ones too. Other offsets read all ones.
    assert z.readq(BAR) == 0xffff_ffff_ffff_ffff
    z.writeq(BAR, 0)
    assert z.readl(BAR + 4) == 0xedcba987
    z.writeq(BAR + 0x80, 0x1122_3344_5566_7788)
    assert z.readq(BAR + 0x80) == 0x1122_3344_5566_7788
    assert z.readl(BAR + 0x80) == 0x5566_7788
    assert z.readl(BAR + 0x40) == 0xffff_ffff
    assert z.readl(BAR + 0x60) == 0xffff_ffff
    # The status keeps only bit 7 of what is written.
    z.writel(BAR + 0x20, 0xff)
    assert z.readl(BAR + 0x20) == 0x80
    z.writel(BAR + 0x20, 0)
    assert z.readl(BAR + 0x20) == 0


def test_factorial_and_interrupts(vm):
    z = vm.ztest
    assert [factorial(z, n) for n in (0, 1, 12, 13)] == [1, 1, 479001600, 1932053504]
    assert not intx(vm)
    # Raised and acknowledged by the guest.
    z.writel(BAR + 0x60, 0x10)
    assert z.readl(BAR + 0x24) == 0x10 and intx(vm)
    z.writel(BAR + 0x64, 0x10)
    assert z.readl(BAR + 0x24) == 0 and not intx(vm)
    # On completion of a factorial when asked.
    z.writel(BAR + 0x20, 0x80)
    assert factorial(z, 5) == 120
    wait_until(lambda: z.readl(BAR + 0x24) == 1, lambda: f"the interrupt status is {z.readl(BAR + 0x24):#x}",
               timeout=10, interval=0.001)
    assert intx(vm)
    z.writel(BAR + 0x64, 1)
    assert not intx(vm)


def test_msi(vm):
    z = vm.ztest
    cap = z.readb(vm.config + 0x34)
    while z.readb(vm.config + cap) != 0x05:
        cap = z.readb(vm.config + cap + 1)
        assert cap
    z.writel(vm.config + cap + 4, RAM + 0x2000)
    z.writel(vm.config + cap + 8, 0)
    z.writew(vm.config + cap + 12, 0x4321)
    z.writew(vm.config + cap + 2, z.readw(vm.config + cap + 2) | 1)
    z.writel(BAR + 0x60, 0x2)
    assert z.readl(RAM + 0x2000) == 0x4321
    assert not intx(vm)


def dma(z, src, dst, count, command):
    z.writeq(BAR + 0x80, src)
    z.writeq(BAR + 0x88, dst)
    z.writeq(BAR + 0x90, count)
    z.writeq(BAR + 0x98, command)
    z.clock_step(100_000_000)
    return z.readq(BAR + 0x98)


def test_dma(vm):
    z = vm.ztest
    pattern = bytes(range(256)) * 16
    z.write(RAM + 0x10000, pattern)
    # Into the buffer, whole, then back out with an interrupt.
    assert dma(z, RAM + 0x10000, BUFFER, 4096, 1) == 0
    assert dma(z, BUFFER + 16, RAM + 0x20000, 16, 1 | 2 | 4) == 6
    assert z.read(RAM + 0x20000, 16) == pattern[16:32]
    assert z.readl(BAR + 0x24) == 0x100 and intx(vm)
    z.writel(BAR + 0x64, 0x100)
    # The registers are fixed while a transfer runs, and a command without the run bit does nothing.
    z.writeq(BAR + 0x98, 1)
    z.writeq(BAR + 0x90, 99)
    z.writeq(BAR + 0x98, 3)
    assert z.readq(BAR + 0x90) == 16 and z.readq(BAR + 0x98) == 1
    z.clock_step(100_000_000)
    z.writeq(BAR + 0x98, 2)
    assert z.readq(BAR + 0x98) == 0


def test_dma_outside_the_buffer_is_refused(vm):
    z = vm.ztest
    z.write(RAM + 0x30000, b"\x55" * 8192)
    for src, dst, count, command in (
            (RAM + 0x30000, BUFFER, 4097, 1),
            (RAM + 0x30000, BUFFER + 0x1000, 1, 1),
            (RAM + 0x30000, BUFFER + 0xfff, 2, 1),
            (RAM + 0x30000, BUFFER, 0, 1),
            (RAM + 0x30000, BUFFER + 8, 0xffff_ffff_ffff_fffc, 1),
            (BUFFER - 1, RAM + 0x30000, 16, 3),
            (BUFFER, RAM + 0x30000, 4097, 3),
    ):
        assert dma(z, src, dst, count, command) == command & ~1
    assert vm.output.count("EDU: DMA range") == 7
    assert ("EDU: DMA range 0x0000000000040000-0x0000000000041000 out of bounds "
            "(0x0000000000040000-0x0000000000040fff)!") in vm.output
    # Nothing was copied either way, and the device still works.
    assert z.read(RAM + 0x30000, 16) == b"\x55" * 16
    assert dma(z, BUFFER, RAM + 0x30000, 4, 3) == 2
    assert z.read(RAM + 0x30000, 4) == bytes(4)


def test_dma_address_is_masked(launch):
    # With the default mask of 28 bits, 0x4000_0100 becomes 0x100.
    vm = start(launch)
    z = vm.ztest
    assert dma(vm.ztest, RAM + 0x100, BUFFER, 4, 1) == 0
    assert "EDU: clamping DMA 0x0000000040000100 to 0x0000000000000100!" in vm.output
    assert vm.output.count("EDU: clamping") == 1
    z.write(RAM + 0x300, b"edu!")
    vm.zmp("zom-set", path="/machine/peripheral-anon/device[0]", property="dma_mask", value=0xffff_ffff)
    assert vm.zmp("zom-get", path="/machine/peripheral-anon/device[0]", property="dma_mask") == 0xffff_ffff
    assert dma(vm.ztest, RAM + 0x300, BUFFER + 4, 4, 1) == 0
    assert dma(vm.ztest, BUFFER + 4, RAM + 0x400, 4, 3) == 2
    assert z.read(RAM + 0x400, 4) == b"edu!"
    assert vm.output.count("EDU: clamping") == 1


def test_a_huge_factorial_ends_once_its_product_wraps_to_zero(vm):
    # Past 2^32 the product is 0 and stays so: the thread need not go on multiplying for billions of steps, and
    # the machine can quit at once. Counted in status reads, which take far less than those steps would.
    z = vm.ztest
    z.writel(BAR + 8, 0xffff_ffff)
    reads = 0
    while z.readl(BAR + 0x20) & 1:
        reads += 1
        assert reads < 5000, "the factorial still runs"
    assert z.readl(BAR + 8) == 0
    assert factorial(z, 34) == 0 and factorial(z, 33) == 0x8000_0000
