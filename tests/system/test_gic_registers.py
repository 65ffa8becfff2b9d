"""The interrupt controllers of the virt board through the test protocol: what the registers show, and random
register values and guest-written tables, which may not take either controller out of bounds."""

import random

import pytest
from harness import Vm

RAM = 0x40000000
GICD, GICC, ITS, GICR = 0x08000000, 0x08010000, 0x08080000, 0x080A0000


def machine(gic_version):
    return Vm(f"-M virt,gic-version={gic_version} -cpu cortex-a57 -smp 2 -m 64M -nodefaults", zmp=False, ztest=True)


def test_gicv3_distributor_pends_an_spi_for_its_route():
    with machine(3) as vm:
        t = vm.ztest
        typer = t.readl(GICD + 0x4)
        assert (typer & 0x1f) >= 1  # at least 64 interrupts
        t.writel(GICD, 0x12)  # ARE_NS, EnableGrp1A
        t.writel(GICD + 0x80 + 4, 1 << 8)  # SPI 40 in group 1
        t.writeq(GICD + 0x6000 + 8 * 40, 1)  # routed to CPU 1
        assert t.readq(GICD + 0x6000 + 8 * 40) == 1
        t.writel(GICD + 0x100 + 4, 1 << 8)
        assert t.readl(GICD + 0x100 + 4) & (1 << 8)
        t.writel(GICD + 0x200 + 4, 1 << 8)
        assert t.readl(GICD + 0x200 + 4) & (1 << 8)
        t.writel(GICD + 0x280 + 4, 1 << 8)
        assert not t.readl(GICD + 0x200 + 4) & (1 << 8)
        # Each CPU's redistributor names its own affinity, and the last one says so.
        assert t.readq(GICR + 0x8) >> 32 == 0
        assert t.readq(GICR + 0x20000 + 0x8) >> 32 == 1
        assert t.readq(GICR + 0x20000 + 0x8) & (1 << 4)


def test_register_traces_name_the_event_once():
    with Vm("-M virt,gic-version=3 -nodefaults -S", "-trace 'gicv3_dist_write'", ztest=True) as vm:
        vm.ztest.writel(GICD + 0x100, 1)
        vm.zmp("query-status")
        assert [line for line in vm.output.splitlines() if "gicv3_dist_write" in line] == [
            "gicv3_dist_write GICv3 distributor write: offset 0x100 data 0x1 size 4 secure 0"]


def test_gicv2_traces_follow_the_distributor_and_the_virtual_interface_control():
    gich = 0x08030000
    events = ("gic_dist_*", "gic_enable_irq", "gic_disable_irq", "gic_hyp_*", "gic_lr_entry", "gic_update_maintenance_irq")
    with Vm("-M virt,gic-version=2,virtualization=on -cpu cortex-a57 -nodefaults -S",
            *(f"-trace '{event}'" for event in events), ztest=True) as vm:
        t = vm.ztest
        t.writel(GICD + 0x104, 1 << 8)
        t.writel(GICD + 0x184, 1 << 8)
        t.readb(GICD + 0x104)
        t.writel(gich, 3)  # En and UIE: an underflow with no valid list register
        t.writel(gich + 0x100, 0x10000005)  # pending, virtual ID 5
        t.readl(gich + 0x10)
        t.writel(gich + 0x40, 1)  # no register there
        vm.zmp("query-status")
        assert [line for line in vm.output.splitlines() if line.startswith("gic_")] == [
            "gic_dist_write dist write at 0x00000104 size 4: 0x00000100",
            "gic_enable_irq irq 40 enabled",
            "gic_dist_write dist write at 0x00000184 size 4: 0x00000100",
            "gic_disable_irq irq 40 disabled",
            "gic_dist_read dist read at 0x00000104 size 1: 0x00000000",
            "gic_hyp_write hyp write at 0x00000000: 0x00000003",
            "gic_update_maintenance_irq cpu 0: maintenance = 1",
            "gic_hyp_write hyp write at 0x00000100: 0x10000005",
            "gic_lr_entry cpu 0: new lr entry 0: 0x10000005",
            "gic_update_maintenance_irq cpu 0: maintenance = 1",
            "gic_hyp_read hyp read at 0x00000010: 0x00000002",
            # A bad offset is traced before it is decoded, and updates nothing.
            "gic_hyp_write hyp write at 0x00000040: 0x00000001"]


def fuzz(t, rng, regions, count):
    for _ in range(count):
        base, size = rng.choice(regions)
        width = rng.choice("bwlq")
        step = {"b": 1, "w": 2, "l": 4, "q": 8}[width]
        address = base + rng.randrange(0, size, step)
        if rng.random() < 0.6:
            getattr(t, "write" + width)(address, rng.getrandbits(8 * step))
        else:
            getattr(t, "read" + width)(address)


@pytest.mark.parametrize("gic_version, regions", [
    (2, [(GICD, 0x10000), (GICC, 0x2000)]),
    (3, [(GICD, 0x10000), (GICR, 0x40000), (ITS, 0x20000)]),
])
def test_random_register_values_and_tables_harm_nothing(gic_version, regions):
    rng = random.Random(gic_version)
    with machine(gic_version) as vm:
        t = vm.ztest
        # Guest memory full of noise, for the tables and command queue that random values point at.
        t.write(RAM, rng.randbytes(0x10000))
        if gic_version == 3:
            # A command queue in RAM, run over and over with noise in it.
            t.writeq(ITS + 0x80, 1 << 63 | RAM)
            t.writel(ITS, 1)
            for _ in range(50):
                t.writeq(ITS + 0x88, rng.randrange(0, 0x1000, 32))
        fuzz(t, rng, regions, 4000)
        # Still answering, and still serving the guest's memory.
        t.write(RAM, b"alive")
        assert t.read(RAM, 5) == b"alive"
