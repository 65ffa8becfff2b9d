"""PCI-to-PCI bridges on the virt board, driven through ECAM: what the windows that software programs let through
to the functions behind a root port."""

import pytest

from harness.channels import ZmpError
from harness.waiting import wait_for_migration, wait_until

ECAM = 0x40_1000_0000
MMIO = 0x1000_0000  # the 32-bit memory window, where the bus address is the CPU's
MACHINE = "-M virt -cpu cortex-a57 -m 128M -nodefaults"
PORT = ECAM + (2 << 15)  # 00:02.0
BEHIND = ECAM + (1 << 20)  # 01:00.0


def capability(z, function, cap_id):
    """The offset of a function's capability `cap_id` in its list."""
    at = z.readb(function + 0x34)
    while at:
        if z.readb(function + at) == cap_id:
            return at
        at = z.readb(function + at + 1)
    pytest.fail(f"no capability {cap_id:#x}")


def start_behind_a_root_port(launch):
    vm = launch(MACHINE, "-device pcie-root-port,id=rp,chassis=1,slot=1,addr=2 -device pci-testdev,bus=rp",
                ztest=True)
    z = vm.ztest
    z.writel(PORT + 0x18, 0 | 1 << 8 | 1 << 16)
    assert z.readl(BEHIND) == 0x0005_1B36
    z.writel(BEHIND + 0x10, MMIO)
    z.writew(BEHIND + 0x04, 0x2)
    return z


@pytest.mark.parametrize("base, limit, reached", [
    (MMIO, MMIO + 0xF_FFFF, True),
    (0, 0xFFFF_FFFF_FFFF_FFFF, True),  # the whole 64-bit space, whose size needs 65 bits
    (MMIO + 0x10_0000, MMIO, False),  # base above limit: closed
])
def test_prefetchable_window(launch, base, limit, reached):
    z = start_behind_a_root_port(launch)
    z.writew(PORT + 0x20, 0xFFF0)  # the memory window closed, base above limit
    z.writew(PORT + 0x22, 0x0000)
    z.writew(PORT + 0x24, (base >> 16 & 0xFFF0) | 1)
    z.writew(PORT + 0x26, (limit >> 16 & 0xFFF0) | 1)
    z.writel(PORT + 0x28, base >> 32)
    z.writel(PORT + 0x2C, limit >> 32)
    z.writew(PORT + 0x04, 0x2)
    z.writeb(MMIO, 0)
    # The test device names its first test in its header; nothing there reads as all ones.
    name = bytes(z.readb(MMIO + 16 + i) for i in range(15))
    assert (name == b"mmio-no-eventfd") == reached, name
    if not reached:
        assert name == b"\xff" * 15


def test_an_engaged_interlock_travels_with_the_machine(launch, tmp_path):
    """The guest engages a slot's electromechanical interlock; the machine that loads the stream has the slot
    locked as well, rather than refusing the stream for a status bit that its own slot had clear."""
    args = f"{MACHINE} -device pcie-root-port,id=rp,chassis=1,slot=1,addr=2 -device pci-testdev,bus=rp,id=dev"
    source = launch(args, ztest=True)
    z = source.ztest
    express = PORT + capability(z, PORT, 0x10)
    slot_control, slot_status = express + 24, express + 26
    z.writew(slot_control, z.readw(slot_control) | 0x0800)  # Electromechanical Interlock Control
    assert z.readw(slot_status) & 0x0080  # Electromechanical Interlock Status
    stream = tmp_path / "stream"
    source.zmp("migrate", uri=f"exec:cat > {stream}")
    wait_for_migration(source, timeout=60)

    target = launch(args, f"-incoming 'exec:cat {stream}'", ztest=True)
    wait_until(lambda: target.zmp("query-status")["status"] != "inmigrate", "the load never ended", timeout=60)
    assert target.zmp("query-migrate")["status"] == "completed", target.output[-2000:]
    assert target.ztest.readw(slot_status) & 0x0080
    with pytest.raises(ZmpError, match="slot is electromechanically locked"):
        target.zmp("device_del", id="dev")
